/*
 * Feeds an EnergyVAD windows of known loudness and checks the speech probability it returns, the
 * noise floor it tracks and whether it counts as active. The detector carries its state from
 * window to window, so the order of the feeds matters: most tests begin with a -90 dB window,
 * which sets the floor to -54.5 dB, and measure the next levels from there. The rest checks how
 * floatSamples turns PCM bytes into floats, and that SileroVAD reports itself unavailable and
 * hands over to an EnergyVAD.
 */
#include "TurnDetection/EnergyVAD.h"
#include "TurnDetection/SileroVAD.h"
#include "support/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace tessary;

namespace {

// A window whose RMS is exactly `db` dBFS (a constant signal).
std::vector<float> at(double db, std::size_t n = 320)
{
    // For a constant signal the RMS equals the sample value, so the level is converted straight to
    // an amplitude: -20 dB gives 0.1 and 0 dB gives 1.0.
    return std::vector<float>(n, static_cast<float>(std::pow(10.0, db / 20)));
}

double feed(EnergyVAD& vad, double db)
{
    const auto w = at(db);
    return vad.process(std::span<const float>(w));
}

constexpr double tol = 1e-4; // single-precision samples

TEST(EnergyVADTest, FirstQuietWindowIsSilenceAndRaisesTheTargetToTheLowestFloor)
{
    EnergyVAD vad;
    EXPECT_FALSE(vad.noiseFloorDb());
    EXPECT_EQ(feed(vad, -90), 0.0);
    ASSERT_TRUE(vad.noiseFloorDb());
    // The window lies at -90 dB, but the floor cannot start below its lower bound, so it begins at
    // -54.5 dB.
    EXPECT_NEAR(*vad.noiseFloorDb(), -54.5, tol);
    EXPECT_FALSE(vad.isActive());
}

TEST(EnergyVADTest, LoudSpeechOverTheLowestFloorIsCertainAndFreezesTheFloor)
{
    EnergyVAD vad;
    feed(vad, -90);
    // This is 34.5 dB above the floor. The thresholds below reach 1.0 at 15 dB already, so the
    // result is exactly 1.
    EXPECT_EQ(feed(vad, -20), 1.0);
    EXPECT_TRUE(vad.isActive());
    EXPECT_NEAR(*vad.noiseFloorDb(), -54.5, tol);
    // Speech goes on at the same level: still frozen.
    EXPECT_EQ(feed(vad, -20), 1.0);
    EXPECT_NEAR(*vad.noiseFloorDb(), -54.5, tol);
}

struct Threshold {
    bool active;
    double level;
    double probability;
};

class EnergyVADThresholdTest : public ::testing::TestWithParam<Threshold> { };

// From a floor of -54.5 dB: 0.5 at the margin (9 dB inactive, 5 dB active), nothing below -50 dB.
TEST_P(EnergyVADThresholdTest, ProbabilityAroundTheMargin)
{
    const Threshold c = GetParam();
    EnergyVAD vad;
    feed(vad, -90);
    // The loud window makes the detector active and leaves the floor at -54.5 dB, so the same
    // floor serves both halves of the table.
    if (c.active) {
        feed(vad, -20);
        ASSERT_TRUE(vad.isActive());
    }
    EXPECT_NEAR(feed(vad, c.level), c.probability, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Margins, EnergyVADThresholdTest,
                         ::testing::Values(Threshold {false, -45.5, 0.5}, Threshold {true, -49.5, 0.5},
                                           Threshold {false, -39.5, 1.0}, Threshold {false, -51.5, 0.0},
                                           Threshold {true, -50.5, 0.0}, Threshold {true, -43.5, 1.0}));

TEST(EnergyVADTest, DigitalSilenceReadsAsNothingAndEmptyWindowsRepeatTheLastDecision)
{
    EnergyVAD vad;
    const std::vector<float> zeros(320, 0.0f);
    // All zeros have no finite level in decibels; the detector must still return 0 and end up with
    // a usable floor.
    EXPECT_EQ(vad.process(std::span<const float>(zeros)), 0.0);
    const double floor = *vad.noiseFloorDb();

    EXPECT_EQ(vad.process(std::span<const float>()), 0.0);
    EXPECT_EQ(*vad.noiseFloorDb(), floor);

    feed(vad, -20);
    ASSERT_TRUE(vad.isActive());
    const double activeFloor = *vad.noiseFloorDb();
    // An empty window repeats the decision, not the last probability: 0.5 stands for active,
    // although loud speech itself gives 1.0.
    EXPECT_EQ(vad.process(std::span<const float>()), 0.5);
    // Infinite samples give no usable level, so the window is treated like an empty one and
    // changes neither the floor nor the activity.
    const std::vector<float> inf(320, std::numeric_limits<float>::infinity());
    EXPECT_EQ(vad.process(std::span<const float>(inf)), 0.5);
    EXPECT_EQ(*vad.noiseFloorDb(), activeFloor);
    EXPECT_TRUE(vad.isActive());
}

TEST(EnergyVADTest, NoiseFloorStaysWithinItsBoundsWhateverTheInput)
{
    EnergyVAD vad;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        // The unsigned product wraps around, and the fixed seed makes each run repeat the same
        // levels. The upper 24 bits give a level from -180 up to just under 0 dB, and the
        // remainder by 50 gives runs of 1 to 50 windows.
        seed = seed * 1664525u + 1013904223u;
        // Runs of levels between -180 and 0 dB, sometimes long enough to drag the floor.
        const double db = -180.0 + 180.0 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
        const int run = 1 + static_cast<int>(seed % 50);
        for (int k = 0; k < run; ++k) {
            feed(vad, db);
            ASSERT_LE(*vad.noiseFloorDb(), -30.0);
            ASSERT_GE(*vad.noiseFloorDb(), -54.5 - tol);
        }
    }
}

TEST(EnergyVADTest, SpeechCannotDragTheFloorMoreThanTheCapAboveItsOnsetValue)
{
    EnergyVAD vad;
    feed(vad, -90);
    // 11.5 dB above the floor: too quiet to freeze it, so it creeps up; uncapped it would stop only where the
    // excess falls to the off-margin (-48 dB), the cap holds it at onset + 6 dB.
    for (int i = 0; i < 5000; ++i)
        feed(vad, -43);
    // With the floor held at -48.5 dB, the level of -43 dB is still 5.5 dB above it. That is over
    // the active margin of 5 dB, so the detector stays active.
    EXPECT_TRUE(vad.isActive());
    EXPECT_NEAR(*vad.noiseFloorDb(), -54.5 + 6, tol);
}

TEST(EnergyVADTest, ResetForgetsFloorAndActivity)
{
    EnergyVAD vad(EnergyVADConfig {10, 4, -60, -40, 5, -25, 3});
    feed(vad, -90);
    feed(vad, -10);
    vad.reset();
    EXPECT_FALSE(vad.noiseFloorDb());
    EXPECT_FALSE(vad.isActive());
    // Reset clears what was learned but keeps the settings given at construction.
    EXPECT_EQ(vad.config(), (EnergyVADConfig {10, 4, -60, -40, 5, -25, 3}));
}

AudioFrame frameOf(PCMSampleFormat format, QByteArray bytes)
{
    return AudioFrame {AudioSourceKind::microphone, format, std::move(bytes), 0};
}

TEST(FloatSamplesTest, Int16ScalesByTwoToTheMinusFifteen)
{
    // The bytes are little-endian pairs: 00 80 is -32768, ff 7f is 32767, 01 00 is 1, and the last
    // 7f has no partner. The size is passed along because the zero bytes would end a C string
    // early.
    const char raw[] = {'\x00', '\x80', '\xff', '\x7f', '\x00', '\x00', '\x01', '\x00', '\x7f'};
    const auto samples = floatSamples(frameOf(PCMSampleFormat::int16, QByteArray(raw, sizeof raw)));
    ASSERT_EQ(samples.size(), 4u); // the odd trailing byte is not a sample
    EXPECT_EQ(samples[0], -1.0f);
    EXPECT_EQ(samples[1], 32767.0f / 32768.0f);
    EXPECT_EQ(samples[2], 0.0f);
    EXPECT_EQ(samples[3], 1.0f / 32768.0f);
    EXPECT_TRUE(floatSamples(frameOf(PCMSampleFormat::int16, {})).empty());
}

TEST(FloatSamplesTest, Float32IsCopiedBitForBitExceptNonFiniteValues)
{
    const std::vector<float> in {0.25f, -0.123456789f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::denorm_min()};
    QByteArray bytes;
    for (float f : in) {
        // Writes each float lowest byte first by shifting, so the input is the same whatever the
        // byte order of the machine.
        const auto bits = std::bit_cast<std::uint32_t>(f);
        for (int b = 0; b < 4; ++b)
            bytes.append(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
    const auto out = floatSamples(frameOf(PCMSampleFormat::float32, bytes));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), std::bit_cast<std::uint32_t>(in[0]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), std::bit_cast<std::uint32_t>(in[1]));
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 0.0f);
    // The smallest denormal must survive as it is; comparing bits shows any rounding or flushing
    // to zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[5]), std::bit_cast<std::uint32_t>(in[5]));
}

