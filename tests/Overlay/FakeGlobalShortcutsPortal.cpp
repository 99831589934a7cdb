/*
 * Answers portal and host registry calls on a test's session bus, as a Setup steers it, and sends
 * shortcut signals on demand. State::handle takes the calls, logs those for the portal's two
 * interfaces and passes them to a handler that sends its own reply; respond adds the Response
 * signal where one is due. start connects everything and has to come before any signal is sent.
 * stop forgets what belongs to one portal instance, while the logs and the optional backend's
 * sessions and triggers outlast it. A separate stranger connection sends the same signals under
 * another sender name.
 */
#include "FakeGlobalShortcutsPortal.h"

#include "DesktopHotkeysBus.h"

#include "Overlay/PortalHotkeyBackend.h"
#include "ScreenshotOCR/BusObject.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <map>
#include <memory>
#include <utility>

namespace tessary::test {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");

// The caller's part of a request or session path: its unique name without ":" and with "_" for ".".
QString senderPart(const QDBusMessage& message)
{
    // mid(1) drops the colon, so a sender ":1.42" becomes "1_42".
    QString sender = message.service().mid(1);
    sender.replace(u'.', u'_');
    return sender;
}

// Demarshals an array of (id, properties) structures. The reads have to follow the order on the
// wire: open the array, open a structure, id, properties, close it. A property the caller left out
// becomes an empty string.
QList<FakeGlobalShortcutsPortal::Shortcut> readShortcuts(const QVariant& value)
{
    QList<FakeGlobalShortcutsPortal::Shortcut> shortcuts;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString id;
        QVariantMap properties;
        argument.beginStructure();
        argument >> id >> properties;
        argument.endStructure();
        shortcuts.append({ id, properties.value(QStringLiteral("description")).toString(),
            properties.value(QStringLiteral("preferred_trigger")).toString() });
    }
    argument.endArray();
    return shortcuts;
}

// The bound shortcuts of a Response, "a(sa{sv})". Read off the bus by hand above; written with the
// program's own type, which the call has just shown to be the one on the bus.
QVariant boundShortcuts(const QList<FakeGlobalShortcutsPortal::Shortcut>& shortcuts)
{
    PortalShortcuts bound;
    for (const auto& shortcut : shortcuts) {
        QVariantMap properties;
        properties.insert(QStringLiteral("description"), shortcut.description);
        // The preferred trigger is echoed as the description, so a shortcut that asked for
        // "CTRL+b" is reported as bound to "CTRL+b".
        properties.insert(QStringLiteral("trigger_description"), shortcut.preferredTrigger);
        bound.append({ shortcut.id, properties });
    }
    return QVariant::fromValue(bound);
}

} // namespace

// What the fake remembers, kept on the heap because the bus handlers and timers hold a pointer to
// it. identified, registered, madeHere, the held calls and the pending answers belong to one
// portal instance and are dropped by stop; the rest carries over a restart.
struct FakeGlobalShortcutsPortal::State {
    // Members initialise in the order they are declared, so address takes its copy before stranger
    // moves the parameter away.
    explicit State(QString address)
        : address(address)
        , stranger(std::move(address), QStringLiteral("tessary-fake-stranger"))
    {
    }

    QString address;
    // Null while the portal is off the bus; the methods that may run then test for that.
    std::unique_ptr<BusPeer> portal;
    BusPeer stranger;
    Setup setup;
    // Counts accepted CreateSession calls over all instances, including those whose Response is
    // withheld.
    int sessions = 0;
    QList<Bind> binds;
    QStringList closedSessions;
    QStringList closedRequests;
    QDBusMessage heldBind; // a BindShortcuts call not answered yet (holdBind)
    QDBusMessage heldRegister; // the same for Register (holdRegister), until the test released it
    // Never goes back to false: after the first release, later Register calls are answered at
    // once, also after a restart.
    bool registerReleased = false;
    QStringList calls;
    QList<Registration> registrations;
    // The connections this instance of the portal knows an id of: registered, or their id looked up at
    // another portal call, after which Register is too late.
    QSet<QString> identified;
    QSet<QString> registered;
    // The context object of respond's timers: destroying it cancels those that have not fired.
    std::unique_ptr<QObject> answers = std::make_unique<QObject>(); // Responses still to come go with it
    // The backend (setup.backendName): which session holds each trigger, and under which id.
    struct Held {
        QString session;
        QString id;
    };
    // Null without a backendName. stop leaves it connected, which is how its sessions outlive the
    // portal.
    std::unique_ptr<BusPeer> backend;
    // Keyed by the exact trigger text, with one holder for each trigger.
    std::map<QString, Held> held;
    QStringList closedAtBackend;
    QSet<QString> madeHere; // the sessions this instance of the portal made
    QSet<QString> atBackend; // the sessions the backend has, whichever instance made them

