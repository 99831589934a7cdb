/*
 * Translates stored shortcuts and actions into the forms that desktop shortcut services take. One
 * static table pairs each listed key code with an XKB name and a Qt key, and find() is the single
 * way into it. The text form and the Qt number are then built from the same entry, with the
 * modifiers added in each form's own way. A key that is not in the table gives an empty result or
 * 0, which callers have to check before they register anything. Action ids are a separate pair of
 * functions, one the inverse of the other.
 */
#include "Overlay/DesktopShortcutKeys.h"

#include <QStringList>
#include <Qt>

#include <cstdint>

namespace tessary::DesktopShortcutKeys {
namespace {

// One row serves both forms, so a key added here becomes available to the portal trigger and the
// Qt code together.
struct KeyName {
    std::uint16_t keyCode; // the stored key code
    const char* keysym; // XKB's name, without XKB_KEY_
    int qtKey; // with Qt::KeypadModifier for the keypad
};

// Held as a plain int because Qt 6 joins a modifier and a key into a QKeyCombination, while qtKey
// is an int with the bits already set.
constexpr int keypad = Qt::KeypadModifier;

// Stored key codes as HotkeyKeyCodes maps them to physical keys.
constexpr KeyName kNames[] = {
    { 0x00, "a", Qt::Key_A },
    { 0x01, "s", Qt::Key_S },
    { 0x02, "d", Qt::Key_D },
    { 0x03, "f", Qt::Key_F },
    { 0x04, "h", Qt::Key_H },
    { 0x05, "g", Qt::Key_G },
    { 0x06, "z", Qt::Key_Z },
    { 0x07, "x", Qt::Key_X },
    { 0x08, "c", Qt::Key_C },
    { 0x09, "v", Qt::Key_V },
    { 0x0A, "less", Qt::Key_Less },
    { 0x0B, "b", Qt::Key_B },
    { 0x0C, "q", Qt::Key_Q },
    { 0x0D, "w", Qt::Key_W },
    { 0x0E, "e", Qt::Key_E },
    { 0x0F, "r", Qt::Key_R },
    { 0x10, "y", Qt::Key_Y },
    { 0x11, "t", Qt::Key_T },
    { 0x12, "1", Qt::Key_1 },
    { 0x13, "2", Qt::Key_2 },
    { 0x14, "3", Qt::Key_3 },
    { 0x15, "4", Qt::Key_4 },
    { 0x16, "6", Qt::Key_6 },
    { 0x17, "5", Qt::Key_5 },
    { 0x18, "equal", Qt::Key_Equal },
    { 0x19, "9", Qt::Key_9 },
    { 0x1A, "7", Qt::Key_7 },
    { 0x1B, "minus", Qt::Key_Minus },
    { 0x1C, "8", Qt::Key_8 },
    { 0x1D, "0", Qt::Key_0 },
    { 0x1E, "bracketright", Qt::Key_BracketRight },
    { 0x1F, "o", Qt::Key_O },
    { 0x20, "u", Qt::Key_U },
    { 0x21, "bracketleft", Qt::Key_BracketLeft },
    { 0x22, "i", Qt::Key_I },
    { 0x23, "p", Qt::Key_P },
    { 0x24, "Return", Qt::Key_Return },
    { 0x25, "l", Qt::Key_L },
    { 0x26, "j", Qt::Key_J },
    { 0x27, "apostrophe", Qt::Key_Apostrophe },
    { 0x28, "k", Qt::Key_K },
    { 0x29, "semicolon", Qt::Key_Semicolon },
    { 0x2A, "backslash", Qt::Key_Backslash },
    { 0x2B, "comma", Qt::Key_Comma },
    { 0x2C, "slash", Qt::Key_Slash },
    { 0x2D, "n", Qt::Key_N },
    { 0x2E, "m", Qt::Key_M },
    { 0x2F, "period", Qt::Key_Period },
    { 0x30, "Tab", Qt::Key_Tab },
    { 0x31, "space", Qt::Key_Space },
    { 0x32, "grave", Qt::Key_QuoteLeft },
    { 0x33, "BackSpace", Qt::Key_Backspace },
    { 0x35, "Escape", Qt::Key_Escape },
    { 0x40, "F17", Qt::Key_F17 },
    { 0x41, "KP_Decimal", keypad | Qt::Key_Period },
    { 0x43, "KP_Multiply", keypad | Qt::Key_Asterisk },
    { 0x45, "KP_Add", keypad | Qt::Key_Plus },
    { 0x47, "Num_Lock", Qt::Key_NumLock },
    { 0x48, "XF86AudioRaiseVolume", Qt::Key_VolumeUp },
    { 0x49, "XF86AudioLowerVolume", Qt::Key_VolumeDown },
    { 0x4A, "XF86AudioMute", Qt::Key_VolumeMute },
    { 0x4B, "KP_Divide", keypad | Qt::Key_Slash },
    { 0x4C, "KP_Enter", keypad | Qt::Key_Enter },
    { 0x4E, "KP_Subtract", keypad | Qt::Key_Minus },
    { 0x4F, "F18", Qt::Key_F18 },
    { 0x50, "F19", Qt::Key_F19 },
    { 0x51, "KP_Equal", keypad | Qt::Key_Equal },
    { 0x52, "KP_0", keypad | Qt::Key_0 },
    { 0x53, "KP_1", keypad | Qt::Key_1 },
    { 0x54, "KP_2", keypad | Qt::Key_2 },
    { 0x55, "KP_3", keypad | Qt::Key_3 },
    { 0x56, "KP_4", keypad | Qt::Key_4 },
    { 0x57, "KP_5", keypad | Qt::Key_5 },
    { 0x58, "KP_6", keypad | Qt::Key_6 },
    { 0x59, "KP_7", keypad | Qt::Key_7 },
    { 0x5A, "F20", Qt::Key_F20 },
    { 0x5B, "KP_8", keypad | Qt::Key_8 },
    { 0x5C, "KP_9", keypad | Qt::Key_9 },
    { 0x5D, "yen", Qt::Key_yen },
    { 0x60, "F5", Qt::Key_F5 },
    { 0x61, "F6", Qt::Key_F6 },
    { 0x62, "F7", Qt::Key_F7 },
    { 0x63, "F3", Qt::Key_F3 },
    { 0x64, "F8", Qt::Key_F8 },
    { 0x65, "F9", Qt::Key_F9 },
    { 0x66, "Hangul_Hanja", Qt::Key_Hangul_Hanja },
    { 0x67, "F11", Qt::Key_F11 },
    { 0x68, "Hangul", Qt::Key_Hangul },
    { 0x69, "F13", Qt::Key_F13 },
    { 0x6A, "F16", Qt::Key_F16 },
    { 0x6B, "F14", Qt::Key_F14 },
    { 0x6D, "F10", Qt::Key_F10 },
    { 0x6E, "Menu", Qt::Key_Menu },
    { 0x6F, "F12", Qt::Key_F12 },
    { 0x71, "F15", Qt::Key_F15 },
    { 0x72, "Insert", Qt::Key_Insert },
    { 0x73, "Home", Qt::Key_Home },
    { 0x74, "Page_Up", Qt::Key_PageUp },
    { 0x75, "Delete", Qt::Key_Delete },
    { 0x76, "F4", Qt::Key_F4 },
    { 0x77, "End", Qt::Key_End },
    { 0x78, "F2", Qt::Key_F2 },
    { 0x79, "Page_Down", Qt::Key_PageDown },
    { 0x7A, "F1", Qt::Key_F1 },
    { 0x7B, "Left", Qt::Key_Left },
    { 0x7C, "Right", Qt::Key_Right },
    { 0x7D, "Down", Qt::Key_Down },
    { 0x7E, "Up", Qt::Key_Up },
};

// Walks the table from the top and returns a pointer into it, or null for a code that is not
// listed. The codes have gaps (0x34 is absent), so a code cannot serve as an index. The table is
// static, so the pointer stays valid; a second row with the same code would not be reached.
const KeyName* find(std::uint16_t keyCode)
{
    for (const KeyName& name : kNames) {
        if (name.keyCode == keyCode)
            return &name;
    }
    return nullptr;
}

} // namespace

QString shortcutID(OverlayHotkeyAction action)
{
    // There is no default case, so the compiler can warn when a new action has no id. The empty
    // return below is left for values outside the enum.
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return QStringLiteral("toggle-visibility");
    case OverlayHotkeyAction::captureFullScreen:
        return QStringLiteral("capture-full-screen");
    case OverlayHotkeyAction::removeLastScreenshot:
        return QStringLiteral("remove-last-screenshot");
    case OverlayHotkeyAction::toggleListening:
        return QStringLiteral("toggle-listening");
    }
    return {};
}

