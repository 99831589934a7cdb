/*
 * Pins down the scores and the extracted text of the rule-based detector through tables of
 * utterances in English, Russian and mixed scripts. Each row goes through analyze(), which scores
 * the utterance, compares the result with a threshold set by the sensitivity, and returns the
 * cleaned question only when the threshold is reached. Separate tests look at score() for one
 * sentence and at the coroutine detect(), which must agree with analyze(). The expected numbers
 * depend on one another through shared weights, so changing one weight moves many rows.
 */
#include "QuestionDetection/HeuristicQuestionDetector.h"
#include "QuestionTestSupport.h"

#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// One row of the tables. When isQuestion is false, question is empty but confidence still holds
// the score, so a rejected row also shows how close it came.
struct ScorerCase {
    const char* label;
    QString utterance;
    bool isQuestion;
    QString question;
    double confidence;
    // The threshold is 0.8 - 0.6 * sensitivity: 0.5 for the default and about 0.2 for 1. The field
    // stays last so that rows can leave it out.
    double sensitivity = 0.5;
};

// GoogleTest calls this to show the label of a failing row in place of the raw bytes of the
// struct.
void PrintTo(const ScorerCase& c, std::ostream* os)
{
    *os << c.label;
}

class HeuristicScorerTableTest : public ::testing::TestWithParam<ScorerCase> { };

TEST_P(HeuristicScorerTableTest, DecidesAndCutsOutTheQuestion)
{
    const ScorerCase& c = GetParam();
    // A new detector for each row, since the sensitivity is fixed at construction.
    const QuestionDecision d = HeuristicQuestionDetector(c.sensitivity).analyze(c.utterance);
    EXPECT_EQ(d.isQuestion, c.isQuestion);
    EXPECT_EQ(d.question, c.question);
    // Scores are sums and products of decimals such as 0.55 that have no exact binary form, so an
    // exact comparison could fail on the last bit.
    EXPECT_NEAR(d.confidence, c.confidence, 1e-9);
}

// A combining acute accent, kept apart from its letter so that the decomposed form is certain to
// reach the detector. QString compares code units, so a row with it also fails if the detector
// composes the characters on the way.
const QString kAcute = QStringLiteral("\u0301");

INSTANTIATE_TEST_SUITE_P(
    English, HeuristicScorerTableTest,
    ::testing::Values(
        ScorerCase { "wh question", QStringLiteral("What is a closure?"), true, QStringLiteral("What is a closure?"), 1 },
        ScorerCase { "lower-case start is capitalised", QStringLiteral("what is a closure?"), true,
                     QStringLiteral("What is a closure?"), 1 },
        ScorerCase { "wh without mark", QStringLiteral("Thanks a lot, next question: what is X"), true,
                     QStringLiteral("What is X"), 0.55 },
        ScorerCase { "imperative", QStringLiteral("Tell me about yourself."), true,
                     QStringLiteral("Tell me about yourself"), 0.6 },
        ScorerCase { "fillers before imperative", QStringLiteral("Okay, so, tell me about your last project"), true,
                     QStringLiteral("Tell me about your last project"), 0.6 },
        ScorerCase { "request", QStringLiteral("Could you walk me through your design?"), true,
                     QStringLiteral("Could you walk me through your design?"), 1 },
        ScorerCase { "task", QStringLiteral("Given an array of numbers, find the largest."), true,
                     QStringLiteral("Given an array of numbers, find the largest"), 0.6 },
        ScorerCase { "tail stripped, mark kept", QStringLiteral("So you used caching, right?"), true,
                     QStringLiteral("You used caching?"), 0.55 },
        ScorerCase { "two questions, filler dropped", QStringLiteral("What is a closure? And how does garbage collection work?"),
                     true, QStringLiteral("What is a closure? How does garbage collection work?"), 1 },
        ScorerCase { "decimal then imperative", QStringLiteral("Is it 3.5 or 4? Tell me."), true,
                     QStringLiteral("Is it 3.5 or 4? Tell me"), 0.95 },
        ScorerCase { "later clause, penalised", QStringLiteral("So the project went well; what was the hardest part"),
                     false, QString(), 0.385 },
        ScorerCase { "later clause at full sensitivity",
                     QStringLiteral("So the project went well; what was the hardest part"), true,
                     QStringLiteral("What was the hardest part"), 0.385, 1 },
        ScorerCase { "aux without mark", QStringLiteral("Do you have experience with Go"), false, QString(), 0.35 },
        ScorerCase { "aux without mark, eager", QStringLiteral("Do you have experience with Go"), true,
                     QStringLiteral("Do you have experience with Go"), 0.35, 1 },
        ScorerCase { "small talk", QStringLiteral("How are you?"), false, QString(), 0.2 },
        ScorerCase { "small talk with tails", QStringLiteral("How are you doing today?"), false, QString(), 0.2 },
        // 0.8 - 0.6 in double precision lies just above 0.2, so the cap keeps small talk out even here.
        ScorerCase { "small talk at full sensitivity", QStringLiteral("How are you?"), false, QString(), 0.2, 1 },
        ScorerCase { "connection check", QStringLiteral("Can you hear me?"), false, QString(), 0.2 },
        ScorerCase { "connection check after filler", QStringLiteral("So, can you hear me now?"), false, QString(), 0.2 },
        ScorerCase { "exclamation", QStringLiteral("What a great idea!"), false, QString(), 0 },
        ScorerCase { "acknowledgement", QStringLiteral("Thank you."), false, QString(), 0 },
        ScorerCase { "reported speech", QStringLiteral("I don't know what you mean"), false, QString(), 0.15 },
        ScorerCase { "reported speech capped", QStringLiteral("I don't know, tell me about it"), false, QString(), 0.3 },
        ScorerCase { "statement with decimal", QStringLiteral("The value is 3.5 now."), false, QString(), 0 },
        ScorerCase { "blank", QStringLiteral(" \n\t"), false, QString(), 0 },
        ScorerCase { "filler only", QStringLiteral("Um."), false, QString(), 0 }));

