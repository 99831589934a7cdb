#pragma once

#include <QString>

#include <cstdint>

namespace tessary {

// The status of registrationFailed for the keys a desktop service held until it went away (its name lost
// its owner, or the portal closed the session): they are registered again when it is back.
constexpr std::int32_t hotkeyServiceGoneStatus = -4;

// What delivers the global hotkeys on this desktop, in the order they are preferred: a desktop service
// that registers shortcuts and sees keys whatever window has focus, else grabs on the X server.
enum class HotkeyService {
    globalShortcutsPortal, // org.freedesktop.portal.GlobalShortcuts
    kGlobalAccel, // KDE's org.kde.kglobalaccel on the session bus
    x11Grabs, // key grabs on the root window (under Wayland through XWayland: only while an X11 window has focus)
    none, // nothing can register keys (no X server and no desktop service)
};

// The session as far as the hotkeys care: which service registers them, and what else the desktop offers
// for keys the program cannot register itself.
struct HotkeyDesktopKind {
    HotkeyService service = HotkeyService::x11Grabs;
    bool isWayland = false; // the session is Wayland (the application runs through XWayland)
    bool isGnome = false; // GNOME: custom keyboard shortcuts run `interview-tessary --action NAME` on request
    bool isSway = false; // sway or another compositor configured by `bindsym` lines
    QString compositorName; // for the lines to paste, when known ("sway", "Hyprland", ...)
    // GNOME's GlobalShortcuts portal was passed over: it takes a program only as installed (by its desktop
    // entry), and this one is not.
    bool needsInstalledProgram = false;

    bool operator==(const HotkeyDesktopKind&) const = default;
};

} // namespace tessary
