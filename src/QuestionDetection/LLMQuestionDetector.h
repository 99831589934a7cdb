#pragma once

#include "Core/QuestionDetector.h"
#include "LLM/ClassifierTransport.h"
#include "QuestionDetection/CancellableQuestionDetector.h"

#include <QString>

#include <memory>
#include <optional>

namespace tessary {

// The verdict read from the classifier model's reply.
struct ClassifierResponse {
    bool isQuestion = false;
    QString question; // may be empty
    double confidence = 0; // 0 to 1

    // Nothing when the reply is not exactly one verdict object (optionally in a code fence).
    static std::optional<ClassifierResponse> parse(const QString& reply);

    bool operator==(const ClassifierResponse&) const = default;
};

// Asks a language model whether an utterance holds a question for the candidate, racing the request
// against its own timer; a failed or late request hands the input to the fallback detector. A plain
// value: copies share only the transport and the fallback.
class LLMQuestionDetector : public CancellableQuestionDetector {
public:
    LLMQuestionDetector(std::shared_ptr<QuestionClassifierTransport> transport,
                        std::shared_ptr<QuestionDetector> fallback, double sensitivity, double timeout,
                        qint64 maxHistoryChars)
        : transport(std::move(transport)), fallback(std::move(fallback)), sensitivity(sensitivity),
          timeout(timeout), maxHistoryChars(maxHistoryChars)
    {
    }

    using CancellableQuestionDetector::detect;
    // Fails only with async::Cancelled or with what the fallback throws.
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input, std::stop_token stop) override;

    // The fixed instructions of every classification request.
    static const QString& systemPrompt();
    // The history that fits the budget (newest first, stopping at the first line that does not fit) and
    // the utterance, with angle brackets escaped.
    static QString userPrompt(const QuestionDetectionInput& input, qint64 maxHistoryChars);

    // The threshold rule, with the trimmed utterance.
    QuestionDecision decision(const ClassifierResponse& response, const QString& utterance) const;

    std::shared_ptr<QuestionClassifierTransport> transport;
    std::shared_ptr<QuestionDetector> fallback;
    double sensitivity; // 0 to 1
    double timeout; // seconds for one request, timer included
    qint64 maxHistoryChars; // characters of history sent with the utterance

private:
    static QCoro::Task<QuestionDecision> run(LLMQuestionDetector self, QuestionDetectionInput input,
                                             std::stop_token stop);
    static QCoro::Task<QString> completeWithTimeout(LLMQuestionDetector self, QuestionDetectionInput input,
                                                    std::stop_token stop);
};

} // namespace tessary
