/*
 * Registers the wanted hotkeys with KGlobalAccel over D-Bus and turns its signals into firings.
 * applied() stores what is wanted, a posted sync() sends only the difference from what was last
 * sent, and answered() compares each reply with the requested key to record or clear a failure.
 * The first granted key leads to askForComponent(), which subscribes to the signals that feed
 * m_presses. Generation counters drop replies overtaken by a newer request or by the loss of the
 * service.
 */
#include "Overlay/KGlobalAccelBackend.h"

#include "Core/DiagnosticLog.h"
#include "Overlay/DesktopShortcutKeys.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QList>
#include <QTimer>

#include <vector>

namespace tessary {

namespace {

const QString kglobalaccelService = QStringLiteral("org.kde.kglobalaccel");
const QString kglobalaccelPath = QStringLiteral("/kglobalaccel");
const QString kglobalaccelInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString componentInterface = QStringLiteral("org.kde.kglobalaccel.Component");

void log(const QString& line)
{
    DiagnosticLog::write(QStringLiteral("[hotkeys] KGlobalAccel: ") + line);
}

// {65, 66} becomes "0x41, 0x42" and an empty list "none". The cast keeps a code with the top bit
// set from printing as negative.
QString keysText(const QList<int>& keys)
{
    QStringList parts;
    for (const int key : keys)
        parts << QStringLiteral("0x%1").arg(static_cast<uint>(key), 0, 16);
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

} // namespace

KGlobalAccelBackend::KGlobalAccelBackend(QDBusConnection bus, DesktopHotkeyTiming timing)
    : DesktopHotkeyBackend(timing)
    , m_bus(std::move(bus))
    , m_calls(std::make_unique<QObject>())
{
    followOwner(m_bus, kglobalaccelService);
}

KGlobalAccelBackend::~KGlobalAccelBackend()
{
    // Sent without waiting for replies, as nothing is left to handle them. m_sent also holds
    // refused keys, so their actions are unregistered too.
    for (const auto& [name, wanted] : m_sent) {
        QDBusMessage message = method(QStringLiteral("unregister"));
        message << component << name;
        m_bus.send(message);
    }
}

QDBusMessage KGlobalAccelBackend::method(const QString& member) const
{
    return QDBusMessage::createMethodCall(kglobalaccelService, kglobalaccelPath, kglobalaccelInterface, member);
}

// KGlobalAccel reads these by position: component and action identifiers first, then the titles
// shown to the user. The first two must match what unregister and isOurs() use.
QStringList KGlobalAccelBackend::actionID(const QString& name, OverlayHotkeyAction action) const
{
    return { component, name, componentFriendlyName, OverlayHotkeyActions::title(action) };
}

// Zero stands for a shortcut without a Qt key code, which could not be requested.
bool KGlobalAccelBackend::canName(const HotkeyShortcut& shortcut) const
{
    return DesktopShortcutKeys::qtKeyCode(shortcut) != 0;
}

void KGlobalAccelBackend::applied(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID)
{
    std::map<QString, Wanted> wanted;
    for (const Entry& entry : entries(actionsByID)) {
        wanted.emplace(DesktopShortcutKeys::shortcutID(entry.action),
            Wanted { entry.action, entry.hotkeyID, DesktopShortcutKeys::qtKeyCode(entry.shortcut) });
    }
    if (wanted == m_wanted)
        return;
    m_wanted = std::move(wanted);
    // A failure stands while its action keeps the key it was refused.
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        // sync() skips an action whose entry equals the one sent, so no new reply would come to
        // restore its failure: it must stay. A changed entry is sent again and its reply decides
        // afresh.
        const QString name = DesktopShortcutKeys::shortcutID(it->first);
        const auto now = m_wanted.find(name);
        const auto sent = m_sent.find(name);
        if (now == m_wanted.end() || sent == m_sent.end() || !(now->second == sent->second))
            it = m_failures.erase(it);
        else
            ++it;
    }
    postSync();
}

void KGlobalAccelBackend::postSync()
{
    // Every change of this turn goes out together.
    if (m_syncPosted)
        return;
    m_syncPosted = true;
    QTimer::singleShot(0, this, [this] { sync(); });
}

std::vector<OverlayHotkeyAction> KGlobalAccelBackend::wantedActions() const
{
    std::vector<OverlayHotkeyAction> actions;
    for (const auto& [name, wanted] : m_wanted)
        actions.push_back(wanted.action);
    return actions;
}

// The generations must go up before m_sent is cleared, as the loop takes its names from there.
// With m_sent empty, the next sync() that finds the service sends every wanted key again.
// m_pending is left alone because stale replies still count themselves off in answered().
void KGlobalAccelBackend::forgetService()
{
    // Answers still to come are the old owner's.
    for (const auto& [name, sent] : m_sent)
        ++m_generations[name];
    m_sent.clear();
    forgetComponent();
    m_presses.clear();
}

void KGlobalAccelBackend::sync()
{
    m_syncPosted = false;
    // Nobody to ask: the keys are asked for once the name has an owner again.
    if (m_serviceLost) {
        reportServiceGone();
        return;
    }
    for (auto it = m_sent.begin(); it != m_sent.end();) {
        if (m_wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // An answer still under way for it is stale now.
        ++m_generations[it->first];
        QDBusMessage message = method(QStringLiteral("unregister"));
        message << component << it->first;
        m_bus.send(message);
        it = m_sent.erase(it);
    }
    for (const auto& [name, wanted] : m_wanted) {
        const auto sent = m_sent.find(name);
        if (sent != m_sent.end() && sent->second == wanted)
            continue;
        // Recorded before the reply arrives, so that another sync() in the meantime does not
        // repeat the request. A changed key replaces the old one through setShortcut, without
        // unregistering first.
        m_sent.insert_or_assign(name, wanted);
        const int generation = ++m_generations[name];
        const QStringList id = actionID(name, wanted.action);
        QDBusMessage doRegister = method(QStringLiteral("doRegister"));
        doRegister << id;
        // Goes out first because setShortcut needs a registered action; the bus keeps the order of
        // messages on one connection, so its reply need not be awaited.
        m_bus.send(doRegister);
        QDBusMessage setShortcut = method(QStringLiteral("setShortcut"));
        // noAutoloading makes the service take this key rather than one it has saved for the
        // action from an earlier run.
        setShortcut << id << QVariant::fromValue(QList<int> { wanted.key }) << (setPresent | noAutoloading);
        ++m_pending;
        auto* watcher = new QDBusPendingCallWatcher(
            m_bus.asyncCall(setShortcut, DesktopHotkeyTiming::dbusTimeout(m_timing.call)), m_calls.get());
        // The name is captured by copy, since its map entry may be gone when the reply comes.
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, name = name, generation](QDBusPendingCallWatcher* w) { answered(name, generation, w); });
    }
}

