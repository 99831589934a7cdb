#include "ScreenshotOCR/ScreenshotPortal.h"

#include "Async/OneShot.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace tessary {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

using Result = ScreenshotPortal::Result;

bool connectResponse(QDBusConnection& bus, const QString& path, detail::PortalResponseReceiver* receiver)
{
    return bus.connect(portalService, path, requestInterface, QStringLiteral("Response"), receiver,
                       SLOT(onResponse(uint, QVariantMap)));
}

} // namespace

bool ScreenshotPortal::isNeeded()
{
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return true;
    // Through XWayland the X11 grab sees only other X11 clients' windows, not the desktop.
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

Result ScreenshotPortal::resultOf(uint response, const QVariantMap& results)
{
    switch (response) {
    case 0: {
        const QString uri = results.value(QStringLiteral("uri")).toString();
        if (uri.isEmpty())
            return {Result::Kind::failed, {}};
        return {Result::Kind::taken, uri};
    }
    case 1:
        return {Result::Kind::cancelled, {}};
    default:
        // xdg-desktop-portal answers 2 when the permission store or the user's answer refuses access.
        return {Result::Kind::refused, {}};
    }
}

QCoro::Task<Result> ScreenshotPortal::screenshot(bool interactive, std::chrono::milliseconds timeout)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return Result {Result::Kind::failed, {}};

    // The Response signal can come before the call's reply: subscribe on the request's predictable path
    // first, as the portal documentation asks.
    const QString token = QStringLiteral("tessary%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString expectedPath = QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, token);

    auto receiver = std::make_unique<detail::PortalResponseReceiver>();
    async::OneShot<Result> done;
    QObject::connect(receiver.get(), &detail::PortalResponseReceiver::answered, receiver.get(),
                     [done](uint response, const QVariantMap& results) mutable { done.fire(resultOf(response, results)); });
    QString subscribed = connectResponse(bus, expectedPath, receiver.get()) ? expectedPath : QString();

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
                                                       QStringLiteral("org.freedesktop.portal.Screenshot"),
                                                       QStringLiteral("Screenshot"));
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("interactive"), interactive);
    options.insert(QStringLiteral("modal"), true);
    call << QString() << options;

    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), receiver.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver.get(),
                     [done, &bus, &subscribed, receiver = receiver.get()](QDBusPendingCallWatcher* w) mutable {
                         QDBusPendingReply<QDBusObjectPath> reply = *w;
                         if (reply.isError()) {
                             const QString name = reply.error().name();
                             const bool refused = name == QLatin1String("org.freedesktop.portal.Error.NotAllowed")
                                 || name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied");
                             done.fire(Result {refused ? Result::Kind::refused : Result::Kind::failed, {}});
                             return;
                         }
                         // Older portals ignore the token: follow the path they give.
                         const QString path = reply.value().path();
                         if (path != subscribed && connectResponse(bus, path, receiver))
                             subscribed = path;
                     });
    QTimer::singleShot(timeout, receiver.get(), [done]() mutable { done.fire(Result {Result::Kind::failed, {}}); });

    const Result result = *co_await done.wait();
    if (!subscribed.isEmpty())
        bus.disconnect(portalService, subscribed, requestInterface, QStringLiteral("Response"), receiver.get(),
                       SLOT(onResponse(uint, QVariantMap)));
    co_return result;
}

} // namespace tessary
