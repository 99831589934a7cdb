/*
 * Feeds synthetic 16-bit frames to TurnSegmenter and TurnDetector and checks the turn events that
 * come out. A fake voice detector judges each window by amplitude alone, so the expected times
 * follow from counting frames of 0.02 s. The segmenter tests call feed() and finish() directly for
 * one source. The detector tests queue frames in an async stream and read the events back through
 * a coroutine that runs under a time limit.
 */
#include "Async/Async.h"
#include "TurnDetection/EnergyVAD.h"
#include "TurnDetection/TurnDetector.h"
#include "TurnDetection/TurnSegmenter.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

// Speech exactly where a sample is loud; records the window sizes it saw.
class LoudnessVAD : public VoiceActivityDetector {
public:
    // A null pointer, the default, turns recording off. The list is shared because the segmenter
    // takes ownership of the detector while the test still has to read the sizes afterwards.
    explicit LoudnessVAD(std::shared_ptr<std::vector<std::size_t>> windows = {}) : windows_(std::move(windows)) { }
    double process(std::span<const float> samples) override
    {
        if (windows_)
            windows_->push_back(samples.size());
        // One loud sample settles the whole window, so the result is 1 or 0 with nothing in
        // between. An empty window gives 0.
        for (float s : samples)
            if (std::abs(s) > 0.1f)
                return 1;
        return 0;
    }
    void reset() override { }

private:
    std::shared_ptr<std::vector<std::size_t>> windows_;
};

// The default 320 samples stand for 0.02 s, so frame i of an unbroken run starts at i * 0.02. The
// loud value 16000 is about 0.49 of the int16 range, well above the 0.1 that LoudnessVAD asks for.
AudioFrame frame(AudioSourceKind source, double timestamp, bool loud, int samples = 320)
{
    QByteArray bytes;
    const std::int16_t value = loud ? 16000 : 0;
    for (int i = 0; i < samples; ++i)
        bytes.append(reinterpret_cast<const char*>(&value), 2);
    return AudioFrame {source, PCMSampleFormat::int16, bytes, timestamp};
}

TurnSegmenter segmenter(std::shared_ptr<std::vector<std::size_t>> windows = {})
{
    return TurnSegmenter(AudioSourceKind::system, TurnDetectorConfig {}, std::make_unique<LoudnessVAD>(windows));
}

TEST(TurnSegmenterTest, FramesAreCutIntoWindowsThatNeverSpanTwoFrames)
{
    auto windows = std::make_shared<std::vector<std::size_t>>();
    TurnSegmenter s = segmenter(windows);
    s.feed(frame(AudioSourceKind::system, 0, false));
    s.feed(frame(AudioSourceKind::system, 0.02, false, 1100));
    // The 1100 samples split into 512 + 512 + 76. The 320 samples of the first frame stay a short
    // window of their own instead of being topped up from the second frame.
    EXPECT_EQ(*windows, (std::vector<std::size_t> {320, 512, 512, 76}));
}

struct Gap {
    double gap; // after 0.2 s of speech, before the next speech frame
    double expectedStart;
};

class SegmenterGapTest : public ::testing::TestWithParam<Gap> { };

// 0.2 s of speech is a candidate; a gap longer than its tolerance only drops it when the gap is filled
// with silence, which happens only for gaps above 1 ms.
TEST_P(SegmenterGapTest, OnlyGapsAboveOneMillisecondAreSilence)
{
    const Gap c = GetParam();
    TurnSegmenter s = segmenter();
    // Ten frames make 0.2 s, which is still short of a turn, so no event may appear yet.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(s.feed(frame(AudioSourceKind::system, i * 0.02, true)).empty());
    std::vector<TurnEvent> events;
    double t = 0.2 + c.gap;
    for (int i = 0; i < 13 && events.empty(); ++i, t += 0.02)
        events = s.feed(frame(AudioSourceKind::system, t, true));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].startTime, c.expectedStart, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SegmenterGapTest,
                         ::testing::Values(Gap {0.15, 0.35}, Gap {0.0005, 0.0}, Gap {-0.01, 0.0}));

TEST(TurnSegmenterTest, AGapLongerThanThePauseEndsTheTurnBeforeTheNextFrame)
{
    TurnSegmenter s = segmenter();
    for (int i = 0; i < 20; ++i)
        s.feed(frame(AudioSourceKind::system, i * 0.02, true));
    // The jump from 0.4 to 5.0 counts as 4.6 s of silence. The turn still ends at 0.4, where its
    // speech stopped, and the new loud frame only opens a candidate, hence a single event.
    const auto events = s.feed(frame(AudioSourceKind::system, 5.0, true));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], TurnEvent::turnEnded("system-1", AudioSourceKind::system, 0, 0.4, TurnEndReason::pause));
}

TEST(TurnSegmenterTest, FinishEndsAnActiveTurnAndDropsACandidate)
{
    TurnSegmenter active = segmenter();
    for (int i = 0; i < 20; ++i)
        active.feed(frame(AudioSourceKind::system, i * 0.02, true));
    // This silent frame reaches 0.42, yet the turn is reported as ending at 0.4, its last speech.
    active.feed(frame(AudioSourceKind::system, 0.4, false));
    EXPECT_EQ(active.finish(), (std::vector<TurnEvent> {TurnEvent::turnEnded(
                                   "system-1", AudioSourceKind::system, 0, 0.4, TurnEndReason::streamEnded)}));
    EXPECT_TRUE(std::holds_alternative<TurnTracker::Idle>(active.tracker().state()));

    TurnSegmenter pending = segmenter();
    pending.feed(frame(AudioSourceKind::system, 0, true));
    EXPECT_TRUE(pending.finish().empty());
    EXPECT_TRUE(std::holds_alternative<TurnTracker::Idle>(pending.tracker().state()));
}

