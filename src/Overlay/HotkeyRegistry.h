#pragma once

#include "Overlay/HotkeyBindings.h"
#include "Overlay/HotkeyService.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tessary {

// Registers single shortcuts with the system. A token identifies one registration.
//
// A desktop service answers over D-Bus, later, and may first show the user a dialog: its backend hands
// out the token at once, makes one exchange with the service for all the changes of an apply (from
// applied()), and reports what the service refused afterwards (laterFailures(), announced through
// failuresChanged). Such a backend also sees the presses itself and hands them to `pressed`.
class HotkeyBackend {
public:
    using Result = std::variant<std::int64_t, OverlayHotkeyError>;
    using Failures = std::map<OverlayHotkeyAction, OverlayHotkeyError>;

    struct Receivers {
        std::function<void(std::uint32_t hotkeyID)> pressed; // once per press, on its release
        std::function<void()> failuresChanged; // laterFailures() is another now
        // true while the service may be asking the user to accept the shortcuts (in a window of its own),
        // false once that has ended in any way; unset: nobody is told. Initialised here, so that a caller
        // may leave it out.
        std::function<void(bool asking)> askingUserChanged = nullptr;
    };

    virtual ~HotkeyBackend() = default;
    // Where the registrations go, and so where the presses come from.
    virtual HotkeyService service() const = 0;
    // A token, or the action's systemConflict / registrationFailed.
    virtual Result registerShortcut(
        const HotkeyShortcut& shortcut, OverlayHotkeyAction action, std::uint32_t hotkeyID)
        = 0;
    // A token that is not registered is ignored, and so are failures.
    virtual void unregisterToken(std::int64_t token) = 0;
    // The same for several at once; a backend may make that one exchange with the system.
    virtual void unregisterTokens(const std::vector<std::int64_t>& tokens)
    {
        for (const std::int64_t token : tokens)
            unregisterToken(token);
    }
    // After every apply and removeAll: the registry's dispatch table, which action each registered id
    // means now.
    virtual void applied(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID)
    {
        (void)actionsByID;
    }
    // The actions of the last applied table that the service refused after their token was handed out;
    // empty while its answer is awaited.
    virtual Failures laterFailures() const { return {}; }
    virtual void setReceivers(Receivers receivers) { (void)receivers; }
};

// What is registered, and which action a received hot-key id means. Applies new bindings incrementally:
// a shortcut that stays wanted keeps its registration, even when it moves to another action.
// Main thread only.
class HotkeyRegistry {
public:
    explicit HotkeyRegistry(std::shared_ptr<HotkeyBackend> backend);
    HotkeyRegistry(const HotkeyRegistry&) = delete;
    HotkeyRegistry& operator=(const HotkeyRegistry&) = delete;

    // "QZOV", the signature every hot-key event of ours carries with its id. The X server never sees it.
    static constexpr std::uint32_t signature = (std::uint32_t { 'Q' } << 24) | (std::uint32_t { 'Z' } << 16)
        | (std::uint32_t { 'O' } << 8) | std::uint32_t { 'V' };

    // The id of a shortcut alone: key code shifted left by 8, or the modifier value.
    static constexpr std::uint32_t hotkeyID(const HotkeyShortcut& shortcut)
    {
        return (std::uint32_t { shortcut.keyCode } << 8) | shortcut.modifiers.rawValue;
    }

    // Makes exactly the shortcuts of `bindings` registered; the actions whose registration failed.
    std::map<OverlayHotkeyAction, OverlayHotkeyError> apply(const HotkeyBindings& bindings);
    void removeAll();

    // The action a received id means now, if any.
    std::optional<OverlayHotkeyAction> action(std::uint32_t hotkeyID) const;

    const std::shared_ptr<HotkeyBackend>& backend() const { return m_backend; }
    const std::map<HotkeyShortcut, std::int64_t>& registered() const { return m_registered; }
    const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID() const { return m_actionsByID; }

private:
    std::shared_ptr<HotkeyBackend> m_backend;
    std::map<HotkeyShortcut, std::int64_t> m_registered;
    std::map<std::uint32_t, OverlayHotkeyAction> m_actionsByID;
};

} // namespace tessary
