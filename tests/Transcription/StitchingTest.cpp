/*
 * Checks the parts that keep a transcript continuous when a connection is replaced. The stitcher
 * shifts event times and assigns ids that last across connections, the timeline maps sample
 * positions back to capture time, the input hands frames over one by one, and the replay sends
 * again the audio that no final has covered. The first two are tested with plain calls. The other
 * two run coroutines on the application's event loop through runUntilDone() and spinFor(), so an
 * application object must exist.
 */
#include "Transcription/AudioTimeline.h"
#include "Transcription/FrameReplay.h"
#include "Transcription/TranscriptSessionStitcher.h"
#include "Transcription/TranscriptionInput.h"
#include "Transcription/STTFailure.h"

#include "Async/Async.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace tessary {
namespace {

using Kind = TranscriptEvent::Kind;

TranscriptEvent ev(QString id, Kind kind, double start, double end, QString text = QStringLiteral("t"),
                   AudioSourceKind source = AudioSourceKind::system)
{
    return TranscriptEvent {std::move(id), kind, std::move(text), source, start, end, std::nullopt};
}

// Each sample holds its own index, low byte first, so a cut piece shows where in the frame it came
// from. The default 320 samples last 20 ms at 16 kHz.
AudioFrame frame(double timestamp, int samples = 320, AudioSourceKind source = AudioSourceKind::system)
{
    QByteArray bytes(samples * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        bytes[2 * i] = static_cast<char>(i & 0xff);
        bytes[2 * i + 1] = static_cast<char>((i >> 8) & 0xff);
    }
    return AudioFrame {source, PCMSampleFormat::int16, bytes, timestamp};
}

// --- stitcher ---

TEST(TranscriptSessionStitcher, shiftsTimesClampsAndRaisesTheEnd)
{
    TranscriptSessionStitcher s;
    s.beginConnection(12.5);
    auto a = s.consume(ev("a", Kind::partial, 1.0, 2.0));
    ASSERT_TRUE(a);
    EXPECT_DOUBLE_EQ(a->startTime, 13.5);
    EXPECT_DOUBLE_EQ(a->endTime, 14.5);
    // The start of -0.3 is clamped to 0 before the connection's 12.5 is added. The end would then
    // lie before the start, so it is raised to 12.5 too.
    auto b = s.consume(ev("b", Kind::partial, -0.3, -1.0));
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->startTime, 12.5);
    EXPECT_DOUBLE_EQ(b->endTime, 12.5);
    EXPECT_NE(a->id, b->id);
    // The length of a UUID written without braces.
    EXPECT_EQ(a->id.size(), 36);
    EXPECT_EQ(a->id, a->id.toUpper());
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(s.consume(ev("c", Kind::final, 0, inf)));
    EXPECT_FALSE(s.consume(ev("c", Kind::final, std::nan(""), 1)));
}

TEST(TranscriptSessionStitcher, partialsAndTheirFinalShareOneIdAndClosedIdsAreDropped)
{
    TranscriptSessionStitcher s;
    auto p1 = s.consume(ev("x", Kind::partial, 0, 1, "how"));
    auto p2 = s.consume(ev("x", Kind::partial, 0, 1.5, "how are"));
    // An exact repeat gives no event. The one before it passed because its text and end had
    // changed.
    EXPECT_FALSE(s.consume(ev("x", Kind::partial, 0, 1.5, "how are")));
    auto f = s.consume(ev("x", Kind::final, 0, 2, "how are you"));
    ASSERT_TRUE(p1 && p2 && f);
    EXPECT_EQ(p1->id, p2->id);
    EXPECT_EQ(p2->id, f->id);
    // The final closed this id, so a late partial cannot reopen it within the same connection.
    EXPECT_FALSE(s.consume(ev("x", Kind::partial, 2, 3)));
    // A new segment accepts the provider id again, under a new session id.
    s.beginConnection(10);
    auto again = s.consume(ev("x", Kind::final, 0, 1));
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, f->id);
}

