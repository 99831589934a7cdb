#include "AudioCapture/PCMConverter.h"

#include "AudioCapture/ZeroBytes.h"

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
            spx_uint32_t num = 0;
            spx_uint32_t den = 0;
            speex_resampler_get_ratio(resampler, &num, &den);
            if (num == 0 || den == 0)
                throw conversionFailed();
            ratioIn = num;
            ratioOut = den;
            // The whole filter and then some: its length is twice the input latency.
            clearRun = 2 * qsizetype(speex_resampler_get_input_latency(resampler)) + 16;
            zeroRun = clearRun; // a new resampler's history is zeros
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
        checkPlanes(buffer, n);
        if (resampler && historyClear() && bytesAreZero(buffer, n))
            return skipSilence(n);
        mixdown(buffer, n);
        QByteArray out;
        if (!resampler) {
            out.reserve(2 * n);
            appendInt16(mono.data(), n, out);
            return out;
        }
        if (historyClear() && std::all_of(mono.data(), mono.data() + n, [](float x) { return x == 0.0f; }))
            return skipSilence(n);
        catchUp();
        resample(mono.data(), n, out);
        const auto last = std::find_if(std::make_reverse_iterator(mono.data() + n),
            std::make_reverse_iterator(mono.data()), [](float x) { return x != 0.0f; });
        const qsizetype trailing = last - std::make_reverse_iterator(mono.data() + n);
        zeroRun = trailing == n ? std::min(zeroRun + n, clearRun) : trailing;
        phase = (phase + n % ratioIn) % ratioIn;
        return out;
    }

    const PCMFormat inputFormat;

private:
    // Once the filter's history holds only zeros, a block of zeros gives zeros out: the resampler is
    // skipped and emits the count it would have, and the zeros it owes are fed at the next sound so that
    // its phase is the one it would have had (the phase repeats every ratioIn inputs).
    bool historyClear() const { return zeroRun >= clearRun; }

    QByteArray skipSilence(qsizetype n)
    {
        const std::int64_t start = phase;
        const std::int64_t end = start + n;
        phase = end % ratioIn;
        owed = (owed + n % ratioIn) % ratioIn;
        return QByteArray(2 * static_cast<qsizetype>(outputsBefore(end) - outputsBefore(start)), '\0');
    }

    // Outputs the resampler has produced after `inputs` samples from its start: the t-th comes once
    // input floor(t * ratioIn / ratioOut) is in.
    std::int64_t outputsBefore(std::int64_t inputs) const
    {
        return inputs / ratioIn * ratioOut + (inputs % ratioIn * ratioOut + ratioIn - 1) / ratioIn;
    }

    void catchUp()
    {
        if (owed == 0)
            return;
        const std::vector<float> zeros(static_cast<std::size_t>(owed), 0.0f);
        QByteArray discarded;
        resample(zeros.data(), owed, discarded);
        owed = 0;
    }

    void resample(const float* input, qsizetype n, QByteArray& out)
    {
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
            if (speex_resampler_process_float(resampler, 0, input + consumed, &inLen, output.data(), &outLen)
                != RESAMPLER_ERR_SUCCESS)
                throw conversionFailed();
            if (inLen == 0 && outLen == 0)
                throw conversionFailed();
            consumed += inLen;
            appendInt16(output.data(), outLen, out);
        }
    }

    void checkPlanes(const PCMBuffer& buffer, qsizetype n) const
    {
        const qsizetype planes = inputFormat.interleaved ? 1 : inputFormat.channels;
        const qsizetype needed = n * inputFormat.bytesPerFrame();
        if (buffer.planes.size() != planes)
            throw conversionFailed();
        for (const QByteArray& plane : buffer.planes)
            if (plane.size() < needed)
                throw conversionFailed();
    }

    // All-zero bytes are zero samples in every format; -0.0 and non-finite samples are left to the
    // mixdown, which makes them zeros too.
    bool bytesAreZero(const PCMBuffer& buffer, qsizetype n) const
    {
        const qsizetype needed = n * inputFormat.bytesPerFrame();
        for (const QByteArray& plane : buffer.planes)
            if (!zeroBytes(plane.constData(), needed))
                return false;
        return true;
    }

    // Mean of the finite samples of every channel (the divisor stays the full channel count), in double.
    void mixdown(const PCMBuffer& buffer, qsizetype n)
    {
        const PCMFormat& f = inputFormat;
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
    std::int64_t ratioIn = 1;
    std::int64_t ratioOut = 1;
    qsizetype clearRun = 0;
    qsizetype zeroRun = 0; // trailing zeros fed to the resampler, up to clearRun
    std::int64_t phase = 0; // inputs so far, skipped ones too, modulo ratioIn
    std::int64_t owed = 0; // skipped inputs not yet fed, modulo ratioIn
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
