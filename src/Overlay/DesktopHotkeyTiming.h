#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace tessary {

// The bounds of the exchanges with the desktop's hotkey services; tests shorten them.
struct DesktopHotkeyTiming {
    // Each question of the start-up probe (the portal may be started for it by the bus).
    std::chrono::milliseconds probe { 1500 };
    // A method call's reply, and an answer that asks nothing of the user.
    std::chrono::milliseconds call { 5000 };
    // The answer to binding shortcuts: the portal may first ask the user in a dialog.
    std::chrono::milliseconds userAnswer { 120000 };
    // A press whose release does not come by then fires anyway: a service that sends no releases.
    std::chrono::milliseconds releaseWait { 1000 };

    bool operator==(const DesktopHotkeyTiming&) const = default;

    // A bound as QtDBus takes a call's timeout: whole milliseconds in an int.
    static int dbusTimeout(std::chrono::milliseconds limit)
    {
        return static_cast<int>(std::clamp<long long>(limit.count(), 0, std::numeric_limits<int>::max()));
    }
};

} // namespace tessary
