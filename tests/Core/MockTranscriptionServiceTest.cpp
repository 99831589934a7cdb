/*
 * Plays scripted events through MockTranscriptionService and checks both the events of a run and
 * the status changes across runs. The fixture subscribes before transcribe() is called, so idle
 * leads the queue, and delivered() empties that queue at each call. Each script step waits for its
 * delay and then gives its event, so an hour-long first step holds a run open without any event.
 * The stop, give-up and restart tests rely on that, calling settle() before they look for late or
 * doubled statuses.
 */
#include "Core/MockTranscriptionService.h"

#include "Async/ContinuousClock.h"
#include "StreamTestSupport.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using async::AsyncStream;
using Status = TranscriptionStatus;
using Step = MockTranscriptionService::Step;

using test::await;
using test::delivered;
using test::readAll;
using test::readOne;

// Tests vary just the id, kind and text; the source and both times are fixed, so events differ
// only where a test means them to.
TranscriptEvent event(const char* id, TranscriptEvent::Kind kind, const char* text)
{
    return TranscriptEvent {QString::fromUtf8(id), kind, QString::fromUtf8(text), AudioSourceKind::system, 0, 1,
                            std::nullopt};
}

// Nothing puts a frame into this stream, so whatever a run gives comes from its script and not
// from audio.
AudioFrameStream noFrames()
{
    return AsyncStream<AudioFrame>::make();
}

class MockTranscriptionServiceTest : public ::testing::Test {
protected:
    // An empty list is a valid script: the run connects, gives nothing and finishes.
    void make(QList<Step> script)
    {
        service = std::make_shared<MockTranscriptionService>(std::move(script));
        // Has to come before the first transcribe(), or the queue would begin with a later status
        // than idle.
        statuses = await(service->statusUpdates());
    }
    // Same subscription order as make(), but with the built-in demo script, whose events carry the
    // given source.
    void useDemo(AudioSourceKind source)
    {
        service = MockTranscriptionService::demo(source);
        statuses = await(service->statusUpdates());
    }

    // Lets posted work (termination handlers, observer removal) run.
    static void settle() { test::spinFor(30ms); }

    std::shared_ptr<MockTranscriptionService> service;
    TranscriptionStatusStream statuses;
};

class MockTranscriptionServiceDemo : public MockTranscriptionServiceTest,
                                     public ::testing::WithParamInterface<AudioSourceKind> { };