    // The backend forgets the session and what it held.
    void release(const QString& session)
    {
        atBackend.remove(session);
        // erase returns the iterator after the removed entry, so the loop goes on without touching
        // an invalid one. If A holds "CTRL+b" and B holds "CTRL+i", releasing A leaves just
        // "CTRL+i".
        for (auto it = held.begin(); it != held.end();)
            it = it->second.session == session ? held.erase(it) : std::next(it);
    }

    // Serves Session.Close, where the call's object path names the session. Returning true means
    // the call was dealt with here; other calls return false.
    bool handleAtBackend(const QDBusMessage& call)
    {
        if (call.interface() != QLatin1String("org.freedesktop.impl.portal.Session")
            || call.member() != QLatin1String("Close"))
            return false;
        // A closed session has left atBackend, so closing it a second time gets this error and is
        // not logged.
        if (!atBackend.contains(call.path())) {
            backend->bus().send(call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                QStringLiteral("No such object path '%1'").arg(call.path())));
            return true;
        }
        // The portal is not told: madeHere keeps the session and no Closed signal goes out.
        closedAtBackend.append(call.path());
        release(call.path());
        backend->bus().send(call.createReply());
        return true;
    }

    // Sends the two halves of a portal answer: the method reply with the request's path, and the
    // Response signal with the outcome. With answer false just the reply goes out, and the caller
    // waits for a Response that does not come.
    void respond(const QDBusMessage& call, const QString& request, uint response, const QVariantMap& results,
        bool answer)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal << response << results;
        // Messages of one connection keep their order, so the caller gets the Response before the
        // reply and misses it unless it subscribed to the request path beforehand.
        if (answer && setup.responseBeforeReply)
            portal->bus().send(signal);
        portal->bus().send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        // The delay puts the signal behind the reply. Tying the timer to answers keeps it from
        // firing after stop, when portal is null.
        if (answer && !setup.responseBeforeReply)
            QTimer::singleShot(5, answers.get(), [this, signal] { portal->bus().send(signal); });
    }

    // Built from the caller's name and its handle_token, so the caller can work out the path
    // before it calls. Sender ":1.42" with token "t1" gives
    // "/org/freedesktop/portal/desktop/request/1_42/t1".
    QString requestPath(const QDBusMessage& call, const QVariantMap& options) const
    {
        return QStringLiteral("%1/request/%2/%3")
            .arg(portalPath, senderPart(call), options.value(QStringLiteral("handle_token")).toString());
    }

    // Tries the outcomes in a fixed order: no registry, silence, held back, already identified,
    // the configured error, success. A call that was held runs through the later checks only on
    // its release.
    bool registerApp(const QDBusMessage& call)
    {
        if (!setup.registry) {
            portal->bus().send(call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                QStringLiteral("No such interface \"%1\" on object at path %2").arg(registryInterface, portalPath)));
            return true;
        }
        if (!setup.answerRegister)
            return true;
        // Without the registerReleased test, answerHeldRegister would see its call put straight
        // back into heldRegister.
        if (setup.holdRegister && !registerReleased) {
            heldRegister = call;
            return true;
        }
        if (identified.contains(call.service())) {
            portal->bus().send(call.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"),
                QStringLiteral("Could not register app ID: Connection already associated with an application ID")));
            return true;
        }
        // Fails before the connection is marked as identified, so the same connection may try
        // Register again.
        if (!setup.registerError.isEmpty()) {
            portal->bus().send(call.createErrorReply(setup.registerError, setup.registerErrorMessage));
            return true;
        }
        identified.insert(call.service());
        registered.insert(call.service());
        // Keeps the portal's own unique name too, which tells a registration with one instance
        // from one made after a restart.
        registrations.append({ call.arguments().value(0).toString(), call.service(), portal->bus().baseService() });
        portal->bus().send(call.createReply());
        return true;
    }

    // Whether the call of a connection without an id was refused, as GNOME 48 refuses it.
    bool refusedUnregistered(const QDBusMessage& call, const QVariantMap& options)
    {
        // Marked before the check and even when registration is not required, so a Register that
        // follows any CreateSession or BindShortcuts on this connection fails.
        identified.insert(call.service());
        if (!setup.requireRegistration || registered.contains(call.service()))
            return false;
        // The refusal is a normal reply followed by response 2 with empty results. It is sent even
        // when answerCreateSession or answerBind is false.
        respond(call, requestPath(call, options), 2, {}, true);
        return true;
    }

    bool createSession(const QDBusMessage& call)
    {
        const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments().value(0));
        if (refusedUnregistered(call, options))
            return true;
        // A refused call returns above, so it is neither counted nor given a session.
        ++sessions;
        // Sender ":1.42" with session token "s1" gives
        // "/org/freedesktop/portal/desktop/session/1_42/s1".
        const QString session = QStringLiteral("%1/session/%2/%3")
                                    .arg(portalPath, senderPart(call),
                                        options.value(QStringLiteral("session_handle_token")).toString());
        madeHere.insert(session);
        if (backend)
            atBackend.insert(session);
        QVariantMap results;
        // As xdg-desktop-portal sends it: a string.
        results.insert(QStringLiteral("session_handle"), session);
        // The session is already recorded here, so it exists even if the setup withholds the
        // Response that would name it.
        respond(call, requestPath(call, options), 0, results, setup.answerCreateSession);
        return true;
    }

    bool bindShortcuts(const QDBusMessage& call)
    {
        // The arguments are the session path, the shortcuts, the parent window and the options;
        // the parent window is not looked at.
        const QList<QVariant> args = call.arguments();
        const QString session = args.value(0).value<QDBusObjectPath>().path();
        const QList<Shortcut> shortcuts = readShortcuts(args.value(1));
        if (refusedUnregistered(call, qdbus_cast<QVariantMap>(args.value(3))))
            return true;
        // Recorded before the hold, so a test can see the bind while it is still unanswered.
        binds.append({ session, shortcuts });
        if (setup.holdBind) {
            heldBind = call;
            return true;
        }
        answerBind(call);
        return true;
    }

    // Works from the call alone, so it serves both an immediate answer and one released later by
    // answerHeldBind.
    void answerBind(const QDBusMessage& call)
    {
        const QList<QVariant> args = call.arguments();
        const QList<Shortcut> shortcuts = readShortcuts(args.value(1));
        const QVariantMap options = qdbus_cast<QVariantMap>(args.value(3));
        QList<Shortcut> bound;
        for (const Shortcut& shortcut : shortcuts) {
            // A refused id is neither listed nor held: with "a" and "b" asked for and "b" refused,
            // the results name just "a".
            if (!setup.refused.contains(shortcut.id))
                bound.append(shortcut);
        }
        const QString session = args.value(0).value<QDBusObjectPath>().path();
        if (backend && (setup.bindResponse == 0 || setup.listBoundWhateverTheResponse)) {
            // try_emplace keeps an existing holder. If session A has "CTRL+b" and B binds it as
            // well, B's results list it but a press still goes to A.
            for (const Shortcut& shortcut : bound)
                held.try_emplace(shortcut.preferredTrigger, Held { session, shortcut.id });
        }
        QVariantMap results;
        if (setup.bindResponse == 0 || setup.listBoundWhateverTheResponse)
            results.insert(QStringLiteral("shortcuts"), boundShortcuts(bound));
        respond(call, requestPath(call, options), setup.bindResponse, results, setup.answerBind);
    }

    bool properties(const QDBusMessage& call)
    {
        // True without a reply claims the call and leaves the caller to its timeout.
        if (!setup.answerProperties)
            return true;
        const QList<QVariant> args = call.arguments();
        // Version 0 gets the same error as an unknown property, so the caller cannot read a
        // version at all.
        if (call.member() != QLatin1String("Get") || args.value(0).toString() != shortcutsInterface
            || args.value(1).toString() != QLatin1String("version") || setup.version == 0) {
            portal->bus().send(call.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), QStringLiteral("No such property")));
            return true;
        }
        // Properties.Get returns a variant, so the number is wrapped in QDBusVariant; without it
        // the reply would carry a bare unsigned integer.
        portal->bus().send(call.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(setup.version)))));
        return true;
    }

    // Order matters here: properties and both Close methods come before the version test, and so
    // does Register, so they still work when the setup has no GlobalShortcuts interface.
    bool handle(const QDBusMessage& call)
    {
        const QString interface = call.interface();
        if (interface == QLatin1String("org.freedesktop.DBus.Properties") && call.path() == portalPath)
            return properties(call);
        if (interface == QLatin1String("org.freedesktop.portal.Request") && call.member() == QLatin1String("Close")) {
            closedRequests.append(call.path());
            portal->bus().send(call.createReply());
            return true;
        }
        // Any path is logged and gets a plain reply, whether or not a session exists there.
        if (interface == QLatin1String("org.freedesktop.portal.Session") && call.member() == QLatin1String("Close")) {
            closedSessions.append(call.path());
            // The portal closes its backend's session with it.
            if (madeHere.contains(call.path()))
                release(call.path());
            portal->bus().send(call.createReply());
            return true;
        }
        // Logged before dispatch, so calls that are held, refused or left without a reply appear
        // as well.
        if (call.path() == portalPath && (interface == shortcutsInterface || interface == registryInterface))
            calls.append(call.member());
        if (call.path() == portalPath && interface == registryInterface && call.member() == QLatin1String("Register"))
            return registerApp(call);
        if (call.path() != portalPath || interface != shortcutsInterface || setup.version == 0)
            return false;
        if (call.member() == QLatin1String("CreateSession"))
            return createSession(call);
        if (call.member() == QLatin1String("BindShortcuts"))
            return bindShortcuts(call);
        return false;
    }

    void emitSignal(const QString& member, const QString& session, const QString& id, From from)
    {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface, member);
        // qulonglong makes the third argument 64 bits wide on the wire; a plain int would change
        // the signal's signature. From::portal needs the portal on the bus, while the stranger can
        // also send when it is stopped.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1234) << QVariantMap();
        (from == From::portal ? *portal : stranger).bus().send(signal);
    }

    QString serve()
    {
        portal = std::make_unique<BusPeer>(address, QStringLiteral("tessary-fake-shortcuts"));
        if (QString failure = portal->connect(QStringLiteral("the fake portal")); !failure.isEmpty())
            return failure;
        // SubPath makes the handler answer for paths below portalPath too, which is where the
        // sessions and requests to be closed live.
        return portal->offer(QStringLiteral("the fake portal"), portalPath, portalService,
            [this](const QDBusMessage& call) { return handle(call); }, QDBusConnection::SubPath);
    }
};