void KGlobalAccelBackend::answered(const QString& name, int generation, QDBusPendingCallWatcher* watcher)
{
    --m_pending;
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    const auto sent = m_sent.find(name);
    // A stale reply changes no failure, but it still passes through settled(), because it may be
    // the last one awaited.
    if (m_generations[name] != generation || sent == m_sent.end()) {
        settled(false);
        return;
    }
    const Wanted wanted = sent->second;
    const OverlayHotkeyAction action = wanted.action;
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // A timeout arrives as NoReply and gets its own status, apart from a service that answered
        // with an error.
        const bool noReply = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
        log(QStringLiteral("setShortcut for %1 failed: %2").arg(name, reply.errorName()));
        m_failures.insert_or_assign(
            action, OverlayHotkeyError::registrationFailed(action, noReply ? noAnswerStatus : errorStatus));
        settled(true);
        return;
    }
    const QList<int> keys = qdbus_cast<QList<int>>(reply.arguments().value(0));
    // The reply lists the keys the action really holds, so a successful call can still be a
    // refusal. Asked for 0x41, only {0x41} passes; an empty list or {0x42} is a conflict.
    if (keys != QList<int> { wanted.key }) {
        log(QStringLiteral("%1 holds %2, not 0x%3: the key is another component's")
                .arg(name, keysText(keys))
                .arg(static_cast<uint>(wanted.key), 0, 16));
        m_failures.insert_or_assign(action, OverlayHotkeyError::systemConflict(action));
        settled(true);
        return;
    }
    askForComponent();
    // erase() returns 1 when an earlier failure was cleared, which makes this a change worth
    // reporting.
    settled(m_failures.erase(action) > 0);
}