TEST(TranscriptSessionStitcher, aNewSegmentTakesOverAnInterruptedPartialOfItsSource)
{
    TranscriptSessionStitcher s;
    auto live = s.consume(ev("p", Kind::partial, 2.0, 2.6));
    ASSERT_TRUE(live);
    s.beginConnection(0);
    // The interrupted partial spans 2.0 to 2.6. This event overlaps it but comes from another
    // source, and the next one, from 3.0, shares the source but not the time. Both must leave the
    // partial available, because the third, 2.2 to 2.9, matches in both respects and takes over
    // its id.
    EXPECT_NE(s.consume(ev("m", Kind::partial, 2.1, 2.5, "t", AudioSourceKind::microphone))->id, live->id);
    EXPECT_NE(s.consume(ev("n", Kind::partial, 3.0, 3.2))->id, live->id);
    auto taken = s.consume(ev("q", Kind::final, 2.2, 2.9, "later"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, live->id);
}

struct RepeatCase {
    const char* name;
    TranscriptEvent earlier; // a final of the first segment
    TranscriptEvent later; // an event of the second one
    bool dropped;
};

class StitcherRepeats : public ::testing::TestWithParam<RepeatCase> { };

TEST_P(StitcherRepeats, dropsOnlySpeechAnEarlierSegmentFinalised)
{
    const RepeatCase& c = GetParam();
    TranscriptSessionStitcher s;
    // Has to come before beginConnection(), so that this final belongs to the earlier segment.
    ASSERT_TRUE(s.consume(c.earlier));
    s.beginConnection(0);
    EXPECT_EQ(!s.consume(c.later).has_value(), c.dropped);
}

const auto mic = AudioSourceKind::microphone;
// An event is dropped when it lies wholly inside an earlier final of its source: 3.0 to 3.5 fits
// in 2.8 to 4.0, but 3.5 to 4.2 reaches past the end and may hold new speech. Events without
// length are dropped only when times and text both match, so one at 3.0 inside a final from 2.0 to
// 4.0 is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StitcherRepeats,
    ::testing::Values(RepeatCase {"inside", ev("f", Kind::final, 2.8, 4.0), ev("a", Kind::partial, 3.0, 3.5), true},
                      RepeatCase {"overhanging", ev("f", Kind::final, 2.8, 4.0), ev("a", Kind::partial, 3.5, 4.2), false},
                      RepeatCase {"otherSource", ev("f", Kind::final, 2.8, 4.0), ev("a", Kind::partial, 3.0, 3.5, "t", mic), false},
                      RepeatCase {"zeroLengthSame", ev("f", Kind::final, 3.0, 3.0, "hi"), ev("a", Kind::final, 3.0, 3.0, "hi"), true},
                      RepeatCase {"zeroLengthOtherText", ev("f", Kind::final, 3.0, 3.0, "hi"), ev("a", Kind::final, 3.0, 3.0, "ho"), false},
                      RepeatCase {"zeroLengthInside", ev("f", Kind::final, 2.0, 4.0, "hi"), ev("a", Kind::final, 3.0, 3.0, "hi"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- timeline ---

TEST(AudioTimeline, recordsForwardJumpsAndMapsEventsAcrossThem)
{
    AudioTimeline t;
    // The first frame returns its capture time. 32000 samples carry the audio to 7.0, so the next
    // frame at 8.0 leaves a gap of 1 s, recorded at sample time 2.0.
    EXPECT_EQ(t.append(frame(5.0, 32000)), 5.0); // 2 s of audio
    EXPECT_FALSE(t.append(frame(8.0, 320))); // capture jumped 1 s ahead
    ASSERT_EQ(t.breaks.size(), 1u);
    EXPECT_DOUBLE_EQ(t.breaks[0].sampleTime, 2.0);
    EXPECT_DOUBLE_EQ(t.breaks[0].offset, 1.0);

    auto mapped = [&](double a, double b) {
        auto e = t.map(ev("e", Kind::final, a, b));
        return std::pair(e.startTime, e.endTime);
    };
    // Times at or after the break gain 1 s, so an event spanning it grows. An end exactly on the
    // break stays at 2.0, since its audio came before the gap, but an event that starts there
    // moves to 3.0 as a whole.
    EXPECT_EQ(mapped(2.5, 3.0), std::pair(3.5, 4.0));
    EXPECT_EQ(mapped(1.5, 2.5), std::pair(1.5, 3.5));
    EXPECT_EQ(mapped(1.0, 2.0), std::pair(1.0, 2.0));
    EXPECT_EQ(mapped(2.0, 2.0), std::pair(3.0, 3.0));
}

TEST(AudioTimeline, ignoresHalfSampleAndBackwardJumps)
{
    AudioTimeline t;
    t.append(frame(0.0));
    // Half a sample at 16 kHz is 31.25 µs, so 30 µs is just below what counts as a jump. The third
    // frame lies before the expected time and is not recorded either.
    t.append(frame(0.02 + 3.0e-5));
    t.append(frame(0.01));
    EXPECT_TRUE(t.breaks.empty());
}

// --- input hand-off ---

QCoro::Task<std::optional<AudioFrame>> takeOne(std::shared_ptr<TranscriptionInput> input, std::stop_token stop = {})
{
    // The parameters are taken by value because the coroutine keeps its own copies; a reference
    // could outlive its target while the task is suspended.
    co_return co_await input->next(stop);
}

QCoro::Task<void> offerOne(std::shared_ptr<TranscriptionInput> input, AudioFrame f, std::stop_token stop = {})
{
    co_await input->offer(std::move(f), stop);
}

TEST(TranscriptionInput, handsOverOneFrameAtATimeAcrossConsumers)
{
    auto input = TranscriptionInput::make();
    bool offered = false;
    auto producer = async::spawn(qApp, [input, &offered]() -> QCoro::Task<void> {
        for (int i = 0; i < 3; ++i)
            co_await input->offer(frame(i * 0.02), {});
        offered = true;
    });
    auto first = test::runUntilDone(takeOne(input));
    // The outer value comes from runUntilDone(), the inner one from next(), which is empty once
    // the input has ended.
    ASSERT_TRUE(first && *first);
    EXPECT_DOUBLE_EQ((*first)->timestamp, 0.0);
    // Gives the producer time to run on, so that the check below would catch it if offers did not
    // wait.
    test::spinFor(20ms);
    EXPECT_FALSE(offered); // the second frame waits for a consumer
    auto second = test::runUntilDone(takeOne(input)); // a consumer after a reconnect continues
    auto third = test::runUntilDone(takeOne(input));
    EXPECT_DOUBLE_EQ((*second)->timestamp, 0.02);
    EXPECT_DOUBLE_EQ((*third)->timestamp, 0.04);
    test::runUntilDone(producer.join());
    EXPECT_TRUE(offered);
    input->finish();
    EXPECT_FALSE(*test::runUntilDone(takeOne(input)));
    EXPECT_TRUE(test::runUntilDone(offerOne(input, frame(1)))); // returns at once, dropped
}

TEST(TranscriptionInput, aSecondSourceFailsTheConsumerButReleasesTheProducer)
{
    auto input = TranscriptionInput::make();
    auto p = async::spawn(qApp, [input]() -> QCoro::Task<void> {
        co_await input->offer(frame(0), {});
        co_await input->offer(frame(0.02, 320, AudioSourceKind::microphone), {});
    });
    EXPECT_TRUE(*test::runUntilDone(takeOne(input)));
    // The frame from the second source reaches the consumer as an exception, while the producer's
    // offer still returns. The input keeps the source of its first frame.
    EXPECT_THROW(test::runUntilDone(takeOne(input)), STTFailure);
    EXPECT_TRUE(test::runUntilDone(p.join()));
    EXPECT_EQ(input->source(), AudioSourceKind::system);
    input->finish();
}

TEST(TranscriptionInput, cancellingTheConsumerKeepsTheInputAndCancellingTheProducerEndsIt)
{
    auto input = TranscriptionInput::make();
    std::stop_source consumerStop;
    // The lambda is not a coroutine itself. It copies its captures into takeOne(), so the running
    // task does not depend on the lambda.
    auto consumer = async::spawn(qApp, [input, st = consumerStop.get_token()]() { return takeOne(input, st); });
    // Lets the consumer start waiting first, so that the stop request interrupts a pending next().
    test::spinFor(10ms);
    consumerStop.request_stop();
    EXPECT_THROW(test::runUntilDone(consumer.join()), async::Cancelled);

    std::stop_source producerStop;
    auto producer = async::spawn(qApp, [input, st = producerStop.get_token()]() { return offerOne(input, frame(0), st); });
    test::spinFor(10ms);
    producerStop.request_stop();
    // Unlike the consumer, a cancelled producer returns normally and ends the input. The frame it
    // was offering is gone, so the next read finds the end.
    EXPECT_TRUE(test::runUntilDone(producer.join()));
    EXPECT_TRUE(input->isFinished());
    EXPECT_FALSE(*test::runUntilDone(takeOne(input)));
}

// --- replay slicing ---

struct SliceCase {
    const char* name;
    AudioFrame frame;
    QList<TranscriptEvent> covered;
    // The second number is exclusive: {0, 80} means samples 0 to 79.
    QList<std::pair<int, int>> expected; // sample ranges
};

class ReplaySlices : public ::testing::TestWithParam<SliceCase> { };

TEST_P(ReplaySlices, cutsTheCoveredSamplesOut)
{
    const SliceCase& c = GetParam();
    auto input = async::AsyncStream<AudioFrame>::make();
    auto replay = FrameReplay::make(input);
    for (const auto& f : c.covered)
        replay->cover(f);
    const QList<AudioFrame> slices = replay->unfinalizedSlices(c.frame);
    ASSERT_EQ(slices.size(), c.expected.size());
    for (qsizetype i = 0; i < slices.size(); ++i) {
        const auto [a, b] = c.expected[i];
        // An odd number of bytes cannot be divided into samples, so such a frame is expected back
        // whole, even where a final covers it.
        if (c.frame.samples.size() % 2 != 0) {
            EXPECT_EQ(slices[i], c.frame);
            continue;
        }
        EXPECT_EQ(slices[i].samples, c.frame.samples.mid(a * 2, (b - a) * 2));
        // A piece is stamped with the time of its own first sample: one starting at sample 192 of
        // a frame at 10.0 has the timestamp 10.012.
        EXPECT_NEAR(slices[i].timestamp, c.frame.timestamp + a / 16000.0, 1e-12);
    }
    replay->close();
    input->finish();
}

AudioFrame oddFrame()
{
    AudioFrame f = frame(10.0);
    f.samples.append('\1');
    return f;
}

// Offsets are seconds times 16000. A final from 10.005 to 10.012 removes samples 80 to 191, and
// adding one from 10.010 to 10.015 widens the hole to 80 to 239, although the two are given in
// reverse order. The frame ends at 10.02, so a final from 9.0 to 11.0 leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaySlices,
    ::testing::Values(
        SliceCase {"hole", frame(10.0), {ev("f", Kind::final, 10.005, 10.012)}, {{0, 80}, {192, 320}}},
        SliceCase {"otherSource", frame(10.0), {ev("f", Kind::final, 10.005, 10.012, "t", mic)}, {{0, 320}}},
        SliceCase {"fullyCovered", frame(10.0), {ev("f", Kind::final, 9.0, 11.0)}, {}},
        SliceCase {"mergedOverlap", frame(10.0),
                   {ev("g", Kind::final, 10.010, 10.015), ev("f", Kind::final, 10.005, 10.012)}, {{0, 80}, {240, 320}}},
        SliceCase {"oddBytes", oddFrame(), {ev("f", Kind::final, 9.0, 11.0)}, {{0, 320}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns only when the stream ends, so the input has to be finished before this is awaited.
QCoro::Task<QList<AudioFrame>> readAll(AudioFrameStream s)
{
    QList<AudioFrame> out;
    while (true) {
        auto f = co_await s->next();
        if (!f)
            break;
        out.append(*f);
    }
    co_return out;
}

QCoro::Task<std::optional<AudioFrame>> readOne(AudioFrameStream s)
{
    co_return co_await s->next();
}

TEST(FrameReplay, aNewSubscriberGetsTheUncoveredHistoryThenTheLiveFrames)
{
    auto input = async::AsyncStream<AudioFrame>::make();
    auto replay = FrameReplay::make(input);
    auto first = replay->subscribe();
    for (int i = 0; i < 3; ++i)
        input->yield(frame(i * 0.02));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(*test::runUntilDone(readOne(first)));
    EXPECT_EQ(replay->history().size(), 3u);
    // Covers the first frame and half of the second, which leaves 160 samples starting at 0.03.
    replay->cover(ev("f", Kind::final, 0.0, 0.03));

    auto second = replay->subscribe();
    EXPECT_FALSE(*test::runUntilDone(readOne(first))); // the replaced subscriber's stream ends
    input->yield(frame(0.06));
    input->finish();
    const QList<AudioFrame> got = *test::runUntilDone(readAll(second));
    // Half of the second frame, the whole third one and the live frame.
    ASSERT_EQ(got.size(), 3);
    EXPECT_NEAR(got[0].timestamp, 0.03, 1e-12); // the rest of the second frame
    EXPECT_EQ(got[0].sampleCount(), 160);
    EXPECT_DOUBLE_EQ(got[1].timestamp, 0.04);
    EXPECT_DOUBLE_EQ(got[2].timestamp, 0.06);
    replay->close();
}

TEST(FrameReplay, keepsOnlyTheLastThirtySeconds)
{
    auto input = async::AsyncStream<AudioFrame>::make();
    auto replay = FrameReplay::make(input);
    auto sub = replay->subscribe();
    for (int i = 0; i < 2000; ++i) // 40 s
        input->yield(frame(i * 0.02));
    input->finish();
    // The limit applies to the history and not to a subscriber, who still gets all 2000 frames. 30
    // s at 20 ms each are 1500 frames, with a tolerance of two for rounding at the edge.
    EXPECT_EQ(test::runUntilDone(readAll(sub))->size(), 2000);
    EXPECT_NEAR(static_cast<double>(replay->history().size()), 1500, 2);
    replay->close();
}

} // namespace
} // namespace tessary
