/*
 * Checks the arithmetic and equality of audio frames, and the text names of their source and
 * format enums. Sample counts follow from the byte length and the sample width, and durations
 * follow from the counts at the fixed rate of 16000 per second. The enum tests cover exact round
 * trips, listing order and use as a hash key.
 */
#include "Core/AudioFrame.h"

#include <QHash>
#include <gtest/gtest.h>

namespace tessary {
namespace {

struct SampleCase {
    qsizetype bytes;
    PCMSampleFormat format;
    qsizetype samples;
    double seconds;
};

class AudioFrameSamples : public ::testing::TestWithParam<SampleCase> { };

TEST_P(AudioFrameSamples, CountsWholeSamplesAndTheirDuration)
{
    const SampleCase c = GetParam();
    const AudioFrame frame {AudioSourceKind::system, c.format, QByteArray(c.bytes, '\x01'), 0};
    EXPECT_EQ(frame.sampleCount(), c.samples);
    EXPECT_DOUBLE_EQ(frame.duration(), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Frames, AudioFrameSamples,
                         ::testing::Values(SampleCase {640, PCMSampleFormat::int16, 320, 0.02},
                                           SampleCase {640, PCMSampleFormat::float32, 160, 0.01},
                                           SampleCase {5, PCMSampleFormat::int16, 2, 2 / 16000.0},
                                           SampleCase {7, PCMSampleFormat::float32, 1, 1 / 16000.0},
                                           SampleCase {0, PCMSampleFormat::int16, 0, 0.0}));

TEST(AudioFrame, SampleRateAndBytesPerSampleAreFixed)
{
    EXPECT_EQ(AudioFrame::sampleRate, 16000);
    EXPECT_EQ(bytesPerSample(PCMSampleFormat::int16), 2);
    EXPECT_EQ(bytesPerSample(PCMSampleFormat::float32), 4);
}

TEST(AudioFrame, EqualityNeedsEveryFieldAndIdenticalBytes)
{
    const AudioFrame base {AudioSourceKind::microphone, PCMSampleFormat::int16, QByteArray(640, '\0'), 0.04};
    EXPECT_EQ(base, (AudioFrame {AudioSourceKind::microphone, PCMSampleFormat::int16, QByteArray(640, '\0'), 0.04}));

    AudioFrame other = base;
    // Changes the last of the 640 bytes, so a comparison that stops early would fail. QByteArray
    // detaches on this write, which leaves base untouched.
    other.samples[639] = '\x01';
    EXPECT_NE(base, other);
    // Starting again from base keeps exactly one field different in each comparison.
    other = base;
    other.source = AudioSourceKind::system;
    EXPECT_NE(base, other);
    other = base;
    other.format = PCMSampleFormat::float32;
    EXPECT_NE(base, other);
    other = base;
    other.timestamp = 0.06;
    EXPECT_NE(base, other);
}

TEST(AudioSourceKind, ListsSystemThenMicrophone)
{
    // A fatal check, because the lines below index into the list.
    ASSERT_EQ(allAudioSourceKinds.size(), 2u);
    EXPECT_EQ(allAudioSourceKinds[0], AudioSourceKind::system);
    EXPECT_EQ(allAudioSourceKinds[1], AudioSourceKind::microphone);
}

TEST(AudioSourceKind, TextFormsRoundTripExactly)
{
    EXPECT_EQ(rawValue(AudioSourceKind::system), QStringLiteral("system"));
    EXPECT_EQ(rawValue(AudioSourceKind::microphone), QStringLiteral("microphone"));
    for (AudioSourceKind kind : allAudioSourceKinds)
        EXPECT_EQ(audioSourceKindFromRawValue(rawValue(kind)), kind);

    // Matching is exact: other letter case, a leading space, a shortened name and empty text are
    // all refused.
    for (const char* text : {"System", "SYSTEM", " system", "mic", ""})
        EXPECT_EQ(audioSourceKindFromRawValue(QString::fromUtf8(text)), std::nullopt) << text;
}

TEST(AudioSourceKind, WorksAsAHashKey)
{
    QHash<AudioSourceKind, int> counts;
    counts[AudioSourceKind::system] = 1;
    counts[AudioSourceKind::microphone] = 2;
    // value() gives 0 for a missing key, so the non-zero counts prove that both entries were
    // stored and found separately.
    EXPECT_EQ(counts.value(AudioSourceKind::system), 1);
    EXPECT_EQ(counts.value(AudioSourceKind::microphone), 2);
}

TEST(PCMSampleFormat, TextFormsRoundTripExactly)
{
    EXPECT_EQ(rawValue(PCMSampleFormat::int16), QStringLiteral("int16"));
    EXPECT_EQ(rawValue(PCMSampleFormat::float32), QStringLiteral("float32"));
    EXPECT_EQ(pcmSampleFormatFromRawValue(QStringLiteral("int16")), PCMSampleFormat::int16);
    EXPECT_EQ(pcmSampleFormatFromRawValue(QStringLiteral("float32")), PCMSampleFormat::float32);
    // A capital letter or an unsupported width gives no value instead of falling back to a default
    // format.
    EXPECT_EQ(pcmSampleFormatFromRawValue(QStringLiteral("Int16")), std::nullopt);
    EXPECT_EQ(pcmSampleFormatFromRawValue(QStringLiteral("float64")), std::nullopt);
}

} // namespace
} // namespace tessary
