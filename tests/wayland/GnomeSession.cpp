#include "GnomeSession.h"

#include "support/PrivateSessionBus.h"

#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

// The session bus activates only these: the portal, its GNOME backend and the permission store (their
// installed service files, copied). Nothing else of a desktop starts on it.
const QStringList activatedServices {
    QStringLiteral("org.freedesktop.portal.Desktop"),
    QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"),
    QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
};

// GNOME 48's portal asks the user about a program's shortcuts through GNOME Settings' provider, which shows
// its "Add Keyboard Shortcuts" window; GNOME 43 has none.
const QString shortcutsProvider = QStringLiteral("org.gnome.Settings.GlobalShortcutsProvider");

QStringList sessionServices()
{
    QStringList services = activatedServices;
    if (!QStandardPaths::locate(QStandardPaths::GenericDataLocation,
            QStringLiteral("dbus-1/services/%1.service").arg(shortcutsProvider))
             .isEmpty())
        services << shortcutsProvider;
    return services;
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

} // namespace

GnomeSession::GnomeSession()
    : PrivateDesktop(QStringLiteral("tessary-gnome-XXXXXX"), QStringLiteral("tessary-gnome-session"))
{
}

GnomeSession::~GnomeSession()
{
    mediaKeys_.kill();
    // The shell ends its XWayland, which takes its display's lock and socket along.
    shell_.terminate();
    if (!shell_.waitForFinished(5000ms))
        shell_.kill();
}

void GnomeSession::addDesktopVariables(QProcessEnvironment& env) const
{
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    env.insert(QStringLiteral("XDG_SESSION_DESKTOP"), QStringLiteral("gnome"));
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
}

QString GnomeSession::startShell()
{
    QProcessEnvironment env = baseEnvironment();
    // Headless on a virtual monitor it needs no seat: its system bus is the private one, where no logind
    // runs (on none it would exit), and no session manager takes its environment.
    QStringList arguments { QStringLiteral("--headless"), QStringLiteral("--wayland"),
        QStringLiteral("--virtual-monitor"), QStringLiteral("%1x%2").arg(monitorSize.width()).arg(monitorSize.height()) };
    if (eval_)
        arguments << QStringLiteral("--unsafe-mode");
    if (!startAsUser(shell_, QStringLiteral("gnome-shell"), arguments, env))
        return QStringLiteral("gnome-shell did not start (scripts/bootstrap test installs it)");
    const QRegularExpression started(QStringLiteral("GNOME Shell started at "));
    const QRegularExpression x11(QStringLiteral("Using public X11 display (:\\d+)"));
    if (!waitUntil([&] { return lineOf(shell_, started) || !shell_.isRunning(); }, desktopStartLimit)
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
    if (!waitUntil([&] { return xDisplayAnswers(display_); }, desktopStartLimit))
        return QStringLiteral("XWayland on %1 does not answer").arg(display_);

    return updateActivationEnvironment(*this);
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
        desktopStartLimit);
    return left ? QString() : QStringLiteral("the shell stays in the overview");
}

QString GnomeSession::start(const QString& installPrefix)
{
    if (test::PrivatePulseServer::chosenKind() != test::PrivatePulseServer::Kind::pipewire)
        return QStringLiteral("the session needs PipeWire (mutter's screen cast and the portals use it); "
                              "TESSARY_SOUND_SERVER chooses another server");
    if (const QString failed = prepare(installPrefix, sessionServices()); !failed.isEmpty())
        return failed;
    if (!writeFile(path(QStringLiteral("home/.config/glib-2.0/settings/keyfile")),
            QByteArray(shellSettings) + '\n' + extraSettings_.toUtf8()))
        return QStringLiteral("cannot write the desktop's settings");
    if (const QString failed = startBuses(); !failed.isEmpty())
        return failed;
    if (const QString failed = startShell(); !failed.isEmpty())
        return failed;
    return leaveOverview();
}

QString GnomeSession::startMediaKeys()
{
    const QString daemon = QStringLiteral("/usr/libexec/gsd-media-keys");
    if (!QFile::exists(daemon))
        return daemon + QStringLiteral(" is not installed (gnome-settings-daemon)");
    if (!startAsUser(mediaKeys_, daemon, {}, environment()))
        return QStringLiteral("gsd-media-keys did not start");
    const QString name = QStringLiteral("org.gnome.SettingsDaemon.MediaKeys");
    if (!waitUntil(
            [&] { return !mediaKeys_.isRunning() || bus().interface()->isServiceRegistered(name); }, desktopStartLimit)
        || !mediaKeys_.isRunning())
        return QStringLiteral("gsd-media-keys does not own %1:\n").arg(name)
            + mediaKeys_.errorLines().join(u'\n');
    return {};
}

std::optional<QString> GnomeSession::setting(const QString& schema, const QString& key)
{
    e2e::ChildProcess get;
    if (!startAsUser(get, QStringLiteral("gsettings"), { QStringLiteral("get"), schema, key }, environment())
        || !get.waitForFinished(desktopCallLimit) || get.exitCode() != 0)
        return std::nullopt;
    return get.outputLines().join(u'\n').trimmed();
}

namespace {

// The shell's windows, bottom to top, as JSON: the window actors are the shell's own list of what it draws.
const char* const windowsScript = R"((() => {
    const display = global.display;
    const focus = display.focus_window;
    const workspace = global.workspace_manager.get_active_workspace();
    const windows = global.get_window_actors().map(a => a.meta_window)
        .filter(w => !w.is_override_redirect() && w.located_on_workspace(workspace));
    return display.sort_windows_by_stacking(windows).map(w => {
        const r = w.get_frame_rect();
        return { title: w.get_title() || '', wmClass: w.get_wm_class() || '', pid: w.get_pid(),
            x: r.x, y: r.y, width: r.width, height: r.height, minimized: w.minimized, focused: w === focus };
    });
})())";

} // namespace

std::optional<QList<ShellWindow>> GnomeSession::windowsByStacking()
{
    const QDBusMessage answer = callMethod(bus(), QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
        QStringLiteral("org.gnome.Shell"), QStringLiteral("Eval"), { QString::fromUtf8(windowsScript) });
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 2
        || !answer.arguments().at(0).toBool())
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(answer.arguments().at(1).toString().toUtf8());
    if (!document.isArray())
        return std::nullopt;
    QList<ShellWindow> windows;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject w = value.toObject();
        windows.append({ w.value(QStringLiteral("title")).toString(), w.value(QStringLiteral("wmClass")).toString(),
            static_cast<qint64>(w.value(QStringLiteral("pid")).toDouble()),
            QRect(w.value(QStringLiteral("x")).toInt(), w.value(QStringLiteral("y")).toInt(),
                w.value(QStringLiteral("width")).toInt(), w.value(QStringLiteral("height")).toInt()),
            w.value(QStringLiteral("minimized")).toBool(), w.value(QStringLiteral("focused")).toBool() });
    }
    return windows;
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
        desktopCallLimit);
    return image;
}

QString GnomeSession::logs()
{
    return QStringLiteral("gnome-shell:\n") + shell_.errorLines().join(u'\n') + u'\n'
        + shell_.outputLines().join(u'\n') + QStringLiteral("\ngsd-media-keys:\n")
        + mediaKeys_.errorLines().join(u'\n') + u'\n' + mediaKeys_.outputLines().join(u'\n') + u'\n'
        + busLogs();
}

} // namespace tessary::wayland
