/*
 * Pins the behaviour of the word tables and predicates in Lexicon against short English and
 * Russian phrases. Each phrase is first turned into tokens by QuestionText, because the predicates
 * take token lists and not raw text. A parameterised table covers one phrase per row, and plain
 * tests cover the empty list, contiguous matching and the contents of the tables. The last test
 * ties the two modules together: an entry that the tokeniser would change could not equal a token,
 * so a change to tokenisation can fail here as well.
 */
#include "QuestionDetection/Lexicon.h"
#include "QuestionDetection/QuestionText.h"
#include "QuestionTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessary {
namespace {

QStringList t(const char* text)
{
    return QuestionText::tokens(QString::fromUtf8(text));
}

// The predicate is held as a std::function so that one table can mix different Lexicon functions.
// The name plays no part in the check and serves to label a failing row.
struct PredicateCase {
    const char* name;
    std::function<bool(const QStringList&)> predicate;
    const char* text;
    bool expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PredicateCase. Without it a failing row would be printed as raw bytes instead of, say, wh("in
// which case").
void PrintTo(const PredicateCase& c, std::ostream* os)
{
    *os << c.name << "(\"" << c.text << "\")";
}

class LexiconPredicateTest : public ::testing::TestWithParam<PredicateCase> { };

TEST_P(LexiconPredicateTest, Decides)
{
    EXPECT_EQ(GetParam().predicate(t(GetParam().text)), GetParam().expected);
}

using namespace Lexicon;

// Many rows come in pairs that sit on both sides of a limit, so keep both when changing one. For
// startsWithWh, two words ahead of the question word still pass ("из за чего"), while three do not
// ("in on at which"). For startsWithTask, "given an array" fails alone and passes once "find the
// largest" follows. For startsWithImperative, "give" needs a suitable continuation: "give me an
// example" passes, "give" and "give up" do not.
INSTANTIATE_TEST_SUITE_P(
    Table, LexiconPredicateTest,
    ::testing::Values(
        PredicateCase { "imperative", startsWithImperative, "give me an example", true },
        PredicateCase { "imperative", startsWithImperative, "show me how", true },
        PredicateCase { "imperative", startsWithImperative, "talk about yourself", true },
        PredicateCase { "imperative", startsWithImperative, "share your experience", true },
        PredicateCase { "imperative", startsWithImperative, "give", false },
        PredicateCase { "imperative", startsWithImperative, "give up", false },
        PredicateCase { "imperative", startsWithImperative, "Объясните разницу", true },
        PredicateCase { "imperative", startsWithImperative, "Walk me through it", true },
        PredicateCase { "request", startsWithRequest, "Would you mind explaining", true },
        PredicateCase { "request", startsWithRequest, "не могли бы вы рассказать", true },
        PredicateCase { "request", startsWithRequest, "I’d like to hear about it", true },
        PredicateCase { "request", startsWithRequest, "could", false },
        PredicateCase { "wh", startsWithWh, "разве", false },
        PredicateCase { "wh", startsWithWh, "разве ты не знаешь", true },
        PredicateCase { "wh", startsWithWh, "in which case", true },
        PredicateCase { "wh", startsWithWh, "о чём", true },
        PredicateCase { "wh", startsWithWh, "из-за чего", false }, // one hyphenated token, no wh after it
        PredicateCase { "wh", startsWithWh, "из за чего", true },
        PredicateCase { "wh", startsWithWh, "in on at which", false },
        PredicateCase { "wh", startsWithWh, "Why", true },
        PredicateCase { "task", startsWithTask, "you need to implement a cache", true },
        PredicateCase { "task", startsWithTask, "you need to think", false },
        PredicateCase { "task", startsWithTask, "given an array of numbers, find the largest", true },
        PredicateCase { "task", startsWithTask, "given an array", false },
        // "given" decides alone: the later "you should write" is never looked at as a prefix.
        PredicateCase { "task", startsWithTask, "given you should", false },
        PredicateCase { "task", startsWithTask, "Дан массив чисел, найдите максимум", true },
        PredicateCase { "task", startsWithTask, "задача такая: отсортируйте список", true },
        PredicateCase { "task", startsWithTask, "ваша задача реализовать кэш", false },
        PredicateCase { "task", startsWithTask, "ваша задача реализуйте кэш", true },
        PredicateCase { "task", startsWithTask, "sort it", false }, // fewer than three tokens
        PredicateCase { "task", startsWithTask, "sort the list", true },
        PredicateCase { "startCue", hasStartCue, "Does it scale", true },
        PredicateCase { "startCue", hasStartCue, "It scales", false },
        PredicateCase { "exclamative", isExclamativeWh, "what a pity", true },
        PredicateCase { "exclamative", isExclamativeWh, "how nice", true },
        PredicateCase { "exclamative", isExclamativeWh, "what is a closure", false },
        PredicateCase { "containsWh", containsWh, "what is this", false },
        PredicateCase { "containsWh", containsWh, "and what about this", true },
        PredicateCase { "smallTalk", isSmallTalk, "how are you doing today", true },
        PredicateCase { "smallTalk", isSmallTalk, "how are you doing with the project", false },
        PredicateCase { "smallTalk", isSmallTalk, "как у вас дела сегодня", true },
        PredicateCase { "smallTalk", isSmallTalk, "how are you doing today so far there", false }, // four tails
        PredicateCase { "connection", isConnectionCheck, "can you hear me now", true },
        PredicateCase { "connection", isConnectionCheck, "so, can you hear me", true },
        PredicateCase { "connection", isConnectionCheck, "вы меня слышите?", true },
        PredicateCase { "connection", isConnectionCheck, "can you help me", false },
        PredicateCase { "reported", isReportedSpeech, "I don’t know what you mean", true },
        PredicateCase { "reported", isReportedSpeech, "Не помню, как это работает", true },
        PredicateCase { "reported", isReportedSpeech, "you don't know", false }));

TEST(LexiconTest, AnEmptyTokenListFailsEveryPredicate)
{
    // Predicates that look at the first token must test for an empty list before they index it;
    // these calls would expose a missing test.
    const QStringList none;
    EXPECT_FALSE(startsWithRequest(none));
    EXPECT_FALSE(startsWithImperative(none));
    EXPECT_FALSE(startsWithTask(none));
    EXPECT_FALSE(startsWithWh(none));
    EXPECT_FALSE(hasStartCue(none));
    EXPECT_FALSE(isExclamativeWh(none));
    EXPECT_FALSE(containsWh(none));
    EXPECT_FALSE(isConnectionCheck(none));
    EXPECT_FALSE(isReportedSpeech(none));
    EXPECT_FALSE(isSmallTalk(none));
    // An empty needle counts as not found, even in an empty list, although the usual definition
    // would call it contained everywhere.
    EXPECT_FALSE(containsSequence(none, none));
    EXPECT_FALSE(containsSequence(t("a b"), none));
}

// The third check has all its words present and in order, but "is" stands between "what" and "a",
// so it must fail. The last one has a needle longer than the list, which must give false without
// reading past the end.
TEST(LexiconTest, ContainsSequenceFindsContiguousRunsOnly)
{
    EXPECT_TRUE(containsSequence(t("what is a closure in practice"), t("a closure in")));
    EXPECT_TRUE(containsSequence(t("a b"), t("a b")));
    EXPECT_FALSE(containsSequence(t("what is a closure"), t("what a closure")));
    EXPECT_FALSE(containsSequence(t("a b"), t("a b c")));
}

TEST(LexiconTest, TablesHoldTheirEntriesInTokenForm)
{
    // Every entry must survive tokenisation unchanged, or the predicates could never match it.
    const QList<const QSet<QString>*> sets { &whWords(), &prepositions(), &auxWords(), &ruImperatives(),
                                             &enImperatives(), &taskImperatives(), &smallTalkTails(),
                                             &acknowledgements() };
    // An entry with a capital or with "ё" would fail here, because tokens() lowers case and folds
    // "ё" to "е", and the lookup would then miss it. The tables are reached through pointers, so
    // no set is copied.
    for (const QSet<QString>* set : sets) {
        for (const QString& entry : *set)
            EXPECT_EQ(QuestionText::tokens(entry).join(u' '), entry);
    }
    const QList<const QList<QStringList>*> lists { &requestPrefixes(), &taskPrefixes(), &smallTalkPhrases(),
                                                   &connectionChecks(), &reportedPrefixes() };
    // Phrases are compared as lists, which also checks how they are split: "can you" stored as one
    // element would come back as two tokens and fail.
    for (const QList<QStringList>* list : lists) {
        for (const QStringList& phrase : *list)
            EXPECT_EQ(QuestionText::tokens(phrase.join(u' ')), phrase);
    }
    // The sizes guard against entries lost or added by accident, so a deliberate change to a table
    // has to update its number. In a QSet a word written twice counts once, so the size can be
    // lower than the number of words typed.
    EXPECT_EQ(whWords().size(), 54);
    EXPECT_EQ(ruImperatives().size(), 52);
    EXPECT_EQ(taskImperatives().size(), 53);
    EXPECT_EQ(acknowledgements().size(), 35);
    EXPECT_EQ(requestPrefixes().size(), 37);
    EXPECT_EQ(smallTalkPhrases().size(), 41);
    EXPECT_EQ(&whWords(), &whWords()); // built once and shared
}

} // namespace
} // namespace tessary
