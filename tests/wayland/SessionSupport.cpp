/*
 * Helpers with which a test builds and questions a private desktop session: blocking D-Bus calls,
 * the bus configuration's text, a bus daemon run as the session's account, and small probes of
 * files, displays and child output. Failures come back as values: the steps returning a QString
 * give an empty one on success, otherwise the reason or the name that failed. The text from
 * busConfiguration has to be in a file before startBus, which hands the daemon a path.
 * updateActivationEnvironment comes last, once the bus runs and the session's environment has its
 * displays.
 */
#include "SessionSupport.h"

#include "support/PrivateSessionBus.h"

#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <xcb/xcb.h>

namespace tessary::wayland {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// A loaded machine starts a bus in seconds; a minute means it will not.
constexpr auto busLimit = 60s;
constexpr auto toolLimit = 10s;

} // namespace

QDBusMessage callMethod(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& method, const QVariantList& arguments, milliseconds limit)
{
    // A plain message needs no interface object, so a failed call or a timeout arrives as an error
    // message that the caller tells apart by its type.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    // QDBus::Block waits without running an event loop: objects this thread serves on a bus cannot
    // answer meanwhile. The default limit of 10 s is passed as 10000 ms.
    return bus.call(call, QDBus::Block, static_cast<int>(limit.count()));
}

QVariant busProperty(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& name)
{
    const QDBusMessage answer = callMethod(bus, service, path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), { interface, name });
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return {};
    // Get wraps the value in a D-Bus variant, so it is unwrapped twice; an argument of another
    // type ends as an invalid QVariant.
    return answer.arguments().first().value<QDBusVariant>().variant();
}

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
    // Escaped because the path becomes XML text, where a bare ampersand would make the
    // configuration unreadable.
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

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // The order matters: open makes no folders. WriteOnly empties an existing file, and empty
    // `bytes` still leave a file and return true.
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
        && file.write(bytes) == bytes.size();
}

std::optional<QRegularExpressionMatch> lineOf(e2e::ChildProcess& child, const QRegularExpression& pattern)
{
    // Output is searched only when no error line matches, even if its line was printed earlier.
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
    // xcb_connect returns an object even on failure, so the error is asked of it and it is
    // disconnected either way.
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const bool answers = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return answers;
}

QString copyServiceFiles(const QStringList& names, const QString& folder)
{
    for (const QString& name : names) {
        const QString file = QStringLiteral("dbus-1/services/%1.service").arg(name);
        const QString installed = QStandardPaths::locate(QStandardPaths::GenericDataLocation, file);
        // QFile::copy does not overwrite, so `folder` must exist without a file of that name;
        // otherwise the name is returned as well.
        if (installed.isEmpty() || !QFile::copy(installed, folder + u'/' + QFileInfo(file).fileName()))
            return name;
    }
    return {};
}

QString startBus(DesktopSession& session, e2e::ChildProcess& daemon, const QString& config,
    const QString& socket, const QProcessEnvironment& environment)
{
    // With --nofork the daemon stays the child itself, so `daemon` reports its real state and
    // errors. The address given here overrides the configuration's listen element.
    if (!session.startAsUser(daemon, QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file=") + config, QStringLiteral("--address=unix:path=") + socket,
                QStringLiteral("--nofork"), QStringLiteral("--nopidfile") },
            environment))
        return QStringLiteral("dbus-daemon did not start (scripts/bootstrap test installs it)");
    // A daemon that exits ends the wait at once instead of after the full minute; the second check
    // then tells that exit from an accepting socket.
    if (!e2e::waitUntil([&] { return test::socketAccepts(socket) || !daemon.isRunning(); }, busLimit)
        || !daemon.isRunning())
        return QStringLiteral("the bus of %1 did not come up: %2")
            .arg(config, daemon.errorLines().join(u'\n'));
    return {};
}

QString updateActivationEnvironment(DesktopSession& session)
{
    e2e::ChildProcess update;
    // One snapshot supplies both the values and the tool's own environment, through which it finds
    // the bus. A variable missing there is passed as empty.
    const QProcessEnvironment withDisplays = session.environment();
    QStringList variables;
    for (const char* name : { "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY" })
        variables << QString::fromLatin1(name) + u'=' + withDisplays.value(QString::fromLatin1(name));
    if (!session.startAsUser(
            update, QStringLiteral("dbus-update-activation-environment"), variables, withDisplays)
        || !update.waitForFinished(toolLimit) || update.exitCode() != 0)
        return QStringLiteral("dbus-update-activation-environment failed: ")
            + update.errorLines().join(u'\n');
    return {};
}

} // namespace tessary::wayland
