// glib's headers use the names Qt defines as keywords; take them in before any Qt header.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "Account/LegacyMigration.h"

#include <QByteArray>
#include <QFileInfo>

#include <condition_variable>
#include <mutex>
#include <thread>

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
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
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

// Cancels `cancellable` unless disarmed within `limit`.
class Watchdog {
public:
    Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit] {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, limit, [this] { return disarmed_; }))
                g_cancellable_cancel(cancellable);
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::thread thread_;
};

std::optional<QByteArray> lookup(const QByteArray& service, const QByteArray& account, LegacyKeychainTiming timing)
{
    if (!sessionBusAvailable())
        return std::nullopt;
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    SecretValue* value = nullptr;
    {
        Watchdog watchdog(cancellable, timing.lookupTimeout);
        value = secret_password_lookup_binary_sync(legacySchema(), cancellable, &error, "service", service.constData(),
                                                   "account", account.constData(), nullptr);
    }
    g_object_unref(cancellable);
    if (error)
        g_error_free(error);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    QByteArray result(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return result;
}

void clear(const QByteArray& service, const QByteArray& account, LegacyKeychainTiming timing)
{
    if (!sessionBusAvailable())
        return;
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    {
        Watchdog watchdog(cancellable, timing.lookupTimeout);
        (void)secret_password_clear_sync(legacySchema(), cancellable, &error, "service", service.constData(),
                                         "account", account.constData(), nullptr);
    }
    g_object_unref(cancellable);
    if (error)
        g_error_free(error);
}

} // namespace

LegacyMigration LegacyMigration::keychain(const QString& service, const QString& account, LegacyKeychainTiming timing)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    return LegacyMigration {
        [s, a, timing] { return lookup(s, a, timing); },
        [s, a, timing] { clear(s, a, timing); },
    };
}

} // namespace tessary
