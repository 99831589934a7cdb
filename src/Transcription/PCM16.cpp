/*
 * encode() passes int16 frames through and turns float32 samples, read as little-endian bytes,
 * into 16-bit ones by way of fromFloat().
 */
#include "Transcription/PCM16.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace tessary::PCM16 {

namespace {

qint16 fromFloat(float value)
{
    // NaN fails the range comparisons below and would reach the integer cast, where its result is
    // undefined.
    if (std::isnan(value))
        return 0;
    if (value >= 1.0f)
        return 32767;
    if (value < -1.0f)
        return -32768;
    // The two sides scale differently because the 16-bit range is uneven: -1.0 gives -32768, while
    // 0.5 gives 16383.5, rounded to 16384.
    const double scaled = value < 0 ? double(value) * 32768.0 : double(value) * 32767.0;
    return static_cast<qint16>(std::round(scaled)); // std::round takes halves away from zero
}

} // namespace

QByteArray encode(const AudioFrame& frame)
{
    if (frame.format == PCMSampleFormat::int16)
        return frame.samples;
    const qsizetype count = frame.sampleCount();
    QByteArray out(count * 2, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const uchar*>(frame.samples.constData());
    auto* dst = reinterpret_cast<uchar*>(out.data());
    for (qsizetype i = 0; i < count; ++i) {
        const quint32 bits = qFromLittleEndian<quint32>(in + i * 4);
        // The bits are copied, not cast through a pointer, which respects alignment and aliasing
        // rules.
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        qToLittleEndian<qint16>(fromFloat(value), dst + i * 2);
    }
    return out;
}

} // namespace tessary::PCM16
