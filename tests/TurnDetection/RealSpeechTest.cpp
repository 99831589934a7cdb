// Turns on real speech: sentences spoken by espeak-ng, brought to 16 kHz frames by the capture converter,
// separated by silences longer than the pause, through the turn detector's stream.
#include "Async/Async.h"
#include "AudioCapture/PCMConverter.h"
#include "TurnDetection/TurnDetector.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

// Each sentence must come out as exactly one turn, so adding one here raises the expected number
// of turns as well.
const QStringList sentences {
    "Tell me about the last project you worked on.",
    "How did you handle a disagreement with your team?",
    "Why do you want to work here?",
};

// Both ends are in seconds from the start of the recording, the same scale as the turn times.
struct Span {
    double start;
    double end;
};

// 16 kHz mono float samples of one spoken sentence.
std::vector<float> speak(const QString& text, const QString& wav)
{
    QProcess espeak;
    espeak.start("espeak-ng", {"-w", wav, text});
    // A missing program, a timeout or an error code gives an empty result, which the caller's
    // length check reports as a failed test.
    if (!espeak.waitForFinished(20000) || espeak.exitCode() != 0)
        return {};
    QFile file(wav);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // A canonical RIFF file: find the fmt and data chunks.
    std::uint32_t rate = 0;
    QByteArray pcm;
    // The first 12 bytes are the RIFF header. Each chunk then has a 4-byte id and a 4-byte size
    // before its data. The sample rate lies 4 bytes into the fmt data, hence 12 from the chunk's
    // start.
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.constData() + at + 4, 4);
        const QByteArray id = bytes.mid(at, 4);
        if (id == "fmt ")
            std::memcpy(&rate, bytes.constData() + at + 12, 4);
        // A data chunk may declare more bytes than the file holds, so the length is cut to what is
        // there.
        if (id == "data")
            pcm = bytes.mid(at + 8, std::min<qsizetype>(size, bytes.size() - at - 8));
        // Chunks start at even positions; one of odd size is followed by a padding byte that its
        // size does not count.
        at += 8 + size + (size & 1);
    }
    if (rate == 0 || pcm.isEmpty())
        return {};
    // 20 ms blocks into the converter, as a driver would deliver them.
    PCMConverter converter;
    const PCMFormat format {static_cast<double>(rate), 1, PCMSampleFormat::int16, true};
    // 20 ms is a fiftieth of the rate in samples, with 2 bytes each: at 22050 Hz that is 441
    // samples or 882 bytes. The last block may be shorter.
    const qsizetype block = rate / 50 * 2;
    QByteArray converted;
    for (qsizetype at = 0; at < pcm.size(); at += block) {
        const QByteArray part = pcm.mid(at, block);
        converted += converter.convert(PCMBuffer {format, part.size() / 2, {part}});
    }
    std::vector<float> out(static_cast<std::size_t>(converted.size() / 2));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, converted.constData() + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
    }
    return out;
}

// Where the sentence is audible: first to last sample above -40 dB of its peak.
Span audible(const std::vector<float>& samples, double offset)
{
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    // A hundredth of the peak amplitude is -40 dB. Measuring against the peak makes the result
    // independent of how loud the voice is.
    const float threshold = peak * 0.01f;
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    // The end lies just behind the last audible sample, hence the + 1. If no sample is above the
    // threshold, the end comes before the start, so the caller needs real speech here.
    return {offset + static_cast<double>(first) / 16000, offset + static_cast<double>(last + 1) / 16000};
}

QCoro::Task<std::vector<TurnEvent>> detect(std::vector<float> samples)
{
    auto frames = async::AsyncStream<AudioFrame>::make();
    // Cuts the recording into 20 ms frames of 320 samples, the last one possibly shorter. Each
    // start time comes from the sample position and not from a clock, so turn times can be
    // compared with positions in the recording however fast the test runs.
    for (std::size_t at = 0; at < samples.size(); at += 320) {
        QByteArray bytes;
        PCMConverter::appendInt16(samples.data() + at,
                                  static_cast<qsizetype>(std::min<std::size_t>(320, samples.size() - at)), bytes);
        frames->yield(AudioFrame {AudioSourceKind::system, PCMSampleFormat::int16, bytes,
                                  static_cast<double>(at) / 16000});
    }
    // All frames are queued before the detector reads the first. Finishing the stream is what lets
    // the events end, and with them the loop below.
    frames->finish();
    auto events = TurnDetector().events(frames);
    std::vector<TurnEvent> out;
    while (auto e = co_await events->next())
        out.push_back(std::move(*e));
    co_return out;
}

