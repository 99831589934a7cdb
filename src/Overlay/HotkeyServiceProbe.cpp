/*
 * Finds out once per process which mechanism can deliver global hotkeys and explains the result in
 * the log. Environment::current() gathers variables and portal backend files, ask() puts blocking
 * questions to the session bus, and choose() turns both into a service without any further I/O.
 * sessionChoice() runs these steps in that order and keeps the result in a static, which
 * sessionService() and hotkeyDesktopKind() read. The functions between them take their inputs as
 * arguments, so the same environment and answers give the same decision.
 */
#include "Overlay/HotkeyServiceProbe.h"

#include "Core/DiagnosticLog.h"
#include "Overlay/DesktopAppId.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStringList>

#include <algorithm>

namespace tessary::HotkeyServiceProbe {

namespace {

const QString kglobalaccelService = QStringLiteral("org.kde.kglobalaccel");

// "ubuntu:GNOME" gives the two entries "ubuntu" and "GNOME"; an unset variable gives an empty
// list.
QStringList desktops(const Environment& environment)
{
    QStringList names;
    for (const QString& name : environment.currentDesktop.split(u':', Qt::SkipEmptyParts))
        names << name.trimmed();
    return names;
}

// Matches part of an entry, so "GNOME-Classic" counts as GNOME. servesDesktop() is stricter and
// compares whole entries with a backend's UseIn.
bool hasDesktop(const Environment& environment, QLatin1String name)
{
    const QStringList names = desktops(environment);
    return std::any_of(names.begin(), names.end(),
        [name](const QString& entry) { return entry.contains(name, Qt::CaseInsensitive); });
}

// Blocks the calling thread until the answer or the timeout. A timeout comes back as an error
// message, which is why callers test for ReplyMessage before they read arguments.
QDBusMessage callWithin(QDBusConnection& bus, QDBusMessage message, std::chrono::milliseconds limit)
{
    return bus.call(message, QDBus::Block, DesktopHotkeyTiming::dbusTimeout(limit));
}

QDBusMessage busMethod(const QString& member)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), member);
}

} // namespace

QList<PortalBackend> installedPortalBackends(const QString& dataDirs)
{
    QList<PortalBackend> backends;
    QSet<QString> seen;
    // These two folders are the default the XDG base directory specification gives for an unset or
    // empty XDG_DATA_DIRS.
    const QString dirs = dataDirs.isEmpty() ? QStringLiteral("/usr/local/share:/usr/share") : dataDirs;
    for (const QString& dir : dirs.split(u':', Qt::SkipEmptyParts)) {
        const QDir folder(dir + QStringLiteral("/xdg-desktop-portal/portals"));
        for (const QString& name : folder.entryList({ QStringLiteral("*.portal") }, QDir::Files, QDir::Name)) {
            if (seen.contains(name))
                continue;
            // Marked before the file is opened, so a file that cannot be read still hides one of
            // the same name in a later folder.
            seen.insert(name);
            QFile file(folder.filePath(name));
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                continue;
            PortalBackend backend;
            bool inPortal = false;
            while (!file.atEnd()) {
                const QString line = QString::fromUtf8(file.readLine()).trimmed();
                if (line.startsWith(u'[')) {
                    // Keys count only inside the [portal] group; any other group header switches
                    // reading off again.
                    inPortal = line == QLatin1String("[portal]");
                    continue;
                }
                const qsizetype equals = line.indexOf(u'=');
                if (!inPortal || equals < 0)
                    continue;
                const QString key = line.left(equals).trimmed();
                // A trailing semicolon adds no empty value: "GNOME;KDE;" gives two. Spaces around
                // a value are kept here, and servesDesktop() trims those of UseIn when it
                // compares.
                const QStringList values = line.mid(equals + 1).split(u';', Qt::SkipEmptyParts);
                if (key == QLatin1String("Interfaces"))
                    backend.interfaces = values;
                else if (key == QLatin1String("UseIn"))
                    backend.useIn = values;
                else if (key == QLatin1String("DBusName"))
                    backend.dbusName = line.mid(equals + 1).trimmed();
            }
            // A file without a [portal] group is added too, with no interfaces, and so never
            // counts as having shortcuts.
            backends.append(backend);
        }
    }
    return backends;
}

