#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace tessary::test {

// A window manager for the X11 tests that need one: openbox on this process's DISPLAY, with the test
// configuration next to this file (no key bindings, no Alt mouse bindings: an Alt-drag reaches the
// application). It goes away with the object, and with the test process if that dies first.
class X11WindowManager {
public:
    // Null when openbox could not be started or did not take the display within `limit`.
    static std::unique_ptr<X11WindowManager> start(const QString& configFile = defaultConfigFile(),
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    static QString defaultConfigFile();

    ~X11WindowManager();
    X11WindowManager(const X11WindowManager&) = delete;
    X11WindowManager& operator=(const X11WindowManager&) = delete;

private:
    explicit X11WindowManager(pid_t pid);

    pid_t pid_;
};

} // namespace tessary::test
