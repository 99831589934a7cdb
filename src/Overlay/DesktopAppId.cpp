/*
 * Finds the desktop id of the running program and its installed entry, and keeps the portal's last
 * refusal in one process-wide string that is read and replaced without a lock.
 */
#include "Overlay/DesktopAppId.h"

#include <QGuiApplication>
#include <QStandardPaths>

namespace tessary::DesktopAppId {

namespace {

QString& refusalText()
{
    static QString text;
    return text;
}

} // namespace

QString id()
{
    const QString name = QGuiApplication::desktopFileName();
    return name.isEmpty() ? programId : name;
}

QString installedEntry()
{
    return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id() + QStringLiteral(".desktop"));
}

QString refusal()
{
    return refusalText();
}

void setRefusal(const QString& message)
{
    refusalText() = message;
}

} // namespace tessary::DesktopAppId
