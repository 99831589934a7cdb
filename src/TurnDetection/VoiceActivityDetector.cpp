/*
 * Decodes a frame's little-endian PCM bytes into floats, in the format the frame states.
 */
#include "TurnDetection/VoiceActivityDetector.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tessary {

std::vector<float> floatSamples(const AudioFrame& frame)
{
    const auto count = static_cast<std::size_t>(frame.sampleCount());
    std::vector<float> out(count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.samples.constData());
    if (frame.format == PCMSampleFormat::int16) {
        for (std::size_t i = 0; i < count; ++i) {
            // Built byte by byte, so neither the host's byte order nor the buffer's alignment
            // matters; bytes 00 80 make -32768, which becomes -1.
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i])
                                                         | static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
            out[i] = static_cast<float>(value) * (1.0f / 32768.0f);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i])
                | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 | static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16
                | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
            float value = 0;
            // Copying the bits avoids reading an integer through a float pointer, which C++ does
            // not allow.
            std::memcpy(&value, &bits, sizeof value);
            // One NaN would spread through sums over the window; finite values pass unscaled and
            // unclamped.
            out[i] = std::isfinite(value) ? value : 0.0f;
        }
    }
    return out;
}

} // namespace tessary
