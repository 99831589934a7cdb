#pragma once

// A headless GNOME Shell session of a test's own, as a user's Wayland desktop has it: GNOME Shell on a
// virtual monitor with its XWayland, a private system bus and session bus, PipeWire (mutter's screen cast
// and the program's sound), and the desktop portal with its GNOME backends started on demand by the
// session bus. It runs as SessionUser (GNOME Shell refuses root). Everything it started ends with the
// object, also when the test failed half-way.
#include "E2EHarness.h"
#include "support/PrivatePulseServer.h"
#include "support/SessionUser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tessary::wayland {

// A method call on `bus` and its answer (an error message when it failed or took longer than `limit`). No
// introspection: a QDBusInterface's would be cached with the connection, and outlive it.
QDBusMessage callMethod(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& method, const QVariantList& arguments = {},
    std::chrono::milliseconds limit = std::chrono::seconds(10));
// A property through org.freedesktop.DBus.Properties; invalid when it could not be read.
QVariant busProperty(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& name);

class GnomeSession {
public:
    static constexpr QSize monitorSize { 1600, 900 };

    GnomeSession();
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    // Empty when the shell runs, its XWayland answers and the overview is left; otherwise what did not
    // come up. `installPrefix` (where a program was installed) joins PATH and XDG_DATA_DIRS, as a system
    // prefix would, so that the shell knows the program's desktop entry.
    QString start(const QString& installPrefix = {});

    const test::SessionUser& user() const { return *user_; }
    QString path(const QString& relative = {}) const; // inside the session's folder (the account's)
    QString runtimeDir() const { return path(QStringLiteral("run")); }
    QString display() const { return display_; } // XWayland's, ":N"
    QString xAuthority() const { return xAuthority_; } // mutter's cookie file for it
    QString sessionBusAddress() const;
    // The test's own connection to the session bus (it stays on the bus for the whole run).
    QDBusConnection bus() const;

    // The environment of a program of the session, as a GNOME desktop gives it: the account's HOME and XDG
    // folders, both buses, XWayland's DISPLAY and XAUTHORITY, WAYLAND_DISPLAY, the session type and
    // desktop, the sound server.
    QProcessEnvironment environment() const;
    // In every process started with environment() (or by the session's buses), for /proc scans.
    QByteArray marker() const;
    // Starts `child` as the session's account.
    bool startAsUser(e2e::ChildProcess& child, const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment);

    // The compositor's whole screen through org.gnome.Shell.Screenshot, as gnome-screenshot takes it (the
    // shell lets the owner of its bus name do so); a null image when it failed.
    QImage grabScreen();

    // The shell's and the session bus's output (the bus's is the activated portals'), for a failure.
    QString logs();

private:
    QString writeConfiguration(const QString& installPrefix);
    QString startBus(e2e::ChildProcess& daemon, const QString& config, const QString& socket);
    QString startShell();
    QString leaveOverview();
    QProcessEnvironment baseEnvironment() const;

    QTemporaryDir dir_;
    std::optional<test::SessionUser> user_;
    test::PrivatePulseServer sound_;
    e2e::ChildProcess systemBus_;
    e2e::ChildProcess sessionBus_;
    e2e::ChildProcess shell_;
    QString busName_; // of the test's connection
    QString path_;
    QString dataDirs_;
    QString display_;
    QString xAuthority_;
    int shots_ = 0;
    bool screenshotNameTaken_ = false;
};

} // namespace tessary::wayland
