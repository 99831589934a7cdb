#include "FakeDesktopPortal.h"

#include "BusObject.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>
#include <QUrl>

namespace tessary::test {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString storeService = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
const QString storePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");

} // namespace

struct FakeDesktopPortal::State {
    State(QString address, QString imagePath)
        : peer(std::move(address), QStringLiteral("tessary-fake-portal"))
        , image(std::move(imagePath))
    {
    }

    BusPeer peer;
    QString image;
    Setup setup;
    QList<QVariantMap> calls;
    QStringList closed;
    int legacyRequests = 0;
    QObject answers; // the Responses still to come go with it

    QDBusConnection bus() const { return peer.bus(); }

    // The answer to a Screenshot call: a response code, or nothing for no Response.
    std::optional<uint> responseFor(bool interactive)
    {
        switch (setup.behaviour) {
        case Behaviour::answer:
        case Behaviour::answerBeforeReply:
        case Behaviour::ignoreToken:
            return setup.response;
        case Behaviour::permissionDialog: {
            if (interactive)
                return 0u;
            const QString stored = setup.store ? setup.store->value(QString()).value(0) : QString();
            if (stored == QLatin1String("no"))
                return 2u;
            if (stored == QLatin1String("yes"))
                return 0u;
            if (setup.store)
                setup.store->insert(
                    QString(), { setup.dialogAllows ? QStringLiteral("yes") : QStringLiteral("no") });
            return setup.dialogAllows ? 0u : 2u;
        }
        default:
            return std::nullopt;
        }
    }

    void respond(const QString& path, uint response)
    {
        QVariantMap results;
        if (response == 0 && setup.withImage)
            results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(image).toString());
        QDBusMessage signal = QDBusMessage::createSignal(
            path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal << response << results;
        bus().send(signal);
    }

    bool screenshot(const QDBusMessage& message)
    {
        const QDBusConnection connection = bus();
        if (setup.behaviour == Behaviour::noScreenshotInterface) {
            // GDBus's text for an interface the object does not have.
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                    QStringLiteral(
                        "No such interface \u201corg.freedesktop.portal.Screenshot\u201d on object at path "
                        "/org/freedesktop/portal/desktop")));
            return true;
        }
        const QVariantMap options = message.arguments().size() > 1
            ? qdbus_cast<QVariantMap>(message.arguments().at(1))
            : QVariantMap();
        calls.append(options);
        if (setup.behaviour == Behaviour::neverReply)
            return true;
        if (setup.behaviour == Behaviour::errorReply) {
            connection.send(message.createErrorReply(setup.errorName, QStringLiteral("fake error")));
            return true;
        }
        QString sender = message.service().mid(1);
        sender.replace(u'.', u'_');
        const QString path = setup.behaviour == Behaviour::ignoreToken
            ? QStringLiteral("%1/request/legacy/%2").arg(portalPath).arg(++legacyRequests)
            : QStringLiteral("%1/request/%2/%3")
                  .arg(portalPath, sender, options.value(QStringLiteral("handle_token")).toString());
        const std::optional<uint> response
            = responseFor(options.value(QStringLiteral("interactive")).toBool());
        if (response && setup.behaviour == Behaviour::answerBeforeReply)
            respond(path, *response);
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        if (response && setup.behaviour != Behaviour::answerBeforeReply) {
            // After the reply has gone out, as a portal whose dialog or backend answers later.
            QTimer::singleShot(10, &answers, [this, path, code = *response] { respond(path, code); });
        }
        return true;
    }

    bool lookup(const QDBusMessage& message)
    {
        const QStringList args { message.arguments().value(0).toString(),
            message.arguments().value(1).toString() };
        const Permissions entry = setup.store ? *setup.store : Permissions {};
        if (args != QStringList { QStringLiteral("screenshot"), QStringLiteral("screenshot") }
            || entry.isEmpty()) {
            bus().send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                QStringLiteral("No entry for ") + args.value(1)));
            return true;
        }
        QDBusMessage reply = message.createReply();
        reply << QVariant::fromValue(entry)
              << QVariant::fromValue(QDBusVariant(QVariant::fromValue(uchar(0))));
        bus().send(reply);
        return true;
    }
};

FakeDesktopPortal::FakeDesktopPortal(QString busAddress, QString imagePath)
    : state_(std::make_shared<State>(std::move(busAddress), std::move(imagePath)))
{
    qDBusRegisterMetaType<Permissions>();
}

FakeDesktopPortal::~FakeDesktopPortal() = default;

QString FakeDesktopPortal::start(Setup setup)
{
    State* s = state_.get();
    s->setup = std::move(setup);
    if (QString failure = s->peer.connect(QStringLiteral("the fake portal")); !failure.isEmpty())
        return failure;
    if (s->setup.portalOnBus) {
        const QString failure = s->peer.offer(
            QStringLiteral("the fake portal"), portalPath, portalService,
            [s](const QDBusMessage& message) {
                if (message.interface() == QLatin1String("org.freedesktop.portal.Request")
                    && message.member() == QLatin1String("Close")) {
                    s->closed.append(message.path());
                    s->bus().send(message.createReply());
                    return true;
                }
                if (message.path() == portalPath && message.member() == QLatin1String("Screenshot"))
                    return s->screenshot(message);
                return false;
            },
            QDBusConnection::SubPath);
        if (!failure.isEmpty())
            return failure;
    }
    if (s->setup.store) {
        return s->peer.offer(
            QStringLiteral("the fake store"), storePath, storeService, [s](const QDBusMessage& message) {
                if (message.member() == QLatin1String("Lookup"))
                    return s->lookup(message);
                return false;
            });
    }
    return {};
}

const QList<QVariantMap>& FakeDesktopPortal::calls() const
{
    return state_->calls;
}

const QStringList& FakeDesktopPortal::closed() const
{
    return state_->closed;
}

std::optional<FakeDesktopPortal::Permissions> FakeDesktopPortal::store() const
{
    return state_->setup.store;
}

} // namespace tessary::test
