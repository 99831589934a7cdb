/*
 * Pins down how text is cut to a budget of characters as a reader sees them, not UTF-16 code
 * units. newestLines walks from the last line back and charges one extra character for each join,
 * while prefix and suffix cut a single string and characterCount is the measure behind them.
 * Tables give exact results, and a randomized test then checks the bound itself with
 * characterCount over the joined lines.
 */
#include "Core/TextBudget.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

using namespace tessary;

namespace {

struct LinesCase {
    const char* name;
    QStringList lines;
    // Covers the joined text, line breaks included. Zero or a negative value keeps nothing.
    qint64 maxChars;
    QStringList expected;
};

class NewestLines : public testing::TestWithParam<LinesCase> { };

TEST_P(NewestLines, KeepsTheNewestLinesThatFit)
{
    const LinesCase& c = GetParam();
    EXPECT_EQ(TextBudget::newestLines(c.lines, c.maxChars), c.expected);
}

const QString acute = QStringLiteral("e\u0301"); // one character, two code units

// A line is cut only when it is the newest: "abcdefghijk" under a budget of 4 leaves "hijk", but
// once "xy" has used 2 of 4, the longer line before it is dropped whole. The walk also ends at the
// first line that does not fit: "c" costs 1, "bbbbbb" would cost 7 more, and "a" is not tried
// although its 2 would fit. Empty lines cost just their join, so three of them need 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewestLines,
    testing::Values(
        LinesCase { "ZeroBudget", { "abc", "d" }, 0, {} },
        LinesCase { "NegativeBudget", { "abc", "d" }, -4, {} },
        LinesCase { "NoLines", {}, 5, {} },
        // costs from the newest: 1, 2 + 1, 3 + 1
        LinesCase { "OldestDoesNotFit", { "abc", "de", "f" }, 5, { "de", "f" } },
        LinesCase { "ExactFitTakesAll", { "abc", "de", "f" }, 8, { "abc", "de", "f" } },
        LinesCase { "OneShortOfAll", { "abc", "de", "f" }, 7, { "de", "f" } },
        LinesCase { "NewestTooLongKeepsItsTail", { "abc", "abcdefghijk" }, 4, { "hijk" } },
        LinesCase { "TakenLineThenTooLongIsNotCut", { "abcdefghijklmnop", "xy" }, 4, { "xy" } },
        LinesCase { "WalkStopsAtFirstMisfit", { "a", "bbbbbb", "c" }, 4, { "c" } },
        LinesCase { "EmptyLinesCostTheirJoin", { "", "", "" }, 1, { "", "" } },
        LinesCase { "EmptyLinesAllFit", { "", "", "" }, 2, { "", "", "" } },
        LinesCase { "CyrillicCountsLetters", { QStringLiteral("привет"), QStringLiteral("да") }, 9,
                    { QStringLiteral("привет"), QStringLiteral("да") } },
        LinesCase { "CombiningMarksCountOnce", { acute + acute + acute, "x" }, 5, { acute + acute + acute, "x" } },
        LinesCase { "TailCutKeepsWholeCharacters", { acute + acute + acute + acute }, 2, { acute + acute } }),
    [](const testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

TEST(NewestLinesBound, JoinedResultNeverExceedsTheBudget)
{
    // A fixed seed repeats the same lines and budgets on each run, so the round number printed on
    // failure is enough to find the case again.
    QRandomGenerator rng(12345);
    const QStringList alphabet { "a", QStringLiteral("ж"), acute, QStringLiteral("👩‍👩‍👧"), " " };
    for (int round = 0; round < 200; ++round) {
        QStringList lines;
        // The upper bound is exclusive: 0 to 5 lines, each of 0 to 11 characters, so empty lists
        // and empty lines come up too.
        const int count = rng.bounded(6);
        for (int i = 0; i < count; ++i) {
            QString line;
            const int length = rng.bounded(12);
            for (int k = 0; k < length; ++k)
                line += alphabet.at(rng.bounded(alphabet.size()));
            lines.append(line);
        }
        // Gives -2 to 29, which mixes budgets that keep nothing with ones that cut and ones that
        // may take all lines.
        const qint64 budget = rng.bounded(-2, 30);
        const QStringList kept = TextBudget::newestLines(lines, budget);
        // Counts the joined text so that the separators are charged too. A negative budget is
        // raised to 0, the smallest count a text can have.
        EXPECT_LE(TextBudget::characterCount(kept.join(u'\n')), std::max<qint64>(budget, 0)) << round;
        // The kept lines are the newest ones (the oldest of them possibly cut), in input order.
        for (qsizetype i = 1; i < kept.size(); ++i)
            EXPECT_EQ(kept.at(kept.size() - i), lines.at(lines.size() - i)) << round;
    }
}

struct CutCase {
    const char* name;
    bool fromEnd; // suffix, else prefix
    QString text;
    qint64 maxChars;
    QString expected;
};

class PrefixSuffix : public testing::TestWithParam<CutCase> { };

TEST_P(PrefixSuffix, CutsWholeCharacters)
{
    const CutCase& c = GetParam();
    const QString got = c.fromEnd ? TextBudget::suffix(c.text, c.maxChars) : TextBudget::prefix(c.text, c.maxChars);
    EXPECT_EQ(got, c.expected);
}

// A budget beyond the length returns the text unchanged. In "SuffixCombining" the last code unit
// is the bare accent, so a cut by code units would return it without its letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixSuffix,
    testing::Values(CutCase { "SuffixNegative", true, "hello", -1, "" },
                    CutCase { "SuffixZero", true, "hello", 0, "" },
                    CutCase { "SuffixPart", true, "hello", 2, "lo" },
                    CutCase { "SuffixLonger", true, "hello", 50, "hello" },
                    CutCase { "SuffixExact", true, "hello", 5, "hello" },
                    CutCase { "SuffixEmpty", true, "", 3, "" },
                    CutCase { "SuffixCombining", true, "a" + acute, 1, acute },
                    CutCase { "SuffixEmoji", true, QStringLiteral("x👩‍👩‍👧"), 1, QStringLiteral("👩‍👩‍👧") },
                    CutCase { "PrefixZero", false, "hello", 0, "" },
                    CutCase { "PrefixNegative", false, "hello", -7, "" },
                    CutCase { "PrefixPart", false, "hello", 3, "hel" },
                    CutCase { "PrefixLonger", false, "hello", 6, "hello" },
                    CutCase { "PrefixCombining", false, acute + "x", 1, acute },
                    CutCase { "PrefixCyrillic", false, QStringLiteral("привет"), 3, QStringLiteral("при") }),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(CharacterCount, CountsWhatAReaderSees)
{
    EXPECT_EQ(TextBudget::characterCount(""), 0);
    EXPECT_EQ(TextBudget::characterCount(QStringLiteral("привет")), 6);
    EXPECT_EQ(TextBudget::characterCount(acute), 1);
    // Two regional indicators, four code units, form one flag.
    EXPECT_EQ(TextBudget::characterCount(QStringLiteral("🇷🇺")), 1);
    // Three emoji and two zero-width joiners take eight code units and still count as one.
    EXPECT_EQ(TextBudget::characterCount(QStringLiteral("👩‍👩‍👧")), 1);
    // CR followed by LF is a single grapheme cluster under the Unicode rules, unlike two separate
    // line breaks.
    EXPECT_EQ(TextBudget::characterCount("\r\n"), 1);
}

} // namespace
