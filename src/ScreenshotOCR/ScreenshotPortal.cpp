#include "ScreenshotOCR/ScreenshotPortal.h"

#include "Async/OneShot.h"
#include "ScreenshotOCR/PortalLog.h"
#include "ScreenshotOCR/PortalPermissionStore.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTimer>

#include <limits>
#include <memory>

namespace tessary {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString screenshotTable = QStringLiteral("screenshot");

using Result = ScreenshotPortal::Result;
using Kind = Result::Kind;

// How one exchange with the portal ended.
struct Answer {
    enum class Kind { response, error, noReply, noResponse };
    Kind kind = Kind::noReply;
    uint response = 2;
    QVariantMap results;
    QDBusMessage error;
    QString request; // the path whose Response this is
};

// Shared by the callbacks of one exchange; they outlive no coroutine frame's locals.
struct Exchange {
    QDBusConnection bus;
    async::OneShot<Answer> done;
    QString subscribed; // the path whose Response the receiver gets
    QString request; // the path the portal gave, once its reply came
    std::unique_ptr<detail::PortalResponseReceiver> receiver
        = std::make_unique<detail::PortalResponseReceiver>();

    explicit Exchange(QDBusConnection b)
        : bus(std::move(b))
    {
    }
    ~Exchange() { unsubscribe(); }

    bool subscribe(const QString& path)
    {
        if (!bus.connect(portalService, path, requestInterface, QStringLiteral("Response"), receiver.get(),
                SLOT(onResponse(uint, QVariantMap))))
            return false;
        unsubscribe();
        subscribed = path;
        return true;
    }

private:
    void unsubscribe()
    {
        if (!subscribed.isEmpty())
            bus.disconnect(portalService, subscribed, requestInterface, QStringLiteral("Response"),
                receiver.get(), SLOT(onResponse(uint, QVariantMap)));
    }
};

QString seconds(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

// One Screenshot call and its Response, or how it failed; at most `limit` in all.
QCoro::Task<Answer> exchange(QDBusConnection bus, bool interactive, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<Exchange>(bus);
    // The Response can come before the call's reply: subscribe on the request's predictable path first,
    // as the portal documentation asks.
    const QString token
        = QStringLiteral("tessary%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString expected = QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, token);
    state->subscribe(expected);
    QObject::connect(state->receiver.get(), &detail::PortalResponseReceiver::answered, state->receiver.get(),
        [done = state->done, weak = std::weak_ptr<Exchange>(state)](
            uint response, const QVariantMap& results) mutable {
            const auto s = weak.lock();
            done.fire(
                Answer { Answer::Kind::response, response, results, {}, s ? s->subscribed : QString() });
        });

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
        QStringLiteral("org.freedesktop.portal.Screenshot"), QStringLiteral("Screenshot"));
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("interactive"), interactive);
    options.insert(QStringLiteral("modal"), true);
    call << QString() << options;
    PortalLog::write(
        QStringLiteral("Screenshot call (interactive=%1), waiting up to %2")
            .arg(interactive ? QStringLiteral("true") : QStringLiteral("false"), seconds(limit)));

    const int ms = static_cast<int>(std::min<qint64>(limit.count(), std::numeric_limits<int>::max()));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, ms), state->receiver.get());
    const std::weak_ptr<Exchange> weak = state;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, state->receiver.get(),
        [weak](QDBusPendingCallWatcher* w) {
            const auto s = weak.lock();
            if (!s)
                return;
            const QDBusMessage reply = w->reply();
            if (reply.type() == QDBusMessage::ErrorMessage) {
                const bool timedOut
                    = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
                s->done.fire(Answer {
                    timedOut ? Answer::Kind::noReply : Answer::Kind::error, 2, {}, reply, s->subscribed });
                return;
            }
            // Portals before 0.9 ignore the token: follow the path they give.
            const QString path = QDBusPendingReply<QDBusObjectPath>(*w).value().path();
            s->request = path;
            if (!path.isEmpty() && path != s->subscribed)
                s->subscribe(path);
        });
    QTimer::singleShot(limit, Qt::PreciseTimer, state->receiver.get(), [weak] {
        if (const auto s = weak.lock())
            s->done.fire(Answer { s->request.isEmpty() ? Answer::Kind::noReply : Answer::Kind::noResponse, 2,
                {}, {}, s->subscribed });
    });

    const std::optional<Answer> answer = co_await state->done.wait();
    if (answer->kind == Answer::Kind::noReply || answer->kind == Answer::Kind::noResponse) {
        // Ends the portal's dialog, if it shows one, rather than leaving it for nobody.
        const QString path = state->request.isEmpty() ? expected : state->request;
        PortalLog::write(answer->kind == Answer::Kind::noReply
                ? QStringLiteral("Screenshot: no reply to the call within %1; closing %2")
                      .arg(seconds(limit), path)
                : QStringLiteral("Screenshot: no Response within %1; closing %2").arg(seconds(limit), path));
        bus.send(
            QDBusMessage::createMethodCall(portalService, path, requestInterface, QStringLiteral("Close")));
    }
    co_return *answer;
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

