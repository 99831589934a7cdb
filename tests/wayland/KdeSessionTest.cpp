// The program on a KDE Plasma desktop as most of its users run it: a headless KWin session with XWayland and
// the desktop portal, the release build installed into a prefix and started through XWayland, the stand-in
// backend, another program's window a native Wayland client (a small GTK window). The run signs in with the
// printed code, starts listening, reads the windows' states back from KWin itself (a KWin script): the hints
// panel above the other program's focused window, on every virtual desktop also after a switch, above it
// full-screen too, and never asking for attention; captures the full screen through the portal (KDE's
// takes it without a dialog and saves it under ~/Pictures first), once more with ~/Pictures missing; closes
// the panel and quits with Ctrl+Q. A second run presses the hotkeys while the Wayland window has the focus,
// and shows what the hotkeys settings say there.
// Where KWin cannot take screenshots (KWin 6 without a render node), the captures are asked for all the same
// and must fail with a line on the panel; the run then ends as skipped, naming why, once every other step
// has passed.
// A PNG of KWin's screen is kept at each step (--png-dir DIR).
#include "KdeSession.h"
#include "E2EHarness.h"
#include "SessionRun.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>

using namespace tessary;
using namespace tessary::e2e;
using report::enabled;
using report::panelShown;
using report::visible;
using report::windowShown;
using namespace tessary::wayland;
using namespace std::chrono_literals;

namespace {

const QString email = QStringLiteral("candidate@example.com");
const QString otherTitle = QStringLiteral("tessary-wayland-window");

// ---- the windows as KWin keeps them, read by a KWin script

// One window of KWin's, as the script reports it.
struct KWinWindow {
    QJsonObject properties;

    QString caption() const { return properties.value(QStringLiteral("caption")).toString(); }
    qint64 pid() const { return properties.value(QStringLiteral("pid")).toInteger(); }
    bool flag(const char* name) const { return properties.value(QString::fromLatin1(name)).toBool(); }
    int stackingOrder() const { return properties.value(QStringLiteral("stackingOrder")).toInt(-1); }
    QRect frame() const
    {
        return QRect(properties.value(QStringLiteral("x")).toInt(),
            properties.value(QStringLiteral("y")).toInt(), properties.value(QStringLiteral("width")).toInt(),
            properties.value(QStringLiteral("height")).toInt());
    }
    std::string describe() const
    {
        return QJsonDocument(properties).toJson(QJsonDocument::Compact).toStdString();
    }
};

struct KWinState {
    int currentDesktop = 0;
    QList<KWinWindow> windows; // in KWin's stacking order, bottom to top, where it has one

