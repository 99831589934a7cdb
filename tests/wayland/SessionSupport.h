#pragma once

// What the desktop session tests share: the bus calls they make, the private buses' configuration, and
// what a run needs of its session and of the compositor's input, whichever desktop it is.
#include "E2EHarness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcessEnvironment>
#include <QRegularExpressionMatch>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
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

// A bus of the session's own, where everything may be sent, received and owned, activating the services in
// `serviceDir` (none when empty). Any account may connect (the test, run as root, talks on the session
// account's bus); its socket lies in the session's 0700 runtime folder, which only that account and root
// reach.
QString busConfiguration(const QString& type, const QString& serviceDir);
// `bytes` into the file at `path`, its folders made; whether all was written.
bool writeFile(const QString& path, const QByteArray& bytes);
// The first line of the child's standard error, then output, that matches `pattern`.
std::optional<QRegularExpressionMatch> lineOf(e2e::ChildProcess& child, const QRegularExpression& pattern);
// Whether an X client can connect to `display` (with this process's XAUTHORITY).
bool xDisplayAnswers(const QString& display);
// Copies the installed D-Bus service files of `names` into `folder`, for a private bus to activate; empty
// when all were there, else the first that is not installed.
QString copyServiceFiles(const QStringList& names, const QString& folder);

// X keysyms of the keys the runs press.
namespace keysym {
constexpr std::uint32_t tab = 0xff09;
constexpr std::uint32_t enter = 0xff0d;
constexpr std::uint32_t escape = 0xff1b;
constexpr std::uint32_t pageUp = 0xff55;
constexpr std::uint32_t pageDown = 0xff56;
constexpr std::uint32_t down = 0xff54;
constexpr std::uint32_t shift = 0xffe1;
constexpr std::uint32_t control = 0xffe3;
constexpr std::uint32_t alt = 0xffe9;
constexpr std::uint32_t super = 0xffeb;
} // namespace keysym

// A desktop session of a test's own: its account, buses, compositor with XWayland and desktop portal.
// Everything it started ends with the object.
class DesktopSession {
public:
    virtual ~DesktopSession() = default;

    // Empty when the session runs and its XWayland answers; otherwise what did not come up. `installPrefix`
    // (where a program was installed) joins PATH and XDG_DATA_DIRS, as a system prefix would.
    virtual QString start(const QString& installPrefix) = 0;
    // Inside the session's folder (the account's).
    virtual QString path(const QString& relative = {}) const = 0;
    virtual QString display() const = 0; // XWayland's, ":N"
    virtual QString sessionBusAddress() const = 0;
    // The test's own connection to the session bus (it stays on the bus for the whole run).
    virtual QDBusConnection bus() const = 0;
    // The environment of a program of the session, as the desktop gives it.
    virtual QProcessEnvironment environment() const = 0;
    // Starts `child` as the session's account.
    virtual bool startAsUser(e2e::ChildProcess& child, const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment)
        = 0;
    // The compositor's whole screen; a null image when it failed.
    virtual QImage grabScreen() = 0;
    // The compositor's and the session bus's output, for a failure.
    virtual QString logs() = 0;
};

// Starts a bus (dbus-daemon with `config`, listening on `socket`) as the session's account, in `environment`
// (which the services it activates get); empty once it accepts connections, else why not.
QString startBus(DesktopSession& session, e2e::ChildProcess& daemon, const QString& config,
    const QString& socket, const QProcessEnvironment& environment);
// What a session manager does once the compositor runs: the programs the session bus starts from now on see
// the displays (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY of the session's environment). Empty when done.
QString updateActivationEnvironment(DesktopSession& session);

// Keyboard and pointer as the compositor takes real hardware: it routes the events (focus, its own dialogs,
// XWayland's windows and Wayland's).
class SessionInput {
public:
    virtual ~SessionInput() = default;
    // `keysym` pressed and released with `modifiers` (keysyms) held.
    virtual bool key(std::uint32_t keysym, const QList<std::uint32_t>& modifiers = {}) = 0;
    virtual bool type(const QString& text) = 0;
    virtual bool moveTo(const QPoint& global) = 0;
    virtual bool click(const QPoint& global) = 0;
    // The left button pressed at `from`, the pointer moved to `to` in steps, released there.
    virtual bool drag(const QPoint& from, const QPoint& to) = 0;
    // The wheel turned by `notches` over `global`, positive down.
    virtual bool scroll(const QPoint& global, int notches) = 0;
    virtual QString lastError() const = 0;
};

} // namespace tessary::wayland
