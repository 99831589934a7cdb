#include "InterviewPipeline/SourceGatedDetector.h"

namespace tessary {

QCoro::Task<QuestionDecision> SourceGatedDetector::detect(QuestionDetectionInput input)
{
    if (!allows_(input.source))
        co_return QuestionDecision { false, {}, 0 };
    auto base = base_; // the detector outlives this call even if the gate goes
    QuestionDecision decision = co_await base->detect(std::move(input));
    co_return decision;
}

} // namespace tessary
