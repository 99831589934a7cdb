/*
 * Builds, runs and tears down the session folder, buses and environment that a desktop test's
 * programs live in. A derived desktop calls prepare() first, writes its own settings into the
 * folder, then calls startBuses(); both stop at the first failure and return its text. prepare()
 * fills user_, path_ and dataDirs_, from which baseEnvironment() builds what the buses get and
 * environment() what later programs get. Code that dereferences user_, such as startAsUser(),
 * therefore needs a prepare() that found an account.
 */
#include "PrivateDesktop.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <csignal>

namespace tessary::wayland {

using namespace std::chrono_literals;

namespace {

constexpr auto callLimit = 10s;

} // namespace

// QTemporaryDir creates the folder right here, replacing the template's XXXXXX; a failure surfaces
// only when prepare() checks isValid(). dir_ is declared before the bus processes, so it is
// destroyed after them.
PrivateDesktop::PrivateDesktop(const QString& folderName, QString busName)
    : dir_(QDir::tempPath() + u'/' + folderName)
    , busName_(std::move(busName))
{
}

PrivateDesktop::~PrivateDesktop()
{
    // The test lets go of its connection before the loop below kills the bus at the other end.
    QDBusConnection::disconnectFromBus(busName_);
    // What the session bus started (the portals, which it leaves to init) and XWayland are found by their
    // environment.
    for (const qint64 pid : e2e::processesNaming(marker()))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    // user_ is empty if prepare() never ran or found no account. Going by account also reaches
    // processes whose environment lacks the marker.
    if (user_)
        user_->endAllProcesses();
}

QString PrivateDesktop::path(const QString& relative) const
{
    return relative.isEmpty() ? dir_.path() : dir_.filePath(relative);
}

QString PrivateDesktop::sessionBusAddress() const
{
    // startBuses() passes this same socket path for the session bus, so the two must change
    // together.
    return QStringLiteral("unix:path=") + path(QStringLiteral("run/bus"));
}

QDBusConnection PrivateDesktop::bus() const
{
    // Looks the connection up by name; until startBuses() has registered it, the result is a
    // disconnected one.
    return QDBusConnection(busName_);
}

QByteArray PrivateDesktop::marker() const
{
    // Must match the XXDG_RUNTIME_DIR entry of baseEnvironment() byte for byte. The closing NUL is
    // how /proc ends an entry, so a folder ending in "/run" does not match one ending in "/run2".
    return "XDG_RUNTIME_DIR=" + QFile::encodeName(runtimeDir()) + '\0';
}

QProcessEnvironment PrivateDesktop::baseEnvironment() const
{
    // Starts empty, so the test's own variables do not leak in; PULSE_SERVER below is the one
    // copied across.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), path_);
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("USER"), user_->name());
    env.insert(QStringLiteral("LOGNAME"), user_->name());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home() + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dataDirs_);
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBusAddress());
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
        QStringLiteral("unix:path=") + path(QStringLiteral("run/system_bus_socket")));
    // PipeWire clients look here before XDG_RUNTIME_DIR, which names the session's folder instead.
    if (test::PrivatePulseServer::chosenKind() == test::PrivatePulseServer::Kind::pipewire)
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), sound_.pipeWireRuntimeDir());
    env.insert(QStringLiteral("PULSE_SERVER"), qEnvironmentVariable("PULSE_SERVER"));
    // No accessibility bus runs here; without these every GTK and Qt program looks for one.
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    env.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
    // Comes last, so a desktop can also replace a value set above.
    addDesktopVariables(env);
    return env;
}

QProcessEnvironment PrivateDesktop::environment() const
{
    QProcessEnvironment env = baseEnvironment();
    // Clients resolve this name against XDG_RUNTIME_DIR, so the compositor's socket has to be
    // run/wayland-0 in the session folder.
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    // Left unset rather than empty, so that X clients fall back to their default cookie file.
    if (!xAuthority_.isEmpty())
        env.insert(QStringLiteral("XAUTHORITY"), xAuthority_);
    return env;
}

bool PrivateDesktop::startAsUser(e2e::ChildProcess& child, const QString& program,
    const QStringList& arguments, const QProcessEnvironment& environment)
{
    // The callback holds its own copy of the account, so it does not depend on this object.
    return child.start(program, arguments, environment, callLimit, [user = *user_] { user.enterInChild(); });
}

