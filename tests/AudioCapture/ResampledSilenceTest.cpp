#include "AudioCapture/PCMConverter.h"

#include <gtest/gtest.h>

#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tessary;

namespace {

// The straightforward conversion of a mono signal: every block through the resampler, whatever it holds.
class EveryBlockResampled {
public:
    explicit EveryBlockResampled(spx_uint32_t rate)
    {
        int err = 0;
        state_
            = speex_resampler_init(1, rate, PCMConverter::outputRate, SPEEX_RESAMPLER_QUALITY_DEFAULT, &err);
    }
    ~EveryBlockResampled() { speex_resampler_destroy(state_); }
    EveryBlockResampled(const EveryBlockResampled&) = delete;
    EveryBlockResampled& operator=(const EveryBlockResampled&) = delete;

    QByteArray convert(std::vector<float> mono)
    {
        for (float& x : mono)
            if (!std::isfinite(x))
                x = 0;
        std::vector<float> out(mono.size() + 16);
        auto inLen = static_cast<spx_uint32_t>(mono.size());
        auto outLen = static_cast<spx_uint32_t>(out.size());
        speex_resampler_process_float(state_, 0, mono.data(), &inLen, out.data(), &outLen);
        EXPECT_EQ(inLen, mono.size());
        QByteArray bytes;
        PCMConverter::appendInt16(out.data(), outLen, bytes);
        return bytes;
    }

private:
    SpeexResamplerState* state_ = nullptr;
};

// Every channel carries the same value, so that the mixdown of the delivered block is that value.
PCMBuffer delivered(const PCMFormat& format, const std::vector<float>& mono)
{
    const auto frames = static_cast<qsizetype>(mono.size());
    const int planes = format.interleaved ? 1 : format.channels;
    const int perFrame = format.interleaved ? format.channels : 1;
    const int size = bytesPerSample(format.sample);
    PCMBuffer b { format, frames, {} };
    for (int p = 0; p < planes; ++p)
        b.planes.append(QByteArray(frames * perFrame * size, '\0'));
    for (qsizetype i = 0; i < frames; ++i)
        for (int c = 0; c < format.channels; ++c) {
            char* at = b.planes[format.interleaved ? 0 : c].data()
                + (format.interleaved ? i * format.channels + c : i) * size;
            const float x = mono[static_cast<std::size_t>(i)];
            if (format.sample == PCMSampleFormat::float32) {
                std::memcpy(at, &x, 4);
            } else {
                const auto s = static_cast<std::int16_t>(x * 32768.0f);
                std::memcpy(at, &s, 2);
            }
        }
    return b;
}

// Sound, digital silence and what is nearly silence, in blocks of odd and even sizes; for 16-bit input
// the values are multiples of 1/32768 in range.
std::vector<float> randomBlock(std::mt19937& random, bool floats)
{
    static constexpr qsizetype sizes[] = { 1, 2, 3, 7, 441, 480, 1023, 1024 };
    const qsizetype n = random() % 3 == 0 ? 1 + static_cast<qsizetype>(random() % 4000) : sizes[random() % 8];
    std::vector<float> block(static_cast<std::size_t>(n), 0.0f);
    const auto at = [&] { return static_cast<std::size_t>(random() % static_cast<std::uint32_t>(n)); };
    std::uniform_real_distribution<float> loud(-1.2f, 1.2f);
    const float tiny[] = { std::numeric_limits<float>::denorm_min(), -1e-40f, 1e-30f, 1.0f / 32768, -0.25f };
    switch (random() % (floats ? 7 : 4)) {
    case 0: // sound
        for (float& x : block)
            x = floats ? loud(random) : std::round(loud(random) / 1.2f * 32767) / 32768;
        break;
    case 1: // digital silence
    case 2:
        break;
    case 3: // one sample that is not zero
        block[at()] = floats ? tiny[random() % 5] : (random() % 2 ? 1.0f : -1.0f) / 32768;
        break;
    case 4: // negative zeros
        for (float& x : block)
            x = -0.0f;
        break;
    case 5: // what the mixdown makes zeros of
        for (float& x : block)
            x = random() % 2 ? std::numeric_limits<float>::quiet_NaN()
                             : -std::numeric_limits<float>::infinity();
        break;
    case 6: // denormals throughout
        for (float& x : block)
            x = std::numeric_limits<float>::denorm_min() * static_cast<float>(random() % 5);
        break;
    }
    return block;
}

struct SilenceCase {
    const char* name;
    PCMFormat format;
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

class ResampledSilence : public ::testing::TestWithParam<SilenceCase> { };

// Block by block, the converter gives the very bytes of the resampler run on every block: the same count
// at each block, zeros through silence, and the sound after a silence at once and in the phase it would
// have had.
TEST_P(ResampledSilence, GivesTheBytesOfEveryBlockResampled)
{
    const PCMFormat format = GetParam().format;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        PCMConverter converter;
        EveryBlockResampled reference(static_cast<spx_uint32_t>(format.sampleRate));
        for (int k = 0; k < 300; ++k) {
            const auto block = randomBlock(random, format.sample == PCMSampleFormat::float32);
            const QByteArray expected = reference.convert(block);
            const QByteArray got = converter.convert(delivered(format, block));
            ASSERT_EQ(got.size(), expected.size())
                << "seed " << seed << ", block " << k << " of " << block.size();
            ASSERT_TRUE(got == expected) << "seed " << seed << ", block " << k << " of " << block.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ResampledSilence,
    ::testing::Values(SilenceCase { "f48mono", { 48000, 1, PCMSampleFormat::float32, true } },
        SilenceCase { "f44mono", { 44100, 1, PCMSampleFormat::float32, true } },
        SilenceCase { "f48stereoInterleaved", { 48000, 2, PCMSampleFormat::float32, true } },
        SilenceCase { "f44stereoPlanar", { 44100, 2, PCMSampleFormat::float32, false } },
        SilenceCase { "i48stereoInterleaved", { 48000, 2, PCMSampleFormat::int16, true } },
        SilenceCase { "i44mono", { 44100, 1, PCMSampleFormat::int16, true } },
        SilenceCase { "f96mono", { 96000, 1, PCMSampleFormat::float32, true } },
        SilenceCase { "f22mono", { 22050, 1, PCMSampleFormat::float32, true } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
