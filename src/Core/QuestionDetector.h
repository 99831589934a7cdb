#pragma once

#include "Core/QuestionDecision.h"
#include "Core/QuestionDetectionInput.h"

#include <QCoro/QCoroTask>

namespace tessary {

// A question detector. detect() may be called again before an earlier call returned; it throws the
// detector's own error on failure, which callers pass on rather than turn into a decision.
class QuestionDetector {
public:
    virtual ~QuestionDetector() = default;
    virtual QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) = 0;
};

} // namespace tessary