Environment Environment::current()
{
    // The values fill the struct by position. The first five are all strings, so a swapped pair
    // would compile; keep them in the order in which Environment declares its fields.
    return Environment {
        qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
        qEnvironmentVariable("XDG_SESSION_TYPE"),
        qEnvironmentVariable("WAYLAND_DISPLAY"),
        qEnvironmentVariable("SWAYSOCK"),
        qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
        installedPortalBackends(qEnvironmentVariable("XDG_DATA_DIRS")),
    };
}

namespace {

const QString shortcutsImpl = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

// The interface is required first; after that an empty UseIn accepts any desktop, and otherwise
// one whole name must match, whatever its case.
bool servesDesktop(const PortalBackend& backend, const QStringList& names)
{
    if (!backend.interfaces.contains(shortcutsImpl))
        return false;
    if (backend.useIn.isEmpty())
        return true;
    return std::any_of(backend.useIn.begin(), backend.useIn.end(),
        [&names](const QString& desktop) { return names.contains(desktop.trimmed(), Qt::CaseInsensitive); });
}

} // namespace

bool portalShortcutsServeDesktop(const Environment& environment)
{
    const QStringList names = desktops(environment);
    // Tells "no backend has the interface" from "only other desktops' backends have it". On GNOME,
    // a lone backend with UseIn=KDE sets this to true and the result is false; with no such
    // backend at all it stays false and the portal gets the benefit of the doubt.
    bool known = false;
    for (const PortalBackend& backend : environment.portalBackends) {
        if (servesDesktop(backend, names))
            return true;
        known = known || backend.interfaces.contains(shortcutsImpl);
    }
    return !known;
}

// Backends without a DBusName are left out, so an empty list does not prove that no backend serves
// this desktop.
QStringList shortcutsBackendNames(const Environment& environment)
{
    const QStringList names = desktops(environment);
    QStringList found;
    for (const PortalBackend& backend : environment.portalBackends) {
        if (servesDesktop(backend, names) && !backend.dbusName.isEmpty() && !found.contains(backend.dbusName))
            found << backend.dbusName;
    }
    return found;
}

namespace {

// Leaves portalVersion unset on an error, a timeout, a value that is no number, or 0. The rest of
// the code reads a set version as "the portal is there", so no failure may store a value here.
void askPortal(QDBusConnection& bus, std::chrono::milliseconds limit, BusAnswers& answers)
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
    const QDBusMessage version = callWithin(bus, get, limit);
    if (version.type() == QDBusMessage::ReplyMessage && !version.arguments().isEmpty()) {
        bool ok = false;
        // Properties.Get wraps its result in a D-Bus variant, so the number has to be unwrapped
        // from the QDBusVariant before it is converted.
        const uint value = qvariant_cast<QDBusVariant>(version.arguments().constFirst()).variant().toUInt(&ok);
        if (ok && value > 0)
            answers.portalVersion = value;
    }
}

// Asks the bus itself, not KGlobalAccel, so that the probe does not start the service. The
// activatable list is fetched only when the name has no owner: with kGlobalAccelOwned true, a
// false kGlobalAccelActivatable merely means that nobody asked.
void askKGlobalAccel(QDBusConnection& bus, std::chrono::milliseconds limit, BusAnswers& answers)
{
    QDBusMessage hasOwner = busMethod(QStringLiteral("NameHasOwner"));
    hasOwner << kglobalaccelService;
    const QDBusMessage owned = callWithin(bus, hasOwner, limit);
    answers.kGlobalAccelOwned
        = owned.type() == QDBusMessage::ReplyMessage && owned.arguments().value(0).toBool();
    if (!answers.kGlobalAccelOwned) {
        const QDBusMessage names = callWithin(bus, busMethod(QStringLiteral("ListActivatableNames")), limit);
        answers.kGlobalAccelActivatable = names.type() == QDBusMessage::ReplyMessage
            && names.arguments().value(0).toStringList().contains(kglobalaccelService);
    }
}

} // namespace

