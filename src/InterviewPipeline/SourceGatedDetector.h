#pragma once

#include "Core/QuestionDetector.h"

#include <functional>
#include <memory>

namespace tessary {

// Keeps the detector away from sources whose speech is not to be classified: for those it answers "no
// question" without asking the wrapped detector. `allows` may run on any thread.
class SourceGatedDetector : public QuestionDetector {
public:
    SourceGatedDetector(std::shared_ptr<QuestionDetector> base, std::function<bool(AudioSourceKind)> allows)
        : base_(std::move(base)), allows_(std::move(allows))
    {
    }

    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) override;

private:
    std::shared_ptr<QuestionDetector> base_;
    std::function<bool(AudioSourceKind)> allows_;
};

} // namespace tessary