QString PrivateDesktop::prepare(const QString& installPrefix, const QStringList& services)
{
    QString why;
    user_ = test::SessionUser::forTests(&why);
    if (!user_)
        return why;
    // A run that was killed may have left the account's processes behind.
    if (!user_->endAllProcesses())
        return QStringLiteral("processes of %1 are left from an earlier run").arg(user_->name());
    // Has to precede sound_.start() in startBuses().
    sound_.runAs(*user_);
    if (!dir_.isValid())
        return QStringLiteral("no temporary folder");
    path_ = QStringLiteral("/usr/local/bin:/usr/bin:/bin");
    dataDirs_ = QStringLiteral("/usr/local/share:/usr/share");
    // Prepending lets the installed build win over the system's: "/opt/t" gives
    // "/opt/t/bin:/usr/local/bin:/usr/bin:/bin".
    if (!installPrefix.isEmpty()) {
        path_.prepend(installPrefix + QStringLiteral("/bin:"));
        dataDirs_.prepend(installPrefix + QStringLiteral("/share:"));
    }
    // XWayland's sockets go into /tmp/.X11-unix, which a machine's boot makes (systemd-tmpfiles: root's, 1777)
    // and which mutter and KWin do not make writable for all themselves; a fresh /tmp (a container's) lacks it.
    const QByteArray x11Sockets = "/tmp/.X11-unix";
    // mkdir() is subject to the umask (022 would turn 0777 into 0755), hence the chmod(). An
    // existing folder is left as it is.
    if (!QFile::exists(QString::fromLatin1(x11Sockets))
        && (::mkdir(x11Sockets.constData(), 01777) != 0 || ::chmod(x11Sockets.constData(), 01777) != 0))
        return QStringLiteral("cannot make /tmp/.X11-unix");
    const QString serviceDir = path(QStringLiteral("bus/services"));
    if (!QDir().mkpath(serviceDir) || !QDir().mkpath(runtimeDir()) || !QDir().mkpath(home())
        || ::chmod(QFile::encodeName(runtimeDir()).constData(), 0700) != 0)
        return QStringLiteral("cannot make the session's folders");
    if (const QString missing = copyServiceFiles(services, serviceDir); !missing.isEmpty())
        return missing
            + QStringLiteral(" is not installed (TESSARY_DESKTOP_SESSIONS=1 scripts/bootstrap test "
                             "installs it)");
    if (!writeFile(
            path(QStringLiteral("bus/system.conf")), busConfiguration(QStringLiteral("system"), {}).toUtf8())
        || !writeFile(path(QStringLiteral("bus/session.conf")),
            busConfiguration(QStringLiteral("session"), serviceDir).toUtf8()))
        return QStringLiteral("cannot write the buses' configuration");
    return {};
}

QString PrivateDesktop::startBuses()
{
    // Comes after the test has written its files, since the folder then belongs to the account.
    if (!user_->own(path()))
        return QStringLiteral("cannot give the session's folder to ") + user_->name();
    if (const QString failed = sound_.start(); !failed.isEmpty())
        return failed;
    // The session bus starts the portals, whose windows need the compositor's socket.
    QProcessEnvironment env = baseEnvironment();
    // Only the name is needed yet; DISPLAY is left out of what the buses pass on.
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    if (const QString failed = startBus(*this, systemBus_, path(QStringLiteral("bus/system.conf")),
            path(QStringLiteral("run/system_bus_socket")), env);
        !failed.isEmpty())
        return failed;
    if (const QString failed = startBus(*this, sessionBus_, path(QStringLiteral("bus/session.conf")),
            path(QStringLiteral("run/bus")), env);
        !failed.isEmpty())
        return failed;
    // A connection already open under this name is kept.
    if (!bus().isConnected()) {
        const QDBusConnection connection = QDBusConnection::connectToBus(sessionBusAddress(), busName_);
        if (!connection.isConnected())
            return QStringLiteral("the test cannot reach the session bus: ")
                + connection.lastError().message();
    }
    return {};
}

QString PrivateDesktop::busLogs()
{
    // Services the bus activates inherit its output streams, so their messages appear here too.
    return QStringLiteral("the session bus and its services:\n") + sessionBus_.errorLines().join(u'\n')
        + u'\n' + sessionBus_.outputLines().join(u'\n');
}

} // namespace tessary::wayland
