#pragma once

#include "Core/AudioFrame.h"

#include <QString>

#include <span>
#include <vector>

namespace tessary {

// Whether a detector can run; `reason` is already user-facing text.
struct VADAvailability {
    enum class Kind { available, unavailable };

    Kind kind = Kind::available;
    QString reason;

    static VADAvailability available() { return {}; }
    static VADAvailability unavailable(QString reason) { return {Kind::unavailable, std::move(reason)}; }

    bool operator==(const VADAvailability&) const = default;
};

// The frame's samples as floats in [-1, 1): int16 times 2^-15, float32 copied with non-finite values as 0.
std::vector<float> floatSamples(const AudioFrame& frame);

// Speech probability of one short window of 16 kHz mono audio. Each source owns its own detector; none is
// shared between sources or threads.
class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;

    virtual VADAvailability availability() const { return VADAvailability::available(); }
    // 0 to 1.
    virtual double process(std::span<const float> samples) = 0;
    // Forgets everything it adapted to.
    virtual void reset() = 0;

    double process(const AudioFrame& frame)
    {
        const std::vector<float> samples = floatSamples(frame);
        return process(std::span<const float>(samples));
    }
};

} // namespace tessary
