#include "Overlay/DesktopHotkeyBackend.h"

#include <algorithm>

namespace tessary {

DesktopHotkeyBackend::DesktopHotkeyBackend(DesktopHotkeyTiming timing)
    : m_timing(timing)
    , m_presses(timing.releaseWait, [this](std::uint32_t id) {
        // A copy: the receiver may end this backend's owner.
        if (const auto pressed = m_receivers.pressed)
            pressed(id);
    })
{
}

HotkeyBackend::Result DesktopHotkeyBackend::registerShortcut(
    const HotkeyShortcut& shortcut, OverlayHotkeyAction action, std::uint32_t hotkeyID)
{
    if (!canName(shortcut))
        return OverlayHotkeyError::registrationFailed(action, 0);
    const std::int64_t token = ++m_nextToken;
    m_tokens.emplace(token, Entry { action, hotkeyID, shortcut });
    return token;
}

void DesktopHotkeyBackend::unregisterToken(std::int64_t token)
{
    m_tokens.erase(token);
}

std::vector<DesktopHotkeyBackend::Entry> DesktopHotkeyBackend::entries(
    const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID) const
{
    std::vector<Entry> result;
    for (const auto& [token, entry] : m_tokens) {
        // The registry's table says which action the id means now; a shortcut keeps its token when it
        // moves to another action.
        if (const auto it = actionsByID.find(entry.hotkeyID); it != actionsByID.end())
            result.push_back(Entry { it->second, entry.hotkeyID, entry.shortcut });
    }
    std::sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) { return a.action < b.action; });
    return result;
}

void DesktopHotkeyBackend::failuresChanged()
{
    if (const auto changed = m_receivers.failuresChanged)
        changed();
}

} // namespace tessary
