#pragma once

// A headless KDE Plasma session of a test's own, as a user's Wayland desktop has it: KWin on a virtual
// output (or in a window of an X server of the session's own, see `nestedInX`) with its XWayland, two
// virtual desktops, a private system bus and session bus, a sound server, and the desktop portal with its
// KDE backend started on demand by the session bus. KWin serves the session's global shortcuts
// (org.kde.kglobalaccel) itself. It runs as SessionUser, and so does a helper (the KWinHelper executable)
// that fakes input and takes screenshots through KWin, which allows both only to programs that a desktop
// entry names. Everything it started ends with the object, also when the test failed half-way.
#include "E2EHarness.h"
#include "PrivateDesktop.h"
#include "support/XvfbServer.h"

#include <QJsonValue>
#include <QSize>

#include <optional>

namespace tessary::wayland {

class KdeSession : public PrivateDesktop {
public:
    static constexpr QSize screenSize { 1600, 900 };

    // `helper`: the KWinHelper executable, copied into the session's folder for KWin to trust.
    explicit KdeSession(QString helper);
    ~KdeSession() override;

    // The installed KWin, which the session runs a copy of: the installed one carries a file capability
    // that a container refuses, and the copy must still be named kwin_wayland.
    static QString installedKWin();

    // Empty when KWin runs, its XWayland answers and the helper has bound KWin's fake input; otherwise
    // what did not come up.
    QString start(const QString& installPrefix = {}) override;

    // Whether KWin runs in a window of an X server of the session's own (an Xvfb of the screen's size) in
    // place of a virtual output. KWin 6 composites with OpenGL only on a render node (/dev/dri/renderD*):
    // without one it paints in software and offers no org.kde.KWin.ScreenShot2, so neither the portal's
    // captures nor a screenshot of KWin's own can be taken; what it paints into that window still can be.
    // KWin 5 composites with OpenGL in software too, and keeps its virtual output.
    bool nestedInX() const { return nestedInX_; }

    // KWin's whole screen: through org.kde.KWin.ScreenShot2 (by the helper), or when KWin is nested, the
    // X server's screen that its window covers.
    QImage grabScreen() override;
    // KWin's, the helper's and the session bus's output (the bus's is the activated portals').
    QString logs() override;

    // A command of the helper's ("key 30 1", "move 10 20", "button 272 1", "axis 0 10"); empty when KWin has
    // handled it, else why not.
    QString helperCommand(const QString& command);

    // Runs `body` as a KWin script (org.kde.kwin.Scripting) and returns the value of its last
    // `report(value)` call; nothing when the script did not run through.
    std::optional<QJsonValue> runScript(const QString& body);

protected:
    void addDesktopVariables(QProcessEnvironment& env) const override;

private:
    QString writeSettings();
    QString startHostDisplay();
    QString startKWin();
    QString findXWayland();
    QString startHelper();

    QString helperSource_;
    bool nestedInX_ = false;
    std::optional<test::XvfbServer> hostDisplay_; // the Xvfb KWin is nested in
    e2e::ChildProcess kwin_;
    e2e::ChildProcess helper_;
    int commands_ = 0;
    int shots_ = 0;
    int scripts_ = 0;
};

// Keyboard and pointer through KWin's fake input (the session's helper): KWin routes the events as a
// keyboard's and a mouse's, to Wayland and XWayland windows alike. Keys as Linux input codes of a US
// layout.
class KWinInput : public SessionInput {
public:
    explicit KWinInput(KdeSession& session)
        : session_(session)
    {
    }

    bool key(std::uint32_t keysym, const QList<std::uint32_t>& modifiers = {}) override;
    bool type(const QString& text) override;
    bool moveTo(const QPoint& global) override;
    bool click(const QPoint& global) override;
    bool scroll(const QPoint& global, int notches) override;
    bool drag(const QPoint& from, const QPoint& to) override;
    QString lastError() const override { return lastError_; }

private:
    bool send(const QString& command);
    bool press(int code, bool down);

    KdeSession& session_;
    QString lastError_;
};

} // namespace tessary::wayland
