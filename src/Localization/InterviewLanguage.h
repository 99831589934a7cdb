#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace tessary {

// The interview languages, in declaration order; each case is named after its code.
enum class InterviewLanguage {
    en, ru, es, fr, de, pt, it, nl, hi, ja, ko, zh, tr, pl, uk,
    ar, vi, id, sv, da, no, fi, cs, el, he, ro, hu, th, bg,
};

// The two-letter lower-case code; rawValue, id and code are the same text.
QString rawValue(InterviewLanguage language);
inline QString code(InterviewLanguage language) { return rawValue(language); }
inline QString id(InterviewLanguage language) { return rawValue(language); }

QString englishName(InterviewLanguage language);
QString nativeName(InterviewLanguage language);
// The native name, or "<native> — <English>" when the two differ.
QString displayName(InterviewLanguage language);
// "<English> (answer in <English>)", as the answer prompt names the language.
QString promptInstruction(InterviewLanguage language);
// Only English and Russian have lexicons for the rule-based question scorer.
bool hasHeuristicLexicon(InterviewLanguage language);

namespace InterviewLanguages {

// All languages in declaration order.
const QList<InterviewLanguage>& allCases();
// Picker order: English, Russian, then the rest by English name.
const QList<InterviewLanguage>& ordered();

// Exact match against the codes; letter case matters.
std::optional<InterviewLanguage> fromRawValue(QStringView text);
// Locale-like codes: lower-cased, the first piece before "-" or "_" (empty pieces dropped).
std::optional<InterviewLanguage> fromCode(const std::optional<QString>& text);
// The prompt instruction of the language that `fromCode` finds, else `code` unchanged.
QString promptName(const QString& code);

} // namespace InterviewLanguages

} // namespace tessary