// The weights match the English ones, but the cutting has its own cases. After "Скажи" the
// question starts behind the comma, whereas "Можете объяснить, как работает индекс?" is a request
// and stays whole. A closing "пожалуйста" or ", да" is dropped, and the question mark after the
// tail is kept. "Знаете ли вы Python?" reaches 0.85, of which the question mark gives 0.55 and the
// form with "ли" the other 0.3.
INSTANTIATE_TEST_SUITE_P(
    Russian, HeuristicScorerTableTest,
    ::testing::Values(
        ScorerCase { "comma rule", QStringLiteral("Скажи, что такое замыкание?"), true,
                     QStringLiteral("Что такое замыкание?"), 1 },
        ScorerCase { "imperative", QStringLiteral("Ну что, расскажите о себе."), true, QStringLiteral("Расскажите о себе"),
                     0.6 },
        ScorerCase { "request", QStringLiteral("Можете объяснить, как работает индекс?"), true,
                     QStringLiteral("Можете объяснить, как работает индекс?"), 1 },
        ScorerCase { "task", QStringLiteral("Дан массив чисел, найдите максимум."), true,
                     QStringLiteral("Дан массив чисел, найдите максимум"), 0.6 },
        ScorerCase { "li question", QStringLiteral("Знаете ли вы Python?"), true, QStringLiteral("Знаете ли вы Python?"),
                     0.85 },
        ScorerCase { "please dropped", QStringLiteral("Расскажите о своём последнем проекте пожалуйста"), true,
                     QStringLiteral("Расскажите о своём последнем проекте"), 0.6 },
        ScorerCase { "tail dropped", QStringLiteral("Почему вы ушли с прошлой работы, да?"), true,
                     QStringLiteral("Почему вы ушли с прошлой работы?"), 1 },
        ScorerCase { "small talk", QStringLiteral("Как дела?"), false, QString(), 0.2 },
        ScorerCase { "connection check", QStringLiteral("Вы меня слышите?"), false, QString(), 0.2 },
        ScorerCase { "reported speech capped", QStringLiteral("Не знаю, расскажите про проект"), false, QString(), 0.3 },
        ScorerCase { "acknowledgements", QStringLiteral("Понятно, спасибо."), false, QString(), 0 },
        ScorerCase { "filler only", QStringLiteral("Ну..."), false, QString(), 0 }));

