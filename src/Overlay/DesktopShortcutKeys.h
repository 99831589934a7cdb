#pragma once

#include "Overlay/HotkeyBindings.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tessary::DesktopShortcutKeys {

// The action's id with the desktop services, the same as its name on the command line
// ("toggle-visibility", "capture-full-screen", "remove-last-screenshot", "toggle-listening"), and back.
QString shortcutID(OverlayHotkeyAction action);
std::optional<OverlayHotkeyAction> action(const QString& shortcutID);

// A stored shortcut in the words of the desktop services that register shortcuts for a program. The key
// is named as it is on a US layout, as the services match the key's symbol; a key without a name here
// (a media key, a modifier on its own) cannot be registered with them.

// The XKB key symbol's name of a stored key ("b", "Return", "F5"), as GNOME's accelerators, sway and
// Hyprland name keys; nothing for a key without a name here.
std::optional<QString> keysymName(std::uint16_t keyCode);

// The GlobalShortcuts portal's trigger syntax: modifiers CTRL, ALT, SHIFT and LOGO, then the XKB key
// symbol, joined by "+" ("CTRL+b", "CTRL+SHIFT+F5"); empty when the key has no name.
QString portalTrigger(const HotkeyShortcut& shortcut);

// Qt's key code with its modifier bits (Qt::CTRL | Qt::Key_B), the form KGlobalAccel stores; 0 when the
// key has no name.
int qtKeyCode(const HotkeyShortcut& shortcut);

} // namespace tessary::DesktopShortcutKeys
