#pragma once

#include <cstdint>
#include <optional>

namespace tessary::HotkeyKeyCodes {

// Stored shortcuts keep their own key-code set (11 is B, 37 is L: the physical key, whatever the layout).
// These two fixed tables translate it to the Linux evdev code of the same physical key and back.
inline constexpr std::uint16_t none = 65535;

// The evdev code of a stored key code, or `none`.
std::uint16_t evdevCode(std::uint16_t keyCode);
// The stored key code of an evdev code, or `none` for a Linux key without a counterpart.
std::uint16_t keyCode(std::uint16_t evdevCode);

// X key codes are evdev codes + 8 on every X server that uses the evdev or libinput driver, and they
// must fit 8..255.
std::optional<std::uint8_t> xKeyCode(std::uint16_t keyCode);
// The stored key code of an X key code (a key event's detail, QKeyEvent::nativeScanCode()), or `none`.
std::uint16_t keyCodeForXKeyCode(std::uint32_t xKeyCode);

} // namespace tessary::HotkeyKeyCodes
