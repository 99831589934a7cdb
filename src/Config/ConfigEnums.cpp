#include "Config/ConfigEnums.h"

namespace tessary {

QString rawValue(LLMAPI value)
{
    switch (value) {
    case LLMAPI::chatCompletions:
        return QStringLiteral("chat_completions");
    case LLMAPI::responses:
        return QStringLiteral("responses");
    }
    return {};
}

QString rawValue(STTProvider value)
{
    switch (value) {
    case STTProvider::deepgram:
        return QStringLiteral("deepgram");
    case STTProvider::soniox:
        return QStringLiteral("soniox");
    case STTProvider::openaiRealtime:
        return QStringLiteral("openai_realtime");
    case STTProvider::mock:
        return QStringLiteral("mock");
    }
    return {};
}

QString rawValue(QuestionSourcesMode value)
{
    switch (value) {
    case QuestionSourcesMode::system:
        return QStringLiteral("system");
    case QuestionSourcesMode::microphone:
        return QStringLiteral("microphone");
    case QuestionSourcesMode::both:
        return QStringLiteral("both");
    }
    return {};
}

QString rawValue(QuestionDetectionMode value)
{
    switch (value) {
    case QuestionDetectionMode::llm:
        return QStringLiteral("llm");
    case QuestionDetectionMode::heuristic:
        return QStringLiteral("heuristic");
    }
    return {};
}

} // namespace tessary
