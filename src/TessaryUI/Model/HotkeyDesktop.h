#pragma once

#include <QString>

namespace tessary {

// What this desktop lets global hotkeys (key grabs on the X server) do. Every place that lists the hotkeys
// says it there: the hotkeys page and the hints window's reminder card.
struct HotkeyDesktop {
    bool hasXServer = true; // key grabs need one
    bool isWayland = false; // the session is Wayland (the application runs through XWayland)

    static HotkeyDesktop current();

    // Through XWayland the grabs see keys only while a window of an X11 program has focus.
    bool keysNeedX11Focus() const { return hasXServer && isWayland; }
    // The line that says so.
    static QString x11FocusNote();
};

} // namespace tessary
