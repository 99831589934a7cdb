#pragma once

// Desktops for the tests, spelt as what they are: desktop().wayland().gnome().

#include "TessaryUI/Model/HotkeyDesktop.h"

namespace tessary::test {

struct DesktopBuilder {
    HotkeyDesktop value;

    DesktopBuilder service(HotkeyService service) const { return with([&](HotkeyDesktop& d) { d.kind.service = service; }); }
    DesktopBuilder wayland() const { return with([](HotkeyDesktop& d) { d.kind.isWayland = true; }); }
    DesktopBuilder gnome() const { return with([](HotkeyDesktop& d) { d.kind.isGnome = true; }); }
    DesktopBuilder sway() const { return with([](HotkeyDesktop& d) { d.kind.isSway = true; }); }
    DesktopBuilder compositor(const QString& name) const
    {
        return with([&](HotkeyDesktop& d) { d.kind.compositorName = name; });
    }
    DesktopBuilder executable(const QString& path) const { return with([&](HotkeyDesktop& d) { d.executable = path; }); }
    DesktopBuilder program(const CommandProgram& program) const
    {
        return with([&](HotkeyDesktop& d) {
            d.executable = program.path;
            d.executableProblem = program.problem;
        });
    }
    // GNOME's portal passed over: the program is not installed.
    DesktopBuilder notInstalled() const { return with([](HotkeyDesktop& d) { d.kind.needsInstalledProgram = true; }); }
    DesktopBuilder noXServer() const { return with([](HotkeyDesktop& d) { d.hasXServer = false; }); }

    operator HotkeyDesktop() const { return value; }

private:
    template <class F> DesktopBuilder with(F change) const
    {
        DesktopBuilder next = *this;
        change(next.value);
        return next;
    }
};

// An X11 session with key grabs; the calls above make it another.
inline DesktopBuilder desktop()
{
    return {};
}

} // namespace tessary::test
