#include "AudioCapture/AudioLevel.h"
#include "AudioCapture/FramePipeline.h"
#include "AudioCapture/PCMConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

using namespace tessary;

namespace {

// A sine of `amplitude` (full scale 1) in the given layout; channel c carries the tone scaled by
// channelGain[c] so that the mixdown is checkable.
PCMBuffer tone(PCMFormat format, qsizetype frames, double frequency, double amplitude, qsizetype offset = 0)
{
    PCMBuffer b {format, frames, {}};
    const int planes = format.interleaved ? 1 : format.channels;
    const int perFrame = format.interleaved ? format.channels : 1;
    for (int p = 0; p < planes; ++p)
        b.planes.append(QByteArray(frames * perFrame * bytesPerSample(format.sample), '\0'));
    for (qsizetype i = 0; i < frames; ++i) {
        const double x
            = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i + offset) / format.sampleRate);
        for (int c = 0; c < format.channels; ++c) {
            QByteArray& plane = b.planes[format.interleaved ? 0 : c];
            const qsizetype index = format.interleaved ? i * format.channels + c : i;
            if (format.sample == PCMSampleFormat::float32) {
                const auto f = static_cast<float>(x);
                std::memcpy(plane.data() + index * 4, &f, 4);
            } else {
                const auto s = static_cast<std::int16_t>(std::lround(x * 32767));
                std::memcpy(plane.data() + index * 2, &s, 2);
            }
        }
    }
    return b;
}

std::vector<std::int16_t> samplesOf(const QByteArray& bytes)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(bytes.size() / 2));
    std::memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}

double rmsOf(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += (s[i] / 32768.0) * (s[i] / 32768.0);
    return std::sqrt(sum / static_cast<double>(to - from));
}

struct ConversionCase {
    const char* name;
    PCMFormat format;
};

class ConversionFormats : public ::testing::TestWithParam<ConversionCase> { };

// One second fed in 10 ms blocks: 16000 samples out (give or take the filter's delay), and the tone's
// level, measured away from the start-up, as it went in.
TEST_P(ConversionFormats, GivesSixteenKilohertzMonoOfTheSameLevel)
{
    const PCMFormat format = GetParam().format;
    PCMConverter converter;
    const auto block = static_cast<qsizetype>(format.sampleRate / 100);
    QByteArray out;
    for (int k = 0; k < 100; ++k)
        out.append(converter.convert(tone(format, block, 440, 0.5, k * block)));
    const auto s = samplesOf(out);
    EXPECT_NEAR(static_cast<double>(s.size()), 16000.0, 64.0);
    const double rms = rmsOf(s, 1600, s.size());
    EXPECT_NEAR(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionFormats,
    ::testing::Values(ConversionCase {"f48stereoInterleaved", {48000, 2, PCMSampleFormat::float32, true}},
                      ConversionCase {"f48stereoPlanar", {48000, 2, PCMSampleFormat::float32, false}},
                      ConversionCase {"f44monoInterleaved", {44100, 1, PCMSampleFormat::float32, true}},
                      ConversionCase {"i48stereoInterleaved", {48000, 2, PCMSampleFormat::int16, true}},
                      ConversionCase {"i44stereoPlanar", {44100, 2, PCMSampleFormat::int16, false}},
                      ConversionCase {"i44mono", {44100, 1, PCMSampleFormat::int16, true}},
                      ConversionCase {"f16mono", {16000, 1, PCMSampleFormat::float32, true}}),
    [](const auto& info) { return std::string(info.param.name); });

PCMBuffer floats16k(std::vector<float> values, int channels = 1)
{
    PCMBuffer b {{16000, channels, PCMSampleFormat::float32, true},
                 static_cast<qsizetype>(values.size()) / channels,
                 {QByteArray(reinterpret_cast<const char*>(values.data()), static_cast<qsizetype>(values.size() * 4))}};
    return b;
}

TEST(PCMConverter, QuantisesClipsAndZeroesNonFiniteSamples)
{
    PCMConverter converter;
    const float nan = std::nanf("");
    const auto s = samplesOf(converter.convert(
        floats16k({1.0f, -1.0f, 0.5f, 2.0f, -3.0f, 1.0f / 65536, nan, INFINITY, -1.0f / 65536})));
    EXPECT_EQ(s, (std::vector<std::int16_t> {32767, -32768, 16384, 32767, -32768, 1, 0, 0, -1}));
}

TEST(PCMConverter, ANonFiniteChannelAddsNothingButStillCountsInTheMixdown)
{
    PCMConverter converter;
    const auto s = samplesOf(converter.convert(floats16k({0.5f, std::nanf(""), 0.25f, 0.25f}, 2)));
    EXPECT_EQ(s, (std::vector<std::int16_t> {8192, 8192}));
}

TEST(PCMConverter, EmptyBlocksAndBadFormatsLeaveTheConversionInPlace)
{
    PCMConverter converter;
    const PCMFormat f48 {48000, 2, PCMSampleFormat::float32, true};
    QByteArray first = converter.convert(tone(f48, 480, 440, 0.5));
    EXPECT_TRUE(converter.convert(PCMBuffer {{8000, 1, PCMSampleFormat::int16, true}, 0, {}}).isEmpty());
    try {
        converter.convert(PCMBuffer {{0, 2, PCMSampleFormat::float32, true}, 10, {QByteArray(80, '\0')}});
        FAIL() << "a zero rate must fail";
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e, AudioSourceError::failed("Could not convert audio to 16 kHz PCM."));
    }
    // The history of the 48 kHz conversion is still there: the next block continues the tone smoothly.
    const QByteArray continued = first + converter.convert(tone(f48, 480, 440, 0.5, 480));
    PCMConverter fresh;
    QByteArray reference = fresh.convert(tone(f48, 480, 440, 0.5));
    reference += fresh.convert(tone(f48, 480, 440, 0.5, 480));
    EXPECT_EQ(continued, reference);
}

