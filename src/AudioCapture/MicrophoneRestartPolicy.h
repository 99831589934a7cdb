#pragma once

#include <chrono>
#include <vector>

namespace tessary {

// At most `maxAttempts` restarts within `window`, waiting 0, then first, 2x first, … up to `maxDelay`.
struct MicrophoneRestartPolicy {
    struct Decision {
        bool giveUp = false;
        int attempt = 0; // restart: its number
        std::chrono::nanoseconds delay {}; // restart: the wait before it
        int attempts = 0; // give up: the restarts counted in the window

        bool operator==(const Decision&) const = default;
    };

    int maxAttempts = 5;
    double window = 30; // seconds
    std::chrono::nanoseconds firstDelay = std::chrono::milliseconds(500);
    std::chrono::nanoseconds maxDelay = std::chrono::seconds(4);
    std::vector<double> times; // uptimes of recent attempts

    // `now`: the uptime in seconds.
    Decision registerAttempt(double now);
};

} // namespace tessary
