#include "GnomeSession.h"

#include "support/PrivateSessionBus.h"

#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <sys/stat.h>

#include <csignal>

namespace tessary::wayland {

using e2e::waitUntil;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// A loaded machine starts a compositor and its XWayland in seconds; a minute means it will not.
constexpr auto startLimit = 60s;
constexpr auto callLimit = 10s;

// The session bus activates only these: the portal, its GNOME backend and the permission store (their
// installed service files, copied). Nothing else of a desktop starts on it.
const char* const activatedServices[] = {
    "org.freedesktop.portal.Desktop",
    "org.freedesktop.impl.portal.desktop.gnome",
    "org.freedesktop.impl.portal.PermissionStore",
};

// A bus of the session's own, where everything may be sent, received and owned. Any account may connect
// (the test, run as root, talks on the session account's bus); its socket lies in the session's 0700 runtime
// folder, which only that account and root reach.
QString busConfiguration(const QString& type, const QString& serviceDir)
{
    QString config = QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>%1</type>\n"
        "  <listen>unix:tmpdir=/tmp</listen>\n"
        "  <auth>EXTERNAL</auth>\n")
                         .arg(type);
    if (!serviceDir.isEmpty())
        config += QStringLiteral("  <servicedir>%1</servicedir>\n").arg(serviceDir.toHtmlEscaped());
    config += QStringLiteral("  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n");
    return config;
}

// The desktop's settings, read by the shell through GSettings' keyfile backend: no animations (a loaded
// machine needs no more waiting), no lock screen (it needs GDM and says so in a notification), no
// notification banners over the screen, no blanking of an idle screen, no welcome tour.
const char* const shellSettings = R"([org/gnome/desktop/interface]
enable-animations=false

[org/gnome/desktop/lockdown]
disable-lock-screen=true

[org/gnome/desktop/screensaver]
lock-enabled=false

[org/gnome/desktop/session]
idle-delay=uint32 0

[org/gnome/desktop/notifications]
show-banners=false

[org/gnome/shell]
welcome-dialog-last-shown-version='999'
)";

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
        && file.write(bytes) == bytes.size();
}

std::optional<QRegularExpressionMatch> lineOf(e2e::ChildProcess& child, const QRegularExpression& pattern)
{
    for (const QStringList& lines : { child.errorLines(), child.outputLines() }) {
        for (const QString& line : lines) {
            QRegularExpressionMatch match = pattern.match(line);
            if (match.hasMatch())
                return match;
        }
    }
    return std::nullopt;
}

bool xDisplayAnswers(const QString& display)
{
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const bool answers = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return answers;
}

} // namespace

QDBusMessage callMethod(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& method, const QVariantList& arguments, milliseconds limit)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, static_cast<int>(limit.count()));
}

QVariant busProperty(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& name)
{
    const QDBusMessage answer = callMethod(bus, service, path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), { interface, name });
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return {};
    return answer.arguments().first().value<QDBusVariant>().variant();
}

GnomeSession::GnomeSession()
    : dir_(QDir::tempPath() + QStringLiteral("/tessary-gnome-XXXXXX"))
{
}

GnomeSession::~GnomeSession()
{
    if (!busName_.isEmpty())
        QDBusConnection::disconnectFromBus(busName_);
    // The shell ends its XWayland, which takes its display's lock and socket along.
    shell_.terminate();
    if (!shell_.waitForFinished(5000ms))
        shell_.kill();
    // What the session bus started (the portals, which it leaves to init) and XWayland are found by
    // their environment.
    for (const qint64 pid : e2e::processesNaming(marker()))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (user_)
        user_->endAllProcesses();
}

QString GnomeSession::path(const QString& relative) const
{
    return relative.isEmpty() ? dir_.path() : dir_.filePath(relative);
}

QString GnomeSession::sessionBusAddress() const
{
    return QStringLiteral("unix:path=") + path(QStringLiteral("run/bus"));
}

QDBusConnection GnomeSession::bus() const
{
    return QDBusConnection(busName_);
}

QByteArray GnomeSession::marker() const
{
    return "XDG_RUNTIME_DIR=" + QFile::encodeName(runtimeDir()) + '\0';
}

QProcessEnvironment GnomeSession::baseEnvironment() const
{
    QProcessEnvironment env;
    const QString home = path(QStringLiteral("home"));
    env.insert(QStringLiteral("PATH"), path_);
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("USER"), user_->name());
    env.insert(QStringLiteral("LOGNAME"), user_->name());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dataDirs_);
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    env.insert(QStringLiteral("XDG_SESSION_DESKTOP"), QStringLiteral("gnome"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBusAddress());
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
        QStringLiteral("unix:path=") + path(QStringLiteral("run/system_bus_socket")));
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), sound_.pipeWireRuntimeDir());
    env.insert(QStringLiteral("PULSE_SERVER"), qEnvironmentVariable("PULSE_SERVER"));
    // No accessibility bus runs here; without these every GTK and Qt program looks for one.
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    env.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
    return env;
}

