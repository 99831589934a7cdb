#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessary::test {

// An Xvfb of this process's own, on a free display that it picks itself and reports through -displayfd.
// The server goes with this process even when that crashes.
struct XvfbServer {
    pid_t pid = -1;
    std::string display; // ":N"; empty when the server did not come up

    bool isRunning() const { return !display.empty(); }
};

// Starts "Xvfb -displayfd <fd> <arguments...>" and waits up to 15 s for its display number. A server that
// was started but named no display is returned with its pid, for `stopXvfb`.
XvfbServer startXvfb(const std::vector<std::string>& arguments);

// How often `stopXvfb` signals a server that has not ended yet, and when it kills it instead.
inline constexpr std::chrono::milliseconds resendInterval { 250 };
inline constexpr std::chrono::milliseconds stopLimit { 5000 };

// Ends the server (SIGTERM, again every `resendInterval` while it runs, SIGKILL after `stopLimit`) and
// reaps it.
void stopXvfb(const XvfbServer& server);

// Leaves this process, and what it starts, outside the desktop session it was started in: a session bus
// address that fails at once (a developer's bus would answer with its portals and shortcut services, and
// without an address the first use of D-Bus forks to autolaunch a bus), and no desktop name. Tests that need
// a bus or a desktop start their own.
void leaveDesktopSession();

// Points this process, and what it starts, at `server` as an X11 desktop: DISPLAY and the xcb platform set,
// the Wayland hints removed, and a session bus address that fails at once (without one, the first use of
// D-Bus forks to autolaunch a bus, and a fork beside the web engine's threads can hang in the child).
void useAsDesktop(const XvfbServer& server);

} // namespace tessary::test
