// The classifier's reply: the body of the model server's answer, read for its text and then for the
// verdict; and the same bytes taken as the model's text directly. A verdict keeps its confidence within
// 0 to 1, reads the same inside a code fence, and the threshold rule always names a question it accepts.
#include "FuzzCheck.h"

#include "LLM/ClassifierTransport.h"
#include "QuestionDetection/Graphemes.h"
#include "QuestionDetection/LLMQuestionDetector.h"

#include <QString>

#include <cmath>
#include <optional>

using namespace tessary;

namespace {

void checkVerdict(const QString& reply)
{
    const auto response = ClassifierResponse::parse(reply);
    if (!response)
        return;
    TESSARY_FUZZ_CHECK(std::isfinite(response->confidence), "confidence not finite");
    TESSARY_FUZZ_CHECK(response->confidence >= 0 && response->confidence <= 1, "confidence outside 0 to 1");

    const QString trimmed = GraphemeText::trimmed(reply).toString();
    if (!trimmed.startsWith(u'`')) {
        const auto fenced
            = ClassifierResponse::parse(QStringLiteral("```json\n") + trimmed + QStringLiteral("\n```"));
        TESSARY_FUZZ_CHECK(fenced == response, "a code fence changed the verdict");
    }

    const QString utterance = QStringLiteral("So tell me, how would you shard this table?");
    // The threshold at both ends.
    for (const double sensitivity : { 0.0, 1.0 }) {
        const LLMQuestionDetector detector(nullptr, nullptr, sensitivity, 1, 100);
        const QuestionDecision decision = detector.decision(*response, utterance);
        TESSARY_FUZZ_CHECK(
            decision.confidence >= 0 && decision.confidence <= 1, "decision confidence outside 0 to 1");
        TESSARY_FUZZ_CHECK(!decision.isQuestion || response->isQuestion, "a no turned into a question");
        if (decision.isQuestion) {
            TESSARY_FUZZ_CHECK(!decision.question.isEmpty(), "a question without its text");
            TESSARY_FUZZ_CHECK(
                GraphemeText::length(decision.question) <= 2 * GraphemeText::length(utterance) + 80,
                "a made-up question kept");
        } else {
            TESSARY_FUZZ_CHECK(decision.question.isEmpty(), "a text kept for no question");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto text = OpenAICompatibleClassifierTransport::extractText(body))
        checkVerdict(*text);
    checkVerdict(QString::fromUtf8(body));
    return 0;
}
