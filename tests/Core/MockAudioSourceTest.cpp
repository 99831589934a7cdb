/*
 * Runs a MockAudioSource through whole playbacks and checks the frames of one run against the
 * state changes, which carry on from run to run. The fixture subscribes to states before any
 * start, so the idle state comes first in the queue. A usual test awaits start(), reads the frame
 * stream to its end, lets settle() run the end-of-run work, then compares the queued states.
 * delivered() takes the states it returns out of the queue, so a later call shows just what was
 * added since.
 */
#include "Core/MockAudioSource.h"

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
using State = AudioSourceState;

using test::await;
using test::delivered;
using test::readAll;
using test::readOne;

// The fill byte tells frames apart in comparisons. 640 bytes make 320 int16 samples, the size the
// default frames also have. The frame says microphone while make() builds a system source by
// default, so an equal frame at the far end also shows that its own source field was kept.
AudioFrame frame(double timestamp, char fill)
{
    return AudioFrame {AudioSourceKind::microphone, PCMSampleFormat::int16, QByteArray(640, fill), timestamp};
}

class MockAudioSourceTest : public ::testing::Test {
protected:
    // std::nullopt asks for the source's own default frames, while an empty list is a real list
    // with nothing to play; the two must not be mixed up.
    void make(std::optional<QList<AudioFrame>> frames, std::chrono::nanoseconds interval,
              AudioSourceKind kind = AudioSourceKind::system)
    {
        source = std::make_shared<MockAudioSource>(kind, std::move(frames), interval);
        // Subscribing before start() is what lets tests expect idle first; a subscriber that comes
        // later begins with the state of that moment.
        states = await(source->stateUpdates());
    }

    // Lets posted work (termination handlers, observer removal) run.
    static void settle() { test::spinFor(30ms); }

    std::shared_ptr<MockAudioSource> source;
    AudioSourceStateStream states;
};

class MockAudioSourceDefaultFrames : public MockAudioSourceTest,
                                     public ::testing::WithParamInterface<AudioSourceKind> { };

TEST_P(MockAudioSourceDefaultFrames, PlaysFiftySilentFramesOfItsKindThenStops)
{
    make(std::nullopt, 1ms, GetParam());
    EXPECT_EQ(source->kind(), GetParam());
    // This takes idle off the queue, so the check after the run begins at running.
    EXPECT_EQ(delivered(states), std::vector {State::idle()});

    const auto frames = await(readAll(await(source->start())));

    ASSERT_EQ(frames.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        const AudioFrame& f = frames[static_cast<std::size_t>(i)];
        EXPECT_EQ(f.source, GetParam());
        EXPECT_EQ(f.format, PCMSampleFormat::int16);
        EXPECT_EQ(f.samples, QByteArray(640, '\0'));
        // Timestamps do not follow the playback interval: frame 49 carries 0.98 although the
        // frames play 1 ms apart.
        EXPECT_DOUBLE_EQ(f.timestamp, i * 0.02) << i;
    }
    // The reader can see the end of the stream before the stopped state has been posted.
    settle();
    EXPECT_EQ(delivered(states), (std::vector {State::running(), State::stopped()}));
    EXPECT_EQ(await(source->state()), State::stopped());
}

INSTANTIATE_TEST_SUITE_P(Kinds, MockAudioSourceDefaultFrames, ::testing::ValuesIn(allAudioSourceKinds));

TEST_F(MockAudioSourceTest, PlaysGivenFramesInOrderAtItsPace)
{
    // The timestamps are out of order on purpose of the check: 0.25 after 0.5 shows that frames
    // are not sorted, and 7 would break the 5 s limit below if timestamps set the pace.
    const QList<AudioFrame> given {frame(0, 'a'), frame(0.5, 'b'), frame(0.25, 'c'), frame(7, 'd')};
    const auto interval = 40ms;
    make(given, interval);

    const auto began = async::ContinuousClock::now();
    const auto frames = await(readAll(await(source->start())));
    const auto took = async::ContinuousClock::now() - began;

    EXPECT_EQ(frames, std::vector<AudioFrame>(given.begin(), given.end()));
    // One pause after every frame, the last one included.
    EXPECT_GE(took, 4 * interval);
    EXPECT_LT(took, 5s);
}

TEST_F(MockAudioSourceTest, EmptyListRunsAndEndsAtOnce)
{
    // With an hour as interval, even one pause on an empty list would hang the test.
    make(QList<AudioFrame> {}, 1h);
    EXPECT_TRUE(await(readAll(await(source->start()))).empty());
    settle();
    EXPECT_EQ(delivered(states), (std::vector {State::idle(), State::running(), State::stopped()}));
}

TEST_F(MockAudioSourceTest, FirstFrameComesAtOnceAndStopEndsTheRunInItsPause)
{
    // The hour-long pause means that frame 0 is all a run can hand out here, and that a stream
    // which ends must have had its pause cut short.
    make(std::nullopt, 1h);
    const auto frames = await(source->start());
    EXPECT_EQ(await(readOne(frames)), MockAudioSource::defaultFrames(AudioSourceKind::system)[0]);

    await(source->stop());
    // Reported at once; the stream ends when the cancelled task leaves its pause.
    EXPECT_EQ(delivered(states), (std::vector {State::idle(), State::running(), State::stopped()}));
    EXPECT_TRUE(await(readAll(frames)).empty());
    settle();
    // The stopped state was posted by stop() itself; the task that winds down afterwards must not
    // post it a second time.
    EXPECT_TRUE(delivered(states).empty());
}

