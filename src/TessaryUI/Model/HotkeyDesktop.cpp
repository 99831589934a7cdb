#include "TessaryUI/Model/HotkeyDesktop.h"

#include "Localization/Localizer.h"

#include <QGuiApplication>

namespace tessary {

HotkeyDesktop HotkeyDesktop::current()
{
    HotkeyDesktop desktop;
    desktop.hasXServer = QGuiApplication::platformName() == QLatin1String("xcb");
    desktop.isWayland = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    return desktop;
}

QString HotkeyDesktop::x11FocusNote()
{
    return Localizer::string(
        "On this Wayland desktop these hotkeys work only while a window of an X11 program has focus.");
}

} // namespace tessary
