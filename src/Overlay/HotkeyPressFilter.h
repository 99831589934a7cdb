#pragma once

#include "Overlay/HotkeyBindings.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>

namespace tessary {

// The ways a hotkey action reaches the program.
enum class HotkeySource : std::uint8_t {
    x11Grab, // a key grab on the X server
    desktopService, // a shortcut the desktop registered for us (the GlobalShortcuts portal, KGlobalAccel)
    command, // `interview-tessary --action NAME`, from a shortcut of the desktop's own or a compositor's
};

// One key press performs its action once, however many of the ways see it: with an X11 window focused,
// both the X11 grab and a desktop shortcut that runs `interview-tessary --action` see the same press.
//
// Every arrival from a source joins the earliest press of the same action, less than `window` old, that
// no arrival from that source has joined yet, and is then a copy of that press; otherwise it is a new
// press and is performed. So the same action twice from one source is two presses, and two presses
// seen by two sources are performed twice, in whichever order their copies come.
//
// The window, 600 ms, is longer than the copies of one press lie apart: a desktop shortcut may fire on
// the press where the grab fires on the release (a hotkey is held 100-300 ms), and the command adds the
// start of a process (tens of milliseconds, more on a loaded machine). A person does not press one
// hotkey twice from two different ways within it. Main thread only.
class HotkeyPressFilter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::milliseconds defaultWindow { 600 };

    explicit HotkeyPressFilter(std::chrono::milliseconds window = defaultWindow, Now now = &Clock::now);

    // True when the arrival is a new press, to be performed.
    bool admit(OverlayHotkeyAction action, HotkeySource source);

    void setClock(Now now) { m_now = std::move(now); }

private:
    struct Press {
        Clock::time_point at;
        std::set<HotkeySource> seenBy;
    };

    std::chrono::milliseconds m_window;
    Now m_now;
    std::map<OverlayHotkeyAction, std::deque<Press>> m_presses;
};

} // namespace tessary
