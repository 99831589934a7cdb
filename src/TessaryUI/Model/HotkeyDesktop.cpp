#include "TessaryUI/Model/HotkeyDesktop.h"

#include "Localization/Localizer.h"
#include "Overlay/HotkeyKeyCodes.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <linux/input-event-codes.h>

#include <utility>

namespace tessary {

namespace {

std::optional<HotkeyDesktopKind>& sessionKind()
{
    static std::optional<HotkeyDesktopKind> kind;
    return kind;
}

// The keysym names of the evdev keys a stored key code maps to, as a US layout gives them.
const char* keysymOfEvdev(std::uint16_t code)
{
    static constexpr std::pair<std::uint16_t, const char*> names[] = {
        { KEY_A, "a" }, { KEY_B, "b" }, { KEY_C, "c" }, { KEY_D, "d" }, { KEY_E, "e" }, { KEY_F, "f" },
        { KEY_G, "g" }, { KEY_H, "h" }, { KEY_I, "i" }, { KEY_J, "j" }, { KEY_K, "k" }, { KEY_L, "l" },
        { KEY_M, "m" }, { KEY_N, "n" }, { KEY_O, "o" }, { KEY_P, "p" }, { KEY_Q, "q" }, { KEY_R, "r" },
        { KEY_S, "s" }, { KEY_T, "t" }, { KEY_U, "u" }, { KEY_V, "v" }, { KEY_W, "w" }, { KEY_X, "x" },
        { KEY_Y, "y" }, { KEY_Z, "z" }, { KEY_0, "0" }, { KEY_1, "1" }, { KEY_2, "2" }, { KEY_3, "3" },
        { KEY_4, "4" }, { KEY_5, "5" }, { KEY_6, "6" }, { KEY_7, "7" }, { KEY_8, "8" }, { KEY_9, "9" },
        { KEY_102ND, "less" }, { KEY_EQUAL, "equal" }, { KEY_MINUS, "minus" },
        { KEY_LEFTBRACE, "bracketleft" }, { KEY_RIGHTBRACE, "bracketright" }, { KEY_ENTER, "Return" },
        { KEY_APOSTROPHE, "apostrophe" }, { KEY_SEMICOLON, "semicolon" }, { KEY_BACKSLASH, "backslash" },
        { KEY_COMMA, "comma" }, { KEY_SLASH, "slash" }, { KEY_DOT, "period" }, { KEY_TAB, "Tab" },
        { KEY_SPACE, "space" }, { KEY_GRAVE, "grave" }, { KEY_BACKSPACE, "BackSpace" }, { KEY_ESC, "Escape" },
        { KEY_F1, "F1" }, { KEY_F2, "F2" }, { KEY_F3, "F3" }, { KEY_F4, "F4" }, { KEY_F5, "F5" },
        { KEY_F6, "F6" }, { KEY_F7, "F7" }, { KEY_F8, "F8" }, { KEY_F9, "F9" }, { KEY_F10, "F10" },
        { KEY_F11, "F11" }, { KEY_F12, "F12" }, { KEY_F13, "F13" }, { KEY_F14, "F14" }, { KEY_F15, "F15" },
        { KEY_F16, "F16" }, { KEY_F17, "F17" }, { KEY_F18, "F18" }, { KEY_F19, "F19" }, { KEY_F20, "F20" },
        { KEY_KPDOT, "KP_Decimal" }, { KEY_KPASTERISK, "KP_Multiply" }, { KEY_KPPLUS, "KP_Add" },
        { KEY_KPSLASH, "KP_Divide" }, { KEY_KPENTER, "KP_Enter" }, { KEY_KPMINUS, "KP_Subtract" },
        { KEY_KPEQUAL, "KP_Equal" }, { KEY_KP0, "KP_0" }, { KEY_KP1, "KP_1" }, { KEY_KP2, "KP_2" },
        { KEY_KP3, "KP_3" }, { KEY_KP4, "KP_4" }, { KEY_KP5, "KP_5" }, { KEY_KP6, "KP_6" },
        { KEY_KP7, "KP_7" }, { KEY_KP8, "KP_8" }, { KEY_KP9, "KP_9" }, { KEY_NUMLOCK, "Num_Lock" },
        { KEY_VOLUMEUP, "XF86AudioRaiseVolume" }, { KEY_VOLUMEDOWN, "XF86AudioLowerVolume" },
        { KEY_MUTE, "XF86AudioMute" }, { KEY_YEN, "yen" }, { KEY_HANJA, "Hangul_Hanja" },
        { KEY_HANGEUL, "Hangul" }, { KEY_COMPOSE, "Menu" }, { KEY_INSERT, "Insert" }, { KEY_HOME, "Home" },
        { KEY_END, "End" }, { KEY_PAGEUP, "Page_Up" }, { KEY_PAGEDOWN, "Page_Down" },
        { KEY_DELETE, "Delete" }, { KEY_LEFT, "Left" }, { KEY_RIGHT, "Right" }, { KEY_UP, "Up" },
        { KEY_DOWN, "Down" },
    };
    for (const auto& [evdev, name] : names) {
        if (evdev == code)
            return name;
    }
    return nullptr;
}

bool isSway(const HotkeyDesktopKind& kind)
{
    return kind.isSway || kind.compositorName.compare(QLatin1String("sway"), Qt::CaseInsensitive) == 0;
}

bool isHyprland(const HotkeyDesktopKind& kind)
{
    return kind.compositorName.contains(QLatin1String("hyprland"), Qt::CaseInsensitive);
}

// The modifiers in the Linux display order (Ctrl, Alt, Shift, Super) under the names `names` gives them.
QStringList modifierNames(HotkeyModifiers modifiers, const std::array<const char*, 4>& names)
{
    QStringList parts;
    if (modifiers.contains(HotkeyModifiers::command))
        parts << QLatin1String(names[0]);
    if (modifiers.contains(HotkeyModifiers::option))
        parts << QLatin1String(names[1]);
    if (modifiers.contains(HotkeyModifiers::shift))
        parts << QLatin1String(names[2]);
    if (modifiers.contains(HotkeyModifiers::control))
        parts << QLatin1String(names[3]);
    return parts;
}

} // namespace

HotkeyDesktop HotkeyDesktop::current()
{
    HotkeyDesktop desktop;
    desktop.hasXServer = QGuiApplication::platformName() == QLatin1String("xcb");
    if (sessionKind()) {
        desktop.kind = *sessionKind();
    } else {
        desktop.kind.service = desktop.hasXServer ? HotkeyService::x11Grabs : HotkeyService::none;
        desktop.kind.isWayland = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
            || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    }
    desktop.executable = QCoreApplication::applicationFilePath();
    return desktop;
}

void HotkeyDesktop::setSessionKind(const HotkeyDesktopKind& kind)
{
    sessionKind() = kind;
}

HotkeyDesktop::Reach HotkeyDesktop::reach() const
{
    switch (kind.service) {
    case HotkeyService::globalShortcutsPortal:
    case HotkeyService::kGlobalAccel:
        return Reach::desktopService;
    case HotkeyService::none:
        return Reach::unavailable;
    case HotkeyService::x11Grabs:
        break;
    }
    if (!hasXServer)
        return Reach::unavailable;
    if (!kind.isWayland)
        return Reach::x11Session;
    return kind.isGnome ? Reach::gnomeWayland : Reach::otherWayland;
}

QString HotkeyDesktop::x11FocusNote()
{
    return Localizer::string(
        "On this Wayland desktop these hotkeys work only while a window of an X11 program has focus.");
}

QStringList HotkeyDesktop::configurationLines(const HotkeyBindings& bindings) const
{
    QStringList lines;
    for (const auto& [action, shortcut] : bindings.shortcuts()) {
        const QString command = actionCommand(executable, action);
        const std::optional<QString> key = keysymName(shortcut.keyCode);
        if (key && isSway(kind)) {
            QStringList parts = modifierNames(shortcut.modifiers, { "Ctrl", "Alt", "Shift", "Mod4" });
            parts << *key;
            lines << QStringLiteral("bindsym ") + parts.join(QLatin1Char('+')) + QStringLiteral(" exec ")
                    + command;
        } else if (key && isHyprland(kind)) {
            const QStringList parts = modifierNames(shortcut.modifiers, { "CTRL", "ALT", "SHIFT", "SUPER" });
            lines << QStringLiteral("bind = ") + parts.join(QLatin1Char(' ')) + QStringLiteral(", ") + *key
                    + QStringLiteral(", exec, ") + command;
        } else if (key) {
            // The names people read, with the key as layouts name it ("F5", not its number).
            QStringList parts = modifierNames(shortcut.modifiers, { "Ctrl", "Alt", "Shift", "Super" });
            parts << (key->size() == 1 ? key->toUpper() : *key);
            lines << parts.join(QLatin1Char('+')) + QStringLiteral(": ") + command;
        } else {
            lines << shortcut.displayString() + QStringLiteral(": ") + command;
        }
    }
    return lines;
}

QString HotkeyDesktop::actionCommand(const QString& executable, OverlayHotkeyAction action)
{
    return shellQuoted(executable) + QStringLiteral(" --action ") + actionName(action);
}

QString HotkeyDesktop::actionName(OverlayHotkeyAction action)
{
    // The case name with its words in lower case, joined by "-".
    QString name;
    for (const QChar c : OverlayHotkeyActions::caseName(action)) {
        if (c.isUpper())
            name += QLatin1Char('-') + c.toLower();
        else
            name += c;
    }
    return name;
}

QString HotkeyDesktop::shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

std::optional<QString> HotkeyDesktop::keysymName(std::uint16_t keyCode)
{
    const std::uint16_t evdev = HotkeyKeyCodes::evdevCode(keyCode);
    if (evdev == HotkeyKeyCodes::none)
        return std::nullopt;
    const char* name = keysymOfEvdev(evdev);
    if (!name)
        return std::nullopt;
    return QString::fromLatin1(name);
}

} // namespace tessary
