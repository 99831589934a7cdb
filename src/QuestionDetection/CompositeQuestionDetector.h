#pragma once

#include "Config/AppConfig.h"
#include "Config/ConfigEnums.h"
#include "Core/AccessTokenSource.h"
#include "Core/SameOriginSession.h"
#include "QuestionDetection/CancellableQuestionDetector.h"
#include "QuestionDetection/HeuristicQuestionDetector.h"
#include "QuestionDetection/LLMQuestionDetector.h"
#include "QuestionDetection/TurnBatchingDetector.h"

#include <memory>
#include <optional>

namespace tessary {

// The detector the interview pipeline works with: rules, the model, or the model over turn batching,
// by mode and interview language. Copies share the turn batching detector and its open turns.
class CompositeQuestionDetector : public CancellableQuestionDetector {
public:
    // The running system's form: classifier model from the section or else the main model; without a
    // session the transport makes its own. `timeout` is the classifier time limit in seconds.
    CompositeQuestionDetector(const QuestionDetectionConfig& config, const LLMConfig& mainLLM,
                              std::shared_ptr<SameOriginSession> session, double timeout,
                              std::shared_ptr<AccessTokenSource> tokens, TurnBatchingTiming batching = {});
    // From parts; without a model-based detector there is no turn batching either.
    CompositeQuestionDetector(QuestionDetectionMode mode, double sensitivity, std::optional<LLMQuestionDetector> llm,
                              TurnBatchingTiming batching = {});

    using CancellableQuestionDetector::detect;
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input, std::stop_token stop) override;

    QuestionDetectionMode mode;
    HeuristicQuestionDetector heuristic;
    std::optional<LLMQuestionDetector> llm;
    std::shared_ptr<TurnBatchingDetector> batchedLLM;

    // The limits of the stand-by model detector used in the llm mode when none was given.
    static constexpr double standbyTimeout = 6;
    static constexpr qint64 historyBudget = 1500;
};

} // namespace tessary
