#pragma once

#include "Overlay/HotkeyBindings.h"
#include "Overlay/HotkeyService.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessary {

// The file the desktop's commands run, or why no command can run it (its path is then not to be used).
struct CommandProgram {
    QString path;
    std::optional<QString> problem;

    bool operator==(const CommandProgram&) const = default;
};

// Whether the hotkeys are in GNOME's keyboard shortcuts now: set by the hotkey settings once adding or
// removing them went through, and followed by every line that says what holds (the hints' reminder card).
// Main thread only.
class GnomeShortcutsState : public QObject {
    Q_OBJECT

public:
    static GnomeShortcutsState& shared();

    bool isAdded() const { return added_; }
    void setAdded(bool added);

signals:
    void addedChanged(bool added);

private:
    bool added_ = false;
};

// How many of the registered hotkeys only X11 grabs hold beside the desktop's shortcut service, which has
// not taken them (its answer awaited, refused, none, or the service gone): those work only while an X11
// window has focus.
enum class GrabOnlyHotkeys {
    none,
    some,
    all,
};

// That, as the hotkey settings last found it, for every line that says what holds (the hints' reminder
// card). Main thread only.
class HotkeyGrabsState : public QObject {
    Q_OBJECT

public:
    static HotkeyGrabsState& shared();

    GrabOnlyHotkeys grabOnly() const { return grabOnly_; }
    void setGrabOnly(GrabOnlyHotkeys grabOnly);

signals:
    void grabOnlyChanged(GrabOnlyHotkeys grabOnly);

private:
    GrabOnlyHotkeys grabOnly_ = GrabOnlyHotkeys::none;
};

// What this desktop lets the global hotkeys do, and what it offers for keys the program cannot register
// itself. Every place that lists the hotkeys says it there: the hotkeys page, the hints window's reminder
// card.
struct HotkeyDesktop {
    bool hasXServer = true; // key grabs need one
    HotkeyDesktopKind kind; // which service registers the keys, and what the session is
    QString executable; // this program's absolute path, which desktop shortcuts run
    std::optional<QString> executableProblem; // why no command can run `executable`

    // How far the hotkeys reach here.
    enum class Reach {
        x11Session, // grabs on an X11 session: every window
        desktopService, // the portal or KGlobalAccel registered them: every window
        gnomeWayland, // grabs through XWayland on GNOME, which can run `--action` from its own shortcuts
        otherWayland, // grabs through XWayland on another compositor, which binds keys in its configuration
        unavailable, // nothing can register keys
    };

    // This session: the kind set by setSessionKind once the session has been probed, else what the
    // environment says about Wayland, with grabs on the X server.
    static HotkeyDesktop current();
    static void setSessionKind(const HotkeyDesktopKind& kind);
    // The file the commands run: $APPIMAGE where it names an existing file by its absolute path (the running
    // file is then inside the image's temporary mount), else the running file; both as the system's bytes.
    static QByteArray commandFile(const QByteArray& appImage, const QByteArray& runningFile);
    // The path of the file that `link` (/proc/self/exe) leads to, as the system's bytes: Qt's own gives
    // nothing where they are not UTF-8. Empty when that file no longer has the name the link gives (replaced
    // or removed while it runs).
    static QByteArray runningFile(const QByteArray& link);
    // `file` for a command, or why it cannot be one: no path (the running file was replaced or removed), a
    // folder or file name that is not UTF-8 text, or a path in the temporary folder, which does not last.
    static CommandProgram commandProgram(const QByteArray& file);
    // This process's: commandProgram(commandFile($APPIMAGE, runningFile("/proc/self/exe"))).
    static CommandProgram currentProgram();

    bool isWayland() const { return kind.isWayland; }
    Reach reach() const;
    // Through XWayland the grabs see keys only while a window of an X11 program has focus.
    bool keysNeedX11Focus() const { return reach() == Reach::gnomeWayland || reach() == Reach::otherWayland; }
    // Whether GNOME's own keyboard shortcuts are offered for the keys: where the grabs hold them through
    // XWayland on GNOME, all of them or those the desktop's service has not taken.
    bool offersGnomeShortcuts(GrabOnlyHotkeys grabOnly) const
    {
        return reach() == Reach::gnomeWayland
            || (reach() == Reach::desktopService && kind.isGnome && kind.isWayland && hasXServer
                && grabOnly != GrabOnlyHotkeys::none);
    }
    // Whether the session may come to offer them (GNOME on Wayland with an X server): the hotkey settings
    // attach GNOME's shortcuts there.
    bool mayOfferGnomeShortcuts() const { return kind.isGnome && kind.isWayland && hasXServer; }

    // The line that says so.
    static QString x11FocusNote();

    // The lines to put in the compositor's configuration, one per bound action in declaration order
    // (sway's `bindsym`, Hyprland's `bind`, else the key and the command), each written so that, once the
    // compositor has read it, the shell gets the quoted command; empty when nothing is bound or
    // configurationProblem() says why none can be written.
    QStringList configurationLines(const HotkeyBindings& bindings) const;
    // Why no line can hold the command here: the program's own problem, a control character in its path (a
    // line break would start another line), or a character the compositor's configuration cannot escape.
    std::optional<QString> configurationProblem() const;

    // The command that performs `action` in the running program: the quoted path, "--action" and the
    // action's name, as a POSIX shell and GLib's g_shell_parse_argv read it.
    static QString actionCommand(const QString& executable, OverlayHotkeyAction action);
    // The same for a GNOME custom shortcut, which GNOME runs as a desktop entry's Exec line (GLib's
    // g_app_info_create_from_commandline): its % field codes applied first, so every % is doubled.
    static QString gnomeCommand(const QString& executable, OverlayHotkeyAction action);
    // The action's NAME for `--action NAME` ("toggle-visibility"): its case name in words joined by "-".
    static QString actionName(OverlayHotkeyAction action);
    // `text` in single quotes, a quote inside as '\''.
    static QString shellQuoted(const QString& text);
    // The X keysym name of a stored key on a US layout ("b", "Return", "F5"), as GNOME's accelerators,
    // sway and Hyprland name keys; nothing for a key without one (the modifier keys themselves).
    static std::optional<QString> keysymName(std::uint16_t keyCode);

    bool operator==(const HotkeyDesktop&) const = default;
};

} // namespace tessary