class SileroVADTest : public tessary::test::TempDirTest { };

TEST_F(SileroVADTest, IsNeverAvailableAndGivesWayToTheDefaultEnergyDetector)
{
    const QString model = path("silero.onnx");
    QFile file(model);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A single byte is no model, but the file exists, and that is enough to get past the missing
    // file message to the one about the runtime.
    file.write("x");
    file.close();
    const QUrl present = QUrl::fromLocalFile(model);
    const QUrl missing = QUrl::fromLocalFile(path("gone.onnx"));

    EXPECT_EQ(SileroVAD().availability(),
              VADAvailability::unavailable("No Silero VAD model set. Energy-based VAD is used."));
    EXPECT_EQ(SileroVAD(present).availability(),
              VADAvailability::unavailable("No runtime for Silero VAD (ONNX Runtime or Core ML) is attached."));
    EXPECT_EQ(SileroVAD(missing).availability(),
              VADAvailability::unavailable("Silero VAD model file not found: gone.onnx."));

    for (const std::optional<QUrl>& url : {std::optional<QUrl>(), std::optional<QUrl>(present), std::optional<QUrl>(missing)}) {
        auto best = SileroVAD::bestAvailable(url);
        auto* energy = dynamic_cast<EnergyVAD*>(best.get());
        // The cast gives null for an empty result as well as for another kind of detector, so this
        // check must come before the config is read.
        ASSERT_NE(energy, nullptr);
        EXPECT_EQ(energy->config(), EnergyVADConfig {});
        EXPECT_EQ(best->availability(), VADAvailability::available());
    }
}

} // namespace