TEST_F(MockAudioSourceTest, StopWhenNotRunningReportsNothing)
{
    make(QList<AudioFrame> {}, 1ms);
    await(source->stop());
    EXPECT_EQ(delivered(states), std::vector {State::idle()});

    await(readAll(await(source->start())));
    settle();
    // The result is dropped to empty the queue of idle, running and stopped, so the last check
    // sees just what the second stop() adds.
    delivered(states);
    await(source->stop());
    settle();
    EXPECT_TRUE(delivered(states).empty());
    EXPECT_EQ(await(source->state()), State::stopped());
}

TEST_F(MockAudioSourceTest, SecondStartDuringARunFailsAndLeavesTheRunPlaying)
{
    // Three frames at 20 ms keep the run going for about 60 ms, long enough for the second start()
    // to fall inside it.
    make(QList<AudioFrame> {frame(0, 'a'), frame(0.02, 'b'), frame(0.04, 'c')}, 20ms);
    const auto frames = await(source->start());

    try {
        await(source->start());
        ADD_FAILURE() << "a second start succeeded";
    } catch (const AudioSourceError& error) {
        EXPECT_EQ(error.kind(), AudioSourceError::Kind::alreadyRunning);
    }
    EXPECT_EQ(await(source->state()), State::running());
    EXPECT_EQ(await(readAll(frames)).size(), 3u);

    // Gives the end-of-run work time to finish, since a start() during a run is refused.
    settle();
    // After the run has ended the whole list plays again.
    EXPECT_EQ(await(readAll(await(source->start()))).size(), 3u);
    settle();
    EXPECT_EQ(delivered(states), (std::vector {State::idle(), State::running(), State::stopped(), State::running(),
                                               State::stopped()}));
}

// Restarting right after a stop: the stopped run winds down (its task leaves its pause, finishes its stream,
// runs its end-of-run step and its stream's termination handler) while the new run plays. None of that
// may touch the new run.
TEST_F(MockAudioSourceTest, OldRunEndingDoesNotTouchTheRestartedRun)
{
    make(std::nullopt, 1h);
    const auto first = await(source->start());
    await(source->stop());
    const auto second = await(source->start());

    // Whether frame 0 went out before the stop depends on timing, so both 0 and 1 are accepted; a
    // second frame would need the full hour.
    EXPECT_TRUE(await(readAll(first)).size() <= 1u);
    settle();

    EXPECT_EQ(await(source->state()), State::running());
    // The refusal shows that the source still holds the second run: had the old run's ending
    // cleared it, this start() would succeed.
    EXPECT_THROW(await(source->start()), AudioSourceError);
    EXPECT_EQ(await(readOne(second)), MockAudioSource::defaultFrames(AudioSourceKind::system)[0]);
    EXPECT_FALSE(second->isTerminated());

    await(source->stop());
    EXPECT_TRUE(await(readAll(second)).empty());
    settle();
    EXPECT_EQ(delivered(states), (std::vector {State::idle(), State::running(), State::stopped(), State::running(),
                                               State::stopped()}));
}

// Either the consumer drops the stream as a whole, or a single read is cancelled; both have to end
// the run.
enum class GiveUp { cancelConsumer, cancelRead };

class MockAudioSourceConsumerGoes : public MockAudioSourceTest, public ::testing::WithParamInterface<GiveUp> { };

// The stop is requested before next() is called, so the read starts out already cancelled. Taking
// the stream by value keeps it in the coroutine's frame across the suspension.
QCoro::Task<std::optional<AudioFrame>> readCancelled(AudioFrameStream frames)
{
    std::stop_source stop;
    stop.request_stop();
    co_return co_await frames->next(stop.get_token());
}

TEST_P(MockAudioSourceConsumerGoes, StopsTheSource)
{
    // Fifty default frames at 5 ms would play for about 250 ms, so a stopped state within the 30
    // ms of settle() comes from the consumer leaving and not from a natural end.
    make(std::nullopt, 5ms);
    const auto frames = await(source->start());
    if (GetParam() == GiveUp::cancelConsumer)
        frames->cancelConsumer();
    else
        EXPECT_EQ(await(readCancelled(frames)), std::nullopt);

    settle();
    EXPECT_EQ(delivered(states), (std::vector {State::idle(), State::running(), State::stopped()}));
    // The run's task is gone, so a new run can start.
    const auto again = await(source->start());
    again->cancelConsumer();
    settle();
}

INSTANTIATE_TEST_SUITE_P(Ways, MockAudioSourceConsumerGoes,
                         ::testing::Values(GiveUp::cancelConsumer, GiveUp::cancelRead));

TEST_F(MockAudioSourceTest, EverySubscriberSeesEveryChangeInOrder)
{
    make(QList<AudioFrame> {frame(0, 'a')}, 1ms);
    const auto other = await(source->stateUpdates());
    await(readAll(await(source->start())));
    settle();
    // Subscribes between the runs, so its first entry is stopped, the current state, and the first
    // run's history is not replayed.
    const auto late = await(source->stateUpdates());
    await(readAll(await(source->start())));
    settle();

    const std::vector all {State::idle(), State::running(), State::stopped(), State::running(), State::stopped()};
    EXPECT_EQ(delivered(states), all);
    EXPECT_EQ(delivered(other), all);
    EXPECT_EQ(delivered(late), (std::vector {State::stopped(), State::running(), State::stopped()}));
}

TEST_F(MockAudioSourceTest, ReleasingTheSourceLetsTheRunPlayToItsEnd)
{
    make(QList<AudioFrame> {frame(0, 'a'), frame(0.02, 'b')}, 5ms);
    const auto frames = await(source->start());
    // Drops the fixture's reference in mid-run. Both frames must still arrive, so a run may not
    // depend on its caller holding the source.
    source.reset();
    EXPECT_EQ(await(readAll(frames)).size(), 2u);
    settle();
}

} // namespace
} // namespace tessary
