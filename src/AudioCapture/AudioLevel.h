#pragma once

#include <QByteArray>

namespace tessary {

// Loudness of a run of 16-bit samples, both values in [0, 1] where 1 is full scale.
struct AudioLevel {
    double rms = 0;
    double peak = 0;

    AudioLevel() = default;
    AudioLevel(double rms, double peak) : rms(rms), peak(peak) { }
    // Little-endian signed 16-bit samples; an odd last byte is ignored.
    explicit AudioLevel(const QByteArray& samples);

    static AudioLevel silence() { return {}; }

    bool operator==(const AudioLevel&) const = default;
};

} // namespace tessary
