/*
 * Reads the desktop's stored permission answers over D-Bus and interprets them for this program.
 * lookup sends the request through callWithin and turns the reply into a map; screenshotAppIDs
 * works out which keys concern this program, and refusingApp and answeredForAll judge the map by
 * such keys. forgetCommand and forgetCommandsAppID write and recognise the shell command that
 * deletes one entry, both building on forgetCommandStart so that they stay in step.
 */
#include "ScreenshotOCR/PortalPermissionStore.h"

#include "Async/OneShot.h"
#include "ScreenshotOCR/PortalLog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>

#include <limits>
#include <memory>

namespace tessary::PortalPermissionStore {

namespace {

const QString storeService = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
const QString storePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");

// The reply, or the error QtDBus makes up when none came within the limit (NoReply).
QCoro::Task<QDBusMessage> callWithin(QDBusConnection bus, QDBusMessage call, std::chrono::milliseconds limit)
{
    // Parent of the watcher and context of its connection. It lives in the coroutine frame, so
    // both go away with the frame, even if the task is destroyed before a reply comes.
    auto owner = std::make_unique<QObject>();
    async::OneShot<QDBusMessage> done;
    // QtDBus takes the limit as an int; a longer one is capped at the largest int, where a plain
    // cast could turn it negative.
    const int ms = static_cast<int>(std::min<qint64>(limit.count(), std::numeric_limits<int>::max()));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, ms), owner.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner.get(),
        [done](QDBusPendingCallWatcher* w) mutable { done.fire(w->reply()); });
    const std::optional<QDBusMessage> reply = co_await done.wait();
    co_return *reply;
}

QString described(const Permissions& permissions)
{
    if (permissions.isEmpty())
        return QStringLiteral("no entry");
    QStringList parts;
    for (auto it = permissions.cbegin(); it != permissions.cend(); ++it)
        parts << PortalLog::quoted(it.key()) + QLatin1Char(' ')
                + PortalLog::clean(it.value().join(QLatin1Char(',')));
    return parts.join(QStringLiteral(", "));
}

} // namespace

QCoro::Task<std::optional<Permissions>> lookup(
    QDBusConnection bus, QString table, QString id, std::chrono::milliseconds timeout)
{
    const QString what = QStringLiteral("PermissionStore.Lookup %1/%2").arg(table, id);
    PortalLog::write(what);
    QDBusMessage call = QDBusMessage::createMethodCall(storeService, storePath,
        QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), QStringLiteral("Lookup"));
    call << table << id;
    const QDBusMessage reply = co_await callWithin(bus, call, timeout);

    if (reply.type() == QDBusMessage::ErrorMessage) {
        // The store's answer for an id it has never stored.
        if (reply.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound")) {
            PortalLog::write(what + QStringLiteral(": no entry"));
            co_return Permissions {};
        }
        PortalLog::write(what + QStringLiteral(" failed: ") + PortalLog::error(reply));
        co_return std::nullopt;
    }
    // The signature is checked first because the cast below reports no error for data of another
    // shape; a{sas} is a map from string to string list, as Permissions is.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
        || !reply.arguments().first().canConvert<QDBusArgument>()
        || reply.arguments().first().value<QDBusArgument>().currentSignature() != QLatin1String("a{sas}")) {
        PortalLog::write(
            what + QStringLiteral(" failed: an answer of signature ") + PortalLog::clean(reply.signature()));
        co_return std::nullopt;
    }
    const Permissions permissions = qdbus_cast<Permissions>(reply.arguments().first());
    PortalLog::write(what + QStringLiteral(": ") + described(permissions));
    co_return permissions;
}

QStringList screenshotAppIDs(const QString& cgroups, const QString& desktopID)
{
    // The empty id comes first and is present whatever the cgroup text says, so refusingApp
    // reports a refusal under it before one under the desktop id.
    QStringList ids { QString() };
    // "0::/user.slice/…/app.slice/app-gnome-interview\x2dtessary-4242.scope" (the unified hierarchy), or
    // "1:name=systemd:/…" on the legacy one.
    for (const QString& line : cgroups.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(':'));
        if (fields.size() < 3
            || (fields[1] != QLatin1String("") && fields[1] != QLatin1String("name=systemd")))
            continue;
        // A path may itself contain colons, so the fields from the third on are joined again
        // before its last segment is taken. "0::/user.slice/app.slice/app-x-4242.scope" gives
        // "app-x-4242.scope", which passes the "app-" test.
        const QString unit = fields.mid(2).join(QLatin1Char(':')).section(QLatin1Char('/'), -1);
        if (unit.startsWith(QLatin1String("app-")) && !desktopID.isEmpty() && !ids.contains(desktopID))
            ids << desktopID;
    }
    return ids;
}

QStringList screenshotAppIDs()
{
    QFile file(QStringLiteral("/proc/self/cgroup"));
    // An unreadable file counts as empty text, which leaves just the empty id.
    const QString cgroups = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    QString desktopID = QGuiApplication::desktopFileName();
    if (desktopID.endsWith(QLatin1String(".desktop")))
        desktopID.chop(8);
    return screenshotAppIDs(cgroups, desktopID);
}

std::optional<QString> refusingApp(const Permissions& permissions, const QStringList& appIDs)
{
    for (const QString& app : appIDs) {
        // A missing app yields an empty list and an empty list yields an empty string, so neither
        // counts as a refusal.
        if (permissions.value(app).value(0) == QLatin1String("no"))
            return app;
    }
    return std::nullopt;
}

bool answeredForAll(const Permissions& permissions, const QStringList& appIDs)
{
    for (const QString& app : appIDs) {
        const QString answer = permissions.value(app).value(0);
        if (answer != QLatin1String("yes") && answer != QLatin1String("no"))
            return false;
    }
    // The loop finds nothing to object to in an empty list, which must still not count as
    // answered.
    return !appIDs.isEmpty();
}

namespace {

// The command up to the app id.
QString forgetCommandStart()
{
    // %1 stands in two places because the service and the interface share one name: as the
    // destination and as the prefix of the method.
    return QStringLiteral("gdbus call -e -d %1 -o %2 -m %1.DeletePermission screenshot screenshot ")
        .arg(storeService, storePath);
}

} // namespace

QString forgetCommand(const QString& appID)
{
    // Ids of these characters go into the command bare. The empty id fails the + and becomes '',
    // so the command still has its last argument.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]+$"));
    QString quoted = appID;
    if (!plain.match(appID).hasMatch()) {
        // A single quote cannot be escaped inside single quotes, so a'b becomes 'a'\''b': close,
        // an escaped quote, reopen.
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        quoted = QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    return forgetCommandStart() + quoted;
}

std::optional<QString> forgetCommandsAppID(const QString& command)
{
    const QString start = forgetCommandStart();
    if (!command.startsWith(start))
        return std::nullopt;
    QString id = command.mid(start.size());
    if (id.size() >= 2 && id.startsWith(QLatin1Char('\'')) && id.endsWith(QLatin1Char('\''))) {
        // Undoes the quoting in reverse order: 'a'\''b' first loses its outer quotes, then '\''
        // turns back into a single quote.
        id = id.mid(1, id.size() - 2);
        id.replace(QStringLiteral("'\\''"), QStringLiteral("'"));
    }
    // Whatever the id, only the command this program would write for it counts.
    if (forgetCommand(id) != command)
        return std::nullopt;
    return id;
}

} // namespace tessary::PortalPermissionStore
