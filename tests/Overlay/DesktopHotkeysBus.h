#pragma once

#include "Overlay/DesktopHotkeyTiming.h"
#include "Overlay/OverlayHotkeys.h"
#include "SenderlessReplies.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace tessary::test {

// Spins the event loop until `done` or the deadline; whether `done` came.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(deadline);
    while (!done() && limit.isActive()) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Once the bus has answered, it has passed on everything the connection sent before.
inline void roundTrip(QDBusConnection bus)
{
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                 QStringLiteral("GetId")),
        QDBus::Block, 5000);
}

// The program's side of a desktop service's tests: hotkeys registering through `Backend` on the given
// connection, with what they fired and how often they were told of later failures.
template <class Backend> struct DesktopHotkeysProgram {
    DesktopHotkeysProgram(QDBusConnection bus, DesktopHotkeyTiming timing)
        : backend(std::make_shared<Backend>(std::move(bus), timing))
        , hotkeys(std::make_unique<OverlayHotkeys>(
              [this](OverlayHotkeyAction a) { fired.push_back(a); }, backend))
    {
        hotkeys->setFailuresChanged([this] { ++failuresChanged; });
    }

    // Installs, waits for the service's answers, and gives what installing the same bindings gives then.
    OverlayHotkeys::Failures install(const HotkeyBindings& bindings)
    {
        hotkeys->installGlobal(bindings);
        EXPECT_TRUE(spinUntil([this] { return !backend->isAwaitingAnswers(); }));
        return hotkeys->installGlobal(bindings);
    }

    std::shared_ptr<Backend> backend;
    std::vector<OverlayHotkeyAction> fired;
    int failuresChanged = 0;
    std::unique_ptr<OverlayHotkeys> hotkeys;
};

// Every action failing with registrationFailed(status).
inline OverlayHotkeys::Failures everyActionFailing(std::int32_t status)
{
    OverlayHotkeys::Failures failures;
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases)
        failures.emplace(action, OverlayHotkeyError::registrationFailed(action, status));
    return failures;
}

// How the program's connection reads the services' replies: with the sender's unique name, as Qt 6.4
// gives it, or without (Qt 6.8).
enum class Replies { withSender, withoutSender };

inline const char* repliesName(Replies replies)
{
    return replies == Replies::withSender ? "repliesWithSender" : "repliesWithoutSender";
}

inline void PrintTo(Replies replies, std::ostream* out)
{
    *out << repliesName(replies);
}

// A session bus of the suite's own, and for each test a connection to it of a name of its own: the
// program's side, with a unique name no earlier test had; client(Replies::withoutSender) reaches the
// bus through a relay that takes the replies' senders out.
class DesktopHotkeysBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new PrivateSessionBus;
        failure_ = new QString(bus_->start());
        if (failure_->isEmpty()) {
            relay_ = new SenderlessReplies(bus_->address());
            *failure_ = relay_->start();
        }
    }
    static void TearDownTestSuite()
    {
        delete relay_;
        delete bus_;
        delete failure_;
        relay_ = nullptr;
        bus_ = nullptr;
        failure_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure_->isEmpty()) << failure_->toStdString();
        name_ = QStringLiteral("tessary-hotkeys-client-%1").arg(++clients_);
        for (const Replies replies : { Replies::withSender, Replies::withoutSender }) {
            const QString address = replies == Replies::withSender ? bus_->address() : relay_->address();
            const QDBusConnection connection = QDBusConnection::connectToBus(address, connectionName(replies));
            ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        }
    }
    void TearDown() override
    {
        for (const Replies replies : { Replies::withSender, Replies::withoutSender })
            QDBusConnection::disconnectFromBus(connectionName(replies));
    }

    QDBusConnection client(Replies replies = Replies::withSender) const
    {
        return QDBusConnection(connectionName(replies));
    }
    static QString address() { return bus_->address(); }

private:
    QString connectionName(Replies replies) const
    {
        return replies == Replies::withSender ? name_ : name_ + QStringLiteral("-senderless");
    }

    static inline PrivateSessionBus* bus_ = nullptr;
    static inline SenderlessReplies* relay_ = nullptr;
    static inline QString* failure_ = nullptr;
    static inline int clients_ = 0;
    QString name_;
};

} // namespace tessary::test
