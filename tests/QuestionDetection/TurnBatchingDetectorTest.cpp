#include "QuestionDetection/TurnBatchingDetector.h"
#include "QuestionTestSupport.h"

#include "support/RunUntilDone.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::runUntilDone;

// Wide margins between the gaps and the pause, so that a slow, loaded machine still cuts the same turns.
constexpr TurnBatchingTiming kTiming { 300ms, 500ms };

struct Fragment {
    std::chrono::milliseconds after; // since the previous fragment
    QString text;
    AudioSourceKind source = AudioSourceKind::system;
    QString language = QStringLiteral("de");
};

struct Outcome {
    QList<QuestionDecision> decisions; // per fragment, in feeding order
    QList<bool> cancelled;
};

QuestionDetectionInput inputOf(const Fragment& f)
{
    QuestionDetectionInput in;
    in.utterance = f.text;
    in.source = f.source;
    in.context.language = f.language;
    return in;
}

// Feeds the fragments at their times, each as a task of its own; `cancelIndex` is cancelled right after
// the following fragment went in (or at once when it is the last).
QCoro::Task<Outcome> feed(std::shared_ptr<TurnBatchingDetector> detector, QList<Fragment> fragments,
                          int cancelIndex = -1, std::chrono::milliseconds cancelAfter = 0ms)
{
    auto call = [detector](std::stop_token st, QuestionDetectionInput in) { return detector->detect(std::move(in), st); };
    QList<async::TaskHandle<QuestionDecision>> handles;
    for (const Fragment& f : fragments) {
        if (f.after.count() > 0)
            co_await async::sleepFor(f.after, {});
        handles.append(async::spawn(qApp, call, inputOf(f)));
        const qsizetype last = handles.size() - 1;
        const bool followerIn = cancelIndex >= 0 && cancelIndex == last - 1;
        const bool isLast = cancelIndex == last && last == fragments.size() - 1;
        if (followerIn || isLast) {
            co_await async::sleepFor(cancelAfter, {});
            handles[cancelIndex].cancel();
        }
    }
    Outcome out;
    for (const auto& h : handles) {
        try {
            out.decisions.append(co_await h.join());
            out.cancelled.append(false);
        } catch (const async::Cancelled&) {
            out.decisions.append(QuestionDecision {});
            out.cancelled.append(true);
        }
    }
    co_return out;
}

class TurnBatchingDetectorTest : public ::testing::Test {
protected:
    std::shared_ptr<test::RecordingDetector> base = std::make_shared<test::RecordingDetector>(test::echoDecision);
    std::shared_ptr<TurnBatchingDetector> detector = std::make_shared<TurnBatchingDetector>(base, kTiming);

    Outcome run(QList<Fragment> fragments, int cancelIndex = -1, std::chrono::milliseconds cancelAfter = 0ms)
    {
        return runUntilDone(feed(detector, std::move(fragments), cancelIndex, cancelAfter)).value_or(Outcome {});
    }
};

TEST_F(TurnBatchingDetectorTest, ASingleFragmentIsClassifiedAfterThePause)
{
    const auto started = async::ContinuousClock::now();
    const Outcome out = run({ { 0ms, QStringLiteral("  Wie heißt du?\n") } });
    EXPECT_GE(async::ContinuousClock::now() - started, kTiming.pause);
    ASSERT_EQ(out.decisions.size(), 1);
    EXPECT_EQ(out.decisions[0], (QuestionDecision { true, QStringLiteral("echo: Wie heißt du?"), 0.9 }));
    ASSERT_EQ(base->inputs().size(), 1);
}

TEST_F(TurnBatchingDetectorTest, OnlyTheLastFragmentOfATurnGetsTheDecision)
{
    const Outcome out = run({ { 0ms, QStringLiteral("Erzähl mal,") },
                              { 50ms, QStringLiteral(" \n ") }, // blank: answered at once, no part of the turn
                              { 50ms, QStringLiteral("was ist ein Closure?"), AudioSourceKind::system,
                                QStringLiteral("fr") } });
    ASSERT_EQ(out.decisions.size(), 3);
    EXPECT_EQ(out.decisions[0], QuestionDecision {});
    EXPECT_EQ(out.decisions[1], QuestionDecision {});
    EXPECT_EQ(out.decisions[2].question, QStringLiteral("echo: Erzähl mal, was ist ein Closure?"));
    ASSERT_EQ(base->inputs().size(), 1);
    // The input handed on carries the source and context of the turn's last fragment.
    EXPECT_EQ(base->inputs()[0].context.language, QStringLiteral("fr"));
    EXPECT_EQ(base->inputs()[0].source, AudioSourceKind::system);
}