FakeGlobalShortcutsPortal::FakeGlobalShortcutsPortal(QString busAddress)
    : state_(std::make_shared<State>(std::move(busAddress)))
{
}

FakeGlobalShortcutsPortal::~FakeGlobalShortcutsPortal() = default;

QString FakeGlobalShortcutsPortal::start(Setup setup)
{
    // A raw pointer, because the backend's handler captures it: a shared_ptr inside something
    // State owns would keep State alive for good.
    State* s = state_.get();
    s->setup = std::move(setup);
    if (QString failure = s->stranger.connect(QStringLiteral("the stranger")); !failure.isEmpty())
        return failure;
    // The backend takes its name before the portal appears, so whoever sees the portal arrive can
    // already reach the backend.
    if (!s->setup.backendName.isEmpty()) {
        s->backend = std::make_unique<BusPeer>(s->address, QStringLiteral("tessary-fake-shortcuts-backend"));
        if (QString failure = s->backend->connect(QStringLiteral("the fake backend")); !failure.isEmpty())
            return failure;
        if (QString failure = s->backend->offer(QStringLiteral("the fake backend"), portalPath, s->setup.backendName,
                [s](const QDBusMessage& call) { return s->handleAtBackend(call); }, QDBusConnection::SubPath);
            !failure.isEmpty())
            return failure;
    }
    return s->serve();
}

