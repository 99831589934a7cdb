#pragma once

#include "Overlay/HotkeyRegistry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace tessary {

// Registers shortcuts as key grabs on the root window of an X connection (Qt's own in the application).
// A grab is exclusive: when another client holds the combination the server answers BadAccess, which is
// the action's systemConflict. Main thread only.
class X11Backend final : public HotkeyBackend {
public:
    static constexpr std::int32_t badAccess = 10;

    // Qt's connection and root window, or null when the application does not run on X11.
    static std::shared_ptr<X11Backend> forApplication();
    // Grabs left registered stay until the connection closes.
    X11Backend(xcb_connection_t* connection, std::uint32_t rootWindow);

    HotkeyService service() const override { return HotkeyService::x11Grabs; }

    Result registerShortcut(
        const HotkeyShortcut& shortcut, OverlayHotkeyAction action, std::uint32_t hotkeyID) override;
    // Both return once the server has released the keys, so that another client may grab them at once:
    // one round trip for all the tokens.
    void unregisterToken(std::int64_t token) override;
    void unregisterTokens(const std::vector<std::int64_t>& tokens) override;

    // The hot-key id of the grab of ours that a key event with this X key code and modifier state
    // matches; Caps Lock and Num Lock do not count.
    std::optional<std::uint32_t> hotkeyID(std::uint8_t xKeyCode, std::uint16_t state) const;

    xcb_connection_t* connection() const { return m_connection; }
    std::uint32_t rootWindow() const { return m_root; }

private:
    struct Grab {
        std::uint8_t keyCode = 0;
        std::uint16_t modifiers = 0; // without the lock bits
        std::uint16_t lockBits = 0; // Caps Lock and Num Lock as the server mapped them
        std::vector<std::uint16_t> variants;
        std::uint32_t hotkeyID = 0;
    };

    void ungrab(const std::vector<Grab>& grabs) const;

    xcb_connection_t* m_connection;
    std::uint32_t m_root;
    std::map<std::int64_t, Grab> m_grabs;
    std::int64_t m_nextToken = 0;
};

} // namespace tessary