// --- the detector's stream ---

TurnDetector loudnessDetector()
{
    return TurnDetector(TurnDetectorConfig {}, [] { return std::make_unique<LoudnessVAD>(); });
}

// The stream is taken by value so that the coroutine keeps its own handle across every suspension.
QCoro::Task<std::vector<TurnEvent>> collect(TurnEventStream events)
{
    std::vector<TurnEvent> out;
    while (auto e = co_await events->next())
        out.push_back(std::move(*e));
    co_return out;
}

TEST(TurnDetectorTest, InterleavedSourcesAreSeparatedAndClosedSystemFirstAtTheEnd)
{
    auto frames = async::AsyncStream<AudioFrame>::make();
    // Both talk over each other for 0.4 s; the microphone's frames come first.
    for (int i = 0; i < 20; ++i) {
        frames->yield(frame(AudioSourceKind::microphone, i * 0.02, true));
        frames->yield(frame(AudioSourceKind::system, i * 0.02, true));
    }
    // All 40 frames are queued before anything reads them, so the test relies on the stream
    // buffering.
    frames->finish();
    auto events = tessary::test::runUntilDone(collect(loudnessDetector().events(frames)), 5s);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 4u);
    // The microphone reaches its 13th loud frame one frame ahead of the system source, so it
    // starts first. The closing order is fixed instead: system, then microphone.
    EXPECT_EQ((*events)[0], TurnEvent::turnStarted("microphone-1", AudioSourceKind::microphone, 0));
    EXPECT_EQ((*events)[1], TurnEvent::turnStarted("system-1", AudioSourceKind::system, 0));
    EXPECT_EQ((*events)[2].id, "system-1");
    EXPECT_EQ((*events)[2].reason, TurnEndReason::streamEnded);
    EXPECT_EQ((*events)[3].id, "microphone-1");
    EXPECT_EQ((*events)[3].reason, TurnEndReason::streamEnded);
}

// Each round is 0.4 s of speech, 0.8 s of silence and 0.4 s of speech, giving start, pause end,
// start and stream end. Both rounds use one detector, so its numbering must belong to the stream.
TEST(TurnDetectorTest, IdsStartAgainForEveryStream)
{
    const TurnDetector detector = loudnessDetector();
    for (int round = 0; round < 2; ++round) {
        auto frames = async::AsyncStream<AudioFrame>::make();
        for (int i = 0; i < 20; ++i)
            frames->yield(frame(AudioSourceKind::system, i * 0.02, true));
        for (int i = 20; i < 60; ++i)
            frames->yield(frame(AudioSourceKind::system, i * 0.02, false));
        for (int i = 60; i < 80; ++i)
            frames->yield(frame(AudioSourceKind::system, i * 0.02, true));
        frames->finish();
        auto events = tessary::test::runUntilDone(collect(detector.events(frames)), 5s);
        ASSERT_TRUE(events);
        ASSERT_EQ(events->size(), 4u);
        EXPECT_EQ((*events)[0].id, "system-1");
        EXPECT_EQ((*events)[1].reason, TurnEndReason::pause);
        EXPECT_EQ((*events)[2].id, "system-2");
        EXPECT_EQ((*events)[3].reason, TurnEndReason::streamEnded);
    }
}

// The producer never finishes the frame stream here, so a terminated stream can only come from the
// reading side. The wait is at most about 100 * 10 ms = 1 s, inside the 5 s limit of the caller.
QCoro::Task<bool> firstThenGiveUp(TurnEventStream events, AudioFrameStream frames)
{
    auto first = co_await events->next();
    if (!first || first->kind != TurnEvent::Kind::turnStarted)
        co_return false;
    events->cancelConsumer();
    // The detector stops reading, which ends the frame stream for its producer.
    for (int i = 0; i < 100 && !frames->isTerminated(); ++i)
        co_await async::sleepFor(10ms, {});
    co_return frames->isTerminated();
}

TEST(TurnDetectorTest, AConsumerThatGoesEndsTheWorkWithoutClosingTurns)
{
    auto frames = async::AsyncStream<AudioFrame>::make();
    for (int i = 0; i < 20; ++i)
        frames->yield(frame(AudioSourceKind::system, i * 0.02, true));
    // The detector is a temporary that is destroyed after this statement, so the event stream has
    // to work without it.
    auto events = loudnessDetector().events(frames);
    auto ended = tessary::test::runUntilDone(firstThenGiveUp(events, frames), 5s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(frames->yield(frame(AudioSourceKind::system, 1, true)));
}

TEST(TurnDetectorTest, DefaultsAreTheEnergyDetectorAndThePipelineValues)
{
    EXPECT_EQ(TurnDetector().config(), TurnDetectorConfig::fromConfig(TurnDetectionConfig {0.7, 0.25, 30}));
    EXPECT_NE(dynamic_cast<EnergyVAD*>(TurnDetector::defaultVAD().get()), nullptr);
}

} // namespace
