#include "Config/SecretLibrary.h"

#include "Account/LegacyMigration.h"

#include <QByteArray>
#include <QFileInfo>

#include <optional>

namespace tessary {

namespace {

const SecretSchema* legacySchema()
{
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Without a session bus there is no secret service; asking would only try to start a bus.
bool sessionBusAvailable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"));
}

// The library only once a secret service could answer: without a bus nothing is opened.
const SecretLibrary* secretsToAsk(LegacyMigration::SecretOpener secrets)
{
    if (!sessionBusAvailable())
        return nullptr;
    return secrets ? secrets() : SecretLibrary::shared();
}

std::optional<QByteArray> lookup(const QByteArray& service, const QByteArray& account,
    LegacyKeychainTiming timing, LegacyMigration::SecretOpener opener)
{
    const SecretLibrary* secrets = secretsToAsk(opener);
    if (!secrets)
        return std::nullopt;
    GCancellable* cancellable = secrets->newCancellable();
    GError* error = nullptr;
    SecretValue* value = nullptr;
    {
        SecretLibrary::Watchdog watchdog(*secrets, cancellable, timing.lookupTimeout);
        value = secrets->lookupBinary(legacySchema(), cancellable, &error, "service", service.constData(),
            "account", account.constData(), nullptr);
    }
    secrets->unrefObject(cancellable);
    if (error)
        secrets->freeError(error);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secrets->valueBytes(value, &length);
    QByteArray result(bytes, static_cast<qsizetype>(length));
    secrets->unrefValue(value);
    return result;
}

void clear(const QByteArray& service, const QByteArray& account, LegacyKeychainTiming timing,
    LegacyMigration::SecretOpener opener)
{
    const SecretLibrary* secrets = secretsToAsk(opener);
    if (!secrets)
        return;
    GCancellable* cancellable = secrets->newCancellable();
    GError* error = nullptr;
    {
        SecretLibrary::Watchdog watchdog(*secrets, cancellable, timing.lookupTimeout);
        (void)secrets->clear(legacySchema(), cancellable, &error, "service", service.constData(), "account",
            account.constData(), nullptr);
    }
    secrets->unrefObject(cancellable);
    if (error)
        secrets->freeError(error);
}

} // namespace

LegacyMigration LegacyMigration::keychain(
    const QString& service, const QString& account, LegacyKeychainTiming timing, SecretOpener secrets)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    return LegacyMigration {
        [s, a, timing, secrets] { return lookup(s, a, timing, secrets); },
        [s, a, timing, secrets] { clear(s, a, timing, secrets); },
    };
}

} // namespace tessary
