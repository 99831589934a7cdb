#include "StubPortalBackend.h"

#include "BusObject.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QUrl>
#include <QVariantMap>

namespace tessary::test {

namespace {

const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenshotInterface = QStringLiteral("org.freedesktop.impl.portal.Screenshot");

} // namespace

struct StubPortalBackend::State {
    State(QString address, QString imagePath)
        : peer(std::move(address), QStringLiteral("tessary-stub-backend"))
        , image(std::move(imagePath))
    {
    }

    BusPeer peer;
    QString image;
    Setup setup;
    int dialogs = 0;
    int screenshots = 0;
    QStringList closed;
    QList<QDBusMessage> unanswered; // kept, so that the portal's call stays open

    QDBusConnection bus() const { return peer.bus(); }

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
    : state_(std::make_shared<State>(std::move(busAddress), std::move(imagePath)))
{
}

StubPortalBackend::~StubPortalBackend() = default;

QString StubPortalBackend::start(Setup setup)
{
    State* s = state_.get();
    s->setup = setup;
    if (QString failure = s->peer.connect(QStringLiteral("the stub backend")); !failure.isEmpty())
        return failure;
    return s->peer.offer(
        QStringLiteral("the stub backend"), objectPath, QString::fromLatin1(busName),
        [s](const QDBusMessage& message) { return s->handle(message); }, QDBusConnection::SubPath);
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
