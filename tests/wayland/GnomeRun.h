#pragma once

// What the GNOME session runs share beyond SessionRunTest: their skips, the Wayland window focused by a
// click, and GNOME's "Add Keyboard Shortcuts" window that GNOME 48's GlobalShortcuts portal brings up.
#include "GnomeSession.h"
#include "SessionRun.h"

#include <QRect>
#include <QString>

#include <optional>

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
};

} // namespace tessary::wayland
