#pragma once

#include "Config/AppConfig.h"

namespace tessary {

// Durations in seconds.
struct TurnDetectorConfig {
    double pauseDuration = 0.7; // silence that ends an active turn
    double minSpeechDuration = 0.25; // speech that makes a candidate a turn
    double maxTurnDuration = 30; // a longer turn is cut
    double windowDuration = 0.032; // one voice-activity window; finite and positive
    double speechThreshold = 0.5; // a window at or above this probability is speech
    double pendingTolerance = 0.1; // silence a candidate survives

    // The values the interview pipeline runs with.
    static TurnDetectorConfig fromConfig(const TurnDetectionConfig& config)
    {
        TurnDetectorConfig c;
        c.pauseDuration = config.pauseSeconds;
        c.minSpeechDuration = config.minSpeechSeconds;
        c.maxTurnDuration = config.maxTurnSeconds;
        return c;
    }

    bool operator==(const TurnDetectorConfig&) const = default;
};

} // namespace tessary