    std::optional<KWinWindow> find(const std::function<bool(const KWinWindow&)>& which) const
    {
        for (const KWinWindow& window : windows) {
            if (which(window))
                return window;
        }
        return std::nullopt;
    }
    std::string describe() const
    {
        std::string text = "current desktop " + std::to_string(currentDesktop) + ";";
        for (const KWinWindow& window : windows)
            text += " " + window.describe();
        return text;
    }
};

// The virtual desktops by their number from 1, as KWin 5 has them; KWin 6 has objects of them (and its
// windows a list of their desktops, its workspace windowList() for clientList()).
const QString desktopScript = QStringLiteral(R"(
function desktopNumber(desktop) {
    return typeof desktop === 'object' && desktop !== null ? workspace.desktops.indexOf(desktop) + 1 : desktop;
}
function switchToDesktop(number) {
    workspace.currentDesktop
        = typeof workspace.currentDesktop === 'object' ? workspace.desktops[number - 1] : number;
}
)");

// Every property the run looks at, of every window KWin manages; a property this KWin does not have is
// left out of its object.
const QString stateScript = desktopScript + QStringLiteral(R"(
const order = workspace.stackingOrder || [];
const windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
report({
    currentDesktop: desktopNumber(workspace.currentDesktop),
    windows: windows.map(w => ({
        caption: w.caption, pid: w.pid, resourceClass: String(w.resourceClass), windowId: w.windowId,
        keepAbove: w.keepAbove, onAllDesktops: w.onAllDesktops,
        desktop: w.desktops ? w.desktops.map(desktopNumber) : w.desktop,
        fullScreen: w.fullScreen, active: w.active, demandsAttention: w.demandsAttention,
        stackingOrder: order.length ? order.indexOf(w) : w.stackingOrder, layer: w.layer,
        normalWindow: w.normalWindow, utility: w.utility, notification: w.notification,
        criticalNotification: w.criticalNotification, onScreenDisplay: w.onScreenDisplay,
        specialWindow: w.specialWindow, skipTaskbar: w.skipTaskbar, minimized: w.minimized,
        x: w.x, y: w.y, width: w.width, height: w.height
    }))
});
)");

class KdeSessionTest : public SessionRunTest {
protected:
    void SetUp() override
    {
        if (KdeSession::installedKWin().isEmpty())
            GTEST_SKIP()
                << "kwin_wayland is not installed: TESSARY_DESKTOP_SESSIONS=1 scripts/test installs the "
                   "desktop sessions and runs this test";
        if (QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                QStringLiteral("dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service"))
                .isEmpty())
            GTEST_SKIP()
                << "xdg-desktop-portal-kde is not installed: TESSARY_DESKTOP_SESSIONS=1 scripts/test "
                   "installs the desktop sessions and runs this test";
        // Debian's python, which python3-gi serves (one of a developer's own on PATH may have no gi).
        if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                { QStringLiteral("-c"), QStringLiteral("import gi; gi.require_version('Gtk', '3.0')") })
            != 0)
            GTEST_SKIP() << "python3-gi or GTK's introspection data (gir1.2-gtk-3.0) is missing: "
                            "TESSARY_DESKTOP_SESSIONS=1 "
                            "scripts/test installs the desktop sessions and runs this test";
        SessionRunTest::SetUp();
    }

    KdeSession& kde() { return static_cast<KdeSession&>(*session); }

    // Why the screen cannot be taken in this session, empty where it can: KWin 6 offers its screenshot
    // service (which the portal's captures use, and this run's PNGs where KWin is not nested) only while it
    // composites with OpenGL, which needs a render node (/dev/dri); without one it paints in software and
    // has none. Asked once, when the session is up (KWin may export it a moment after its start); a nested
    // KWin is one without a render node, and is not asked.
    QString screenShotsMissing()
    {
        if (screenShotsMissing_)
            return *screenShotsMissing_;
        const auto offered = [&] {
            const QDBusMessage answer = callMethod(session->bus(), QStringLiteral("org.kde.KWin"),
                QStringLiteral("/org/kde/KWin/ScreenShot2"),
                QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
            return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                && answer.arguments().first().toString().contains(QStringLiteral("org.kde.KWin.ScreenShot2"));
        };
        if (!kde().nestedInX() && waitUntil(offered, 5s))
            return *(screenShotsMissing_ = QString());
        return *(screenShotsMissing_
            = QStringLiteral("KWin offers no org.kde.KWin.ScreenShot2 in this session (it composites in "
                             "software%1), so the portal cannot take a screenshot here")
                  .arg(QFileInfo::exists(QStringLiteral("/dev/dri"))
                          ? QString()
                          : QStringLiteral(": this machine has no /dev/dri")));
    }
    std::optional<QString> screenShotsMissing_;

    // The session, the program installed and started, signed in and listening: the hints panel on screen.
    // False (the failure reported) when a step failed.
    bool startToPanel(QString& prefix)
    {
        if (!steps.run(QStringLiteral("the stand-in, the KDE session: KWin, XWayland, the portal"), [&] {
                startStandinAndSession(
                    std::make_unique<KdeSession>(QStringLiteral(TESSARY_KWIN_HELPER)), prefix);
                ASSERT_FALSE(HasFatalFailure());
                input = std::make_unique<KWinInput>(kde());
                // Nested in an X server, KWin's screen is read from there.
                if (const QString missing = screenShotsMissing(); !missing.isEmpty() && !kde().nestedInX())
                    shots.noScreen(missing);
                shots.grab(
                    QStringLiteral("desktop"), QStringLiteral("KWin's screen, nothing open"));
            }))
            return false;
        return programToPanel(prefix, email);
    }

    std::optional<KWinState> kwinState()
    {
        const auto value = kde().runScript(stateScript);
        if (!value || !value->isObject())
            return std::nullopt;
        KWinState state;
        state.currentDesktop = value->toObject().value(QStringLiteral("currentDesktop")).toInt();
        for (const QJsonValue& window : value->toObject().value(QStringLiteral("windows")).toArray())
            state.windows.append(KWinWindow { window.toObject() });
        return state;
    }

    // Waits until KWin's state satisfies `condition`; the last state read.
    std::optional<KWinState> awaitKWin(
        const std::function<bool(const KWinState&)>& condition, milliseconds limit = stepLimit)
    {
        std::optional<KWinState> state;
        waitUntil([&] { return (state = kwinState()) && condition(*state); }, limit);
        return state;
    }

    std::optional<KWinWindow> panelIn(const KWinState& state)
    {
        const qint64 pid = app.pid();
        return state.find([pid](const KWinWindow& w) { return w.pid() == pid; });
    }

    // A capture the portal fails: the one that `press` asks for (the monitor's lines from the number it
    // returns on) reaches the portal once, and the panel comes back with a line of its own about it (not the
    // session's status, not an earlier capture's line), the `kept` screenshots queued before and no new one;
    // a PNG `name` of it, and the log saying what the portal answered.
    void captureFailsWithALine(
        const std::function<int()>& press, const QString& name, const QString& what, int kept = 0)
    {
        const int reportAt = report->size();
        logFrom = static_cast<int>(app.errorLines().size());
        const int from = press();
        ASSERT_FALSE(HasFatalFailure());
        const auto answer = monitor.waitForResponse(from, portalLimit);
        std::cout << "[wayland] the portal's answer (" << name.toStdString()
                  << "): " << (answer ? std::to_string(*answer) : std::string("none")) << std::endl;
        EXPECT_NE(answer, 0) << "the portal took it after all";
        EXPECT_EQ(monitor.screenshotCalls(from), 1) << "one Screenshot call for one request";
        const auto back = awaitLine(
            [](const QJsonObject& l) {
                return captureEnded(l) && visible(l, QStringLiteral("status-label"));
            },
            portalLimit, reportAt);
        ASSERT_TRUE(back) << "the panel is back without a line: the capture failed in silence" << lastLine();
        EXPECT_EQ(thumbnails(*back), kept) << "a screenshot the portal did not take";
        const QString read = statusText(shots.grab(name, what));
        EXPECT_GE(read.simplified().size(), 20)
            << "no line about the capture on the panel: \"" << read.simplified().toStdString() << '"';
        EXPECT_FALSE(showsText(read, QStringLiteral("Screenshot added (1).")))
            << "the panel still shows the first capture's line";
        EXPECT_FALSE(
            app.errorLines().mid(logFrom).filter(QStringLiteral("[portal] Screenshot response")).isEmpty())
            << "no log line of the portal's answer";
    }

    // The object paths of KGlobalAccel's components.
    QStringList components()
    {
        const QDBusMessage answer = callMethod(session->bus(), QStringLiteral("org.kde.kglobalaccel"),
            QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
            QStringLiteral("allComponents"));
        QStringList paths;
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
            return paths;
        const QDBusArgument list = answer.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QDBusObjectPath component;
            list >> component;
            paths << component.path();
        }
        list.endArray();
        return paths;
    }

    static std::optional<KWinWindow> otherIn(const KWinState& state)
    {
        return state.find([](const KWinWindow& w) { return w.caption().contains(otherTitle); });
    }

    // The panel above the other window in KWin's stacking order, the other window active.
    bool panelAboveActiveOther(const KWinState& state)
    {
        const auto panel = panelIn(state);
        const auto window = otherIn(state);
        return panel && window && window->flag("active") && panel->stackingOrder() > window->stackingOrder();
    }

    // The other program's window, a native Wayland client, mapped and given the focus by a click.
    void openOtherWindow()
    {
        startWaylandWindow(otherTitle);
        ASSERT_FALSE(HasFatalFailure());
        std::optional<KWinState> state = awaitKWin([](const KWinState& s) { return otherIn(s).has_value(); });
        ASSERT_TRUE(state && otherIn(*state))
            << "KWin has no such window: " << (state ? state->describe() : "");
        focusOther(*otherIn(*state));
    }

    // A click on the other window where the panel does not cover it.
    void focusOther(const KWinWindow& window)
    {
        const QRect frame = window.frame();
        const auto panel = panelIn(*kwinState());
        QPoint at(frame.left() + 40, frame.bottom() - 40);
        if (panel && panel->frame().contains(at))
            at = QPoint(frame.right() - 40, frame.bottom() - 40);
        ASSERT_TRUE(input->click(at)) << input->lastError().toStdString();
        const auto state
            = awaitKWin([](const KWinState& s) { return otherIn(s) && otherIn(s)->flag("active"); });
        ASSERT_TRUE(state && otherIn(*state) && otherIn(*state)->flag("active"))
            << "the Wayland window has no focus: " << (state ? state->describe() : "");
    }
};

