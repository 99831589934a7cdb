#include "Overlay/PortalHotkeyBackend.h"

#include "Core/DiagnosticLog.h"
#include "Overlay/DesktopAppId.h"
#include "Overlay/DesktopShortcutKeys.h"
#include "Overlay/HotkeyServiceProbe.h"

#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <set>
#include <utility>

namespace tessary {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
const QString implSessionInterface = QStringLiteral("org.freedesktop.impl.portal.Session");
const char* const responseSlot = SLOT(onResponse(uint, QVariantMap, QDBusMessage));
const char* const closedSlot = SLOT(onSessionClosed(QDBusMessage));

void log(const QString& line)
{
    DiagnosticLog::write(QStringLiteral("[hotkeys] GlobalShortcuts: ") + line);
}

// New for every request and session of the process: a backend that still holds an earlier session must
// never be handed its path again.
QString newToken()
{
    static quint64 count = 0;
    return QStringLiteral("tessary%1_%2")
        .arg(++count)
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

// A Close of a session the backend no longer has, or of a backend that is not there: nothing held.
bool isGone(const QDBusMessage& reply)
{
    static const QStringList names { QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner") };
    return reply.type() != QDBusMessage::ErrorMessage || names.contains(reply.errorName());
}

// The session handle of CreateSession's results: documented as an object path, sent as a string.
QString pathOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// The connections and portal owners that were asked to Register, process-wide: each key once.
std::set<QString>& registrations()
{
    static std::set<QString> keys;
    return keys;
}

QString registrationKey(const QDBusConnection& bus, const QString& owner)
{
    // The unique name too: a connection of the same name may be another one by now.
    return bus.name() + u'\n' + bus.baseService() + u'\n' + owner;
}

void registerTypes()
{
    static const bool registered = [] {
        // By name too: the slots' signatures are matched by type names, which Qt knows only once the
        // type has been used.
        qRegisterMetaType<QDBusObjectPath>();
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcuts>();
        return true;
    }();
    (void)registered;
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

PortalHotkeyBackend::PortalHotkeyBackend(QDBusConnection bus, DesktopHotkeyTiming timing)
    : DesktopHotkeyBackend(timing)
    , m_bus(std::move(bus))
    , m_backendNames(HotkeyServiceProbe::shortcutsBackendNames(HotkeyServiceProbe::Environment::current()))
    , m_reopen(new QTimer(this))
{
    registerTypes();
    m_reopen->setSingleShot(true);
    connect(m_reopen, &QTimer::timeout, this, [this] { postStart(); });
    // From any sender: isOurs() keeps the portal's own, whose unique name is known once it has answered.
    const bool heard = m_bus.connect(QString(), portalPath, shortcutsInterface, QStringLiteral("Activated"),
                           this, SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap, QDBusMessage)))
        && m_bus.connect(QString(), portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this,
            SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap, QDBusMessage)));
    if (!heard)
        log(QStringLiteral("cannot listen to the shortcuts' signals: no press will arrive"));
    followOwner(m_bus, portalService);
}

QDBusConnection PortalHotkeyBackend::ownConnection()
{
    static const QString name = [] {
        const QString name = QStringLiteral("tessary-hotkeys-portal");
        const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (!bus.isConnected())
            log(QStringLiteral("no connection of its own to the session bus: ") + bus.lastError().message());
        return name;
    }();
    return QDBusConnection(name);
}

PortalHotkeyBackend::~PortalHotkeyBackend()
{
    // Nobody to tell: the owner is ending this backend.
    DesktopHotkeyBackend::setReceivers({});
    stop();
}

void PortalHotkeyBackend::setStep(Step step)
{
    const bool wasAsking = isAskingUser();
    m_step = step;
    if (isAskingUser() != wasAsking)
        askingUserChanged(isAskingUser());
}

