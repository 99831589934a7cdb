/*
 * Pins how QuestionText cuts raw transcript text into sentences, words, tokens and clauses, and
 * how it strips fillers and tails. Exact strings are compared, so spacing, punctuation and letter
 * case in the expected values are part of the contract. Several cases use combining accents and
 * emoji, which take more than one UTF-16 unit and would be split by code that walks unit by unit.
 * The two strip functions are tested through tables that share one row type, and the last test
 * covers the phrase tables behind them.
 */
#include "QuestionDetection/QuestionText.h"
#include "QuestionTestSupport.h"

#include <gtest/gtest.h>


namespace tessary {
namespace {

using QuestionText::LeadingWord;

// Kept apart from the letters it follows, so that the tests visibly build a base character plus an
// accent. Written in one literal, the pair could be mistaken for, or normalised to, a single
// precomposed letter.
const QString kCombiningAcute = QStringLiteral("\u0301");

// A full stop between two digits belongs to a number, so "3.5" stays whole while "4?" ends a
// sentence. A run such as "?!" or "..." makes one cut after its last mark, or the remaining marks
// would become sentences of their own. The terminators stay with their sentence, and the spaces
// between sentences are dropped.
TEST(QuestionTextSentencesTest, CutsAfterTerminatorRunsButNotInsideDecimals)
{
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("Is it 3.5 or 4? Tell me.")),
              (QStringList { QStringLiteral("Is it 3.5 or 4?"), QStringLiteral("Tell me.") }));
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("Really?!")), QStringList { QStringLiteral("Really?!") });
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("Wait... what?")),
              (QStringList { QStringLiteral("Wait..."), QStringLiteral("what?") }));
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("Ну\u2026 а почему?")),
              (QStringList { QStringLiteral("Ну\u2026"), QStringLiteral("а почему?") }));
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("The value is 3.5 now.")),
              QStringList { QStringLiteral("The value is 3.5 now.") });
    // A full stop after a digit but before a letter ends the sentence.
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("Step 3.Next")),
              (QStringList { QStringLiteral("Step 3."), QStringLiteral("Next") }));
    // Blank text gives an empty list, not a list holding one empty sentence.
    EXPECT_TRUE(QuestionText::sentences(QStringLiteral(" \n\t ")).isEmpty());
    EXPECT_TRUE(QuestionText::sentences(QString()).isEmpty());
}

TEST(QuestionTextSentencesTest, KeepsEmojiAndAccentedCharactersWhole)
{
    // A question mark carrying a combining accent is another character, not a terminator.
    const QString marked = QStringLiteral("Odd ?") + kCombiningAcute + QStringLiteral(" text. Next");
    EXPECT_EQ(QuestionText::sentences(marked),
              (QStringList { QStringLiteral("Odd ?") + kCombiningAcute + QStringLiteral(" text."),
                             QStringLiteral("Next") }));
    // The wave and its skin tone are one visible character made of four UTF-16 units. The closing
    // emoji has no terminator but is still returned, because whatever is left after the last cut
    // counts as a sentence.
    EXPECT_EQ(QuestionText::sentences(QStringLiteral("👋🏽 Hi! What now? 😊")),
              (QStringList { QStringLiteral("👋🏽 Hi!"), QStringLiteral("What now?"), QStringLiteral("😊") }));
}

// The trailing run may mix terminators, commas, colons, dashes and white space in any order.
// Leading spaces go as well, as the third case shows, and text made up of nothing else becomes
// empty.
TEST(QuestionTextStripTerminatorsTest, RemovesTrailingPunctuationAndSpaces)
{
    EXPECT_EQ(QuestionText::stripTerminators(QStringLiteral("What now?!\u2026")), QStringLiteral("What now"));
    EXPECT_EQ(QuestionText::stripTerminators(QStringLiteral("Hello \u2014 ")), QStringLiteral("Hello"));
    EXPECT_EQ(QuestionText::stripTerminators(QStringLiteral("  ok, ;: \n")), QStringLiteral("ok"));
    EXPECT_EQ(QuestionText::stripTerminators(QStringLiteral("?!.")), QString());
    // "é" written with a combining accent stays whole; "?" with a combining accent is no terminator.
    const QString word = QStringLiteral("cafe") + kCombiningAcute;
    // Comparing the last code unit would not be enough: in the next case the text ends in the
    // accent, and the "?" below it must not be removed.
    EXPECT_EQ(QuestionText::stripTerminators(word + QStringLiteral("?")), word);
    EXPECT_EQ(QuestionText::stripTerminators(QStringLiteral("x?") + kCombiningAcute),
              QStringLiteral("x?") + kCombiningAcute);
}

