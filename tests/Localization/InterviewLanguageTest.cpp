/*
 * Checks the interview languages against a table written out here: codes, names, derived texts,
 * list orders and the parsing of codes. kRows drives one test per language and also the check of
 * declaration order, so a new language needs a row in the matching place. The order string and the
 * count in the test of ordered() have to be changed along with it. Exact lookup by raw value and
 * lenient lookup by locale-like code are tested apart, because they answer differently for the
 * same text.
 */
#include "Localization/InterviewLanguage.h"
#include "LanguagePrinting.h"

#include <gtest/gtest.h>

#include <QSet>

namespace tessary {
namespace {

using L = InterviewLanguage;

struct LanguageRow {
    InterviewLanguage language;
    // Also names the row's test, so it must be unique.
    const char* code;
    const char* englishName;
    const char* nativeName; // UTF-8, as the names are written
};

// Declaration order.
const LanguageRow kRows[] = {
    {L::en, "en", "English", "English"},
    {L::ru, "ru", "Russian", "Русский"},
    {L::es, "es", "Spanish", "Español"},
    {L::fr, "fr", "French", "Français"},
    {L::de, "de", "German", "Deutsch"},
    {L::pt, "pt", "Portuguese", "Português"},
    {L::it, "it", "Italian", "Italiano"},
    {L::nl, "nl", "Dutch", "Nederlands"},
    {L::hi, "hi", "Hindi", "हिन्दी"},
    {L::ja, "ja", "Japanese", "日本語"},
    {L::ko, "ko", "Korean", "한국어"},
    {L::zh, "zh", "Chinese", "中文"},
    {L::tr, "tr", "Turkish", "Türkçe"},
    {L::pl, "pl", "Polish", "Polski"},
    {L::uk, "uk", "Ukrainian", "Українська"},
    {L::ar, "ar", "Arabic", "العربية"},
    {L::vi, "vi", "Vietnamese", "Tiếng Việt"},
    {L::id, "id", "Indonesian", "Bahasa Indonesia"},
    {L::sv, "sv", "Swedish", "Svenska"},
    {L::da, "da", "Danish", "Dansk"},
    {L::no, "no", "Norwegian", "Norsk"},
    {L::fi, "fi", "Finnish", "Suomi"},
    {L::cs, "cs", "Czech", "Čeština"},
    {L::el, "el", "Greek", "Ελληνικά"},
    {L::he, "he", "Hebrew", "עברית"},
    {L::ro, "ro", "Romanian", "Română"},
    {L::hu, "hu", "Hungarian", "Magyar"},
    {L::th, "th", "Thai", "ไทย"},
    {L::bg, "bg", "Bulgarian", "Български"},
};

// Shows a row by its code in failure messages.
void PrintTo(const LanguageRow& row, std::ostream* os) { *os << row.code; }

class InterviewLanguageRow : public ::testing::TestWithParam<LanguageRow> {};

TEST_P(InterviewLanguageRow, NamesAndDerivedValues)
{
    const LanguageRow& row = GetParam();
    const QString code = QString::fromUtf8(row.code);
    const QString english = QString::fromUtf8(row.englishName);
    const QString native = QString::fromUtf8(row.nativeName);

    EXPECT_EQ(rawValue(row.language), code);
    // Qualified because the local variable code hides the function of that name here.
    EXPECT_EQ(tessary::code(row.language), code);
    EXPECT_EQ(id(row.language), code);
    EXPECT_EQ(englishName(row.language), english);
    EXPECT_EQ(nativeName(row.language), native);
    // Precomposed letters only, so names compare and search as typed.
    EXPECT_EQ(nativeName(row.language), native.normalized(QString::NormalizationForm_C));

    // English is shown by one name, since its native name is the same. Others give both, such as
    // "Deutsch — German".
    const QString expectedDisplay = row.language == L::en ? english : native + QString::fromUtf8(" — ") + english;
    EXPECT_EQ(displayName(row.language), expectedDisplay);
    EXPECT_EQ(promptInstruction(row.language), english + " (answer in " + english + ")");
    // Giving another language a lexicon means changing this line too.
    EXPECT_EQ(hasHeuristicLexicon(row.language), row.language == L::en || row.language == L::ru);

    EXPECT_EQ(InterviewLanguages::fromRawValue(code), row.language);
    // Capitals and a region are accepted here: "DE-XX" gives L::de, while the exact lookup above
    // gets the bare code.
    EXPECT_EQ(InterviewLanguages::fromCode(code.toUpper() + "-XX"), row.language);
}

INSTANTIATE_TEST_SUITE_P(All, InterviewLanguageRow, ::testing::ValuesIn(kRows),
    [](const auto& info) { return std::string(info.param.code); });

TEST(InterviewLanguage, AllCasesInDeclarationOrder)
{
    const QList<InterviewLanguage>& all = InterviewLanguages::allCases();
    // Fatal, since at() in the loop would go out of range on a shorter list.
    ASSERT_EQ(all.size(), std::size(kRows));
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        EXPECT_EQ(all.at(static_cast<qsizetype>(i)), kRows[i].language) << kRows[i].code;
}

TEST(InterviewLanguage, DisplayNameSeparatorIsSpaceEmDashSpace)
{
    EXPECT_EQ(displayName(L::en), "English");
    // The dash is given by its code point, so a similar-looking character would not pass.
    EXPECT_EQ(displayName(L::id), QString::fromUtf16(u"Bahasa Indonesia \u2014 Indonesian"));
}

TEST(InterviewLanguage, OrderedIsEnglishRussianThenByEnglishName)
{
    QStringList codes;
    for (InterviewLanguage language : InterviewLanguages::ordered())
        codes.append(rawValue(language));
    // After the two fixed entries the order follows the English names, not the codes: "zh"
    // (Chinese) stands between "bg" (Bulgarian) and "cs" (Czech).
    EXPECT_EQ(codes.join(", "),
        "en, ru, ar, bg, zh, cs, da, nl, fi, fr, de, el, he, hi, hu, id, it, ja, ko, no, pl, pt, ro, es, sv, "
        "th, tr, uk, vi");
    // The set drops duplicates, so 29 distinct entries show that no language has been lost or
    // replaced by a repeat.
    EXPECT_EQ(QSet<InterviewLanguage>(InterviewLanguages::ordered().begin(), InterviewLanguages::ordered().end()).size(), 29);
}

TEST(InterviewLanguage, RawValueIsExact)
{
    // Nothing is folded, cut or trimmed: "RU" and "ru-RU" fail here, though fromCode accepts such
    // forms.
    EXPECT_EQ(InterviewLanguages::fromRawValue(u"ru"), L::ru);
    EXPECT_EQ(InterviewLanguages::fromRawValue(u"RU"), std::nullopt);
    EXPECT_EQ(InterviewLanguages::fromRawValue(u"ru-RU"), std::nullopt);
    EXPECT_EQ(InterviewLanguages::fromRawValue(u" ru"), std::nullopt);
    EXPECT_EQ(InterviewLanguages::fromRawValue(u""), std::nullopt);
}

struct CodeCase {
    const char* name;
    // nullopt means no code at all, and gives the same result as an empty text.
    std::optional<QString> text;
    std::optional<InterviewLanguage> expected;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class InterviewLanguageFromCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(InterviewLanguageFromCode, ParsesLocaleLikeCodes)
{
    EXPECT_EQ(InterviewLanguages::fromCode(GetParam().text), GetParam().expected);
}

// The cases behave as if the text were split at '-' and '_', empty parts passed over, and the
// first remaining part looked up without regard to case: "_-_fr" gives "fr" and "zh-Hant-TW" gives
// "zh". That part must match as a whole, so "eng" is not read as "en". Spaces are not trimmed, so
// " en" gives nullopt.
INSTANTIATE_TEST_SUITE_P(Cases, InterviewLanguageFromCode, ::testing::Values(
    CodeCase{"Plain", QString("ru"), L::ru},
    CodeCase{"RegionHyphen", QString("en-US"), L::en},
    CodeCase{"RegionUnderscore", QString("pt_BR"), L::pt},
    CodeCase{"Capitals", QString("ZH"), L::zh},
    CodeCase{"CapitalsWithRegion", QString("RU-ru"), L::ru},
    CodeCase{"LeadingSeparator", QString("-de"), L::de},
    CodeCase{"LeadingSeparators", QString("_-_fr"), L::fr},
    CodeCase{"TwoFurtherParts", QString("zh-Hant-TW"), L::zh},
    CodeCase{"Empty", QString(""), std::nullopt},
    CodeCase{"OnlySeparators", QString("-_-"), std::nullopt},
    CodeCase{"Absent", std::nullopt, std::nullopt},
    CodeCase{"Unknown", QString("xx"), std::nullopt},
    CodeCase{"ThreeLetters", QString("eng"), std::nullopt},
    CodeCase{"LanguageName", QString("English"), std::nullopt},
    CodeCase{"Spaces", QString(" en"), std::nullopt}
), [](const auto& info) { return std::string(info.param.name); });

TEST(InterviewLanguage, PromptNameOfCode)
{
    // A text that parses as a code gives the language's prompt instruction. Anything else comes
    // back unchanged, with its capitals and region, so "XX-yy" stays "XX-yy" and an empty text
    // stays empty.
    EXPECT_EQ(InterviewLanguages::promptName("de-AT"), "German (answer in German)");
    EXPECT_EQ(InterviewLanguages::promptName("RU"), "Russian (answer in Russian)");
    EXPECT_EQ(InterviewLanguages::promptName("Klingon"), "Klingon");
    EXPECT_EQ(InterviewLanguages::promptName("XX-yy"), "XX-yy");
    EXPECT_EQ(InterviewLanguages::promptName(""), "");
}

} // namespace
} // namespace tessary