bool PortalHotkeyBackend::canName(const HotkeyShortcut& shortcut) const
{
    return !DesktopShortcutKeys::portalTrigger(shortcut).isEmpty();
}

void PortalHotkeyBackend::applied(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID)
{
    std::vector<Wanted> wanted;
    for (const Entry& entry : entries(actionsByID))
        wanted.push_back(Wanted { entry.action, entry.hotkeyID, DesktopShortcutKeys::portalTrigger(entry.shortcut) });
    if (wanted == m_wanted)
        return;
    m_wanted = std::move(wanted);
    // What the last answer said was about another table.
    m_failures.clear();
    if (m_wanted.empty()) {
        stop();
        return;
    }
    postStart();
}

void PortalHotkeyBackend::postStart()
{
    // Every change of this turn goes into one bind, which waits for the bus to name the portal's owner.
    if (m_startPosted)
        return;
    m_startPosted = true;
    QTimer::singleShot(0, this, [this] { startOnceOwnerKnown(); });
}

void PortalHotkeyBackend::startOnceOwnerKnown()
{
    if (!m_startPosted || !knowsOwner())
        return;
    m_startPosted = false;
    start();
}

std::vector<OverlayHotkeyAction> PortalHotkeyBackend::wantedActions() const
{
    std::vector<OverlayHotkeyAction> actions;
    for (const Wanted& wanted : m_wanted)
        actions.push_back(wanted.action);
    return actions;
}

void PortalHotkeyBackend::stop()
{
    if (m_step != Step::idle && !m_request.isEmpty()) {
        m_bus.send(QDBusMessage::createMethodCall(
            portalService, m_request, requestInterface, QStringLiteral("Close")));
    }
    if (!m_session.isEmpty()) {
        m_bus.send(QDBusMessage::createMethodCall(
            portalService, m_session, sessionInterface, QStringLiteral("Close")));
    }
    forget();
}

void PortalHotkeyBackend::forgetService()
{
    if (!m_session.isEmpty() && !m_lostSessions.contains(m_session))
        m_lostSessions << m_session;
    forget();
}

void PortalHotkeyBackend::forget()
{
    if (!m_request.isEmpty())
        m_bus.disconnect(QString(), m_request, requestInterface, QStringLiteral("Response"), this, responseSlot);
    m_request.clear();
    endWait();
    setStep(Step::idle);
    if (!m_session.isEmpty())
        m_bus.disconnect(QString(), m_session, sessionInterface, QStringLiteral("Closed"), this, closedSlot);
    m_session.clear();
    m_bound.clear();
    m_presses.clear();
}

void PortalHotkeyBackend::endWait()
{
    // Also from inside a signal of the wait's own watcher.
    if (m_wait)
        m_wait.release()->deleteLater();
}

void PortalHotkeyBackend::start()
{
    stop();
    if (m_wanted.empty())
        return;
    // No portal to ask: bound once the name has an owner again.
    if (m_serviceLost && owner().isEmpty()) {
        reportServiceGone();
        return;
    }
    m_serviceLost = false;
    // What was said of the last session is not said of this one.
    m_failures.clear();
    registerThenCreateSession();
}

void PortalHotkeyBackend::registerThenCreateSession()
{
    setStep(Step::registering);
    // A Register still out to this owner is waited for: the portal may take a later call first.
    if (m_registering && (m_registeringOwner.isEmpty() || m_registeringOwner == owner()))
        return;
    // Once per connection and portal owner, whichever backend of the process asked: the portal takes the
    // first Register of a connection and refuses every later one.
    if (!owner().isEmpty()) {
        const QString key = registrationKey(m_bus, owner());
        if (registrations().contains(key)) {
            closeLostThenCreateSession();
            return;
        }
        registrations().insert(key);
    }
    QDBusMessage message
        = QDBusMessage::createMethodCall(portalService, portalPath, registryInterface, QStringLiteral("Register"));
    message << DesktopAppId::id() << QVariantMap();
    // Not part of the wait: a stop does not end the call, and the next start waits for the same answer.
    m_registeringOwner = owner();
    m_registering = new QDBusPendingCallWatcher(
        m_bus.asyncCall(message, DesktopHotkeyTiming::dbusTimeout(m_timing.call)), this);
    connect(m_registering, &QDBusPendingCallWatcher::finished, this,
        [this, sentTo = m_registeringOwner](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (w != m_registering)
                return;
            m_registering = nullptr;
            // The call may have started the portal: it counts for the owner the bus has named since.
            if (sentTo.isEmpty() && !owner().isEmpty())
                registrations().insert(registrationKey(m_bus, owner()));
            registered(w->reply());
            if (m_step == Step::registering && (sentTo.isEmpty() || sentTo == owner()))
                closeLostThenCreateSession();
        });
}

