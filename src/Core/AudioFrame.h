#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

namespace tessary {

// Where audio (and the transcript made from it) came from.
enum class AudioSourceKind {
    system, // the other party of the call, as the computer plays it
    microphone, // the candidate
};

// Every source in the order that per-source set-up and teardown follow.
inline constexpr std::array<AudioSourceKind, 2> allAudioSourceKinds {AudioSourceKind::system,
                                                                      AudioSourceKind::microphone};

// "system" / "microphone": the text form used in JSON, turn ids and log lines.
QString rawValue(AudioSourceKind kind);
// Exact, case-sensitive match of the text form; anything else gives nothing.
std::optional<AudioSourceKind> audioSourceKindFromRawValue(const QString& text);

inline std::size_t qHash(AudioSourceKind kind, std::size_t seed = 0) noexcept
{
    return std::hash<int> {}(static_cast<int>(kind)) ^ seed;
}

enum class PCMSampleFormat {
    int16, // signed 16-bit integers
    float32, // 32-bit floating point
};

// "int16" / "float32".
QString rawValue(PCMSampleFormat format);
std::optional<PCMSampleFormat> pcmSampleFormatFromRawValue(const QString& text);

constexpr int bytesPerSample(PCMSampleFormat format)
{
    return format == PCMSampleFormat::int16 ? 2 : 4;
}

inline std::size_t qHash(PCMSampleFormat format, std::size_t seed = 0) noexcept
{
    return std::hash<int> {}(static_cast<int>(format)) ^ seed;
}

// One slice of mono 16 kHz audio.
struct AudioFrame {
    // Shared by every frame; a frame does not carry its own rate.
    static constexpr int sampleRate = 16000;

    AudioSourceKind source = AudioSourceKind::system;
    PCMSampleFormat format = PCMSampleFormat::int16;
    QByteArray samples; // little-endian, one channel, back to back
    double timestamp = 0; // seconds of the first sample on the producer's monotonic clock

    // A trailing partial sample is ignored.
    qsizetype sampleCount() const { return samples.size() / bytesPerSample(format); }
    double duration() const { return static_cast<double>(sampleCount()) / static_cast<double>(sampleRate); }

    bool operator==(const AudioFrame&) const = default;
};

} // namespace tessary
