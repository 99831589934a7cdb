/*
 * Chooses for each call who decides whether an utterance is a question: the rules, the model on
 * its own, or the model behind turn batching. Construction sets up the model detector first and
 * then a batching detector around a copy of it, so the two share a transport and a fallback, but a
 * later change to `llm` does not reach the batching one. detect picks the path from mode and
 * language and hands back that path's task; it is not a coroutine itself.
 */
#include "QuestionDetection/CompositeQuestionDetector.h"

#include "Localization/InterviewLanguage.h"

namespace tessary {

namespace {

// Takes the detector by value so that the coroutine frame owns it while the request runs; the
// stand-by detector in detect is a local that ends with that function.
QCoro::Task<QuestionDecision> runModel(LLMQuestionDetector detector, QuestionDetectionInput input, std::stop_token stop)
{
    co_return co_await detector.detect(std::move(input), std::move(stop));
}

QCoro::Task<QuestionDecision> ready(QuestionDecision decision)
{
    co_return decision;
}

} // namespace

CompositeQuestionDetector::CompositeQuestionDetector(const QuestionDetectionConfig& config, const LLMConfig& mainLLM,
                                                     std::shared_ptr<SameOriginSession> session, double timeout,
                                                     std::shared_ptr<AccessTokenSource> tokens,
                                                     TurnBatchingTiming batching)
    : mode(config.mode), heuristic(config.sensitivity)
{
    const LLMConfig classifier = config.llm.value_or(mainLLM);
    auto transport =
        std::make_shared<OpenAICompatibleClassifierTransport>(classifier, std::move(session), std::move(tokens));
    llm.emplace(transport, std::make_shared<HeuristicQuestionDetector>(heuristic), config.sensitivity, timeout,
                historyBudget);
    batchedLLM = std::make_shared<TurnBatchingDetector>(std::make_shared<LLMQuestionDetector>(*llm), batching);
}

CompositeQuestionDetector::CompositeQuestionDetector(QuestionDetectionMode mode, double sensitivity,
                                                     std::optional<LLMQuestionDetector> llm,
                                                     TurnBatchingTiming batching)
    : mode(mode), heuristic(sensitivity), llm(std::move(llm))
{
    // The parameter of the same name has been moved from by now, so the member is the one to test
    // and copy.
    if (this->llm)
        batchedLLM = std::make_shared<TurnBatchingDetector>(std::make_shared<LLMQuestionDetector>(*this->llm), batching);
}

QCoro::Task<QuestionDecision> CompositeQuestionDetector::detect(QuestionDetectionInput input, std::stop_token stop)
{
    const std::optional<InterviewLanguage> language = InterviewLanguages::fromCode(input.context.language);

    if (mode == QuestionDetectionMode::llm) {
        if (llm)
            return runModel(*llm, std::move(input), std::move(stop));
        // Stand-by: its transport always fails, so the rules decide every utterance.
        LLMQuestionDetector standby(makeUnavailableClassifierTransport(),
                                    std::make_shared<HeuristicQuestionDetector>(heuristic.sensitivity),
                                    heuristic.sensitivity, standbyTimeout, historyBudget);
        return runModel(std::move(standby), std::move(input), std::move(stop));
    }
    // An unrecognised language code leaves `language` empty and falls through to the rules, as
    // does a language that has a lexicon.
    if (batchedLLM && language && !hasHeuristicLexicon(*language))
        return batchedLLM->detect(std::move(input), std::move(stop));

    return ready(heuristic.analyze(input.utterance));
}

} // namespace tessary
