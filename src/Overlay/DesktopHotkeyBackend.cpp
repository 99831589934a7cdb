/*
 * Keeps the table of registered shortcuts and follows who owns the desktop service's name on the
 * bus. Registering fills m_tokens without a word to the service; entries() later joins that table
 * with the registry's. The first GetNameOwner answer releases waiting work through ownerKnown(),
 * and later changes go through setOwner(). That drops the keys when an owner leaves and has them
 * registered again when one appears, with m_serviceLost carrying the state between the two.
 */
#include "Overlay/DesktopHotkeyBackend.h"

#include "Core/DiagnosticLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <utility>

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
    // Tokens count up from 1 and are not reused, so a late unregisterToken() cannot remove a newer
    // entry.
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
    // m_tokens is walked in the order of registration; sorting makes the result independent of it.
    std::sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) { return a.action < b.action; });
    return result;
}

void DesktopHotkeyBackend::followOwner(QDBusConnection bus, const QString& name)
{
    m_serviceName = name;
    // Watching first: a change the bus announces before its answer is older than the answer.
    auto* watcher = new QDBusServiceWatcher(name, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& now) {
            if (m_knowsOwner)
                setOwner(now);
        });
    QDBusMessage question = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    question << name;
    auto* answer = new QDBusPendingCallWatcher(
        bus.asyncCall(question, DesktopHotkeyTiming::dbusTimeout(m_timing.call)), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // No owner (NameHasNoOwner) is an answer too: a call may start the service, and the change says who.
        const QDBusPendingReply<QString> reply = *w;
        // The first answer is stored directly, not through setOwner(), so it counts neither as a
        // loss nor as a return.
        m_owner = reply.isError() ? QString() : reply.value();
        m_knowsOwner = true;
        ownerKnown();
    });
}

void DesktopHotkeyBackend::setOwner(const QString& owner)
{
    if (owner == m_owner)
        return;
    // A change from ":1.5" to ":1.9" in one step runs both blocks below: the keys are lost, then
    // registered again. A change to an empty owner runs the first, and the next owner then runs
    // the second.
    const QString previous = std::exchange(m_owner, owner);
    const QString line = QStringLiteral("[hotkeys] %1: ").arg(m_serviceName);
    if (!previous.isEmpty() && !wantedActions().empty()) {
        DiagnosticLog::write(
            line + previous + QStringLiteral(" left: the keys are not registered until the name has an owner again"));
        serviceLost();
    }
    if (m_serviceLost && !m_owner.isEmpty()) {
        DiagnosticLog::write(line + m_owner + QStringLiteral(" holds the name now: registering the keys again"));
        // Cleared before the call, so a loss noticed while registering again sets the flag anew
        // and is not overwritten.
        m_serviceLost = false;
        registerAgain();
    }
}

void DesktopHotkeyBackend::serviceLost()
{
    // An implementation has to keep its wanted actions through this call, since
    // reportServiceGone() reads them afterwards.
    forgetService();
    m_serviceLost = true;
    reportServiceGone();
}

void DesktopHotkeyBackend::reportServiceGone()
{
    Failures gone;
    for (const OverlayHotkeyAction action : wantedActions())
        gone.insert_or_assign(action, OverlayHotkeyError::registrationFailed(action, hotkeyServiceGoneStatus));
    // The same failures reported twice reach the receiver once.
    if (gone == m_failures)
        return;
    m_failures = std::move(gone);
    failuresChanged();
}

void DesktopHotkeyBackend::failuresChanged()
{
    // Called through a copy for the same reason as in askingUserChanged(); an unset receiver is
    // skipped.
    if (const auto changed = m_receivers.failuresChanged)
        changed();
}

void DesktopHotkeyBackend::askingUserChanged(bool asking)
{
    // A copy: the receiver may replace the receivers.
    if (const auto changed = m_receivers.askingUserChanged)
        changed(asking);
}

} // namespace tessary
