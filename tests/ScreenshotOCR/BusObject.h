#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <functional>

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

} // namespace tessary::test
