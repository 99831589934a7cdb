#include "AudioCapture/PCMConverter.h"

#include "Core/AudioSource.h"
#include "Localization/Localizer.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace tessary {

namespace {

AudioSourceError conversionFailed()
{
    return AudioSourceError::failed(
        Localizer::string(QStringLiteral("Could not convert audio to 16 kHz PCM.")));
}

} // namespace

// Everything needed for one input format, built once and reused for every block of it.
class PCMConverter::Conversion {
public:
    explicit Conversion(const PCMFormat& format)
        : inputFormat(format)
    {
        if (!(format.sampleRate > 0) || !std::isfinite(format.sampleRate) || format.channels <= 0)
            throw conversionFailed();
        if (format.sampleRate != outputRate) {
            const double rounded = std::round(format.sampleRate);
            if (rounded < 1 || rounded > std::numeric_limits<std::uint32_t>::max())
                throw conversionFailed();
            int err = 0;
            resampler = speex_resampler_init(
                1, static_cast<spx_uint32_t>(rounded), outputRate, SPEEX_RESAMPLER_QUALITY_DEFAULT, &err);
            if (!resampler || err != RESAMPLER_ERR_SUCCESS)
                throw conversionFailed();
        }
    }
    ~Conversion()
    {
        if (resampler)
            speex_resampler_destroy(resampler);
    }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    QByteArray convert(const PCMBuffer& buffer)
    {
        const qsizetype n = buffer.frameLength;
        mixdown(buffer, n);
        QByteArray out;
        if (!resampler) {
            out.reserve(2 * n);
            appendInt16(mono.data(), n, out);
            return out;
        }
        const double capacity = std::ceil(outputRate * static_cast<double>(n) / inputFormat.sampleRate) + 1;
        if (capacity > 4294967295.0)
            throw conversionFailed();
        const auto cap = static_cast<std::size_t>(capacity);
        if (output.size() < cap)
            output.resize(cap);
        out.reserve(static_cast<qsizetype>(2 * cap));
        qsizetype consumed = 0;
        while (consumed < n) {
            auto inLen = static_cast<spx_uint32_t>(
                std::min<qsizetype>(n - consumed, std::numeric_limits<std::int32_t>::max()));
            auto outLen = static_cast<spx_uint32_t>(cap);
            if (speex_resampler_process_float(
                    resampler, 0, mono.data() + consumed, &inLen, output.data(), &outLen)
                != RESAMPLER_ERR_SUCCESS)
                throw conversionFailed();
            if (inLen == 0 && outLen == 0)
                throw conversionFailed();
            consumed += inLen;
            appendInt16(output.data(), outLen, out);
        }
        return out;
    }

    const PCMFormat inputFormat;

private:
    // Mean of the finite samples of every channel (the divisor stays the full channel count), in double.
    void mixdown(const PCMBuffer& buffer, qsizetype n)
    {
        const PCMFormat& f = inputFormat;
        const qsizetype planes = f.interleaved ? 1 : f.channels;
        const qsizetype needed = n * f.bytesPerFrame();
        if (buffer.planes.size() != planes)
            throw conversionFailed();
        for (const QByteArray& plane : buffer.planes)
            if (plane.size() < needed)
                throw conversionFailed();
        if (mono.size() < static_cast<std::size_t>(n))
            mono.resize(static_cast<std::size_t>(n));
        if (f.sample == PCMSampleFormat::float32)
            mixdownAs<float>(buffer, n);
        else
            mixdownAs<std::int16_t>(buffer, n);
    }

    // The format's questions answered once per block rather than once per sample: this runs for every
    // sample of an hour's capture.
    template <class Sample> void mixdownAs(const PCMBuffer& buffer, qsizetype n)
    {
        const PCMFormat& f = inputFormat;
        const int channels = f.channels;
        const qsizetype step = (f.interleaved ? channels : 1) * qsizetype(sizeof(Sample));
        channelStarts.resize(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            channelStarts[static_cast<std::size_t>(c)] = f.interleaved
                ? buffer.planes[0].constData() + c * qsizetype(sizeof(Sample))
                : buffer.planes[c].constData();
        const double divisor = channels;
        for (qsizetype i = 0; i < n; ++i) {
            double sum = 0;
            for (const char* start : channelStarts) {
                Sample s;
                std::memcpy(&s, start + i * step, sizeof s);
                float x;
                if constexpr (std::is_same_v<Sample, float>)
                    x = s;
                else
                    x = static_cast<float>(s) / 32768.0f;
                if (std::isfinite(x))
                    sum += x;
            }
            mono[static_cast<std::size_t>(i)] = static_cast<float>(sum / divisor);
        }
    }

    SpeexResamplerState* resampler = nullptr;
    std::vector<float> mono;
    std::vector<float> output;
    std::vector<const char*> channelStarts;
};

PCMConverter::PCMConverter() = default;
PCMConverter::~PCMConverter() = default;

QByteArray PCMConverter::convert(const PCMBuffer& buffer)
{
    if (buffer.frameLength <= 0)
        return {};
    if (!conversion_ || !(conversion_->inputFormat == buffer.format))
        conversion_ = std::make_unique<Conversion>(buffer.format); // a throw keeps the old one
    return conversion_->convert(buffer);
}

void PCMConverter::appendInt16(const float* samples, qsizetype count, QByteArray& out)
{
    const qsizetype start = out.size();
    out.resize(start + 2 * count);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data() + start);
    for (qsizetype i = 0; i < count; ++i) {
        const float x = samples[i];
        long v = 0;
        if (std::isfinite(x)) {
            const float y = x >= 1.0f ? 32768.0f : std::max(x, -1.0f) * 32768.0f;
            // std::lround without the library call: in double, y + 0.5 is exact, so truncating it rounds
            // halves away from zero.
            const double d = y;
            v = std::clamp(static_cast<long>(d + std::copysign(0.5, d)), -32768L, 32767L);
        }
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        bytes[2 * i] = static_cast<unsigned char>(u & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
}

} // namespace tessary
