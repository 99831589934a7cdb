#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <functional>
#include <memory>
#include <vector>

namespace tessary::test {

// An object on a test's bus whose every call goes to `handle` (true: handled, and replied to or kept).
class BusObject : public QDBusVirtualObject {
public:
    explicit BusObject(std::function<bool(const QDBusMessage&)> handle)
        : handle_(std::move(handle))
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        return handle_(message);
    }

private:
    std::function<bool(const QDBusMessage&)> handle_;
};

// A connection of its own to a test's bus, under a name no other connection of the process has, with the
// objects and names it offers there: a service that a test stands in for. All of it goes with it.
class BusPeer {
public:
    BusPeer(QString address, const QString& namePrefix)
        : address_(std::move(address))
        , name_(QStringLiteral("%1-%2").arg(namePrefix).arg(++instances()))
    {
    }
    ~BusPeer()
    {
        QDBusConnection connection = bus();
        for (const QString& path : paths_)
            connection.unregisterObject(path, QDBusConnection::UnregisterTree);
        for (const QString& service : services_)
            connection.unregisterService(service);
        QDBusConnection::disconnectFromBus(name_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    QDBusConnection bus() const { return QDBusConnection(name_); }

    // Empty when connected, otherwise why not; `who` names the service in that.
    QString connect(const QString& who)
    {
        const QDBusConnection connection = QDBusConnection::connectToBus(address_, name_);
        if (!connection.isConnected())
            return who + QStringLiteral(" cannot reach the bus: ") + connection.lastError().message();
        return {};
    }

    // `handle` answers the calls to `path` (and below it, with SubPath), and the connection takes the name
    // `service`; empty when done, otherwise why not.
    QString offer(const QString& who, const QString& path, const QString& service,
        std::function<bool(const QDBusMessage&)> handle,
        QDBusConnection::VirtualObjectRegisterOption option = QDBusConnection::SingleNode)
    {
        QDBusConnection connection = bus();
        objects_.push_back(std::make_unique<BusObject>(std::move(handle)));
        if (!connection.registerVirtualObject(path, objects_.back().get(), option))
            return who + QStringLiteral("'s object is taken");
        paths_.push_back(path);
        if (!connection.registerService(service))
            return who + QStringLiteral("'s name is taken: ") + connection.lastError().message();
        services_.push_back(service);
        return {};
    }

private:
    static int& instances()
    {
        static int count = 0;
        return count;
    }

    QString address_;
    QString name_;
    std::vector<std::unique_ptr<BusObject>> objects_;
    std::vector<QString> paths_;
    std::vector<QString> services_;
};

} // namespace tessary::test
