#pragma once

#include "AudioCapture/PCMBuffer.h"

#include <QByteArray>
#include <memory>

namespace tessary {

// Turns any delivered PCM block into 16 kHz mono signed 16-bit little-endian bytes: normalise to float,
// mix down, resample (libspeexdsp, history kept across blocks of one format) and quantise. Not
// thread-safe: its owner serialises the calls.
class PCMConverter {
public:
    PCMConverter();
    ~PCMConverter();
    PCMConverter(const PCMConverter&) = delete;
    PCMConverter& operator=(const PCMConverter&) = delete;

    // Throws AudioSourceError::failed("Could not convert audio to 16 kHz PCM."); a failed block leaves
    // the conversion of the previous format in place.
    QByteArray convert(const PCMBuffer& buffer);

    // Appends channel 0 of float samples as 16-bit values (clipped, halves away from zero, non-finite 0).
    static void appendInt16(const float* samples, qsizetype count, QByteArray& out);

    static constexpr int outputRate = 16000;

private:
    class Conversion;
    std::unique_ptr<Conversion> conversion_;
};

} // namespace tessary
