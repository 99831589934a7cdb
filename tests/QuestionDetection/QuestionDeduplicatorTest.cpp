#include "QuestionDetection/QuestionDeduplicator.h"
#include "QuestionTestSupport.h"

#include <gtest/gtest.h>

namespace tessary {

inline void PrintTo(const DedupDecision& d, std::ostream* os)
{
    const char* kind = d.kind == DedupDecision::Kind::newQuestion ? "new"
        : d.kind == DedupDecision::Kind::replace                  ? "replace"
                                                                  : "duplicate";
    *os << kind << '(' << d.key;
    if (d.kind == DedupDecision::Kind::replace)
        *os << ", replacing " << d.replacing;
    *os << ')';
}

namespace {

using D = DedupDecision;

class QuestionDeduplicatorTest : public ::testing::Test {
protected:
    // What the interview pipeline configures.
    QuestionDeduplicator dedup { DeduplicatorConfig { 60, 20, 0.85, 6 } };

    D add(const char* question, double at, std::optional<QString> id = std::nullopt, bool isFinal = true)
    {
        return dedup.registerQuestion(QString::fromUtf8(question), id, at, isFinal);
    }
};

TEST_F(QuestionDeduplicatorTest, TheSameQuestionAgainIsARepeat)
{
    EXPECT_EQ(add("What is a closure?", 0), D::newQuestion(1));
    EXPECT_EQ(add("what is a CLOSURE", 30), D::duplicate(1));
    // 61 seconds after it was stored the first entry has expired.
    EXPECT_EQ(add("What is a closure?", 61), D::newQuestion(2));
}

TEST_F(QuestionDeduplicatorTest, ALongerQuestionExtendsOnlyWithinTheExtensionWindow)
{
    EXPECT_EQ(add("what is a closure", 0), D::newQuestion(1));
    EXPECT_EQ(add("what is a closure in practice", 10), D::replace(2, 1));
    // The shorter one again is contained in the longer entry.
    EXPECT_EQ(add("what is a closure", 12), D::duplicate(2));

    QuestionDeduplicator later { DeduplicatorConfig { 60, 20, 0.85, 6 } };
    EXPECT_EQ(later.registerQuestion(QStringLiteral("what is a closure"), std::nullopt, 0, true), D::newQuestion(1));
    // Too late to extend, and 4 of 6 distinct tokens is below the similarity.
    EXPECT_EQ(later.registerQuestion(QStringLiteral("what is a closure in practice"), std::nullopt, 30, true),
              D::newQuestion(2));
}

TEST_F(QuestionDeduplicatorTest, AShorterQuestionInsideARecentOneIsARepeat)
{
    EXPECT_EQ(add("what is a closure in practice", 0), D::newQuestion(1));
    EXPECT_EQ(add("what is a closure", 5), D::duplicate(1));
}

TEST_F(QuestionDeduplicatorTest, ANearlyEqualLongerQuestionReplacesThenRepeats)
{
    EXPECT_EQ(add("how does garbage collection work in practice", 0), D::newQuestion(1));
    // 7 of 8 distinct tokens (0.875).
    EXPECT_EQ(add("how does the garbage collection work in practice", 15), D::replace(2, 1));

    QuestionDeduplicator late { DeduplicatorConfig { 60, 20, 0.85, 6 } };
    late.registerQuestion(QStringLiteral("how does garbage collection work in practice"), std::nullopt, 0, true);
    EXPECT_EQ(late.registerQuestion(QStringLiteral("how does the garbage collection work in practice"), std::nullopt,
                                    25, true),
              D::duplicate(1));
}

TEST_F(QuestionDeduplicatorTest, PartialThenFinalOfOneUtterance)
{
    EXPECT_EQ(add("what is a clo", 0, QStringLiteral("u1"), false), D::newQuestion(1));
    EXPECT_EQ(add("what is a closure", 1, QStringLiteral("u1"), true), D::replace(2, 1));
    // A partial arriving after the final of the same utterance is a repeat of the final.
    EXPECT_EQ(add("what is a closure exactly", 2, QStringLiteral("u1"), false), D::duplicate(2));
    // The same words again for that utterance, final or not.
    EXPECT_EQ(add("What is a closure?", 3, QStringLiteral("u1"), true), D::duplicate(2));
    // Another utterance goes through the ordinary comparison.
    EXPECT_EQ(add("Tell me about Rust", 4, QStringLiteral("u2"), true), D::newQuestion(3));
}

TEST_F(QuestionDeduplicatorTest, AnAnsweredQuestionMayBeAskedAgainAfterTheRepeatWindow)
{
    EXPECT_EQ(add("Tell me about yourself", 0), D::newQuestion(1));
    dedup.markAnswered(1);
    EXPECT_EQ(add("Tell me about yourself", 3), D::duplicate(1));
    EXPECT_EQ(add("Tell me about yourself", 10), D::newQuestion(2));
    dedup.markAnswered(99); // no such key: nothing changes
    EXPECT_EQ(add("Tell me about yourself", 11), D::duplicate(2));
}

TEST_F(QuestionDeduplicatorTest, QuestionsWithoutWordsAreNeverStored)
{
    EXPECT_EQ(add("?!…", 0), D::duplicate(0));
    EXPECT_EQ(add("😊", 0), D::duplicate(0));
    EXPECT_EQ(add("Why?", 1), D::newQuestion(1));
}

TEST_F(QuestionDeduplicatorTest, OneWordQuestionsMatchOnlyWhenEqual)
{
    EXPECT_EQ(add("Why?", 0), D::newQuestion(1));
    EXPECT_EQ(add("Why not?", 1), D::newQuestion(2)); // a one-word entry is never extended
    EXPECT_EQ(add("Why", 2), D::duplicate(1));
    EXPECT_EQ(add("not", 3), D::newQuestion(3)); // nor contained in a longer one
}

TEST_F(QuestionDeduplicatorTest, ResetForgetsEntriesButKeysKeepCounting)
{
    EXPECT_EQ(add("What is a closure?", 0), D::newQuestion(1));
    EXPECT_EQ(add("Tell me about Rust", 1), D::newQuestion(2));
    dedup.reset();
    EXPECT_EQ(add("What is a closure?", 2), D::newQuestion(3));
}

} // namespace
} // namespace tessary
