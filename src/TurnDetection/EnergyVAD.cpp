/*
 * Scores a window of samples by its RMS level above an adaptive noise floor. Each usable window is
 * judged first and moves the floor afterwards, so the update affects later windows. The floor, its
 * value at speech onset and the active flag carry over between calls until reset().
 */
#include "TurnDetection/EnergyVAD.h"

#include <algorithm>
#include <cmath>

namespace tessary {

double EnergyVAD::process(std::span<const float> samples)
{
    // An empty or non-finite window repeats the last decision and leaves the state untouched.
    const double repeat = isActive_ ? 0.5 : 0.0;
    if (samples.empty())
        return repeat;
    double sum = 0;
    for (const float s : samples) {
        const double v = s;
        sum += v * v;
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    if (!std::isfinite(rms))
        return repeat;

    const EnergyVADConfig& c = config_;
    const double level = 20 * std::log10(std::max(rms, 1e-9));
    const double lowest = c.minSpeechDb - c.onMarginDb / 2;
    double floor = noiseFloorDb_ ? *noiseFloorDb_ : std::min(c.initialNoiseCeilingDb, level);
    floor = std::max(floor, lowest);
    const double excess = level - floor;
    const bool wasActive = isActive_;
    const double margin = wasActive ? c.offMarginDb : c.onMarginDb;

    // An excess equal to the margin gives 0.5. With the defaults, an inactive detector gives 0 at
    // 3 dB, 0.5 at 9 and 1 at 15.
    double p = (excess - margin) / (2 * c.rampDb) + 0.5;
    if (!(p >= 0))
        p = 0;
    p = std::min(p, 1.0);
    if (level < c.minSpeechDb)
        p = 0;

    const bool speech = p >= 0.5;
    isActive_ = speech;
    if (speech && !wasActive)
        onsetNoiseDb_ = floor;

    double target = floor;
    if (level < floor) {
        // Falls fast: floor -40 and level -50 give -45.
        target = floor + 0.5 * excess;
    } else if (!speech) {
        target = floor + 0.05 * excess;
    } else {
        // Clear speech, 12 dB or more by default, leaves the floor still.
        target = excess >= c.onMarginDb + 3 ? floor : floor + 0.002 * excess;
        if (onsetNoiseDb_)
            target = std::min(target, std::max(floor, *onsetNoiseDb_ + c.speechAdaptCapDb));
    }
    if (!speech)
        onsetNoiseDb_.reset();
    noiseFloorDb_ = std::min(std::max(c.maxNoiseDb, lowest), std::max(target, lowest));
    return p;
}

void EnergyVAD::reset()
{
    noiseFloorDb_.reset();
    onsetNoiseDb_.reset();
    isActive_ = false;
}

} // namespace tessary
