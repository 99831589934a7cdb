#pragma once

#include "TurnDetection/VoiceActivityDetector.h"

#include <optional>

namespace tessary {

// Levels in dBFS.
struct EnergyVADConfig {
    double onMarginDb = 9; // above the floor where an inactive detector reaches 0.5
    double offMarginDb = 5; // the same while active (hysteresis)
    double minSpeechDb = -50; // never speech below this
    double initialNoiseCeilingDb = -35; // the first floor estimate is at most this
    double rampDb = 6; // half-width of the ramp around 0.5
    double maxNoiseDb = -30; // the floor never rises above this
    double speechAdaptCapDb = 6; // how far the floor may rise above its onset value during speech

    bool operator==(const EnergyVADConfig&) const = default;
};

// Level above an adaptive noise floor, with hysteresis. Allocates nothing per window.
class EnergyVAD : public VoiceActivityDetector {
public:
    explicit EnergyVAD(EnergyVADConfig config = {}) : config_(config) { }

    using VoiceActivityDetector::process;
    double process(std::span<const float> samples) override;
    void reset() override;

    const EnergyVADConfig& config() const { return config_; }
    std::optional<double> noiseFloorDb() const { return noiseFloorDb_; }
    bool isActive() const { return isActive_; }

private:
    EnergyVADConfig config_;
    std::optional<double> noiseFloorDb_;
    bool isActive_ = false;
    std::optional<double> onsetNoiseDb_;
};

} // namespace tessary
