#pragma once

#include "Overlay/DesktopHotkeyTiming.h"
#include "Overlay/HotkeyService.h"

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tessary {

// Which service delivers the global hotkeys in this session, in the order they are preferred: the
// GlobalShortcuts portal where it has the interface, KGlobalAccel on KDE, X11 grabs where there is an X
// server, else none. On KDE KGlobalAccel comes before the portal: Plasma 5.27's portal backend binds none
// of the triggers a program asks for (BindShortcuts answers an empty list and sends the user to System
// Settings), and it names a program without an app id, as every program run from the host is, after the
// portal session's random token, so that what the user assigns there is gone at the next start.
// KGlobalAccel takes the keys and keeps them under the program's own name.
namespace HotkeyServiceProbe {

// An installed backend of the desktop portal, as its .portal file names it.
struct PortalBackend {
    QStringList interfaces; // Interfaces
    QStringList useIn; // UseIn: the desktops it serves; empty for any
    QString dbusName {}; // DBusName: the backend's own name on the session bus

    bool operator==(const PortalBackend&) const = default;
};

// The backends' .portal files in the xdg-desktop-portal/portals folders of `dataDirs` (":"-separated,
// XDG_DATA_DIRS); a folder's file hides another's of the same name further on.
QList<PortalBackend> installedPortalBackends(const QString& dataDirs);

// The session's environment as far as the hotkeys care.
struct Environment {
    QString currentDesktop; // XDG_CURRENT_DESKTOP, a ":"-separated list ("ubuntu:GNOME", "KDE")
    QString sessionType; // XDG_SESSION_TYPE
    QString waylandDisplay; // WAYLAND_DISPLAY
    QString swaySocket; // SWAYSOCK
    QString busAddress; // DBUS_SESSION_BUS_ADDRESS
    QList<PortalBackend> portalBackends; // installed under XDG_DATA_DIRS

    static Environment current();
};

// Whether the portal's GlobalShortcuts can be this desktop's: an installed backend has it for one of the
// session's desktops or for any, or no backend is known. xdg-desktop-portal before 1.18 offers an
// interface that no backend of the desktop has from another desktop's backend (GNOME 43 with KDE's
// installed beside it), which then does not serve this desktop (it is not started, or binds no key).
bool portalShortcutsServeDesktop(const Environment& environment);
// The bus names of the installed backends that have GlobalShortcuts for one of the session's desktops or
// for any: one of them holds the portal's shortcut sessions on its behalf.
QStringList shortcutsBackendNames(const Environment& environment);

// What the session bus said.
struct BusAnswers {
    std::optional<uint> portalVersion; // the GlobalShortcuts portal's "version" property, when readable
    bool kGlobalAccelOwned = false; // org.kde.kglobalaccel has an owner
    bool kGlobalAccelActivatable = false; // the bus can start it

    bool operator==(const BusAnswers&) const = default;
};

// Asks `bus`, each question within `limit`, in the order of preference for `environment`: the second
// service only where the first is not there.
BusAnswers ask(QDBusConnection bus, std::chrono::milliseconds limit, const Environment& environment = {});
// Whether the portal would serve this desktop but is passed over for want of the installed program: GNOME's
// takes a program that is not sandboxed only by an app id naming an installed desktop entry.
bool portalWantsInstalledEntry(const Environment& environment, const BusAnswers& answers, bool hasInstalledEntry);
// The service in the preferred order; the portal only where portalShortcutsServeDesktop and not
// portalWantsInstalledEntry. KGlobalAccel counts when it runs, or when the bus can start it on KDE (elsewhere
// a KDE program's package may have installed it without the desktop that fires it). `hasInstalledEntry`:
// the program's desktop entry is installed (DesktopAppId::installedEntry()).
HotkeyService choose(
    const Environment& environment, const BusAnswers& answers, bool hasXConnection, bool hasInstalledEntry);
// The session's kind of desktop, with `service`; `needsInstalledProgram` as given.
HotkeyDesktopKind describe(
    const Environment& environment, HotkeyService service, bool needsInstalledProgram = false);
// Why the portal, which answered, was not chosen.
enum class PortalPassedOver {
    no, // chosen, or not there to choose
    anotherDesktopsBackend, // only another desktop's backend has its shortcuts
    noInstalledEntry, // GNOME's takes the program only by its installed desktop entry, and there is none
};
PortalPassedOver portalPassedOver(const Environment& environment, const BusAnswers& answers, bool hasInstalledEntry);
// The log's line for the choice; where the portal was passed over for X11 grabs, it says why.
QString choiceLine(HotkeyService service, const BusAnswers& answers, const Environment& environment,
    PortalPassedOver passedOver = PortalPassedOver::no);

// This session's service: probed on the first call, on the main thread, and logged once ("[hotkeys] ...");
// the same answer afterwards. Without DBUS_SESSION_BUS_ADDRESS no bus connection is made at all.
HotkeyService sessionService(DesktopHotkeyTiming timing = {});

} // namespace HotkeyServiceProbe

// What the hotkey settings page shows for this session: its kind of desktop and the service that
// delivers the hotkeys (probed on first use). Main thread only.
HotkeyDesktopKind hotkeyDesktopKind();

} // namespace tessary