void PortalHotkeyBackend::registered(const QDBusMessage& reply)
{
    const QString id = DesktopAppId::id();
    if (reply.type() != QDBusMessage::ErrorMessage) {
        log(QStringLiteral("registered as %1").arg(id));
        DesktopAppId::setRefusal({});
        return;
    }
    const QString name = reply.errorName();
    // The call's timeout bounds the wait.
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
        log(QStringLiteral("no answer to Register within %1 ms; going on all the same").arg(m_timing.call.count()));
        return;
    }
    // Portals before 1.19 have no registry; they know the program by its process.
    if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")) {
        log(QStringLiteral("the portal has no host registry (%1); going on without").arg(name));
        return;
    }
    // This connection has its id already (xdg-desktop-portal: "Connection already associated with an
    // application ID").
    if (reply.errorMessage().contains(QLatin1String("already"), Qt::CaseInsensitive))
        return;
    // The portal may still know the program another way (a systemd scope named after it).
    log(QStringLiteral("Register as %1 refused: %2: %3; going on all the same").arg(id, name, reply.errorMessage()));
    DesktopAppId::setRefusal(reply.errorMessage().isEmpty() ? name : reply.errorMessage());
}

void PortalHotkeyBackend::closeLostThenCreateSession()
{
    if (m_lostSessions.isEmpty() || m_backendNames.isEmpty()) {
        if (!m_lostSessions.isEmpty())
            log(QStringLiteral("no backend known to close %1 at: its presses may not arrive")
                    .arg(m_lostSessions.join(QStringLiteral(", "))));
        m_lostSessions.clear();
        createSession();
        return;
    }
    setStep(Step::closingLost);
    m_wait = std::make_unique<QObject>();
    auto pending = std::make_shared<int>(0);
    // Forgotten once every backend has answered: a stop meanwhile leaves them for the next start.
    const QStringList closing = m_lostSessions;
    for (const QString& session : closing) {
        for (const QString& backend : m_backendNames) {
            ++*pending;
            QDBusMessage close
                = QDBusMessage::createMethodCall(backend, session, implSessionInterface, QStringLiteral("Close"));
            // A backend that is not running holds nothing.
            close.setAutoStartService(false);
            auto* watcher = new QDBusPendingCallWatcher(
                m_bus.asyncCall(close, DesktopHotkeyTiming::dbusTimeout(m_timing.call)), m_wait.get());
            connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, pending, closing, session, backend](QDBusPendingCallWatcher* w) {
                    if (!m_wait || w->parent() != m_wait.get())
                        return;
                    const QDBusMessage reply = w->reply();
                    if (reply.type() != QDBusMessage::ErrorMessage)
                        log(QStringLiteral("closed %1 at %2, which still held it").arg(session, backend));
                    else if (!isGone(reply))
                        log(QStringLiteral("closing %1 at %2 failed: %3: %4")
                                .arg(session, backend, reply.errorName(), reply.errorMessage()));
                    if (--*pending == 0) {
                        for (const QString& closed : closing)
                            m_lostSessions.removeAll(closed);
                        endWait();
                        createSession();
                    }
                });
        }
    }
}

