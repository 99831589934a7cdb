#include "Overlay/DesktopAppId.h"

#include <QGuiApplication>
#include <QStandardPaths>

namespace tessary::DesktopAppId {

QString id()
{
    const QString name = QGuiApplication::desktopFileName();
    return name.isEmpty() ? programId : name;
}

QString installedEntry()
{
    return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id() + QStringLiteral(".desktop"));
}

} // namespace tessary::DesktopAppId
