#include "StubPortalBackend.h"

#include "BusObject.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusVariant>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace tessary::test {

namespace {

const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenshotInterface = QStringLiteral("org.freedesktop.impl.portal.Screenshot");

} // namespace

struct StubPortalBackend::State {
    QString address;
    QString image;
    QString connectionName;
    Setup setup;
    int dialogs = 0;
    int screenshots = 0;
    QStringList closed;
    QList<QDBusMessage> unanswered; // kept, so that the portal's call stays open
    std::unique_ptr<QDBusVirtualObject> object;

    QDBusConnection bus() const { return QDBusConnection(connectionName); }

    bool handle(const QDBusMessage& message)
    {
        const QString member = message.member();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            // The portal reads the Screenshot backend's version when it starts.
            const bool screenshot = message.arguments().value(0).toString() == screenshotInterface;
            if (member == QLatin1String("GetAll")) {
                QVariantMap properties;
                if (screenshot)
                    properties.insert(QStringLiteral("version"), QVariant::fromValue(uint(2)));
                bus().send(message.createReply(properties));
                return true;
            }
            if (member == QLatin1String("Get") && screenshot) {
                bus().send(
                    message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(2))))));
                return true;
            }
            return false;
        }
        if (message.interface() == QLatin1String("org.freedesktop.impl.portal.Request")
            && member == QLatin1String("Close")) {
            closed.append(message.path());
            bus().send(message.createReply());
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.impl.portal.Access")
            && member == QLatin1String("AccessDialog")) {
            ++dialogs;
            // GNOME's dialog, left alone, closes itself and answers nothing.
            if (!setup.dialog) {
                unanswered.append(message);
                return true;
            }
            QDBusMessage reply = message.createReply();
            reply << *setup.dialog << QVariantMap();
            bus().send(reply);
            return true;
        }
        if (message.interface() == screenshotInterface && member == QLatin1String("Screenshot")) {
            ++screenshots;
            if (!setup.screenshot) {
                unanswered.append(message);
                return true;
            }
            QVariantMap results;
            if (*setup.screenshot == 0)
                results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(image).toString());
            QDBusMessage reply = message.createReply();
            reply << *setup.screenshot << results;
            bus().send(reply);
            return true;
        }
        return false;
    }
};

StubPortalBackend::StubPortalBackend(QString busAddress, QString imagePath)
    : state_(std::make_shared<State>())
{
    state_->address = std::move(busAddress);
    state_->image = std::move(imagePath);
    static int instances = 0;
    state_->connectionName = QStringLiteral("tessary-stub-backend-%1").arg(++instances);
}

StubPortalBackend::~StubPortalBackend()
{
    QDBusConnection bus = state_->bus();
    bus.unregisterObject(objectPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(state_->connectionName);
}

QString StubPortalBackend::start(Setup setup)
{
    State* s = state_.get();
    s->setup = setup;
    QDBusConnection bus = QDBusConnection::connectToBus(s->address, s->connectionName);
    if (!bus.isConnected())
        return QStringLiteral("the stub backend cannot reach the bus: ") + bus.lastError().message();
    s->object = std::make_unique<BusObject>([s](const QDBusMessage& message) { return s->handle(message); });
    if (!bus.registerVirtualObject(objectPath, s->object.get(), QDBusConnection::SubPath))
        return QStringLiteral("the stub backend's object is taken");
    if (!bus.registerService(QString::fromLatin1(busName)))
        return QStringLiteral("the backend's name is taken: ") + bus.lastError().message();
    return {};
}

int StubPortalBackend::dialogs() const
{
    return state_->dialogs;
}

int StubPortalBackend::screenshots() const
{
    return state_->screenshots;
}

const QStringList& StubPortalBackend::closed() const
{
    return state_->closed;
}

} // namespace tessary::test