QProcessEnvironment GnomeSession::environment() const
{
    QProcessEnvironment env = baseEnvironment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("XAUTHORITY"), xAuthority_);
    return env;
}

bool GnomeSession::startAsUser(e2e::ChildProcess& child, const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment)
{
    return child.start(program, arguments, environment, callLimit, [user = *user_] { user.enterInChild(); });
}

QString GnomeSession::writeConfiguration(const QString& installPrefix)
{
    if (!dir_.isValid())
        return QStringLiteral("no temporary folder");
    path_ = QStringLiteral("/usr/local/bin:/usr/bin:/bin");
    dataDirs_ = QStringLiteral("/usr/local/share:/usr/share");
    if (!installPrefix.isEmpty()) {
        path_.prepend(installPrefix + QStringLiteral("/bin:"));
        dataDirs_.prepend(installPrefix + QStringLiteral("/share:"));
    }
    if (!writeFile(path(QStringLiteral("home/.config/glib-2.0/settings/keyfile")), shellSettings))
        return QStringLiteral("cannot write the desktop's settings");
    const QString services = path(QStringLiteral("bus/services"));
    if (!QDir().mkpath(services) || !QDir().mkpath(runtimeDir())
        || ::chmod(QFile::encodeName(runtimeDir()).constData(), 0700) != 0)
        return QStringLiteral("cannot make the session's folders");
    for (const char* name : activatedServices) {
        const QString file = QStringLiteral("dbus-1/services/%1.service").arg(QString::fromLatin1(name));
        const QString installed = QStandardPaths::locate(QStandardPaths::GenericDataLocation, file);
        if (installed.isEmpty() || !QFile::copy(installed, services + u'/' + QFileInfo(file).fileName()))
            return QString::fromLatin1(name)
                + QStringLiteral(" is not installed (scripts/bootstrap test installs it)");
    }
    if (!writeFile(
            path(QStringLiteral("bus/system.conf")), busConfiguration(QStringLiteral("system"), {}).toUtf8())
        || !writeFile(path(QStringLiteral("bus/session.conf")),
            busConfiguration(QStringLiteral("session"), services).toUtf8()))
        return QStringLiteral("cannot write the buses' configuration");
    if (!user_->own(path()))
        return QStringLiteral("cannot give the session's folder to ") + user_->name();
    return {};
}

QString GnomeSession::startBus(e2e::ChildProcess& daemon, const QString& config, const QString& socket)
{
    QProcessEnvironment env = baseEnvironment();
    // The session bus starts the portals: GTK's backend needs the compositor's socket.
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    if (!startAsUser(daemon, QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file=") + config, QStringLiteral("--address=unix:path=") + socket,
                QStringLiteral("--nofork"), QStringLiteral("--nopidfile") },
            env))
        return QStringLiteral("dbus-daemon did not start (scripts/bootstrap test installs it)");
    if (!waitUntil([&] { return test::socketAccepts(socket) || !daemon.isRunning(); }, startLimit)
        || !daemon.isRunning())
        return QStringLiteral("the bus of %1 did not come up: %2")
            .arg(config, daemon.errorLines().join(u'\n'));
    return {};
}

QString GnomeSession::startShell()
{
    QProcessEnvironment env = baseEnvironment();
    // Headless on a virtual monitor it needs no seat: its system bus is the private one, where no logind
    // runs (on none it would exit), and no session manager takes its environment.
    if (!startAsUser(shell_, QStringLiteral("gnome-shell"),
            { QStringLiteral("--headless"), QStringLiteral("--wayland"), QStringLiteral("--virtual-monitor"),
                QStringLiteral("%1x%2").arg(monitorSize.width()).arg(monitorSize.height()) },
            env))
        return QStringLiteral("gnome-shell did not start (scripts/bootstrap test installs it)");
    const QRegularExpression started(QStringLiteral("GNOME Shell started at "));
    const QRegularExpression x11(QStringLiteral("Using public X11 display (:\\d+)"));
    if (!waitUntil([&] { return lineOf(shell_, started) || !shell_.isRunning(); }, startLimit)
        || !shell_.isRunning())
        return QStringLiteral("GNOME Shell did not start:\n") + logs();
    // XWayland's display number is the first free one; mutter says which, and writes its cookie into the
    // runtime folder.
    const auto displayLine = lineOf(shell_, x11);
    if (!displayLine)
        return QStringLiteral("GNOME Shell named no X11 display:\n") + logs();
    display_ = displayLine->captured(1);
    const QStringList cookies
        = QDir(runtimeDir())
              .entryList({ QStringLiteral(".mutter-Xwaylandauth.*") }, QDir::Files | QDir::Hidden);
    if (cookies.size() != 1)
        return QStringLiteral("no single .mutter-Xwaylandauth file in the runtime folder");
    xAuthority_ = runtimeDir() + u'/' + cookies.first();
    // The test reads the windows' states through XWayland with the same cookie.
    qputenv("XAUTHORITY", QFile::encodeName(xAuthority_));
    if (!waitUntil([&] { return xDisplayAnswers(display_); }, startLimit))
        return QStringLiteral("XWayland on %1 does not answer").arg(display_);

    // What a session manager does once the compositor runs: programs the bus starts later see the displays.
    e2e::ChildProcess update;
    const QProcessEnvironment withDisplays = environment();
    QStringList variables;
    for (const char* name : { "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY" })
        variables << QString::fromLatin1(name) + u'=' + withDisplays.value(QString::fromLatin1(name));
    if (!startAsUser(update, QStringLiteral("dbus-update-activation-environment"), variables, withDisplays)
        || !update.waitForFinished(callLimit) || update.exitCode() != 0)
        return QStringLiteral("dbus-update-activation-environment failed: ")
            + update.errorLines().join(u'\n');
    return {};
}

