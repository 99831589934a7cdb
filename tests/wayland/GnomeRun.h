#pragma once

// What the GNOME session runs share beyond SessionRunTest: their skips, the Wayland window focused by a
// click, and GNOME's "Add Keyboard Shortcuts" window that GNOME 48's GlobalShortcuts portal brings up.
#include "GnomeSession.h"
#include "SessionRun.h"

#include <QRect>
#include <QString>

#include <optional>
#include <string>

namespace tessary::wayland {

class GnomeRunTest : public SessionRunTest {
protected:
    // Skips without GNOME Shell or a PipeWire server, then as SessionRunTest does.
    void SetUp() override;

    GnomeSession& gnome() { return static_cast<GnomeSession&>(*session); }

    // Another program's native Wayland window titled `title`, maximised, with the keyboard's focus.
    void focusMaximisedWaylandWindow(const QString& title);
    // A click on the maximised Wayland window where none of the program's windows (with a title bar's
    // room) covers it, until it has the focus.
    void focusOther();

    // Waits up to `limit` for GNOME's window asking to add the shortcuts; where its Add button is. Before
    // it, GNOME Shell may ask whether GNOME Settings' window may take every key while it records one ("Allow
    // inhibiting shortcuts", Allow focused): Allow, as the user who wants the shortcuts does (a PNG). The
    // program's own accent buttons (Continue, Start) and the panel are not looked at.
    std::optional<QRect> awaitShortcutsWindow(milliseconds limit = portalLimit);
    // Whether the program's log comes to say that the portal bound all `count` shortcuts asked for.
    bool portalBound(int count);

    // The runs below read the shell's windows: GnomeSession::enableEval() before the session starts.

    // Signed in, the show-and-collapse key is live at once: GNOME asks about it over the language chooser,
    // in front with the focus, the main window out of its way (a PNG); Add, the portal binds the key, and the
    // main window is back (a PNG) before the run goes on with it.
    void addTheShowKeyAtSignIn();
    // GNOME's window with its Add button at `add` is, as the shell itself keeps its windows, the top one
    // there, nothing on screen above it overlapping it, and it has the focus: once the program has got out
    // of its way, which may take it the step-aside delay. The run neither raises nor clicks it before.
    void expectShortcutsWindowInFront(const QRect& add);
    // The program's main window, not minimised, as the shell keeps it.
    bool mainWindowShown();
    // The windows as the shell keeps them, one a line, bottom to top.
    static std::string windowList(const std::optional<QList<ShellWindow>>& windows);
};

} // namespace tessary::wayland