void PortalHotkeyBackend::createSession()
{
    setStep(Step::creatingSession);
    const QString token = newToken();
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("session_handle_token"), newToken());
    QDBusMessage message = QDBusMessage::createMethodCall(
        portalService, portalPath, shortcutsInterface, QStringLiteral("CreateSession"));
    message << options;
    call(message, token);
}

void PortalHotkeyBackend::call(QDBusMessage message, const QString& token)
{
    m_wait = std::make_unique<QObject>();
    // The Response may come before the call's reply: listen on the path the token makes first.
    QString sender = m_bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    expect(QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, token));

    const QString what = message.member();
    const bool asksTheUser = m_step == Step::binding;
    const std::chrono::milliseconds limit = asksTheUser ? m_timing.userAnswer : m_timing.call;
    auto* watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(message, DesktopHotkeyTiming::dbusTimeout(m_timing.call)), m_wait.get());
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, what](QDBusPendingCallWatcher* w) {
        // The Response may have ended this wait before the reply came.
        if (!m_wait || w->parent() != m_wait.get())
            return;
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const bool noReply = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
            fail(noReply ? noAnswerStatus : errorStatus,
                what + QStringLiteral(" failed: ") + reply.errorName());
            return;
        }
        // Portals before 0.9 ignore the token: follow the path given.
        const QString path = QDBusPendingReply<QDBusObjectPath>(*w).value().path();
        if (!path.isEmpty() && path != m_request)
            expect(path);
    });
    QTimer::singleShot(limit, Qt::PreciseTimer, m_wait.get(), [this, what, limit] {
        fail(noAnswerStatus,
            QStringLiteral("no answer to %1 within %2 ms; closing %3").arg(what).arg(limit.count()).arg(m_request));
    });
}

void PortalHotkeyBackend::expect(const QString& path)
{
    if (!m_request.isEmpty())
        m_bus.disconnect(QString(), m_request, requestInterface, QStringLiteral("Response"), this, responseSlot);
    m_request = path;
    m_bus.connect(QString(), m_request, requestInterface, QStringLiteral("Response"), this, responseSlot);
}

void PortalHotkeyBackend::onResponse(uint response, const QVariantMap& results, const QDBusMessage& message)
{
    if (m_step == Step::idle || message.path() != m_request || owner().isEmpty() || message.service() != owner())
        return;
    answered(response, results);
}

void PortalHotkeyBackend::answered(uint response, const QVariantMap& results)
{
    const Step step = m_step;
    const QString what = step == Step::creatingSession ? QStringLiteral("CreateSession") : QStringLiteral("BindShortcuts");
    // The request has ended: nothing to close any more.
    m_bus.disconnect(QString(), m_request, requestInterface, QStringLiteral("Response"), this, responseSlot);
    m_request.clear();
    endWait();
    // What the bind's results list is bound whatever the code: GNOME 48 answers 2 after the user pressed
    // Add in its window.
    const PortalShortcuts listed = step == Step::binding
        ? qdbus_cast<PortalShortcuts>(results.value(QStringLiteral("shortcuts")))
        : PortalShortcuts {};
    if (response != 0 && listed.isEmpty()) {
        fail(static_cast<std::int32_t>(response), what + QStringLiteral(" response %1").arg(response));
        return;
    }
    if (step == Step::creatingSession) {
        createdSession(results);
        return;
    }
    if (response != 0)
        log(QStringLiteral("BindShortcuts response %1, yet with shortcuts bound").arg(response));
    bound(listed);
}