TEST(AudioLevel, MeasuresRmsAndPeak)
{
    EXPECT_EQ(AudioLevel(QByteArray()), AudioLevel::silence());
    const std::int16_t low = -32768;
    EXPECT_EQ(AudioLevel(QByteArray(reinterpret_cast<const char*>(&low), 2)), AudioLevel(1.0, 1.0));
    const std::int16_t two[] = {16384, 0};
    const AudioLevel level(QByteArray(reinterpret_cast<const char*>(two), 4) + QByteArray(1, '\x7f'));
    EXPECT_DOUBLE_EQ(level.rms, std::sqrt(0.125));
    EXPECT_DOUBLE_EQ(level.peak, 0.5);
}

// Silence is told from sound by every byte of the frame: the quietest sample, first, inside or last, in
// either byte, is measured; an odd byte after the samples is not.
TEST(AudioLevel, MeasuresOneQuietSampleAnywhereInSilence)
{
    for (const qsizetype at : { 0, 1, 318, 319 })
        for (const std::int16_t value : { std::int16_t(1), std::int16_t(256), std::int16_t(-1) }) {
            QByteArray frame(640, '\0');
            std::memcpy(frame.data() + 2 * at, &value, 2);
            EXPECT_DOUBLE_EQ(AudioLevel(frame).peak, std::abs(value) / 32768.0)
                << "sample " << at << " = " << value;
        }
    EXPECT_EQ(AudioLevel(QByteArray(640, '\0') + QByteArray(1, '\x7f')), AudioLevel::silence());
}

// --- frames ---

struct Collected {
    AudioFrameStream stream = async::AsyncStream<AudioFrame>::make(async::Buffering::Unbounded);
    std::vector<AudioFrame> drain()
    {
        std::vector<AudioFrame> out;
        stream->finish();
        // Values buffered before finish are still there; read them without an event loop.
        while (true) {
            auto awaiter = stream->next();
            if (!awaiter.await_ready())
                break;
            auto v = awaiter.await_resume();
            if (!v)
                break;
            out.push_back(std::move(*v));
        }
        return out;
    }
};

PCMBuffer silence16k(qsizetype frames)
{
    return floats16k(std::vector<float>(static_cast<std::size_t>(frames), 0.25f));
}

TEST(FramePipeline, CutsTwentyMillisecondFramesOnTheBufferClock)
{
    Collected out;
    FramePipeline pipe(AudioSourceKind::system, CaptureClock(100.0), out.stream);
    pipe.receive(silence16k(480), 100.5);
    pipe.receive(silence16k(480), 100.53);
    pipe.finish();
    pipe.receive(silence16k(480), 100.56); // after finish: ignored
    const auto frames = out.drain();
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].samples.size(), 640);
        EXPECT_NEAR(frames[i].timestamp, 0.5 + 0.02 * i, 1e-9);
        EXPECT_EQ(frames[i].source, AudioSourceKind::system);
    }
}