TEST_F(KdeSessionTest, SignInStartPanelAboveWaylandWindowsAndPortalCaptures)
{
    QString prefix;
    if (!startToPanel(prefix))
        return;

    if (!steps.run(QStringLiteral("the panel is above a focused Wayland window, on every desktop"), [&] {
            openOtherWindow();
            ASSERT_FALSE(HasFatalFailure());
            const auto state = awaitKWin([&](const KWinState& s) { return panelAboveActiveOther(s); });
            ASSERT_TRUE(state && panelAboveActiveOther(*state))
                << "the panel is not above the focused Wayland window: " << (state ? state->describe() : "");
            const KWinWindow panel = *panelIn(*state);
            EXPECT_TRUE(panel.flag("keepAbove")) << panel.describe();
            EXPECT_TRUE(panel.flag("onAllDesktops")) << panel.describe();
            EXPECT_FALSE(panel.flag("demandsAttention"))
                << "the panel asks for attention: " << panel.describe();
            std::cout << "[wayland] the panel as KWin keeps it: " << panel.describe() << std::endl;
            shots.grab(QStringLiteral("panel-above"),
                QStringLiteral("the hints panel above the focused Wayland window, first desktop"));

            ASSERT_TRUE(kde().runScript(desktopScript
                + QStringLiteral("switchToDesktop(2); report(desktopNumber(workspace.currentDesktop));")));
            const auto second = awaitKWin([](const KWinState& s) { return s.currentDesktop == 2; });
            ASSERT_TRUE(second && second->currentDesktop == 2) << "no switch to the second desktop";
            const auto panelThere = panelIn(*second);
            ASSERT_TRUE(panelThere) << "the panel is not on the second desktop: " << second->describe();
            EXPECT_TRUE(panelThere->flag("onAllDesktops"));
            EXPECT_FALSE(panelThere->flag("minimized"));
            EXPECT_FALSE(otherIn(*second)->flag("onAllDesktops")) << "the other window belongs to the first";
            shots.grab(QStringLiteral("panel-second-desktop"),
                QStringLiteral("the second desktop: the panel, and not the Wayland window"));
            ASSERT_TRUE(kde().runScript(desktopScript + QStringLiteral("switchToDesktop(1); report(1);")));
            ASSERT_TRUE(awaitKWin([](const KWinState& s) { return s.currentDesktop == 1; })) << "no way back";
        }))
        return;

    if (!steps.run(QStringLiteral("the panel over the focused Wayland window full-screen"), [&] {
            const int from = static_cast<int>(other.outputLines().size());
            ASSERT_TRUE(other.write("fullscreen\n"));
            ASSERT_TRUE(
                other.waitForOutput(QRegularExpression(QStringLiteral("^fullscreen$")), stepLimit, from))
                << "the GTK window did not go full-screen";
            const auto state = awaitKWin([](const KWinState& s) {
                const auto window = otherIn(s);
                return window && window->flag("fullScreen") && window->flag("active");
            });
            ASSERT_TRUE(state && otherIn(*state)->flag("fullScreen")) << (state ? state->describe() : "");
            std::cout << "[wayland] full-screen: " << state->describe() << std::endl;
            shots.grab(QStringLiteral("panel-over-full-screen"),
                QStringLiteral("the Wayland window full-screen and focused: the panel above it"));
            EXPECT_TRUE(panelAboveActiveOther(*state))
                << "a focused full-screen window covers the panel: " << state->describe();
            // Above it, the panel still takes clicks and moves by its background (KWin moves no critical
            // notification itself); the full-screen window keeps the focus.
            const KWinWindow panel = *panelIn(*state);
            // In the card's left margin, under the strip of buttons that hangs over its top.
            const QPoint grip = panel.frame().topLeft() + QPoint(14, 60);
            ASSERT_EQ(kde().helperCommand(QStringLiteral("move %1 %2").arg(grip.x()).arg(grip.y())), "");
            ASSERT_EQ(kde().helperCommand(QStringLiteral("button 272 1")), "");
            for (int step = 1; step <= 4; ++step)
                ASSERT_EQ(
                    kde().helperCommand(
                        QStringLiteral("move %1 %2").arg(grip.x() - 30 * step).arg(grip.y() + 20 * step)),
                    "");
            ASSERT_EQ(kde().helperCommand(QStringLiteral("button 272 0")), "");
            const auto moved = awaitKWin([&](const KWinState& s) {
                const auto p = panelIn(s);
                return p && p->frame().topLeft() == panel.frame().topLeft() + QPoint(-120, 80);
            });
            EXPECT_TRUE(
                moved && panelIn(*moved)->frame().topLeft() == panel.frame().topLeft() + QPoint(-120, 80))
                << "the panel did not follow a drag by its background: " << (moved ? moved->describe() : "");
            EXPECT_TRUE(moved && otherIn(*moved)->flag("active")) << "the full-screen window lost the focus";
            shots.grab(QStringLiteral("panel-moved-over-full-screen"),
                QStringLiteral("the panel dragged by its background over the full-screen window"));
            const int back = static_cast<int>(other.outputLines().size());
            ASSERT_TRUE(other.write("unfullscreen\n"));
            ASSERT_TRUE(
                other.waitForOutput(QRegularExpression(QStringLiteral("^windowed$")), stepLimit, back));
        }))
        return;

    if (!steps.run(QStringLiteral("the interviewer's question, its answer"), [&] { awaitFirstAnswer(); }))
        return;

    const QString missing = screenShotsMissing();
    if (!missing.isEmpty()
        && !steps.run(
            QStringLiteral("Capture full screen where KWin takes no screenshots: a clear failure line"), [&] {
                captureFailsWithALine([&] { return capture(); },
                    QStringLiteral("capture-without-screenshots"),
                    QStringLiteral("KWin takes no screenshots here: what the panel says"));
            }))
        return;
    if (missing.isEmpty()
        && !steps.run(QStringLiteral("Capture full screen: KDE's portal takes it without a dialog"), [&] {
               const int from = capture();
               ASSERT_FALSE(HasFatalFailure());
               EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 0) << "the portal's answer";
               EXPECT_EQ(monitor.accessDialogs(from), 0) << "KDE's portal asked";
               const auto back
                   = awaitLine([](const QJsonObject& l) { return captureEnded(l) && thumbnails(l) == 1; },
                       portalLimit, reportFrom);
               ASSERT_TRUE(back) << "the panel is not back with one screenshot" << lastLine();
               const QString png = shots.grab(QStringLiteral("captured"),
                   QStringLiteral("the screenshot is queued, its thumbnail in the panel"));
               EXPECT_TRUE(showsText(statusText(png), QStringLiteral("Screenshot added (1).")));
               EXPECT_FALSE(QDir(kde().home() + QStringLiteral("/Pictures")).isEmpty(QDir::Files))
                   << "KDE's portal saved nothing under ~/Pictures";
           }))
        return;

    if (missing.isEmpty()
        && !steps.run(
            QStringLiteral("Capture full screen with ~/Pictures missing: a clear failure line"), [&] {
                ASSERT_TRUE(QDir(kde().home() + QStringLiteral("/Pictures")).removeRecursively());
                captureFailsWithALine([&] { return capture(); }, QStringLiteral("pictures-missing"),
                    QStringLiteral("~/Pictures missing: what the panel says"), 1);
                QDir().mkpath(kde().home() + QStringLiteral("/Pictures"));
                kde().user().own(kde().home() + QStringLiteral("/Pictures"));
            }))
        return;

    if (!steps.run(QStringLiteral("the panel's close button stops listening, home stays"),
            [&] { closePanelToHome(); }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+Q quits"), [&] {
            // A click into the main window's title bar gives it the focus, as a user would.
            const QRect main = report::rectOf(*report::window(*report->last(), QStringLiteral("main")));
            const auto state = kwinState();
            ASSERT_TRUE(state);
            const auto window = state->find([&](const KWinWindow& w) { return w.pid() == app.pid(); });
            ASSERT_TRUE(window) << "KWin has no window of the program's: " << state->describe();
            const int titleBar = main.top() - window->frame().top();
            ASSERT_GT(titleBar, 0) << "no title bar over the main window: " << window->describe();
            ASSERT_TRUE(input->click(QPoint(main.center().x(), main.top() - titleBar / 2)));
            ASSERT_TRUE(awaitKWin([&](const KWinState& s) {
                const auto w = s.find([&](const KWinWindow& k) { return k.pid() == app.pid(); });
                return w && w->flag("active");
            })) << "the main window has no focus";
            ctrlQQuits();
        }))
        return;
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << "; every other step passed";
}