// Either branch makes at most three blocking calls, so the caller can be held up for about three
// times `limit`. Without a connection the answers stay empty, which leaves choose() with X11 grabs
// or none.
BusAnswers ask(QDBusConnection bus, std::chrono::milliseconds limit, const Environment& environment)
{
    BusAnswers answers;
    if (!bus.isConnected())
        return answers;
    if (hasDesktop(environment, QLatin1String("KDE"))) {
        askKGlobalAccel(bus, limit, answers);
        // The portal is a fallback on KDE, so its version stays unset whenever KGlobalAccel runs
        // or can be started, even if the portal is there.
        if (!answers.kGlobalAccelOwned && !answers.kGlobalAccelActivatable)
            askPortal(bus, limit, answers);
        return answers;
    }
    askPortal(bus, limit, answers);
    if (!answers.portalVersion)
        askKGlobalAccel(bus, limit, answers);
    return answers;
}

// Needs a portal that answered and could serve this desktop; without one, installing the desktop
// entry would change nothing. The same result steers choose() and becomes needsInstalledProgram.
bool portalWantsInstalledEntry(const Environment& environment, const BusAnswers& answers, bool hasInstalledEntry)
{
    return !hasInstalledEntry && answers.portalVersion && portalShortcutsServeDesktop(environment)
        && hasDesktop(environment, QLatin1String("GNOME"));
}

// Looks only at the portal and not at the service finally chosen; sessionChoice() limits the
// reason to the X11 case before it is put into the choice line.
PortalPassedOver portalPassedOver(const Environment& environment, const BusAnswers& answers, bool hasInstalledEntry)
{
    if (!answers.portalVersion)
        return PortalPassedOver::no;
    if (!portalShortcutsServeDesktop(environment))
        return PortalPassedOver::anotherDesktopsBackend;
    if (portalWantsInstalledEntry(environment, answers, hasInstalledEntry))
        return PortalPassedOver::noInstalledEntry;
    return PortalPassedOver::no;
}

HotkeyService choose(
    const Environment& environment, const BusAnswers& answers, bool hasXConnection, bool hasInstalledEntry)
{
    const bool onKde = hasDesktop(environment, QLatin1String("KDE"));
    // On GNOME, a KGlobalAccel that could be started but is not running gives false here; one that
    // is already running gives true on any desktop.
    const bool kGlobalAccel = answers.kGlobalAccelOwned || (answers.kGlobalAccelActivatable && onKde);
    if (onKde && kGlobalAccel)
        return HotkeyService::kGlobalAccel;
    if (answers.portalVersion && portalShortcutsServeDesktop(environment)
        && !portalWantsInstalledEntry(environment, answers, hasInstalledEntry))
        return HotkeyService::globalShortcutsPortal;
    // Only reached with this true outside KDE, where a running KGlobalAccel comes after the portal
    // but still before grabs, which on Wayland depend on an X11 window having focus.
    if (kGlobalAccel)
        return HotkeyService::kGlobalAccel;
    if (hasXConnection)
        return HotkeyService::x11Grabs;
    return HotkeyService::none;
}

HotkeyDesktopKind describe(const Environment& environment, HotkeyService service, bool needsInstalledProgram)
{
    HotkeyDesktopKind kind;
    kind.service = service;
    kind.needsInstalledProgram = needsInstalledProgram;
    // Either sign is enough, so a session that sets only one of the two variables is still
    // recognised.
    kind.isWayland = environment.sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0
        || !environment.waylandDisplay.isEmpty();
    kind.isGnome = hasDesktop(environment, QLatin1String("GNOME"));
    // With no desktop names and no sway, the lookup below asks for index -1, for which value()
    // returns an empty string: the compositor is then unknown.
    const QStringList names = desktops(environment);
    kind.isSway = !environment.swaySocket.isEmpty()
        || names.contains(QStringLiteral("sway"), Qt::CaseInsensitive);
    // The last entry names the desktop itself ("ubuntu:GNOME").
    kind.compositorName = kind.isSway ? QStringLiteral("sway") : names.value(names.size() - 1);
    return kind;
}