TEST_P(MockTranscriptionServiceDemo, PlaysTheGrowingQuestionThenFinishes)
{
    const AudioSourceKind source = GetParam();
    // All three events share the id u1 and start at 0; the text and the end time grow, so each
    // event replaces the one before it and the last is final.
    const auto expected = [source](TranscriptEvent::Kind kind, const char* text, double endTime) {
        return TranscriptEvent {QStringLiteral("u1"), kind, QString::fromUtf8(text), source, 0, endTime, std::nullopt};
    };
    useDemo(source);
    EXPECT_EQ(delivered(statuses), std::vector {Status::idle()});

    const auto began = async::ContinuousClock::now();
    const auto events = await(readAll(await(service->transcribe(noFrames()))));
    const auto took = async::ContinuousClock::now() - began;

    EXPECT_EQ(events, (std::vector {
                          expected(TranscriptEvent::Kind::partial, "Расскажите", 0.6),
                          expected(TranscriptEvent::Kind::partial, "Расскажите про ваш опыт", 1.2),
                          expected(TranscriptEvent::Kind::final, "Расскажите про ваш опыт работы с многопоточностью?",
                                   2.4),
                      }));
    // Three steps of 50 ms add up to the 150 ms lower bound.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
    settle();
    EXPECT_EQ(delivered(statuses), (std::vector {Status::connected(), Status::finished()}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MockTranscriptionServiceDemo, ::testing::ValuesIn(allAudioSourceKinds));

// The timed demo test can prove just the sum of the pauses; here each delay is checked by itself,
// so 100 + 50 + 0 would fail.
TEST(MockTranscriptionServiceScript, DemoStepsWaitFiftyMillisecondsEach)
{
    const auto script = MockTranscriptionService::demoScript(AudioSourceKind::system);
    ASSERT_EQ(script.size(), 3);
    for (const Step& step : script)
        EXPECT_EQ(step.delay, 50ms);
}

TEST_F(MockTranscriptionServiceTest, PlaysItsScriptInOrderAtItsPace)
{
    // The delays add up to 30 + 0 + 30 = 60 ms, the lower bound below. The zero delay checks that
    // a step without a pause keeps its place in the order.
    const QList<Step> script {
        Step {30ms, event("a", TranscriptEvent::Kind::partial, "one")},
        Step {0ms, event("a", TranscriptEvent::Kind::final, "one two")},
        Step {30ms, event("b", TranscriptEvent::Kind::final, "three")},
    };
    make(script);

    const auto began = async::ContinuousClock::now();
    const auto events = await(readAll(await(service->transcribe(noFrames()))));
    const auto took = async::ContinuousClock::now() - began;

    ASSERT_EQ(events.size(), 3u);
    // Comparing one by one names the index of a wrong event, and the size check above has to pass
    // first to keep the indexing in range.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(events[i], script[static_cast<qsizetype>(i)].event) << i;
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 5s);
}

TEST_F(MockTranscriptionServiceTest, EmptyScriptConnectsEndsAndFinishes)
{
    make({});
    EXPECT_TRUE(await(readAll(await(service->transcribe(noFrames())))).empty());
    settle();
    EXPECT_EQ(delivered(statuses), (std::vector {Status::idle(), Status::connected(), Status::finished()}));
}

TEST_F(MockTranscriptionServiceTest, StopInTheFirstPauseGivesNoEventAndFinishesOnce)
{
    // The pause comes before the event, so for the next hour this run is connected but has given
    // nothing.
    make({Step {1h, event("a", TranscriptEvent::Kind::final, "never")}});
    const auto events = await(service->transcribe(noFrames()));
    // Lets the run get under way before stop() is called.
    settle();
    await(service->stop());
    // Reported at once; the stream ends when the cancelled task leaves its pause.
    EXPECT_EQ(delivered(statuses), (std::vector {Status::idle(), Status::connected(), Status::finished()}));
    EXPECT_TRUE(await(readAll(events)).empty());
    settle();
    // stop() has already reported finished; the cancelled task must not report it again as it
    // winds down.
    EXPECT_TRUE(delivered(statuses).empty());
}

TEST_F(MockTranscriptionServiceTest, StopWhenIdleOrFinishedReportsNothing)
{
    make({});
    await(service->stop());
    EXPECT_EQ(delivered(statuses), std::vector {Status::idle()});

    await(readAll(await(service->transcribe(noFrames()))));
    settle();
    // Empties the queue of the completed run, so that anything found below was posted by the
    // second stop().
    delivered(statuses);
    await(service->stop());
    settle();
    EXPECT_TRUE(delivered(statuses).empty());
}

// The two ways a consumer can leave: dropping the whole stream, or cancelling one read. The
// service is expected to finish after either.
enum class GiveUp { cancelConsumer, cancelRead };

class MockTranscriptionServiceConsumerGoes : public MockTranscriptionServiceTest,
                                             public ::testing::WithParamInterface<GiveUp> { };

// The token is already stopped when next() gets it, so the read gives std::nullopt instead of
// waiting out the script's hour.
QCoro::Task<std::optional<TranscriptEvent>> readCancelled(TranscriptEventStream events)
{
    std::stop_source stop;
    stop.request_stop();
    co_return co_await events->next(stop.get_token());
}

TEST_P(MockTranscriptionServiceConsumerGoes, StopsTheService)
{
    // The script cannot end by itself within the test, so finished can only follow from the
    // consumer leaving.
    make({Step {1h, event("a", TranscriptEvent::Kind::final, "never")}});
    const auto events = await(service->transcribe(noFrames()));
    if (GetParam() == GiveUp::cancelConsumer)
        events->cancelConsumer();
    else
        EXPECT_EQ(await(readCancelled(events)), std::nullopt);

    settle();
    EXPECT_EQ(delivered(statuses), (std::vector {Status::idle(), Status::connected(), Status::finished()}));
}

INSTANTIATE_TEST_SUITE_P(Ways, MockTranscriptionServiceConsumerGoes,
                         ::testing::Values(GiveUp::cancelConsumer, GiveUp::cancelRead));

TEST_F(MockTranscriptionServiceTest, EverySubscriberSeesEveryChangeInOrder)
{
    make({Step {1ms, event("a", TranscriptEvent::Kind::final, "x")}});
    const auto other = await(service->statusUpdates());
    await(readAll(await(service->transcribe(noFrames()))));
    settle();
    // Joins after the first run and so begins with finished, the status at that moment, where the
    // earlier subscribers began with idle.
    const auto late = await(service->statusUpdates());
    await(readAll(await(service->transcribe(noFrames()))));
    settle();

    const std::vector all {Status::idle(), Status::connected(), Status::finished(), Status::connected(),
                           Status::finished()};
    EXPECT_EQ(delivered(statuses), all);
    EXPECT_EQ(delivered(other), all);
    EXPECT_EQ(delivered(late), (std::vector {Status::finished(), Status::connected(), Status::finished()}));
}

// A new run starts while the old one still winds down (its task leaves its pause, finishes its stream, runs
// its end-of-run step and its stream's termination handler). None of that may touch the new run.
enum class Restart { afterStop, whilePlaying };

// Both restarts share one body; they differ in whether stop() is called between the runs, and so
// in whether a finished status lies between the two connected ones.
class MockTranscriptionServiceRestart : public MockTranscriptionServiceTest,
                                        public ::testing::WithParamInterface<Restart> { };

TEST_P(MockTranscriptionServiceRestart, OldRunEndingDoesNotTouchTheNewRun)
{
    make({Step {1h, event("a", TranscriptEvent::Kind::final, "never")}});
    const auto first = await(service->transcribe(noFrames()));
    if (GetParam() == Restart::afterStop)
        await(service->stop());
    // Unlike a second start() on the audio source, a second transcribe() during a run is not an
    // error: it takes over, and the first stream ends without an event.
    const auto second = await(service->transcribe(noFrames()));

    EXPECT_TRUE(await(readAll(first)).empty());
    settle();

    // The statuses are read singly because the sequence depends on the parameter: idle, connected,
    // finished, connected after a stop, but idle, connected, connected when the new run replaces a
    // playing one.
    EXPECT_EQ(await(readOne(statuses)), Status::idle());
    EXPECT_EQ(await(readOne(statuses)), Status::connected());
    if (GetParam() == Restart::afterStop) {
        EXPECT_EQ(await(readOne(statuses)), Status::finished());
    }
    // Exactly one status may be left. A finished here would mean that the old run's ending was
    // reported as the new run's.
    EXPECT_EQ(delivered(statuses), std::vector {Status::connected()});
    EXPECT_FALSE(second->isTerminated());

    await(service->stop());
    EXPECT_TRUE(await(readAll(second)).empty());
    settle();
    // One finished for the second run, posted by stop() and not repeated by the task's own end.
    EXPECT_EQ(delivered(statuses), std::vector {Status::finished()});
}

INSTANTIATE_TEST_SUITE_P(Ways, MockTranscriptionServiceRestart,
                         ::testing::Values(Restart::afterStop, Restart::whilePlaying));

TEST_F(MockTranscriptionServiceTest, ReleasingTheServiceLetsTheRunPlayToItsEnd)
{
    make({Step {5ms, event("a", TranscriptEvent::Kind::partial, "x")},
          Step {5ms, event("a", TranscriptEvent::Kind::final, "xy")}});
    const auto events = await(service->transcribe(noFrames()));
    // Releases the fixture's reference before the first 5 ms step is due to end; both events must
    // still come, so the run does not need its caller to keep the service.
    service.reset();
    EXPECT_EQ(await(readAll(events)).size(), 2u);
    settle();
}

} // namespace
} // namespace tessary
