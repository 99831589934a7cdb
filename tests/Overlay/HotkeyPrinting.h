/*
 * Prints hotkey values for GoogleTest, which finds these overloads by argument-dependent lookup,
 * so they must stay in the namespace of the types they print.
 */
#pragma once

// Readable hotkey values in test failures.
#include "Overlay/HotkeyBindings.h"

#include <ostream>

namespace tessary {

// The int() makes eight-bit modifiers print as a number instead of a character, as in 37:9.
inline void PrintTo(const HotkeyShortcut& s, std::ostream* out)
{
    *out << s.keyCode << ":" << int(s.modifiers.rawValue);
}

inline void PrintTo(const OverlayHotkeyError& e, std::ostream* out)
{
    *out << e.what();
}

inline void PrintTo(OverlayHotkeyAction action, std::ostream* out)
{
    *out << OverlayHotkeyActions::caseName(action).toStdString();
}

} // namespace tessary
