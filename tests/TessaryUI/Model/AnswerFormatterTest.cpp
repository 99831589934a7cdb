/*
 * Checks how AnswerFormatter::blocks cuts a text into headings, bullets, paragraphs and code. One
 * parameterized test runs over two tables: the first covers the markup rules and their precedence,
 * the second covers what counts as one character once combining marks, emoji and wide spaces are
 * involved. The tables spell their expected blocks with one-letter builders, and the printing
 * functions keep failure messages readable. The closing tests format a text from an inner scope
 * and replay a growing answer prefix by prefix.
 */
#include "TessaryUI/Model/AnswerFormatter.h"

#include <QList>
#include <QString>
#include <gtest/gtest.h>

#include <ostream>

namespace tessary {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// the block type; inside the unnamed namespace below it would not be found.
void PrintTo(const AnswerBlock& block, std::ostream* os)
{
    // Indexed by the numeric value of the kind, so the names must keep the order of the
    // enumerators, and a new kind needs a name here or the lookup reads past the array.
    static const char* const kinds[] = { "heading", "bullet", "paragraph", "code" };
    *os << kinds[static_cast<int>(block.kind)] << "(\"" << block.text.toStdString() << "\")";
}

namespace {

using namespace Qt::StringLiterals;
using Blocks = QList<AnswerBlock>;

AnswerBlock H(const QString& text)
{
    return AnswerBlock::heading(text);
}
AnswerBlock B(const QString& text)
{
    return AnswerBlock::bullet(text);
}
AnswerBlock P(const QString& text)
{
    return AnswerBlock::paragraph(text);
}
AnswerBlock C(const QString& text)
{
    return AnswerBlock::code(text);
}

struct FormatCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // letters and digits only.
    const char* name;
    QString text;
    Blocks blocks;
};

// Prints the name alone; without this function GoogleTest would dump the raw bytes of the struct
// when a case fails.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerFormatterCases : public testing::TestWithParam<FormatCase> { };

// Whole lists are compared, so a missing, extra or misplaced block fails just as a wrong one does.
TEST_P(AnswerFormatterCases, CutsTheTextIntoBlocks)
{
    EXPECT_EQ(AnswerFormatter::blocks(GetParam().text), GetParam().blocks);
}

// 59 letters and a colon make 60 characters, the longest line that still counts as a colon
// heading. The table puts one more letter in front, 61 in all, and expects a paragraph.
const QString sixtyChars = QString(59, u'a') + u':';

// The cases pin down which rule wins. A bullet beats the colon rule, so "- Step one:" stays a
// bullet. Bold needs something between its two pairs of asterisks: four leave nothing and stay
// text, five leave one asterisk as the heading. "**Note**:" does not end in asterisks, so it is a
// heading by its colon and keeps its markup. Text is trimmed, except inside bold and inside code.
// Only the line feed ends a line; a carriage return stays in the text.
INSTANTIATE_TEST_SUITE_P(Markup, AnswerFormatterCases,
    testing::Values(FormatCase { "Empty", "", {} }, FormatCase { "OnlyLineBreaks", "\n\n", {} },
        FormatCase { "OnlySpacesAndTabs", " \t \n\t", {} },
        FormatCase { "HashHeading", "## Plan", { H("Plan") } },
        FormatCase { "HashHeadingWithoutSpace", "#Plan", { H("Plan") } },
        FormatCase { "HashAlone", "#", { P("#") } },
        FormatCase { "HashesAndSpacesOnly", "###   ", { P("###") } },
        // An empty hash heading tries no other rule, however the line ends.
        FormatCase { "HashHeadingOfAColon", "#:", { H(":") } },
        FormatCase { "HashHeadingTextTrimmed", "###\t Plan \t", { H("Plan") } },
        FormatCase { "BoldHeading", "**Approach:**", { H("Approach:") } },
        FormatCase { "BoldHeadingUntrimmed", "** spaced **", { H(" spaced ") } },
        FormatCase { "BoldInsideBold", "**a** and **b**", { P("**a** and **b**") } },
        FormatCase { "ShortestBoldHeading", "**a**", { H("a") } },
        FormatCase { "FourAsterisks", "****", { P("****") } },
        FormatCase { "FiveAsterisks", "*****", { H("*") } },
        FormatCase { "BoldThenColon", "**Note**:", { H("**Note**:") } },
        FormatCase { "ColonHeading", "Complexity:", { H("Complexity:") } },
        FormatCase { "ColonHeadingOfSixtyCharacters", sixtyChars, { H(sixtyChars) } },
        FormatCase { "ColonLineOfSixtyOneCharacters", u'a' + sixtyChars, { P(u'a' + sixtyChars) } },
        FormatCase { "BulletEndingWithColon", "- Step one:", { B("Step one:") } },
        FormatCase { "StarBulletEndingWithColon", "* Note:", { B("Note:") } },
        FormatCase { "HyphenWithoutSpace", "-item", { P("-item") } },
        FormatCase { "IndentedBullet", "  - item", { B("item") } },
        FormatCase { "BulletSign", u"\u2022 dot"_s, { B("dot") } },
        FormatCase { "StarBullet", "*   spaced  ", { B("spaced") } },
        FormatCase { "EnDashBullet", u"\u2013 dash"_s, { B("dash") } },
        FormatCase { "EmDashIsNoBullet", u"\u2014 dash"_s, { P(u"\u2014 dash"_s) } },
        FormatCase { "HyphenAlone", "- ", { P("-") } },
        FormatCase { "NumberedItem", "1. first", { P("1. first") } },
        FormatCase {
            "TwoParagraphLines", "First line.\nSecond line.", { P("First line."), P("Second line.") } },
        FormatCase { "FencedCode", "```python\nx = 1\n    return x\n```", { C("x = 1\n    return x") } },
        FormatCase { "CodeLinesUntrimmed", "```\n\tx = 1  \n```", { C("\tx = 1  ") } },
        FormatCase { "EmptyCodeBlock", "```\n```", { C("") } },
        FormatCase { "BlankLinesInsideCode", "```\na\n\n\nb\n```", { C("a\n\n\nb") } },
        FormatCase { "MarkupInsideCodeStaysCode", "```\n## not a heading\n- nor a bullet\n```",
            { C("## not a heading\n- nor a bullet") } },
        FormatCase { "IndentedFencesWithTrailingText", "Intro\n  ```js\nlet a;\n\t``` done\nAfter",
            { P("Intro"), C("let a;"), P("After") } },
        FormatCase { "CodeStillStreaming", "Intro\n```py\nx = 1\ny", { P("Intro"), C("x = 1\ny") } },
        FormatCase { "OpeningFenceAsLastLine", "Intro\n```py", { P("Intro") } },
        // The line break after a fence opens an empty first line.
        FormatCase { "OpeningFenceThenLineBreak", "```py\n", { C("") } },
        FormatCase { "TwoBackticksAreText", "``x``", { P("``x``") } },
        FormatCase { "CarriageReturnStays", "## Plan\r\nText\r\n\r\n```\r\nx\r\n```\r",
            { H("Plan\r"), P("Text\r"), P("\r"), C("x\r") } },
        FormatCase { "MixedAnswer",
            "## Approach\n\nI would start with a hash map:\n- keys are ids\n- values are counts\n\n```cpp\n"
            "std::unordered_map<int, int> counts;\n```\n**Complexity:**\nLinear time.",
            { H("Approach"), H("I would start with a hash map:"), B("keys are ids"), B("values are counts"),
                C("std::unordered_map<int, int> counts;"), H("Complexity:"), P("Linear time.") } }),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Characters are what the reader sees: a base with its combining marks, an emoji with its modifiers
// and joiners each count as one, and a mark joined to a marker makes it another character.
const QString accented = u"e\u0301"_s; // é as e and a combining acute
// One character to the reader, but four UTF-16 units, a surrogate pair for each code point.
const QString toned = u"\U0001F44D\U0001F3FD"_s; // thumbs up with a skin tone
// Eight UTF-16 units: three surrogate pairs and the two joiners between them.
const QString family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s; // a joined family

// Cycles through the three kinds. Each starts with a base character, not with a mark or joiner, so
// neighbours do not merge and the result has exactly `count` visible characters.
QString wideCharacters(int count)
{
    QString text;
    const QString kinds[] = { accented, toned, family };
    for (int i = 0; i < count; ++i)
        text += kinds[i % 3];
    return text;
}

// 60 characters but 273 UTF-16 units: 20 accented letters (40), 20 toned thumbs (80), 19 families
// (152) and the colon. A limit measured in units would make this a paragraph.
const QString sixtyWide = wideCharacters(59) + u':';
const QString sixtyOneWide = wideCharacters(60) + u':';

// A mark changes only the character it joins: in the heading with two hashes the first is still a
// marker, while the second carries the accent and stays in the heading's text. No-break and wide
// spaces are trimmed like ordinary ones around a line, and a line of nothing else is blank, but
// inside a code block they are kept.
INSTANTIATE_TEST_SUITE_P(Graphemes, AnswerFormatterCases,
    testing::Values(FormatCase { "ColonHeadingOfSixtyWideCharacters", sixtyWide, { H(sixtyWide) } },
        FormatCase { "ColonLineOfSixtyOneWideCharacters", sixtyOneWide, { P(sixtyOneWide) } },
        FormatCase { "KeycapIsNoHash", u"#\uFE0F\u20E3 Plan"_s, { P(u"#\uFE0F\u20E3 Plan"_s) } },
        FormatCase { "AccentedHashIsNoHash", u"#\u0301 Plan"_s, { P(u"#\u0301 Plan"_s) } },
        FormatCase { "HashHeadingKeepsAMarkOnItsLastHash", u"##\u0301 Plan"_s, { H(u"#\u0301 Plan"_s) } },
        FormatCase { "HashHeadingOfEmoji", u"# "_s + family, { H(family) } },
        FormatCase { "BoldHeadingOfOneWideCharacter", u"**"_s + family + u"**"_s, { H(family) } },
        // Five code units, four characters: the mark joins the second asterisk.
        FormatCase { "MarkedAsteriskIsNoBold", u"**\u0301**"_s, { P(u"**\u0301**"_s) } },
        FormatCase { "MarkedColonIsNoColon", u"Complexity:\u0301"_s, { P(u"Complexity:\u0301"_s) } },
        FormatCase { "MarkedSpaceIsNoBulletMarker", u"- \u0301x"_s, { P(u"- \u0301x"_s) } },
        FormatCase { "MarkedBacktickIsNoFence", u"``\u0300`\nx"_s, { P(u"``\u0300`"_s), P("x") } },
        FormatCase { "BulletOfEmoji", u"- "_s + toned, { B(toned) } },
        FormatCase { "NoBreakSpacesAroundAHeading", u"\u00A0## Plan\u00A0"_s, { H("Plan") } },
        FormatCase { "NoBreakSpacesAroundABullet", u"\u3000- item\u00A0\t"_s, { B("item") } },
        FormatCase { "NoBreakSpacesAroundAParagraph", u" \u00A0plain text\u2003"_s, { P("plain text") } },
        FormatCase { "NoBreakSpacesOnlyIsBlank", u"\u00A0\u3000"_s, {} },
        FormatCase {
            "NoBreakSpaceBeforeAFence", u"\u00A0```\n\u00A0x\u00A0\n```"_s, { C(u"\u00A0x\u00A0"_s) } },
        FormatCase { "CyrillicColonHeading", u"Сложность:"_s, { H(u"Сложность:"_s) } },
        FormatCase { "CyrillicBullet", u"\u2022 Шаг первый"_s, { B(u"Шаг первый"_s) } }),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(AnswerFormatter, ViewsIntoACopyThatGoesAway)
{
    Blocks blocks;
    {
        const QString text = QStringLiteral("## Plan\n- one\n```\ncode\n```");
        blocks = AnswerFormatter::blocks(text);
    }
    // The parentheses around the list are needed: the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(blocks, (Blocks { H("Plan"), B("one"), C("code") }));
}

// A streamed answer is formatted again on every token: whatever the cut, every block but the last one
// (the line still being written, or the code block still open) is already its final block.
TEST(AnswerFormatter, EveryPrefixOfAStreamedAnswerKeepsItsFinishedBlocks)
{
    const QString answer = u"## План\nСначала **главное**:\n- хеш-таблица\n\u2022 очередь "_s + toned
        + u"\n\n```go\nfunc f() {\n\n\treturn\n}\n```\n**Итог**\n1. просто\n"_s;
    const Blocks full = AnswerFormatter::blocks(answer);
    // Two headings, two bullets, the code block, the bold heading and the numbered line, which is
    // a paragraph; the blank line adds none.
    ASSERT_EQ(full.size(), 7);
    // Cuts fall between UTF-16 units, so some prefixes end in the middle of the emoji's surrogate
    // pairs. Both ends are included: the empty text and the complete answer.
    for (qsizetype cut = 0; cut <= answer.size(); ++cut) {
        const Blocks partial = AnswerFormatter::blocks(QStringView(answer).first(cut));
        // Has to stop the test on failure, because the loop below indexes `full` with positions
        // taken from `partial`.
        ASSERT_LE(partial.size(), full.size()) << cut;
        // Leaves out the last block, which may still change: the second line is a paragraph until
        // its colon arrives and makes it a heading. The size is signed, so an empty list gives no
        // rounds.
        for (qsizetype i = 0; i + 1 < partial.size(); ++i)
            ASSERT_EQ(partial[i], full[i]) << "cut at " << cut << ", block " << i;
    }
}

} // namespace
} // namespace tessary
