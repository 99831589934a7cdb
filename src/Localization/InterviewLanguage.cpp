/*
 * Keeps one table of the interview languages and answers the lookups of codes and names from it.
 * Going from a language to its row is a plain index, which works only while the table follows the
 * enum's order; a static_assert checks the rows. Going from text to a language is a scan over the
 * codes, and fromCode() first cuts a locale-like string down to its first piece. The two language
 * lists are built from the table once, on first use.
 */
#include "InterviewLanguage.h"

#include <algorithm>
#include <array>

namespace tessary {

namespace {

// The pointers refer to string literals, which live as long as the program, so nothing owns or
// frees them. They must be null-terminated, because the readers below get no length.
struct LanguageInfo {
    InterviewLanguage language;
    const char16_t* code;
    const char16_t* englishName;
    const char16_t* nativeName; // NFC: accented letters are single code points
};

using L = InterviewLanguage;

// A new language needs its enumerator and its row at the same position, and the array size raised
// with them. A size above the number of rows leaves zeroed rows at the end; their language is
// `en`, so the order check stops the build.
constexpr std::array<LanguageInfo, 29> kLanguages{{
    {L::en, u"en", u"English", u"English"},
    {L::ru, u"ru", u"Russian", u"Русский"},
    {L::es, u"es", u"Spanish", u"Espa\u00f1ol"},
    {L::fr, u"fr", u"French", u"Fran\u00e7ais"},
    {L::de, u"de", u"German", u"Deutsch"},
    {L::pt, u"pt", u"Portuguese", u"Portugu\u00eas"},
    {L::it, u"it", u"Italian", u"Italiano"},
    {L::nl, u"nl", u"Dutch", u"Nederlands"},
    {L::hi, u"hi", u"Hindi", u"हिन्दी"},
    {L::ja, u"ja", u"Japanese", u"日本語"},
    {L::ko, u"ko", u"Korean", u"한국어"},
    {L::zh, u"zh", u"Chinese", u"中文"},
    {L::tr, u"tr", u"Turkish", u"T\u00fcrk\u00e7e"},
    {L::pl, u"pl", u"Polish", u"Polski"},
    {L::uk, u"uk", u"Ukrainian", u"Українська"},
    {L::ar, u"ar", u"Arabic", u"العربية"},
    {L::vi, u"vi", u"Vietnamese", u"Ti\u1ebfng Vi\u1ec7t"},
    {L::id, u"id", u"Indonesian", u"Bahasa Indonesia"},
    {L::sv, u"sv", u"Swedish", u"Svenska"},
    {L::da, u"da", u"Danish", u"Dansk"},
    {L::no, u"no", u"Norwegian", u"Norsk"},
    {L::fi, u"fi", u"Finnish", u"Suomi"},
    {L::cs, u"cs", u"Czech", u"\u010ce\u0161tina"},
    {L::el, u"el", u"Greek", u"Ελληνικά"},
    {L::he, u"he", u"Hebrew", u"עברית"},
    {L::ro, u"ro", u"Romanian", u"Rom\u00e2n\u0103"},
    {L::hu, u"hu", u"Hungarian", u"Magyar"},
    {L::th, u"th", u"Thai", u"ไทย"},
    {L::bg, u"bg", u"Bulgarian", u"Български"},
}};

// The table is in declaration order, so the enumerator's value is its index.
constexpr bool tableMatchesEnum()
{
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
        if (static_cast<std::size_t>(kLanguages[i].language) != i)
            return false;
    }
    return true;
}
static_assert(tableMatchesEnum());

// The index is not checked at run time, so `language` must be a declared enumerator. For example,
// `es` has the value 2 and gets the third row.
const LanguageInfo& info(InterviewLanguage language)
{
    return kLanguages[static_cast<std::size_t>(language)];
}

} // namespace

QString rawValue(InterviewLanguage language) { return QString::fromUtf16(info(language).code); }

QString englishName(InterviewLanguage language) { return QString::fromUtf16(info(language).englishName); }

QString nativeName(InterviewLanguage language) { return QString::fromUtf16(info(language).nativeName); }

QString displayName(InterviewLanguage language)
{
    const QString native = nativeName(language);
    const QString english = englishName(language);
    // English is the same in both columns and would otherwise read "English — English"; Spanish
    // gives "Español — Spanish".
    if (native == english)
        return native;
    return native + QStringLiteral(" \u2014 ") + english;
}

QString promptInstruction(InterviewLanguage language)
{
    const QString english = englishName(language);
    return english + QStringLiteral(" (answer in ") + english + u')';
}

bool hasHeuristicLexicon(InterviewLanguage language)
{
    return language == InterviewLanguage::en || language == InterviewLanguage::ru;
}

namespace InterviewLanguages {

const QList<InterviewLanguage>& allCases()
{
    // A function-local static is initialised once even when threads race for the first call, and
    // the returned reference stays valid afterwards.
    static const QList<InterviewLanguage> all = [] {
        QList<InterviewLanguage> list;
        for (const LanguageInfo& entry : kLanguages)
            list.append(entry.language);
        return list;
    }();
    return all;
}

const QList<InterviewLanguage>& ordered()
{
    static const QList<InterviewLanguage> list = [] {
        QList<InterviewLanguage> rest;
        // English and Russian are left out of the sort and put in front afterwards, so each
        // appears once. The result begins English, Russian, Arabic, Bulgarian, Chinese.
        for (InterviewLanguage language : allCases()) {
            if (language != InterviewLanguage::en && language != InterviewLanguage::ru)
                rest.append(language);
        }
        // English names are ASCII, so comparing UTF-16 code units is plain character-code order.
        std::stable_sort(rest.begin(), rest.end(), [](InterviewLanguage a, InterviewLanguage b) {
            return englishName(a).compare(englishName(b), Qt::CaseSensitive) < 0;
        });
        QList<InterviewLanguage> result{InterviewLanguage::en, InterviewLanguage::ru};
        result.append(rest);
        return result;
    }();
    return list;
}

std::optional<InterviewLanguage> fromRawValue(QStringView text)
{
    for (const LanguageInfo& entry : kLanguages) {
        if (text == QStringView(entry.code))
            return entry.language;
    }
    return std::nullopt;
}

std::optional<InterviewLanguage> fromCode(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString lowered = text->toLower();
    // The first non-empty piece between separators.
    const auto isSeparator = [](QChar c) { return c == u'-' || c == u'_'; };
    // For "_en-US" `begin` stops at 1 and `end` at 3, which leaves "en". For empty text or
    // separators alone both stop at the size, and the empty piece matches no code.
    qsizetype begin = 0;
    while (begin < lowered.size() && isSeparator(lowered.at(begin)))
        ++begin;
    qsizetype end = begin;
    while (end < lowered.size() && !isSeparator(lowered.at(end)))
        ++end;
    return fromRawValue(QStringView(lowered).mid(begin, end - begin));
}

QString promptName(const QString& code)
{
    // "de-AT" becomes "German (answer in German)". Text without a known code, such as "Klingon",
    // goes into the prompt as written, with its letter case kept.
    if (const auto language = fromCode(code))
        return promptInstruction(*language);
    return code;
}

} // namespace InterviewLanguages

} // namespace tessary