// Steady white noise at `db` dBFS RMS (none when db is nullopt), deterministic.
void addNoise(std::vector<float>& samples, std::optional<double> db)
{
    if (!db)
        return;
    // A fresh generator with a fixed seed gives the same noise on each call. With a mean of zero
    // the deviation equals the RMS: -50 dB becomes about 0.0032.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(std::pow(10.0, *db / 20)));
    for (float& s : samples)
        s += normal(rng);
}

class RealSpeechTest : public tessary::test::TempDirTest,
                       public ::testing::WithParamInterface<std::optional<double>> { };

TEST_P(RealSpeechTest, OneTurnPerSentenceWithinTwoTenthsOfASecond)
{
    std::vector<float> recording(16000, 0.0f); // 1 s lead-in
    std::vector<Span> spans;
    for (int i = 0; i < sentences.size(); ++i) {
        const auto spoken = speak(sentences[i], path(QStringLiteral("s%1.wav").arg(i)));
        // 8000 samples are half a second; this also catches the empty result of a failed espeak-ng
        // run.
        ASSERT_GT(spoken.size(), 8000u) << "espeak-ng gave no speech";
        // Must come before the sentence is appended, while the recording's length is still the
        // position where it will start.
        spans.push_back(audible(spoken, static_cast<double>(recording.size()) / 16000));
        recording.insert(recording.end(), spoken.begin(), spoken.end());
        recording.insert(recording.end(), 1500 * 16, 0.0f); // 1.5 s between sentences, on top of espeak's own
    }
    // Added after the spans were measured, so the expected boundaries are those of the clean
    // speech in both variants.
    addNoise(recording, GetParam());
    auto events = tessary::test::runUntilDone(detect(recording), 20s);
    ASSERT_TRUE(events);

    std::vector<TurnEvent> ended;
    for (const TurnEvent& e : *events)
        if (e.kind == TurnEvent::Kind::turnEnded)
            ended.push_back(e);
    // Has to stop the test on a mismatch, because the loop below reads ended by the index of
    // spans.
    ASSERT_EQ(ended.size(), spans.size());
    double worst = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(ended[i].reason, TurnEndReason::pause);
        const double startError = ended[i].startTime - spans[i].start;
        const double endError = ended[i].endTime - spans[i].end;
        EXPECT_LE(std::abs(startError), 0.2) << "sentence " << i;
        EXPECT_LE(std::abs(endError), 0.2) << "sentence " << i;
        worst = std::max({worst, std::abs(startError), std::abs(endError)});
        std::printf("sentence %zu: audible %.3f-%.3f s, turn %.3f-%.3f s (start %+.3f, end %+.3f)\n", i, spans[i].start,
                    spans[i].end, ended[i].startTime, ended[i].endTime, startError, endError);
    }
    std::printf("largest boundary error: %.3f s\n", worst);
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, RealSpeechTest, ::testing::Values(std::nullopt, std::optional<double>(-50)),
                         [](const auto& info) { return info.param ? std::string("NoiseAtMinus50dB") : std::string("Silence"); });

class QuietInputTest : public ::testing::TestWithParam<std::optional<double>> { };

// Nothing at all, or steady noise below the highest noise floor, is never a turn.
TEST_P(QuietInputTest, GivesNoTurns)
{
    std::vector<float> recording(16000 * 20, 0.0f);
    addNoise(recording, GetParam());
    auto events = tessary::test::runUntilDone(detect(recording), 20s);
    ASSERT_TRUE(events);
    // The first event is read only when the check fails, and then there is one.
    EXPECT_TRUE(events->empty()) << events->size() << " events, first at " << events->front().startTime;
}

// -31 dB is just under the highest floor of -30 dB, so the floor can still rise to meet it; louder
// noise could stay above the floor for good.
INSTANTIATE_TEST_SUITE_P(Levels, QuietInputTest,
                         ::testing::Values(std::nullopt, std::optional<double>(-60), std::optional<double>(-40),
                                           std::optional<double>(-31)),
                         [](const auto& info) {
                             // Test names may not contain a minus sign, so the level is negated
                             // and spelled out: -60 becomes NoiseAtMinus60dB.
                             return info.param ? "NoiseAtMinus" + std::to_string(static_cast<int>(-*info.param)) + "dB"
                                               : std::string("DigitalSilence");
                         });

} // namespace