// Each end is the index just past the word in the original string, so a caller can cut the text
// there. In " Ok, so — what’s up" the leading space is index 0, "Ok" fills 1 and 2, and its end is
// 3; "what’s" fills 10 to 15 and ends at 16. The limit of 3 leaves "up" unread. Case and the curly
// apostrophe are kept here, unlike in tokens().
TEST(QuestionTextLeadingWordsTest, ReadsWordsWithTheirEnds)
{
    EXPECT_EQ(QuestionText::leadingWords(QStringLiteral(" Ok, so — what’s up"), 3),
              (QList<LeadingWord> { { QStringLiteral("Ok"), 3 }, { QStringLiteral("so"), 7 },
                                    { QStringLiteral("what’s"), 16 } }));
    // A limit of zero reads nothing, even when the text starts with a word.
    EXPECT_TRUE(QuestionText::leadingWords(QStringLiteral("so what"), 0).isEmpty());
    // A character that is neither a separator nor a word character stops the walk.
    EXPECT_EQ(QuestionText::leadingWords(QStringLiteral("so-called idea"), 3),
              (QList<LeadingWord> { { QStringLiteral("so"), 2 } }));
    EXPECT_TRUE(QuestionText::leadingWords(QStringLiteral("😊 hi"), 3).isEmpty());
}

// Serves both strip suites below. The texts are UTF-8 and are converted in the tests.
struct StripCase {
    const char* input;
    const char* expected;
};

class StripFillersTest : public ::testing::TestWithParam<StripCase> { };