TEST(FramePipeline, AGapFlushesAShortFrameAndNeverGoesBackInTime)
{
    Collected out;
    FramePipeline pipe(AudioSourceKind::microphone, CaptureClock(0.0), out.stream);
    pipe.receive(silence16k(160), 1.0); // 10 ms pending
    pipe.receive(silence16k(160), 1.0115); // 1.5 ms late: continuous, one frame
    pipe.receive(silence16k(480), 1.03); // 3 ms early of expected 1.0215+? -> within? no: |1.03-1.0215|>2ms: gap
    pipe.receive(silence16k(320), 0.5); // far in the past: clamped to the end of what was emitted
    pipe.finish();
    const auto frames = out.drain();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NEAR(frames[0].timestamp, 1.0, 1e-9);
    EXPECT_EQ(frames[0].samples.size(), 640);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp);
    const AudioFrame& last = frames.back();
    EXPECT_GE(last.timestamp, frames[frames.size() - 2].timestamp + frames[frames.size() - 2].duration() - 1e-9);
    EXPECT_EQ(pipe.level(), AudioLevel(QByteArray(last.samples)));
}

TEST(FramePipeline, RejectsABufferWithoutAUsableTime)
{
    Collected out;
    FramePipeline pipe(AudioSourceKind::system, CaptureClock(0.0), out.stream);
    EXPECT_THROW(pipe.receive(silence16k(10), std::nan("")), AudioSourceError);
    pipe.suspend();
    EXPECT_EQ(pipe.level(), AudioLevel::silence());
    pipe.finish();
}

// --- the level watch: the meter sleeps on it while the level stays the one it shows ---

enum class Step { silentBlock, loudBlock, suspend, finish };

struct LevelWatchCase {
    const char* name;
    bool watchLoud; // the level the watch is given: that of the loud block, else silence
    std::vector<Step> before; // what the pipeline had before the watch
    std::vector<Step> after; // what comes after it
    int calls; // how often the watch is called in all
};

class FramePipelineLevelWatch : public ::testing::TestWithParam<LevelWatchCase> { };

TEST_P(FramePipelineLevelWatch, CallsOnceWhenTheNewestFrameNoLongerHasTheWatchedLevel)
{
    const LevelWatchCase& c = GetParam();
    const PCMBuffer silent = floats16k(std::vector<float>(640, 0.0f));
    const PCMBuffer loud = tone(PCMFormat {16000, 1, PCMSampleFormat::float32, true}, 640, 440, 0.5);
    Collected out;
    FramePipeline pipe(AudioSourceKind::system, CaptureClock(0.0), out.stream);
    double at = 1.0;
    const auto run = [&](Step step) {
        switch (step) {
        case Step::silentBlock:
        case Step::loudBlock:
            pipe.receive(step == Step::loudBlock ? loud : silent, at);
            at += 0.04;
            break;
        case Step::suspend:
            pipe.suspend();
            break;
        case Step::finish:
            pipe.finish();
            break;
        }
    };
    for (Step step : c.before)
        run(step);

    int calls = 0;
    const auto held = std::make_shared<int>(0); // what the callback holds goes with the watch
    AudioLevel loudLevel;
    {
        Collected probe;
        FramePipeline measure(AudioSourceKind::system, CaptureClock(0.0), probe.stream);
        measure.receive(loud, 1.0);
        loudLevel = measure.level();
        measure.finish();
    }
    pipe.watchLevel(c.watchLoud ? loudLevel : AudioLevel::silence(), [&calls, held] { ++calls; });
    for (Step step : c.after)
        run(step);
    EXPECT_EQ(calls, c.calls);
    pipe.finish();
    EXPECT_EQ(held.use_count(), 1) << "the watch kept its callback after it was called or dropped";
}

INSTANTIATE_TEST_SUITE_P(Cases, FramePipelineLevelWatch,
    ::testing::Values(
        LevelWatchCase {"silenceGoesOnUnheard", false, {Step::silentBlock}, {Step::silentBlock, Step::silentBlock}, 0},
        LevelWatchCase {"soundAfterSilenceOnce", false, {Step::silentBlock},
            {Step::silentBlock, Step::loudBlock, Step::loudBlock, Step::silentBlock}, 1},
        LevelWatchCase {"alreadyChangedAtOnce", false, {Step::loudBlock}, {}, 1},
        LevelWatchCase {"aSuspensionSilencesTheShownSound", true, {Step::loudBlock}, {Step::suspend}, 1},
        LevelWatchCase {"theSameSoundGoesOnUnheard", true, {Step::loudBlock}, {Step::loudBlock}, 0},
        LevelWatchCase {"aFinishedRunDropsTheWatch", false, {Step::silentBlock}, {Step::finish, Step::loudBlock}, 0},
        LevelWatchCase {"noWatchOnAFinishedRun", false, {Step::finish}, {Step::loudBlock}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
