#pragma once

// The part every desktop session of a test has, whatever its compositor: a folder of its own (home, runtime
// folder, the buses' configuration), the account it runs as (SessionUser), a sound server, a private
// system bus and session bus that activates only the services named, the test's own connection to the
// session bus, and the environment its programs get. A desktop adds its compositor and settings. What the
// session started ends with it: the desktop ends its compositor first, then everything still running with
// the session's environment, and the account's processes.
#include "E2EHarness.h"
#include "SessionSupport.h"
#include "support/PrivatePulseServer.h"
#include "support/SessionUser.h"

#include <QTemporaryDir>

#include <chrono>
#include <optional>

namespace tessary::wayland {

// A loaded machine starts a compositor and its XWayland in seconds; a minute means it will not.
inline constexpr auto desktopStartLimit = std::chrono::seconds(60);
// A command of the session's (xhost, gsettings, a helper's answer) that should answer at once.
inline constexpr auto desktopCallLimit = std::chrono::seconds(10);

class PrivateDesktop : public DesktopSession {
public:
    // `folderName`: the session folder's template under the temporary folder ("tessary-kde-XXXXXX");
    // `busName`: the test's connection's name.
    PrivateDesktop(const QString& folderName, QString busName);
    ~PrivateDesktop() override;
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    const test::SessionUser& user() const { return *user_; }
    QString path(const QString& relative = {}) const override;
    QString runtimeDir() const { return path(QStringLiteral("run")); }
    QString home() const { return path(QStringLiteral("home")); }
    QString display() const override { return display_; } // XWayland's, ":N"
    QString xAuthority() const { return xAuthority_; } // the compositor's cookie file for it
    QString sessionBusAddress() const override;
    QDBusConnection bus() const override;
    // In every process started with environment() (or by the session's buses), for /proc scans.
    QByteArray marker() const;
    // The environment of a program of the session: the account's HOME and XDG folders, both buses, the
    // compositor's WAYLAND_DISPLAY, XWayland's DISPLAY and XAUTHORITY, the session type and desktop, the
    // sound server.
    QProcessEnvironment environment() const override;
    bool startAsUser(e2e::ChildProcess& child, const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment) override;

protected:
    // The desktop's own variables (XDG_CURRENT_DESKTOP, ...).
    virtual void addDesktopVariables(QProcessEnvironment& env) const = 0;
    // environment() without the displays, as the compositor and the buses start.
    QProcessEnvironment baseEnvironment() const;

    // Looks the account up, ends what an earlier run left of it, and writes the session's folders and the
    // buses' configuration, the session bus activating `services` (their installed files, copied).
    // `installPrefix` joins PATH and XDG_DATA_DIRS. Empty when done, else what failed.
    QString prepare(const QString& installPrefix, const QStringList& services);
    // Once the desktop has written its settings: the folder given to the account, the sound server, both
    // buses and the test's connection. Empty when all are up.
    QString startBuses();
    QString busLogs();

    std::optional<test::SessionUser> user_;
    test::PrivatePulseServer sound_;
    QString display_;
    QString xAuthority_;

private:
    QTemporaryDir dir_;
    QString busName_;
    e2e::ChildProcess systemBus_;
    e2e::ChildProcess sessionBus_;
    QString path_;
    QString dataDirs_;
};

} // namespace tessary::wayland