void KGlobalAccelBackend::settled(bool changed)
{
    // The last answer is told too: what waited for the service's word (the grabs beside it) may go.
    if (changed || !isAwaitingAnswers())
        failuresChanged();
}

// Called only after a key was granted, when the service is sure to know the component. One request
// is enough for all actions; after a failed one the flag is cleared, and the next granted key
// tries again.
void KGlobalAccelBackend::askForComponent()
{
    if (m_componentAsked)
        return;
    m_componentAsked = true;
    QDBusMessage message = method(QStringLiteral("getComponent"));
    message << component;
    auto* watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(message, DesktopHotkeyTiming::dbusTimeout(m_timing.call)), m_calls.get());
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, generation = m_componentGeneration](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // The request belongs to a service since forgotten; its path must not be stored or
        // listened to.
        if (generation != m_componentGeneration)
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError() || reply.value().path().isEmpty()) {
            log(QStringLiteral("getComponent failed: ") + reply.error().name());
            m_componentAsked = false;
            return;
        }
        m_componentPath = reply.value().path();
        // From any sender: isOurs() keeps KGlobalAccel's own.
        const bool heard = m_bus.connect(QString(), m_componentPath, componentInterface,
                               QStringLiteral("globalShortcutPressed"), this,
                               SLOT(onPressed(QString, QString, qlonglong, QDBusMessage)))
            && m_bus.connect(QString(), m_componentPath, componentInterface,
                QStringLiteral("globalShortcutReleased"), this,
                SLOT(onReleased(QString, QString, qlonglong, QDBusMessage)));
        if (!heard)
            log(QStringLiteral("cannot listen to the component's signals: no press will arrive"));
    });
}

void KGlobalAccelBackend::forgetComponent()
{
    // Raised even when no path is known yet, so that a getComponent reply still under way is
    // ignored.
    ++m_componentGeneration;
    m_componentAsked = false;
    if (m_componentPath.isEmpty())
        return;
    // The arguments must equal those given to connect(), or the subscription stays.
    m_bus.disconnect(QString(), m_componentPath, componentInterface, QStringLiteral("globalShortcutPressed"), this,
        SLOT(onPressed(QString, QString, qlonglong, QDBusMessage)));
    m_bus.disconnect(QString(), m_componentPath, componentInterface, QStringLiteral("globalShortcutReleased"),
        this, SLOT(onReleased(QString, QString, qlonglong, QDBusMessage)));
    m_componentPath.clear();
}

bool KGlobalAccelBackend::isOurs(
    const QString& componentUnique, const QString& actionUnique, const QDBusMessage& message) const
{
    // Signals carry the sender's unique bus name, which is compared with the current owner. The
    // contains() test must precede at(), which throws for an unknown name. Actions with a recorded
    // failure are ignored, as their key was not granted.
    return !owner().isEmpty() && message.service() == owner() && componentUnique == component
        && m_sent.contains(actionUnique) && !m_failures.contains(m_sent.at(actionUnique).action);
}

void KGlobalAccelBackend::onPressed(
    const QString& componentUnique, const QString& actionUnique, qlonglong, const QDBusMessage& message)
{
    if (isOurs(componentUnique, actionUnique, message))
        m_presses.pressed(actionUnique, m_sent.at(actionUnique).hotkeyID);
}

void KGlobalAccelBackend::onReleased(
    const QString& componentUnique, const QString& actionUnique, qlonglong, const QDBusMessage& message)
{
    if (isOurs(componentUnique, actionUnique, message))
        m_presses.released(actionUnique);
}

} // namespace tessary