Result ScreenshotPortal::resultOf(uint response, const QVariantMap& results, bool interactive)
{
    switch (response) {
    case 0: {
        const QString uri = results.value(QStringLiteral("uri")).toString();
        if (uri.isEmpty())
            return { Kind::notTaken, {}, {} };
        return { Kind::taken, uri, {} };
    }
    case 1:
        // The portal shows a non-interactive capture no dialog of its own (its permission dialog's "no" or
        // dismissal is 2): a 1 there is the backend's failure, never the user's cancel.
        return { interactive ? Kind::cancelled : Kind::failedWithoutDialog, {}, {} };
    default:
        // 2 is "ended in some other way": a refusal only where the permission store says so.
        return { Kind::notTaken, {}, {} };
    }
}

Result::Kind ScreenshotPortal::kindOfError(const QString& name)
{
    static const QStringList noService {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        // xdg-desktop-portal offers the interface only when a backend provides it.
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
    };
    if (noService.contains(name))
        return Kind::unavailable;
    if (name == QLatin1String("org.freedesktop.portal.Error.NotAllowed")
        || name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied"))
        return Kind::notAllowed;
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout")
        || name == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return Kind::noAnswer;
    return Kind::failed;
}

QCoro::Task<Result> ScreenshotPortal::screenshot(bool interactive, ScreenshotTiming timing)
{
    return screenshot(QDBusConnection::sessionBus(), interactive, timing);
}

QCoro::Task<Result> ScreenshotPortal::screenshot(
    QDBusConnection bus, bool interactive, ScreenshotTiming timing)
{
    if (!bus.isConnected()) {
        PortalLog::write(QStringLiteral("no session bus: ") + PortalLog::clean(bus.lastError().message()));
        co_return Result { Kind::unavailable, {}, {} };
    }

    // The portal asks its permission store for full-screen captures only; choosing an area is consent.
    // What the store held before tells whether a dialog comes first and, after a refusal, whether it
    // was given just now or earlier.
    const QStringList appIDs = PortalPermissionStore::screenshotAppIDs();
    std::optional<PortalPermissionStore::Permissions> before;
    std::chrono::milliseconds limit = timing.portalAreaTimeout;
    if (!interactive) {
        before = co_await PortalPermissionStore::lookup(
            bus, screenshotTable, screenshotTable, timing.permissionLookupTimeout);
        limit = before && PortalPermissionStore::answeredForAll(*before, appIDs)
            ? timing.portalFullScreenTimeout
            : timing.portalPermissionTimeout;
    }

    const Answer answer = co_await exchange(bus, interactive, limit);
    switch (answer.kind) {
    case Answer::Kind::noReply:
    case Answer::Kind::noResponse:
        co_return Result { Kind::noAnswer, {}, {} };
    case Answer::Kind::error: {
        const Kind kind = kindOfError(answer.error.errorName());
        const QString meaning = kind == Kind::unavailable ? QStringLiteral(" (no screenshot service)")
            : kind == Kind::notAllowed                    ? QStringLiteral(" (not allowed)")
            : kind == Kind::noAnswer                      ? QStringLiteral(" (no answer)")
                                                          : QString();
        PortalLog::write(
            QStringLiteral("Screenshot call failed: ") + PortalLog::error(answer.error) + meaning);
        co_return Result { kind, {}, {} };
    }
    case Answer::Kind::response:
        break;
    }

    Result result = resultOf(answer.response, answer.results, interactive);
    const QString code = QStringLiteral("Screenshot response %1").arg(answer.response);
    switch (result.kind) {
    case Kind::taken:
        PortalLog::write(code + QStringLiteral(" (taken)"));
        co_return result;
    case Kind::cancelled:
        PortalLog::write(code + QStringLiteral(" (cancelled by the user)"));
        co_return result;
    case Kind::failedWithoutDialog:
        PortalLog::write(code
            + QStringLiteral(" to the non-interactive request %1 (failed: it showed no dialog to cancel)")
                  .arg(PortalLog::clean(answer.request)));
        co_return result;
    default:
        break;
    }
    if (answer.response == 0) {
        PortalLog::write(code + QStringLiteral(" without an image"));
        co_return result;
    }
    if (!interactive) {
        if (const auto earlier
            = before ? PortalPermissionStore::refusingApp(*before, appIDs) : std::nullopt) {
            PortalLog::write(code
                + QStringLiteral(" (refused: the answer stored for %1 is no)")
                      .arg(PortalLog::quoted(*earlier)));
            co_return Result { Kind::refusedEarlier, {}, *earlier };
        }
        const auto after = co_await PortalPermissionStore::lookup(
            bus, screenshotTable, screenshotTable, timing.permissionLookupTimeout);
        if (const auto now = after ? PortalPermissionStore::refusingApp(*after, appIDs) : std::nullopt) {
            PortalLog::write(code
                + QStringLiteral(" (refused in the permission dialog, now stored for %1)")
                      .arg(PortalLog::quoted(*now)));
            co_return Result { Kind::refusedNow, {}, *now };
        }
    }
    PortalLog::write(code + QStringLiteral(" (not taken, no refusal stored)"));
    co_return result;
}

} // namespace tessary
