#include "Config/SecretLibrary.h"

#include "Config/Keyring.h"

#include "Localization/Localizer.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUuid>

#include <chrono>
#include <optional>

namespace tessary {

KeyringError::KeyringError(Kind kind, QString sentence)
    : kind_(kind)
    , sentence_(std::move(sentence))
    , utf8_(sentence_.toUtf8())
{
}

const char* KeyringError::what() const noexcept
{
    return utf8_.constData();
}

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.secrets");

// How long one call may take, the keyring's own unlock prompt included: long enough to type a password,
// short enough that a prompt nobody can see does not hold a worker for good.
constexpr std::chrono::minutes callLimit { 3 };
// The bus answers name checks itself, at once; a bus that does not is as good as none.
constexpr int nameCheckTimeoutMs = 2000;

// The session bus as GLib and libdbus find it, read anew on every call: the variable, else the bus
// socket in the runtime folder. Nothing when neither exists (no bus is started for us).
std::optional<QString> sessionBusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus")))
        return std::nullopt;
    // Address values escape every byte outside [-0-9A-Za-z_/.\*].
    const QByteArray path = QFile::encodeName(runtime + QStringLiteral("/bus")).toPercentEncoding("/.\\*", "~");
    return QStringLiteral("unix:path=") + QString::fromLatin1(path);
}

QDBusMessage askBus(const QDBusConnection& bus, const QString& method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), method);
    if (method == u"NameHasOwner")
        message << serviceName;
    return bus.call(message, QDBus::Block, nameCheckTimeoutMs);
}