void FakeGlobalShortcutsPortal::stop()
{
    // Responses still to come would go out on the next connection.
    state_->answers = std::make_unique<QObject>();
    // Calls made to the ended instance must not be answered by the next one. An empty message is
    // not a method call, which is what the answering methods check.
    state_->heldBind = QDBusMessage();
    state_->heldRegister = QDBusMessage();
    state_->identified.clear();
    state_->registered.clear();
    // held and atBackend stay, so a former instance's session keeps its triggers, but press no
    // longer delivers to it.
    state_->madeHere.clear();
    state_->portal.reset();
}

QString FakeGlobalShortcutsPortal::restart()
{
    stop();
    return state_->serve();
}

void FakeGlobalShortcutsPortal::answerHeldRegister()
{
    // The exchange empties the slot first, so a call is answered once at most and a second release
    // finds nothing.
    const QDBusMessage call = std::exchange(state_->heldRegister, QDBusMessage());
    // Set even when no call is waiting, so releasing early lets the next Register through.
    state_->registerReleased = true;
    if (state_->portal && call.type() == QDBusMessage::MethodCallMessage)
        state_->registerApp(call);
}

void FakeGlobalShortcutsPortal::answerHeldBind()
{
    // Unlike Register, holding is not switched off by this: the next BindShortcuts is held again.
    const QDBusMessage call = std::exchange(state_->heldBind, QDBusMessage());
    if (state_->portal && call.type() == QDBusMessage::MethodCallMessage)
        state_->answerBind(call);
}