QString GnomeSession::leaveOverview()
{
    // The shell starts in the overview; a user leaves it with Escape, the shell's own bus property does
    // the same without a keyboard.
    const QString shell = QStringLiteral("org.gnome.Shell");
    const QString object = QStringLiteral("/org/gnome/Shell");
    const bool left = waitUntil(
        [&] {
            callMethod(bus(), shell, object, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Set"),
                { shell, QStringLiteral("OverviewActive"), QVariant::fromValue(QDBusVariant(false)) });
            const QVariant active
                = busProperty(bus(), shell, object, shell, QStringLiteral("OverviewActive"));
            return active.isValid() && !active.toBool();
        },
        startLimit);
    return left ? QString() : QStringLiteral("the shell stays in the overview");
}

QString GnomeSession::start(const QString& installPrefix)
{
    QString why;
    user_ = test::SessionUser::forTests(&why);
    if (!user_)
        return why;
    // A run that was killed may have left the account's processes behind.
    if (!user_->endAllProcesses())
        return QStringLiteral("processes of %1 are left from an earlier run").arg(user_->name());
    if (test::PrivatePulseServer::chosenKind() != test::PrivatePulseServer::Kind::pipewire)
        return QStringLiteral("the session needs PipeWire (mutter's screen cast and the portals use it); "
                              "TESSARY_SOUND_SERVER chooses another server");
    sound_.runAs(*user_);
    if (const QString failed = writeConfiguration(installPrefix); !failed.isEmpty())
        return failed;
    if (const QString failed = sound_.start(); !failed.isEmpty())
        return failed;
    if (const QString failed = startBus(systemBus_, path(QStringLiteral("bus/system.conf")),
            path(QStringLiteral("run/system_bus_socket")));
        !failed.isEmpty())
        return failed;
    if (const QString failed
        = startBus(sessionBus_, path(QStringLiteral("bus/session.conf")), path(QStringLiteral("run/bus")));
        !failed.isEmpty())
        return failed;
    busName_ = QStringLiteral("tessary-gnome-session");
    if (!bus().isConnected()) {
        const QDBusConnection connection = QDBusConnection::connectToBus(sessionBusAddress(), busName_);
        if (!connection.isConnected())
            return QStringLiteral("the test cannot reach the session bus: ")
                + connection.lastError().message();
    }
    if (const QString failed = startShell(); !failed.isEmpty())
        return failed;
    return leaveOverview();
}

QImage GnomeSession::grabScreen()
{
    // The shell lets only a few bus names take screenshots; gnome-screenshot's is one of them. It learns
    // of a new owner a moment after the name is taken, and refuses until then.
    if (!screenshotNameTaken_
        && !(screenshotNameTaken_ = bus().registerService(QStringLiteral("org.gnome.Screenshot"))))
        return {};
    const QString file = path(QStringLiteral("shots/%1.png").arg(++shots_));
    if (!QFile::exists(path(QStringLiteral("shots")))) {
        QDir().mkpath(path(QStringLiteral("shots")));
        user_->own(path(QStringLiteral("shots")));
    }
    QImage image;
    waitUntil(
        [&] {
            const QDBusMessage answer = callMethod(bus(), QStringLiteral("org.gnome.Shell.Screenshot"),
                QStringLiteral("/org/gnome/Shell/Screenshot"), QStringLiteral("org.gnome.Shell.Screenshot"),
                QStringLiteral("Screenshot"), { true, false, file });
            if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()
                || !answer.arguments().first().toBool())
                return false;
            image.load(file);
            QFile::remove(file);
            return true;
        },
        callLimit);
    return image;
}

QString GnomeSession::logs()
{
    return QStringLiteral("gnome-shell:\n") + shell_.errorLines().join(u'\n') + u'\n'
        + shell_.outputLines().join(u'\n') + QStringLiteral("\nthe session bus and its services:\n")
        + sessionBus_.errorLines().join(u'\n') + u'\n' + sessionBus_.outputLines().join(u'\n');
}

} // namespace tessary::wayland
