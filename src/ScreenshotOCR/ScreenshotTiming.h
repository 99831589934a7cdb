#pragma once

#include <chrono>

namespace tessary {

// Time limits of the capture routines.
struct ScreenshotTiming {
    // The application's own windows must be off screen within this, or the capture without them fails.
    std::chrono::milliseconds unmapTimeout {2000};
    // After the windows are unmapped, so that a compositor's fade-out and the redraw of the windows
    // beneath them are finished before the grab.
    std::chrono::milliseconds settleDelay {60};
    // The desktop portal's answer, which may wait for the user (region choice, permission dialog).
    std::chrono::milliseconds portalTimeout {std::chrono::minutes(5)};

    bool operator==(const ScreenshotTiming&) const = default;
};

} // namespace tessary