void FakeGlobalShortcutsPortal::failHeldBind(const QString& name)
{
    const QDBusMessage call = std::exchange(state_->heldBind, QDBusMessage());
    // The error takes the place of the reply, so there is no request path, no Response follows and
    // the backend holds nothing new.
    if (state_->portal && call.type() == QDBusMessage::MethodCallMessage)
        state_->portal->bus().send(call.createErrorReply(name, QStringLiteral("refused by the test")));
}

int FakeGlobalShortcutsPortal::sessionsCreated() const
{
    return state_->sessions;
}

const QStringList& FakeGlobalShortcutsPortal::calls() const
{
    return state_->calls;
}

const QList<FakeGlobalShortcutsPortal::Registration>& FakeGlobalShortcutsPortal::registrations() const
{
    return state_->registrations;
}

QString FakeGlobalShortcutsPortal::uniqueName() const
{
    return state_->portal ? state_->portal->bus().baseService() : QString();
}

const QList<FakeGlobalShortcutsPortal::Bind>& FakeGlobalShortcutsPortal::binds() const
{
    return state_->binds;
}

const QStringList& FakeGlobalShortcutsPortal::closedSessions() const
{
    return state_->closedSessions;
}

const QStringList& FakeGlobalShortcutsPortal::closedRequests() const
{
    return state_->closedRequests;
}

void FakeGlobalShortcutsPortal::flush()
{
    // A round trip on a connection ends after the bus has taken what was sent on it before. A
    // Response still waiting for its timer has not been sent and is not covered.
    if (state_->portal)
        test::roundTrip(state_->portal->bus());
    test::roundTrip(state_->stranger.bus());
}

void FakeGlobalShortcutsPortal::activate(const QString& session, const QString& id, From from)
{
    state_->emitSignal(QStringLiteral("Activated"), session, id, from);
}

void FakeGlobalShortcutsPortal::press(const QString& trigger)
{
    // Nothing is sent for a trigger nobody holds, while the portal is down, or when another
    // instance made the holding session. After a restart "CTRL+b" thus stays silent until its old
    // session is closed at the backend and a new one binds it.
    const auto it = state_->held.find(trigger);
    if (it == state_->held.end() || !state_->portal || !state_->madeHere.contains(it->second.session))
        return;
    const State::Held held = it->second;
    state_->emitSignal(QStringLiteral("Activated"), held.session, held.id, From::portal);
    state_->emitSignal(QStringLiteral("Deactivated"), held.session, held.id, From::portal);
}

const QStringList& FakeGlobalShortcutsPortal::closedAtBackend() const
{
    return state_->closedAtBackend;
}

void FakeGlobalShortcutsPortal::closeSession(const QString& session, From from)
{
    // The portal's own Closed ends the backend's session too.
    if (from == From::portal) {
        // Released before the signal goes out, so a client that binds again on Closed finds its
        // triggers free. A Closed from the stranger changes nothing here.
        state_->release(session);
        state_->madeHere.remove(session);
    }
    const QDBusMessage signal = QDBusMessage::createSignal(
        session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
    (from == From::portal ? *state_->portal : state_->stranger).bus().send(signal);
}

void FakeGlobalShortcutsPortal::deactivate(const QString& session, const QString& id, From from)
{
    state_->emitSignal(QStringLiteral("Deactivated"), session, id, from);
}

} // namespace tessary::test