// Text is handled by user-perceived characters. Emoji around a sentence are dropped, but one
// inside the question stays, as it is part of what was said. In the last row the accent joins the
// question mark into another character, so the mark no longer counts: only the wh opening gives
// its 0.55, and the joined character remains in the question.
INSTANTIATE_TEST_SUITE_P(
    MixedScriptsEmojiAccents, HeuristicScorerTableTest,
    ::testing::Values(
        ScorerCase { "mixed scripts", QStringLiteral("Расскажите про ваш опыт с Kubernetes?"), true,
                     QStringLiteral("Расскажите про ваш опыт с Kubernetes?"), 1 },
        ScorerCase { "emoji around sentences", QStringLiteral("👋🏽 Hi! What is your favourite language? 😊"), true,
                     QStringLiteral("What is your favourite language?"), 1 },
        ScorerCase { "emoji inside the question", QStringLiteral("Why do you like 🦀 Rust? 🙂"), true,
                     QStringLiteral("Why do you like 🦀 Rust?"), 1 },
        ScorerCase { "emoji only", QStringLiteral("👍🏽 🎉"), false, QString(), 0 },
        ScorerCase { "accented word kept", QStringLiteral("What is a cafe") + kAcute + QStringLiteral(" racer?"), true,
                     QStringLiteral("What is a cafe") + kAcute + QStringLiteral(" racer?"), 1 },
        // A stress mark makes "что́" another word than "что": no wh opening, only the question mark counts.
        ScorerCase { "stress mark on the wh word", QStringLiteral("Что") + kAcute + QStringLiteral(" такое замыкание?"),
                     true, QStringLiteral("Что") + kAcute + QStringLiteral(" такое замыкание?"), 0.55 },
        ScorerCase { "accented first letter capitalised whole",
                     QStringLiteral("e") + kAcute + QStringLiteral("tude: explain the results"), true,
                     QStringLiteral("Explain the results"), 0.6 },
        ScorerCase { "combining mark on the question mark", QStringLiteral("What is it?") + kAcute, true,
                     QStringLiteral("What is it?") + kAcute, 0.55 }));

TEST(HeuristicQuestionDetectorTest, ScoreOfOneSentence)
{
    // Exact equality is fine here because 0.55 + 0.55 is capped at 1, which a double holds
    // exactly.
    EXPECT_EQ(HeuristicQuestionDetector::score(QStringLiteral("What is a closure?")),
              (HeuristicQuestionDetector::Scored { QStringLiteral("What is a closure?"), 1 }));
    EXPECT_EQ(HeuristicQuestionDetector::score(QStringLiteral("What a great idea!")), HeuristicQuestionDetector::Scored {});
    // Blank input gives the same empty result as a sentence that scores nothing.
    EXPECT_EQ(HeuristicQuestionDetector::score(QStringLiteral("   ")), HeuristicQuestionDetector::Scored {});
    // A single wh word: 0.4, and a question mark on two or fewer tokens adds 0.3.
    EXPECT_NEAR(HeuristicQuestionDetector::score(QStringLiteral("Why?")).score, 0.7, 1e-9);
    // The exclamation penalty only when there is no question mark.
    EXPECT_NEAR(HeuristicQuestionDetector::score(QStringLiteral("Tell me more!")).score, 0.3, 1e-9);
    // With a question mark present, 0.6 for the imperative and 0.55 for the mark exceed 1 and are
    // capped.
    EXPECT_NEAR(HeuristicQuestionDetector::score(QStringLiteral("Tell me more?!")).score, 1, 1e-9);
}

// The detector is taken by value, so the temporary passed by the caller is moved into the
// coroutine frame and outlives the suspension.
QCoro::Task<QuestionDecision> detectOnce(HeuristicQuestionDetector detector, QuestionDetectionInput input)
{
    co_return co_await detector.detect(std::move(input));
}

TEST(HeuristicQuestionDetectorTest, DetectIsAnalyzeOfTheUtterance)
{
    QuestionDetectionInput input;
    input.utterance = QStringLiteral("Скажи, что такое замыкание?");
    input.source = AudioSourceKind::microphone;
    // The text is Russian and the language says German: the rules look at the words alone, so
    // neither language nor source may change the decision.
    input.context.language = QStringLiteral("de");
    const auto d = test::runUntilDone(detectOnce(HeuristicQuestionDetector(0.5), input));
    // Fatal, because dereferencing an empty optional below would be undefined behaviour.
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, HeuristicQuestionDetector(0.5).analyze(input.utterance));
}

} // namespace
} // namespace tessary
