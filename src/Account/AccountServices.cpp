#include "Account/AccountServices.h"

#include "Account/AccountClient.h"
#include "Account/AccountFiles.h"
#include "Account/DeviceIdentity.h"
#include "Account/FileTokenStore.h"
#include "Account/LegacyMigration.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSysInfo>

namespace tessary::AccountServices {

namespace {

std::optional<QString> prettyHostName(AccountServicesTiming timing)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt; // no system bus (containers, CI): the host name serves
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.hostname1"),
                                                       QStringLiteral("/org/freedesktop/hostname1"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timing.hostNameLookup.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toString();
}

} // namespace

QString deviceName(const std::optional<QString>& prettyName, const QString& hostName)
{
    const QString pretty = prettyName.value_or(QString()).trimmed();
    return pretty.isEmpty() ? hostName : pretty;
}

QString deviceName(AccountServicesTiming timing)
{
    return deviceName(prettyHostName(timing), QSysInfo::machineHostName());
}

std::unique_ptr<AccountController> makeController(const QUrl& baseURL, QObject* parent, AccountServicesTiming timing)
{
    // The identifier file, the legacy keychain item and the computer's name can each keep the caller
    // waiting; the client looks them up on its worker when the first sign-in needs them.
    const QString directory = AccountFiles::defaultDirectory();
    AccountClient::DeviceLookup lookup = [directory, timing] {
        return DeviceIdentity::current(
            directory, LegacyMigration::keychain(QStringLiteral("Vorelly.account"), QStringLiteral("device-id")),
            deviceName(timing));
    };
    // The client's own session: a 20-second limit, and every request it sends leaves cookies and the cache
    // out; redirects only within the origin.
    auto client = std::make_shared<AccountClient>(baseURL, nullptr, std::move(lookup));
    // One token file per base address.
    auto store = std::make_shared<FileTokenStore>(baseURL);
    return std::make_unique<AccountController>(client, store, &QDateTime::currentDateTimeUtc, InterviewSessionTiming {},
                                               baseURL, parent);
}

} // namespace tessary::AccountServices