// The hotkeys while another program's Wayland window has the focus: the program registers them with the
// desktop's shortcut service, which KWin fires whatever window has focus; the log says which service. The
// hotkeys settings page says so too.
TEST_F(KdeSessionTest, HotkeysWithAWaylandWindowFocused)
{
    QString prefix;
    if (!startToPanel(prefix))
        return;

    if (!steps.run(QStringLiteral("the Wayland window focused, the program's shortcuts registered"), [&] {
            const QString service = hotkeyServiceLine();
            EXPECT_TRUE(service.contains(QStringLiteral("through KDE's KGlobalAccel")))
                << "the program does not register its hotkeys with KGlobalAccel: " << service.toStdString();
            openOtherWindow();
            ASSERT_FALSE(HasFatalFailure());
            // KGlobalAccel names the component's object once the program has set a shortcut there.
            QStringList paths;
            const bool registered = waitUntil(
                [&] {
                    paths = components();
                    return paths.contains(QStringLiteral("/component/interview_tessary"));
                },
                stepLimit);
            std::cout << "[wayland] KGlobalAccel's components: " << paths.join(u' ').toStdString()
                      << std::endl;
            EXPECT_TRUE(registered) << "no component of the program's in KGlobalAccel";
            shots.grab(
                QStringLiteral("wayland-window-focused"), QStringLiteral("the Wayland window has the focus"));
        }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+B collapses the panel"), [&] { hotkeyCollapsesPanel(); }))
        return;

    const QString missing = screenShotsMissing();
    if (!missing.isEmpty()
        && !steps.run(QStringLiteral("Ctrl+H asks for a screenshot, which KWin cannot take here"), [&] {
               ASSERT_TRUE(otherHasFocus()) << "the Wayland window has no focus";
               const int keysFrom = otherLines();
               captureFailsWithALine(
                   [&] {
                       const int from = monitor.size();
                       EXPECT_TRUE(input->key(QChar(u'h').unicode(), { keysym::control }))
                           << input->lastError().toStdString();
                       return from;
                   },
                   QStringLiteral("ctrl-h"),
                   QStringLiteral("Ctrl+H with the Wayland window focused: the capture asked of the portal, "
                                  "which KWin cannot serve here"));
               EXPECT_FALSE(otherSaid(QRegularExpression(QStringLiteral("^key ctrl\\+h$")), keysFrom, 1s))
                   << "the Wayland window got the hotkey too";
           }))
        return;
    if (missing.isEmpty() && !steps.run(QStringLiteral("Ctrl+H adds a screenshot"), [&] {
            // KDE's portal takes it without a dialog.
            hotkeyAddsScreenshot([](int) {}, QStringLiteral("Screenshot added (1)."));
        }))
        return;

    if (!steps.run(QStringLiteral("the hotkeys settings say the desktop has them"), [&] {
            ASSERT_TRUE(startAgain(prefix)) << "the main window is not back with Stop" << lastLine();
            ASSERT_TRUE(openSettingsTab());
            const auto line = scrollIntoView(QStringLiteral("hotkeys-desktop-note"));
            ASSERT_TRUE(line);
            EXPECT_FALSE(report::visible(*line, QStringLiteral("hotkeys-x11-note")))
                << "the page says the keys need an X11 window's focus";
            EXPECT_FALSE(report::visible(*line, QStringLiteral("gnome-shortcuts")))
                << "GNOME's button on KDE";
            const QString png = shots.grab(QStringLiteral("hotkeys-settings"),
                QStringLiteral("the hotkeys settings on KDE: registered with the desktop"));
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-desktop-note")),
                QStringLiteral("These hotkeys are registered with the desktop and work whatever window has "
                               "focus. They are also listed in KDE's System Settings, under Shortcuts.")));
        }))
        return;
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << "; every other step passed";
}

} // namespace
