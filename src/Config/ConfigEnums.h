#pragma once

#include <QString>

#include <array>
#include <optional>

namespace tessary {

// Each enumeration has a raw text form; building one from text is an exact, case-sensitive match.
enum class LLMAPI { chatCompletions, responses };
enum class STTProvider { deepgram, soniox, openaiRealtime, mock };
enum class QuestionSourcesMode { system, microphone, both };
enum class QuestionDetectionMode { llm, heuristic };

QString rawValue(LLMAPI value);
QString rawValue(STTProvider value);
QString rawValue(QuestionSourcesMode value);
QString rawValue(QuestionDetectionMode value);

// All cases of an enumeration, in declaration order.
template <class E> struct EnumCases;

template <> struct EnumCases<LLMAPI> {
    static constexpr std::array values { LLMAPI::chatCompletions, LLMAPI::responses };
};
template <> struct EnumCases<STTProvider> {
    static constexpr std::array values { STTProvider::deepgram, STTProvider::soniox,
        STTProvider::openaiRealtime, STTProvider::mock };
};
template <> struct EnumCases<QuestionSourcesMode> {
    static constexpr std::array values { QuestionSourcesMode::system, QuestionSourcesMode::microphone,
        QuestionSourcesMode::both };
};
template <> struct EnumCases<QuestionDetectionMode> {
    static constexpr std::array values { QuestionDetectionMode::llm, QuestionDetectionMode::heuristic };
};

// The case whose raw text is exactly `text`, or nothing.
template <class E> std::optional<E> fromRawValue(const QString& text)
{
    for (E value : EnumCases<E>::values) {
        if (rawValue(value) == text)
            return value;
    }
    return std::nullopt;
}

} // namespace tessary
