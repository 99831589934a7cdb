/*
 * Keeps the backend's registrations in step with the wanted bindings by registering and
 * unregistering only the differences. Registrations are keyed by shortcut, while a separate table
 * maps each shortcut's id to its current action, so received ids are resolved without asking the
 * backend.
 */
#include "Overlay/HotkeyRegistry.h"

#include <set>

namespace tessary {

HotkeyRegistry::HotkeyRegistry(std::shared_ptr<HotkeyBackend> backend)
    : m_backend(std::move(backend))
{
}

std::map<OverlayHotkeyAction, OverlayHotkeyError> HotkeyRegistry::apply(const HotkeyBindings& bindings)
{
    std::set<HotkeyShortcut> wanted;
    for (const auto& [action, shortcut] : bindings.shortcuts())
        wanted.insert(shortcut);

    std::vector<std::int64_t> unwanted;
    for (auto it = m_registered.begin(); it != m_registered.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // The entry is dropped here whatever the backend does with the token afterwards.
        unwanted.push_back(it->second);
        it = m_registered.erase(it);
    }
    if (!unwanted.empty())
        m_backend->unregisterTokens(unwanted);

    std::map<OverlayHotkeyAction, OverlayHotkeyError> failures;
    for (const auto& [action, shortcut] : bindings.shortcuts()) {
        // A shortcut that failed earlier has no entry, so each apply tries it again.
        if (m_registered.contains(shortcut))
            continue;
        auto result = m_backend->registerShortcut(shortcut, action, hotkeyID(shortcut));
        if (const auto* token = std::get_if<std::int64_t>(&result))
            m_registered.emplace(shortcut, *token);
        else
            failures.emplace(action, std::get<OverlayHotkeyError>(result));
    }

    // Rebuilt in full because a kept shortcut may now belong to another action; its id depends on
    // the shortcut alone and stays valid.
    m_actionsByID.clear();
    for (const auto& [action, shortcut] : bindings.shortcuts()) {
        if (m_registered.contains(shortcut))
            m_actionsByID.emplace(hotkeyID(shortcut), action);
    }
    m_backend->applied(m_actionsByID);
    return failures;
}

void HotkeyRegistry::removeAll()
{
    std::vector<std::int64_t> tokens;
    for (const auto& [shortcut, token] : m_registered)
        tokens.push_back(token);
    m_registered.clear();
    if (!tokens.empty())
        m_backend->unregisterTokens(tokens);
    m_actionsByID.clear();
    // Passes the empty table, so the backend learns that no id has an action.
    m_backend->applied(m_actionsByID);
}

std::optional<OverlayHotkeyAction> HotkeyRegistry::action(std::uint32_t hotkeyID) const
{
    const auto it = m_actionsByID.find(hotkeyID);
    if (it == m_actionsByID.end())
        return std::nullopt;
    return it->second;
}

} // namespace tessary