// Whether the service runs or the bus would start it, on a connection of this call's own: the
// process's shared session connection would keep the first bus it met.
bool serviceAnswers(const QString& address)
{
    const QString connectionName = QStringLiteral("tessary-keyring-") + QUuid::createUuid().toString();
    bool answers = false;
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        if (bus.isConnected()) {
            const QDBusMessage owned = askBus(bus, QStringLiteral("NameHasOwner"));
            answers = owned.type() == QDBusMessage::ReplyMessage && owned.arguments().value(0).toBool();
            if (!answers) {
                const QDBusMessage activatable = askBus(bus, QStringLiteral("ListActivatableNames"));
                answers = activatable.type() == QDBusMessage::ReplyMessage
                    && activatable.arguments().value(0).toStringList().contains(serviceName);
            }
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
    return answers;
}

const SecretSchema* keySchema()
{
    static const QByteArray name = Keyring::schemaName.toUtf8();
    static const QByteArray attribute = Keyring::nameAttribute.toUtf8();
    static const SecretSchema schema = {
        name.constData(),
        SECRET_SCHEMA_NONE,
        {
            { attribute.constData(), SECRET_SCHEMA_ATTRIBUTE_STRING },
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

// One call's own proxy of the service, on the process's session connection, and the bound on its time.
// The proxy is not the library's shared default one, which would keep the first bus it met for good.
class ServiceCall {
public:
    ServiceCall()
    {
        // Asked first on a connection of its own: the session connection would start a bus, or a service
        // through one, when none runs.
        const std::optional<QString> address = sessionBusAddress();
        if (!address || !serviceAnswers(*address))
            throw KeyringError(KeyringError::Kind::unavailable, Keyring::unavailableSentence());
        secrets_ = SecretLibrary::shared();
        if (!secrets_)
            throw KeyringError(KeyringError::Kind::unavailable,
                Localizer::string(QStringLiteral(
                    "The keyring cannot be used: the libsecret library is not installed.")));
        cancellable_ = secrets_->newCancellable();
        watchdog_.emplace(*secrets_, cancellable_, callLimit);

        GError* error = nullptr;
        service_ = secrets_->openService(
            secrets_->serviceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable_, &error);
        if (service_) {
            // GLib ends the whole process when the session bus goes away under a connection that says so.
            secrets_->setExitOnClose(secrets_->proxyConnection(reinterpret_cast<GDBusProxy*>(service_)), FALSE);
        }
        check(error);
    }

    ~ServiceCall()
    {
        watchdog_.reset();
        if (service_)
            secrets_->unrefObject(service_);
        if (cancellable_)
            secrets_->unrefObject(cancellable_);
    }

    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;

    const SecretLibrary& secrets() const { return *secrets_; }
    SecretService* service() const { return service_; }
    GCancellable* cancellable() const { return cancellable_; }

    // Throws the KeyringError of `error`, if any, and frees it.
    void check(GError* error) const
    {
        if (!error)
            return;
        const KeyringError failure = translate(*error);
        secrets_->freeError(error);
        throw failure;
    }

    // The attributes that find the item `name`; freed with unrefHashTable.
    GHashTable* attributes(const QString& name) const
    {
        const QByteArray attribute = Keyring::nameAttribute.toUtf8();
        const QByteArray value = name.toUtf8();
        return secrets_->buildAttributes(keySchema(), attribute.constData(), value.constData(), nullptr);
    }

private:
    KeyringError translate(const GError& error) const
    {
        if (error.domain == secrets_->secretErrorDomain() && error.code == SECRET_ERROR_IS_LOCKED)
            return lockedError();
        if (error.domain == secrets_->ioErrorDomain() && error.code == G_IO_ERROR_CANCELLED)
            return KeyringError(KeyringError::Kind::failed,
                Localizer::string(QStringLiteral(
                    "The keyring did not answer in time: if it asks for its password, unlock it and try again.")));
        if (error.domain == secrets_->dbusErrorDomain()
            && (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            return KeyringError(KeyringError::Kind::unavailable, Keyring::unavailableSentence());
        return KeyringError(KeyringError::Kind::failed,
            Localizer::string(QStringLiteral("The keyring could not be used: %1$@"),
                { QString::fromUtf8(error.message ? error.message : "") }));
    }

    const SecretLibrary* secrets_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    SecretService* service_ = nullptr;
    std::optional<SecretLibrary::Watchdog> watchdog_;

public:
    static KeyringError lockedError()
    {
        return KeyringError(KeyringError::Kind::locked,
            Localizer::string(QStringLiteral(
                "The keyring is locked: unlock it when it asks for its password, then try again.")));
    }
};

// Overwrites the bytes of a key before they are freed.
void wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

} // namespace

namespace Keyring {

QString unavailableSentence()
{
    return Localizer::string(QStringLiteral(
        "No keyring service (Secret Service) runs in this session, so keys cannot be kept in the keyring."));
}

std::optional<QString> unavailableReason()
{
    const std::optional<QString> address = sessionBusAddress();
    if (!address || !serviceAnswers(*address))
        return Keyring::unavailableSentence();
    return std::nullopt;
}

void store(const QString& name, const QString& secret)
{
    ServiceCall call;
    const SecretLibrary& secrets = call.secrets();
    GError* error = nullptr;

    // Storing into a locked collection fails rather than prompting, so unlock it first, through its prompt.
    SecretCollection* collection = secrets.collectionForAlias(
        call.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), &error);
    call.check(error);
    if (collection) {
        int unlocked = 1;
        if (secrets.collectionLocked(collection)) {
            GList* objects = secrets.appendToList(nullptr, collection);
            unlocked = secrets.unlock(call.service(), objects, call.cancellable(), nullptr, &error);
            secrets.freeList(objects);
        }
        secrets.unrefObject(collection);
        call.check(error);
        if (unlocked == 0)
            throw ServiceCall::lockedError();
    }

    QByteArray bytes = secret.toUtf8();
    SecretValue* value = secrets.newValue(bytes.constData(), bytes.size(), "text/plain");
    wipe(bytes);
    GHashTable* attributes = call.attributes(name);
    const QByteArray label = Localizer::string(QStringLiteral("Interview Tessary: %1$@"), { name }).toUtf8();
    secrets.storeItem(call.service(), keySchema(), attributes, SECRET_COLLECTION_DEFAULT, label.constData(),
        value, call.cancellable(), &error);
    secrets.unrefHashTable(attributes);
    secrets.unrefValue(value);
    call.check(error);
}

std::optional<QString> lookup(const QString& name)
{
    ServiceCall call;
    const SecretLibrary& secrets = call.secrets();
    GError* error = nullptr;
    GHashTable* attributes = call.attributes(name);
    GList* items = secrets.searchItems(call.service(), keySchema(), attributes,
        SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), call.cancellable(), &error);
    secrets.unrefHashTable(attributes);
    call.check(error);
    if (!items)
        return std::nullopt;

    // Without SECRET_SEARCH_ALL the one item is an unlocked one when there is any.
    auto* item = static_cast<SecretItem*>(items->data);
    const bool locked = secrets.itemLocked(item);
    SecretValue* value = locked ? nullptr : secrets.itemSecret(item);
    secrets.freeListFull(items, secrets.unrefObject);
    if (locked)
        throw ServiceCall::lockedError();
    if (!value)
        throw KeyringError(KeyringError::Kind::failed,
            Localizer::string(QStringLiteral("The keyring could not be used: it gave no secret for \"%1$@\"."),
                { name }));
    gsize length = 0;
    const gchar* bytes = secrets.valueBytes(value, &length);
    QString text = QString::fromUtf8(bytes, qsizetype(length));
    secrets.unrefValue(value);
    return text;
}

void remove(const QString& name)
{
    ServiceCall call;
    const SecretLibrary& secrets = call.secrets();
    GError* error = nullptr;
    GHashTable* attributes = call.attributes(name);
    secrets.clearItems(call.service(), keySchema(), attributes, call.cancellable(), &error);
    secrets.unrefHashTable(attributes);
    call.check(error);
}

} // namespace Keyring

} // namespace tessary
