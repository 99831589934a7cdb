#pragma once

#include "Core/QuestionDetector.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <stop_token>

namespace tessary {

// A question detector whose calls can be stopped: once `stop` is requested, detect ends with
// async::Cancelled. The plain detect(input) runs with a token that never stops.
class CancellableQuestionDetector : public QuestionDetector {
public:
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) final { return detect(std::move(input), {}); }
    virtual QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input, std::stop_token stop) = 0;
};

// Passes `stop` on when the detector can be stopped; any other detector runs to its end.
inline QCoro::Task<QuestionDecision> detectWithStop(const std::shared_ptr<QuestionDetector>& detector,
                                                    QuestionDetectionInput input, std::stop_token stop)
{
    if (auto* cancellable = dynamic_cast<CancellableQuestionDetector*>(detector.get()))
        return cancellable->detect(std::move(input), std::move(stop));
    return detector->detect(std::move(input));
}

} // namespace tessary