TEST_F(TurnBatchingDetectorTest, AFragmentStreamIsCutAtTheMaximumWait)
{
    QList<Fragment> fragments;
    for (int i = 0; i < 8; ++i)
        fragments.append({ i == 0 ? 0ms : 50ms, QString::number(i) });
    const auto started = async::ContinuousClock::now();
    const Outcome out = run(fragments);
    // Every fragment came well within the pause of the previous one, yet the turn ended at the maximum wait.
    EXPECT_LT(async::ContinuousClock::now() - started, 350ms + kTiming.pause);
    ASSERT_EQ(base->inputs().size(), 1);
    EXPECT_EQ(base->inputs()[0].utterance, QStringLiteral("0 1 2 3 4 5 6 7"));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out.decisions[i], QuestionDecision {}) << i;
    EXPECT_TRUE(out.decisions[7].isQuestion);
}

TEST_F(TurnBatchingDetectorTest, AFragmentAfterTheHandOverOpensANewTurn)
{
    const Outcome out = run({ { 0ms, QStringLiteral("eins") }, { 400ms, QStringLiteral("zwei") } });
    ASSERT_EQ(base->inputs().size(), 2);
    EXPECT_EQ(base->inputs()[0].utterance, QStringLiteral("eins"));
    EXPECT_EQ(base->inputs()[1].utterance, QStringLiteral("zwei"));
    EXPECT_TRUE(out.decisions[0].isQuestion);
    EXPECT_TRUE(out.decisions[1].isQuestion);
}

TEST_F(TurnBatchingDetectorTest, SourcesFormSeparateTurns)
{
    run({ { 0ms, QStringLiteral("system eins") },
          { 0ms, QStringLiteral("mic eins"), AudioSourceKind::microphone },
          { 50ms, QStringLiteral("system zwei") },
          { 0ms, QStringLiteral("mic zwei"), AudioSourceKind::microphone } });
    ASSERT_EQ(base->inputs().size(), 2);
    QStringList utterances { base->inputs()[0].utterance, base->inputs()[1].utterance };
    utterances.sort();
    EXPECT_EQ(utterances, (QStringList { QStringLiteral("mic eins mic zwei"), QStringLiteral("system eins system zwei") }));
}

TEST_F(TurnBatchingDetectorTest, CancellingTheNewestCallDropsTheTurn)
{
    const Outcome dropped = run({ { 0ms, QStringLiteral("eins") }, { 50ms, QStringLiteral("zwei") } }, 1, 20ms);
    ASSERT_EQ(dropped.cancelled.size(), 2);
    EXPECT_FALSE(dropped.cancelled[0]);
    EXPECT_EQ(dropped.decisions[0], QuestionDecision {}); // superseded before it woke
    EXPECT_TRUE(dropped.cancelled[1]);
    EXPECT_TRUE(base->inputs().isEmpty());

    // The next fragment opens a new turn with a fresh start: it waits a whole pause on its own.
    const Outcome next = run({ { 0ms, QStringLiteral("drei") } });
    ASSERT_EQ(base->inputs().size(), 1);
    EXPECT_EQ(base->inputs()[0].utterance, QStringLiteral("drei"));
    EXPECT_TRUE(next.decisions[0].isQuestion);
}

TEST_F(TurnBatchingDetectorTest, CancellingASupersededCallLeavesTheTurnToTheNewerOne)
{
    const Outcome out = run({ { 0ms, QStringLiteral("eins") }, { 50ms, QStringLiteral("zwei") } }, 0, 10ms);
    EXPECT_TRUE(out.cancelled[0]);
    EXPECT_FALSE(out.cancelled[1]);
    ASSERT_EQ(base->inputs().size(), 1);
    EXPECT_EQ(base->inputs()[0].utterance, QStringLiteral("eins zwei"));
}

} // namespace
} // namespace tessary