QString choiceLine(
    HotkeyService service, const BusAnswers& answers, const Environment& environment, PortalPassedOver passedOver)
{
    switch (service) {
    case HotkeyService::globalShortcutsPortal:
        return QStringLiteral("[hotkeys] global hotkeys through the GlobalShortcuts portal (version %1)")
            .arg(answers.portalVersion.value_or(0));
    case HotkeyService::kGlobalAccel:
        return QStringLiteral("[hotkeys] global hotkeys through KDE's KGlobalAccel (%1)")
            .arg(answers.kGlobalAccelOwned ? QStringLiteral("running") : QStringLiteral("started by the bus"));
    // The line is built from parts. On Wayland with nothing passed over it reads "... X11 key
    // grabs: the desktop offers no shortcut service, so they work only while an X11 window has
    // focus"; in an X11 session it ends after "grabs", as there is nothing to explain.
    case HotkeyService::x11Grabs: {
        QString line = QStringLiteral("[hotkeys] global hotkeys through X11 key grabs");
        switch (passedOver) {
        case PortalPassedOver::no:
            if (describe(environment, service).isWayland)
                line += QStringLiteral(": the desktop offers no shortcut service");
            break;
        case PortalPassedOver::anotherDesktopsBackend:
            line += QStringLiteral(": the GlobalShortcuts portal is passed over, only another desktop's backend "
                                   "has its shortcuts");
            break;
        case PortalPassedOver::noInstalledEntry:
            line += QStringLiteral(": the GlobalShortcuts portal is passed over, no installed entry "
                                   "(%1.desktop) names the program")
                        .arg(DesktopAppId::id());
            break;
        }
        if (describe(environment, service).isWayland)
            line += QStringLiteral(", so they work only while an X11 window has focus");
        return line;
    }
    case HotkeyService::none:
        break;
    }
    return QStringLiteral("[hotkeys] no global hotkeys: no desktop shortcut service and no X server");
}

namespace {

struct SessionChoice {
    HotkeyService service = HotkeyService::none;
    bool needsInstalledProgram = false;
};

// The static has no lock, so calls must stay on one thread. `timing` matters only on the first
// call; if hotkeyDesktopKind() comes first, the default timing applies to the probe.
const SessionChoice& sessionChoice(DesktopHotkeyTiming timing)
{
    static std::optional<SessionChoice> chosen;
    if (chosen)
        return *chosen;
    const Environment environment = Environment::current();
    BusAnswers answers;
    if (!environment.busAddress.isEmpty())
        answers = ask(QDBusConnection::sessionBus(), timing.probe, environment);
    // Null before the application object exists or when Qt does not run on X11. The result is kept
    // for good, so a first call made too early would rule out grabs for the whole run.
    const bool hasX = qGuiApp && qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const bool hasEntry = !DesktopAppId::installedEntry().isEmpty();
    chosen = SessionChoice { choose(environment, answers, hasX, hasEntry),
        portalWantsInstalledEntry(environment, answers, hasEntry) };
    const PortalPassedOver passedOver = portalPassedOver(environment, answers, hasEntry);
    if (passedOver == PortalPassedOver::anotherDesktopsBackend)
        DiagnosticLog::write(QStringLiteral("[hotkeys] the GlobalShortcuts portal is not used: only another "
                                            "desktop's portal backend has it"));
    if (passedOver == PortalPassedOver::noInstalledEntry)
        DiagnosticLog::write(QStringLiteral("[hotkeys] the GlobalShortcuts portal is not used: GNOME's takes a "
                                            "program only by an installed desktop entry, and no %1.desktop is "
                                            "installed")
                                 .arg(DesktopAppId::id()));
    // Passed over only where the grabs took its place.
    DiagnosticLog::write(choiceLine(chosen->service, answers, environment,
        chosen->service == HotkeyService::x11Grabs ? passedOver : PortalPassedOver::no));
    return *chosen;
}

} // namespace

HotkeyService sessionService(DesktopHotkeyTiming timing)
{
    return sessionChoice(timing).service;
}

} // namespace tessary::HotkeyServiceProbe

namespace tessary {

// The service comes from the kept choice, but the environment and the portal files are read again
// on each call. sessionChoice() has internal linkage, so this function has to stay in the same
// source file.
HotkeyDesktopKind hotkeyDesktopKind()
{
    const HotkeyServiceProbe::SessionChoice& choice = HotkeyServiceProbe::sessionChoice({});
    return HotkeyServiceProbe::describe(
        HotkeyServiceProbe::Environment::current(), choice.service, choice.needsInstalledProgram);
}

} // namespace tessary
