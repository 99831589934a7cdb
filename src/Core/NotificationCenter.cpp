#include "Core/NotificationCenter.h"

#include "Core/UpdateGate.h"

#include <QCoreApplication>
#include <QThread>

namespace tessary {

NotificationCenter::NotificationCenter()
{
    // Belongs to the main thread whoever touches it first; it never needs its own events anyway.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

NotificationCenter& NotificationCenter::instance()
{
    // Never destroyed: it outlives every receiver, including those torn down after the application.
    static NotificationCenter* const center = new NotificationCenter;
    return *center;
}

bool NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    if (name == QLatin1String(UpdateGate::didRequireUpdate)) {
        emit appUpdateRequired(userInfo);
        return true;
    }
    return false;
}

} // namespace tessary