TEST_P(StripFillersTest, RemovesLeadingFillers)
{
    EXPECT_EQ(QuestionText::stripFillers(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// A filler is removed from the front together with the punctuation after it, and removal repeats
// until something else leads. The last piece is never stripped to nothing: "Um ok" keeps "ok",
// although "ok" is dropped in "ok, so, tell me". The row starting with "Ёлки" shows that a filler
// further inside the text is left alone.
INSTANTIATE_TEST_SUITE_P(Table, StripFillersTest,
                         ::testing::Values(StripCase { "Ну что, расскажите о себе", "расскажите о себе" },
                                           StripCase { "Thank you", "Thank you" },
                                           StripCase { "Thanks a lot, next question: what is X", "what is X" },
                                           StripCase { "ok, so, tell me", "tell me" },
                                           StripCase { "Okay so. Let me ask - why Go?", "why Go?" },
                                           StripCase { "Ёлки, хорошо тогда, скажите", "Ёлки, хорошо тогда, скажите" },
                                           StripCase { "Хорошо тогда — скажите, почему", "скажите, почему" },
                                           StripCase { "  so  ", "so" },
                                           StripCase { "", "" },
                                           // Fillers in a row go one after the other.
                                           StripCase { "So one more question: why", "why" },
                                           StripCase { "Um ok", "ok" }));

TEST(QuestionTextTokensTest, LowersFoldsAndKeepsInnerHyphensAndApostrophes)
{
    // The apostrophe and hyphen stay inside "e-mail's", while the dash separates words. The "ё" of
    // "ёлка" becomes "е", so both spellings give the same token.
    EXPECT_EQ(QuestionText::tokens(QStringLiteral("What's the e-mail's purpose \u2014 ёлка?")),
              (QStringList { QStringLiteral("what's"), QStringLiteral("the"), QStringLiteral("e-mail's"),
                             QStringLiteral("purpose"), QStringLiteral("елка") }));
    // A token has to start with a letter or digit but may end in a hyphen: "--" gives nothing,
    // "x-" is kept whole and "-y" loses its hyphen. The curly apostrophe becomes a straight one.
    EXPECT_EQ(QuestionText::tokens(QStringLiteral("-- x- -y It’s ЁЖ 42")),
              (QStringList { QStringLiteral("x-"), QStringLiteral("y"), QStringLiteral("it's"), QStringLiteral("еж"),
                             QStringLiteral("42") }));
    EXPECT_TRUE(QuestionText::tokens(QStringLiteral("?! — 😊")).isEmpty());
}

// The accent is kept and not folded away, so the stressed word remains a different token from the
// plain "что".
TEST(QuestionTextTokensTest, KeepsCombiningAccentsInsideTheirWord)
{
    // Walking code units would cut "что́" into "что" and a stray accent.
    const QString stressed = QStringLiteral("что") + kCombiningAcute;
    EXPECT_EQ(QuestionText::tokens(QStringLiteral("Что") + kCombiningAcute + QStringLiteral(" это?")),
              (QStringList { stressed, QStringLiteral("это") }));
    // Emoji with a skin tone or a joiner separate words like any other symbol.
    EXPECT_EQ(QuestionText::tokens(QStringLiteral("go👍🏽go 👩‍💻dev")),
              (QStringList { QStringLiteral("go"), QStringLiteral("go"), QStringLiteral("dev") }));
    // Mixed scripts stay one word.
    EXPECT_EQ(QuestionText::tokens(QStringLiteral("Kubernetes-кластер")), QStringList { QStringLiteral("kubernetes-кластер") });
}

class StripTailsTest : public ::testing::TestWithParam<StripCase> { };

TEST_P(StripTailsTest, RemovesConfirmationTails)
{
    EXPECT_EQ(QuestionText::stripTails(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// Tails go one after another from the end: "You know Go, yes — correct?" loses "correct" and then
// "yes", along with the marks around them. As with fillers, something must remain, so ", right" is
// unchanged and "Как думаешь, как думаешь" loses one of its two halves. A phrase at the start or
// in the middle is no tail, as "Please help" and "Why, you know, is it slow" show.
INSTANTIATE_TEST_SUITE_P(Table, StripTailsTest,
                         ::testing::Values(StripCase { "Это верно, да", "Это верно" },
                                           StripCase { "so you used caching, right?", "so you used caching" },
                                           StripCase { "You know Go, yes — correct?", "You know Go" },
                                           StripCase { "Tell me about yourself please", "Tell me about yourself" },
                                           StripCase { "Tell me about it, PLEASE.", "Tell me about it" },
                                           StripCase { "Расскажите о своём опыте пожалуйста", "Расскажите о своём опыте" },
                                           StripCase { "Please help", "Please help" },
                                           StripCase { ", right", ", right" },
                                           StripCase { "Why, you know, is it slow", "Why, you know, is it slow" },
                                           StripCase { "Как думаешь, как думаешь", "Как думаешь" }));

// The full text comes first and each later entry starts after the next separator, so the list runs
// from longest to shortest.
TEST(QuestionTextClauseSuffixesTest, ListsTheTextAndEveryLaterClause)
{
    EXPECT_EQ(QuestionText::clauseSuffixes(QStringLiteral("well, I mean; what is X")),
              (QStringList { QStringLiteral("well, I mean; what is X"), QStringLiteral("I mean; what is X"),
                             QStringLiteral("what is X") }));
    EXPECT_EQ(QuestionText::clauseSuffixes(QStringLiteral("no separators here")),
              QStringList { QStringLiteral("no separators here") });
    // White space after a separator is skipped, but a second separator is not: after "a," the next
    // suffix starts at ",b" and the one after it at "b". Nothing follows the final colon, so it
    // adds no empty suffix.
    EXPECT_EQ(QuestionText::clauseSuffixes(QStringLiteral("a, \t,b\u2014 c :")),
              (QStringList { QStringLiteral("a, \t,b\u2014 c :"), QStringLiteral(",b\u2014 c :"),
                             QStringLiteral("b\u2014 c :"), QStringLiteral("c :") }));
    // Empty text still gives one entry, so the list is not empty even then.
    EXPECT_EQ(QuestionText::clauseSuffixes(QString()), QStringList { QString() });
}

TEST(QuestionTextTablesTest, AreSharedAndOrderedLongestFirst)
{
    // Comparing addresses proves that the table is built once and returned by reference; a rebuilt
    // copy would have another address.
    const auto* first = &QuestionText::leadingFillers();
    EXPECT_EQ(first, &QuestionText::leadingFillers());
    EXPECT_EQ(&QuestionText::tailPhrases(), &QuestionText::tailPhrases());
    EXPECT_EQ(first->size(), 75);
    EXPECT_EQ(QuestionText::tailPhrases().size(), 23);
    // In a table ordered longest first, a scan that stops at the first match finds a long phrase
    // before a shorter one that begins the same way. Equal sizes may stand in any order. A new
    // filler must be placed by its size, and the printed index shows where the order breaks.
    for (qsizetype i = 1; i < first->size(); ++i)
        EXPECT_GE((*first)[i - 1].size(), (*first)[i].size()) << i;
}

} // namespace
} // namespace tessary