std::optional<OverlayHotkeyAction> action(const QString& id)
{
    // Searching through shortcutID() keeps the two directions in step: a new id has to be written
    // in one place. Matching is exact, including case.
    for (const OverlayHotkeyAction candidate : OverlayHotkeyActions::allCases) {
        if (shortcutID(candidate) == id)
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> keysymName(std::uint16_t keyCode)
{
    const KeyName* name = find(keyCode);
    if (!name)
        return std::nullopt;
    return QString::fromLatin1(name->keysym);
}

// Key 0x0B with command and shift finds the row "b" and gives "CTRL+SHIFT+b". The order of the
// checks fixes the order of the modifiers in the text.
QString portalTrigger(const HotkeyShortcut& shortcut)
{
    const KeyName* name = find(shortcut.keyCode);
    if (!name)
        return {};
    QStringList parts;
    const HotkeyModifiers m = shortcut.modifiers;
    // The stored command modifier means the Ctrl key and the stored control modifier the Super
    // key, as in HotkeyShortcut::displayString(). Mapping control to CTRL would register a
    // different combination from the one displayed.
    if (m.contains(HotkeyModifiers::command))
        parts << QStringLiteral("CTRL");
    if (m.contains(HotkeyModifiers::option))
        parts << QStringLiteral("ALT");
    if (m.contains(HotkeyModifiers::shift))
        parts << QStringLiteral("SHIFT");
    if (m.contains(HotkeyModifiers::control))
        parts << QStringLiteral("LOGO");
    // The key comes last; without modifiers the result is the bare key name with no "+".
    parts << QString::fromLatin1(name->keysym);
    return parts.join(QLatin1Char('+'));
}

// Key 0x0B with command gives 0x04000000 | 0x42 = 0x04000042. The modifiers map to the same
// physical keys as in portalTrigger().
int qtKeyCode(const HotkeyShortcut& shortcut)
{
    const KeyName* name = find(shortcut.keyCode);
    if (!name)
        return 0;
    // For keypad keys this already carries the keypad bit, which the steps below keep by adding
    // bits. Keypad Enter (0x4C) with command becomes 0x20000000 | 0x04000000 | 0x01000005 =
    // 0x25000005, distinct from Return with command.
    int code = name->qtKey;
    const HotkeyModifiers m = shortcut.modifiers;
    if (m.contains(HotkeyModifiers::command))
        code |= Qt::CTRL;
    if (m.contains(HotkeyModifiers::option))
        code |= Qt::ALT;
    if (m.contains(HotkeyModifiers::shift))
        code |= Qt::SHIFT;
    if (m.contains(HotkeyModifiers::control))
        code |= Qt::META;
    return code;
}

} // namespace tessary::DesktopShortcutKeys
