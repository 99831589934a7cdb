#include "RemoteInput.h"

#include "E2EHarness.h"
#include "GnomeSession.h"

#include <QDBusObjectPath>
#include <QVariantMap>

#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tessary::wayland {

using namespace std::chrono_literals;

namespace {

const QString remoteDesktop = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString screenCast = QStringLiteral("org.gnome.Mutter.ScreenCast");

} // namespace

RemoteInput::RemoteInput(QDBusConnection bus)
    : bus_(std::move(bus))
{
}

RemoteInput::~RemoteInput()
{
    if (!session_.isEmpty())
        call(QStringLiteral("Stop"), {});
}

bool RemoteInput::call(const QString& method, const QVariantList& arguments)
{
    const QDBusMessage answer = callMethod(
        bus_, remoteDesktop, session_, remoteDesktop + QStringLiteral(".Session"), method, arguments);
    if (answer.type() != QDBusMessage::ReplyMessage) {
        lastError_ = method + QStringLiteral(": ") + answer.errorMessage();
        return false;
    }
    return true;
}

namespace {

// The object path a call answered; empty when it failed, `why` saying so.
QString pathAnswered(const QDBusMessage& answer, const QString& what, QString& why)
{
    if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
        return answer.arguments().first().value<QDBusObjectPath>().path();
    why = what + QStringLiteral(": ") + answer.errorMessage();
    return {};
}

} // namespace

QString RemoteInput::start()
{
    QString why;
    session_ = pathAnswered(callMethod(bus_, remoteDesktop, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                                remoteDesktop, QStringLiteral("CreateSession")),
        QStringLiteral("RemoteDesktop.CreateSession"), why);
    if (session_.isEmpty())
        return why;
    const QString id = busProperty(bus_, remoteDesktop, session_, remoteDesktop + QStringLiteral(".Session"),
        QStringLiteral("SessionId"))
                           .toString();
    if (id.isEmpty())
        return QStringLiteral("the remote desktop session has no SessionId");

    // The stream of the primary monitor ("" names it): pointer positions are given in its pixels, which are
    // the X11 root's too (one monitor at 0,0, scale 1).
    const QString castSession
        = pathAnswered(callMethod(bus_, screenCast, QStringLiteral("/org/gnome/Mutter/ScreenCast"),
                           screenCast, QStringLiteral("CreateSession"),
                           { QVariantMap { { QStringLiteral("remote-desktop-session-id"), id } } }),
            QStringLiteral("ScreenCast.CreateSession"), why);
    if (castSession.isEmpty())
        return why;
    stream_ = pathAnswered(callMethod(bus_, screenCast, castSession, screenCast + QStringLiteral(".Session"),
                               QStringLiteral("RecordMonitor"), { QString(), QVariantMap() }),
        QStringLiteral("ScreenCast.RecordMonitor"), why);
    if (stream_.isEmpty())
        return why;

    if (!call(QStringLiteral("Start"), {}))
        return lastError_;
    // The stream takes a moment to be set up (PipeWire), and pointer positions are refused until then.
    if (!e2e::waitUntil([this] { return moveTo(QPoint(1, 1)); }, 20s))
        return QStringLiteral("the pointer cannot be moved: ") + lastError_;
    // A new virtual keyboard can lose its first key.
    if (!key(keysym::shift))
        return lastError_;
    return {};
}

bool RemoteInput::keysymEvent(std::uint32_t keysym, bool pressed)
{
    return call(QStringLiteral("NotifyKeyboardKeysym"), { QVariant::fromValue(uint(keysym)), pressed });
}

bool RemoteInput::key(std::uint32_t keysym, const QList<std::uint32_t>& modifiers)
{
    bool ok = true;
    for (const std::uint32_t modifier : modifiers)
        ok = ok && keysymEvent(modifier, true);
    ok = ok && keysymEvent(keysym, true) && keysymEvent(keysym, false);
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
        ok = keysymEvent(*it, false) && ok;
    return ok;
}

bool RemoteInput::type(const QString& text)
{
    for (const char32_t c : text.toUcs4()) {
        // Latin-1 characters are their own keysyms; the rest are Unicode keysyms.
        const std::uint32_t keysym = c < 0x100 ? c : 0x01000000 | c;
        if (!key(keysym))
            return false;
    }
    return true;
}

bool RemoteInput::moveTo(const QPoint& global)
{
    return call(QStringLiteral("NotifyPointerMotionAbsolute"),
        { stream_, double(global.x()) + 0.5, double(global.y()) + 0.5 });
}

bool RemoteInput::click(const QPoint& global)
{
    // A step away first: the last motion is one inside the target, as a hover needs.
    return moveTo(global - QPoint(3, 0)) && moveTo(global)
        && call(QStringLiteral("NotifyPointerButton"), { int(BTN_LEFT), true })
        && call(QStringLiteral("NotifyPointerButton"), { int(BTN_LEFT), false });
}

bool RemoteInput::drag(const QPoint& from, const QPoint& to)
{
    // At a hand's pace: GNOME 48 draws an X11 window's title bar in a client of its own
    // (mutter-x11-frames), which starts the move only once it has seen the press and the first motions;
    // a burst of events has the button up again before the move begins, and the window stays.
    using namespace std::chrono_literals;
    if (!moveTo(from) || !call(QStringLiteral("NotifyPointerButton"), { int(BTN_LEFT), true }))
        return false;
    std::this_thread::sleep_for(150ms);
    bool moved = true;
    for (int step = 1; step <= 8 && moved; ++step) {
        moved = moveTo(from + (to - from) * step / 8);
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(150ms);
    return call(QStringLiteral("NotifyPointerButton"), { int(BTN_LEFT), false }) && moved;
}

bool RemoteInput::scroll(const QPoint& global, int notches)
{
    // Axis 0 is the vertical one; a step is one notch of a wheel, as mutter takes a wheel's notches from
    // the hardware. One at a time at a hand's pace: a client that reads the wheel's device anew at the
    // first notch (SessionRunTest::scrollIntoView says when) counts the next ones only once it has.
    if (!moveTo(global))
        return false;
    for (int notch = 0; notch < std::abs(notches); ++notch) {
        if (notch > 0)
            std::this_thread::sleep_for(150ms);
        if (!call(QStringLiteral("NotifyPointerAxisDiscrete"), { uint(0), notches < 0 ? -1 : 1 }))
            return false;
    }
    return true;
}

} // namespace tessary::wayland