void PortalHotkeyBackend::createdSession(const QVariantMap& results)
{
    m_session = pathOf(results.value(QStringLiteral("session_handle")));
    if (m_session.isEmpty()) {
        fail(errorStatus, QStringLiteral("CreateSession gave no session"));
        return;
    }
    m_bus.connect(QString(), m_session, sessionInterface, QStringLiteral("Closed"), this, closedSlot);
    PortalShortcuts shortcuts;
    for (const Wanted& wanted : m_wanted) {
        QVariantMap properties;
        properties.insert(QStringLiteral("description"), OverlayHotkeyActions::title(wanted.action));
        properties.insert(QStringLiteral("preferred_trigger"), wanted.trigger);
        shortcuts.append(PortalShortcut { DesktopShortcutKeys::shortcutID(wanted.action), properties });
    }
    setStep(Step::binding);
    const QString token = newToken();
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    QDBusMessage message = QDBusMessage::createMethodCall(
        portalService, portalPath, shortcutsInterface, QStringLiteral("BindShortcuts"));
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(shortcuts) << QString()
            << options;
    call(message, token);
}

void PortalHotkeyBackend::bound(const PortalShortcuts& listed)
{
    QSet<QString> ids;
    for (const PortalShortcut& shortcut : listed)
        ids.insert(shortcut.id);
    QStringList refused;
    for (const Wanted& wanted : m_wanted) {
        const QString id = DesktopShortcutKeys::shortcutID(wanted.action);
        if (ids.contains(id)) {
            m_bound.emplace(id, wanted.hotkeyID);
        } else {
            m_failures.insert_or_assign(wanted.action, OverlayHotkeyError::systemConflict(wanted.action));
            refused << id;
        }
    }
    log(QStringLiteral("bound %1 of %2 shortcuts").arg(m_bound.size()).arg(m_wanted.size())
        + (refused.isEmpty() ? QString() : QStringLiteral(", not ") + refused.join(QStringLiteral(", "))));
    finish();
}

void PortalHotkeyBackend::fail(std::int32_t status, const QString& line)
{
    log(line);
    for (const Wanted& wanted : m_wanted)
        m_failures.insert_or_assign(wanted.action, OverlayHotkeyError::registrationFailed(wanted.action, status));
    // Closes a request left unanswered and the session, if one was made.
    stop();
    finish();
}

void PortalHotkeyBackend::finish()
{
    setStep(Step::idle);
    failuresChanged();
}

bool PortalHotkeyBackend::isOurs(
    const QDBusObjectPath& session, const QString& id, const QDBusMessage& message) const
{
    return !owner().isEmpty() && message.service() == owner() && !m_session.isEmpty()
        && session.path() == m_session && m_bound.contains(id);
}

void PortalHotkeyBackend::onSessionClosed(const QDBusMessage& message)
{
    if (m_session.isEmpty() || message.path() != m_session || owner().isEmpty() || message.service() != owner())
        return;
    log(QStringLiteral("the portal closed %1: binding the shortcuts in a new session").arg(m_session));
    // The portal ended its backend's session with it: nothing left to close there.
    m_bus.disconnect(QString(), m_session, sessionInterface, QStringLiteral("Closed"), this, closedSlot);
    m_session.clear();
    serviceLost();
    reopen();
}

void PortalHotkeyBackend::reopen()
{
    using namespace std::chrono_literals;
    // At once the first time; a portal that closes every session is asked less and less often.
    const int closed = ++m_closedInARow;
    const std::chrono::milliseconds delay
        = closed <= 1 ? 0ms : std::min<std::chrono::milliseconds>(1000ms * (1 << std::min(closed - 2, 6)), 60s);
    m_reopen->start(delay);
}

void PortalHotkeyBackend::onActivated(const QDBusObjectPath& session, const QString& id, qulonglong,
    const QVariantMap&, const QDBusMessage& message)
{
    if (!isOurs(session, id, message))
        return;
    // This session delivers.
    m_closedInARow = 0;
    m_presses.pressed(id, m_bound.at(id));
}

void PortalHotkeyBackend::onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong,
    const QVariantMap&, const QDBusMessage& message)
{
    if (isOurs(session, id, message))
        m_presses.released(id);
}

} // namespace tessary
