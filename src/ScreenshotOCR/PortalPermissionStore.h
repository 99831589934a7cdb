#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tessary {

// The desktop's permission store (org.freedesktop.impl.portal.PermissionStore), where xdg-desktop-portal
// keeps the answers of its permission dialogs: the screenshot answers under table "screenshot", id
// "screenshot", one entry per app id, "yes" or "no".
namespace PortalPermissionStore {

// App id to the permissions stored for it.
using Permissions = QMap<QString, QStringList>;

// The entry `id` of `table`; empty when the store holds none; nothing when the store cannot be asked (no
// store on the bus, an error, no reply within `timeout`). Writes the call and its answer to the log.
QCoro::Task<std::optional<Permissions>> lookup(
    QDBusConnection bus, QString table, QString id, std::chrono::milliseconds timeout);

// The app ids the portal may file this program's answers under: "" (xdg-desktop-portal before 1.17 gives
// every unsandboxed program that id) and, when the program runs in a desktop launcher's systemd unit,
// its desktop entry's id (newer portals read the id from that unit).
QStringList screenshotAppIDs();
// The same from the text of /proc/self/cgroup and the desktop entry's id.
QStringList screenshotAppIDs(const QString& cgroups, const QString& desktopID);

// The first of `appIDs` whose stored answer is "no".
std::optional<QString> refusingApp(const Permissions& permissions, const QStringList& appIDs);
// Whether every one of `appIDs` has an answer stored, so that the portal shows no dialog.
bool answeredForAll(const Permissions& permissions, const QStringList& appIDs);

// A shell command that removes the stored screenshot answer of `appID`, so that the desktop asks again
// (gdbus comes with GLib, which every portal needs). The id is quoted for the shell.
QString forgetCommand(const QString& appID);
// The app id of a text that is exactly forgetCommand(id) for some id; nothing for any other text.
std::optional<QString> forgetCommandsAppID(const QString& command);

} // namespace PortalPermissionStore
} // namespace tessary
