#pragma once

// A headless GNOME Shell session of a test's own, as a user's Wayland desktop has it: GNOME Shell on a
// virtual monitor with its XWayland, a private system bus and session bus, PipeWire (mutter's screen cast
// and the program's sound), and the desktop portal with its GNOME backends started on demand by the
// session bus. It runs as SessionUser (GNOME Shell refuses root). Everything it started ends with the
// object, also when the test failed half-way.
#include "E2EHarness.h"
#include "PrivateDesktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QList>
#include <QRect>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tessary::wayland {

// A window as GNOME Shell keeps it.
struct ShellWindow {
    QString title;
    QString wmClass;
    qint64 pid = 0;
    QRect frame; // with its title bar
    bool minimized = false;
    bool focused = false;
};

class GnomeSession : public PrivateDesktop {
public:
    static constexpr QSize monitorSize { 1600, 900 };

    GnomeSession();
    ~GnomeSession() override;

    // Empty when the shell runs, its XWayland answers and the overview is left; otherwise what did not
    // come up. `installPrefix` (where a program was installed) joins PATH and XDG_DATA_DIRS, as a system
    // prefix would, so that the shell knows the program's desktop entry.
    QString start(const QString& installPrefix = {}) override;

    // The compositor's whole screen through org.gnome.Shell.Screenshot, as gnome-screenshot takes it (the
    // shell lets the owner of its bus name do so); a null image when it failed.
    QImage grabScreen() override;

    // The shell's and the session bus's output (the bus's is the activated portals'), for a failure.
    QString logs() override;

    // The shell's own account of its windows through its Eval call, which only its unsafe mode answers: set
    // before start(). Unsafe mode lets any bus client call what the shell keeps for its own tools; the
    // windows, their stacking and focus are the same.
    void enableEval() { eval_ = true; }
    // Every window on the current workspace from the bottom of the stack to its top, as the shell stacks
    // them; nothing when the shell did not answer.
    std::optional<QList<ShellWindow>> windowsByStacking();

    // Settings in GSettings' keyfile syntax the session starts with besides its own; before start().
    void addSettings(const QString& keyfile) { extraSettings_ += keyfile; }
    // GNOME's settings daemon for the keyboard's shortcuts (gsd-media-keys), as a GNOME session runs it:
    // it runs the custom shortcuts whatever window has focus, its keys grabbed through the shell. Empty once
    // it owns its bus name, else why not.
    QString startMediaKeys();
    // A key of GSettings as the session's programs read it (`gsettings get`), in GVariant's text; nothing
    // when it could not be read. `schema` may carry a relocatable schema's path ("schema:/path/").
    std::optional<QString> setting(const QString& schema, const QString& key);

protected:
    void addDesktopVariables(QProcessEnvironment& env) const override;

private:
    QString startShell();
    QString leaveOverview();

    e2e::ChildProcess shell_;
    e2e::ChildProcess mediaKeys_;
    QString extraSettings_;
    int shots_ = 0;
    bool screenshotNameTaken_ = false;
    bool eval_ = false;
};

} // namespace tessary::wayland
