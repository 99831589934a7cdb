// The program on a GNOME desktop as most Linux users run it: a headless GNOME Shell session with XWayland and
// the desktop portal, the release build installed into a prefix and started through XWayland, the stand-in
// backend. The run signs in with the printed code, starts listening, reads the hints panel's window-manager
// states back through XWayland (above another program's focused window, on every workspace, also after a
// switch), captures the full screen through the portal three times (the shell's permission dialog answered
// Allow, then, with the stored answer forgotten, Deny; then the stored refusal with no dialog), starts the
// program a second time (its main window comes forward beside the panel), closes the panel (home stays) and
// quits with Ctrl+Q. A second run presses the hotkeys while another program's Wayland window has the focus,
// before and after the user adds them to GNOME's keyboard shortcuts, with GNOME's settings daemon for them
// running. A third, on GNOME 48, installs the program into the account's ~/.local (its bin not on PATH) and
// binds the keys through the GlobalShortcuts portal: GNOME's "Add Keyboard Shortcuts" window, which the shell
// says is the top one with the focus, the program out of its way, answered with Add; then the keys with the
// Wayland window focused.
// A PNG of the compositor's screen is kept at each step (--png-dir DIR).
#include "GnomeSession.h"
#include "E2EHarness.h"
#include "GnomeRun.h"
#include "RemoteInput.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "ScreenshotOCR/TextRecognizer.h"
#include "SessionRun.h"
#include "support/PortClaim.h"
#include "support/RunUntilDone.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QPainter>
#include <QRect>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

using namespace tessary;
using namespace tessary::e2e;
using report::compact;
using report::enabled;
using report::panelShown;
using report::visible;
using report::windowShown;
using namespace tessary::wayland;
using namespace std::chrono_literals;

namespace {

const QString email = QStringLiteral("candidate@example.com");

// What the panel's status line says after each of the portal's answers: the program's own texts. The
// desktop's portal knows a program run from the host (not from a sandbox) by the empty app id. Made when
// asked, not at start-up: the command they hold is built from other files' constants.
QString allowedText()
{
    return QStringLiteral("Screenshot added (1).");
}

QString deniedText()
{
    return ScreenshotError::refusedInDialog(QString()).message();
}

QString storedRefusalText()
{
    return ScreenshotError::refusedEarlier(QString()).message();
}

class GnomeSessionTest : public GnomeRunTest {
protected:
    // Waits until the portal has asked for the permission dialog (monitor lines from `from` on) and the
    // shell's dialog is open: the shell exports its request object once it is on screen with the keyboard's
    // focus. GNOME 43's shell is the portal's backend for it; on 48 GNOME's portal backend is, and hands the
    // dialog to the shell.
    void awaitDialog(int from)
    {
        std::optional<QString> handle;
        ASSERT_TRUE(
            waitUntil([&] { return (handle = monitor.accessDialogHandle(from)).has_value(); }, portalLimit))
            << "the portal did not ask for the permission dialog";
        QDBusMessage answer;
        ASSERT_TRUE(waitUntil(
            [&] {
                answer = callMethod(session->bus(), QStringLiteral("org.gnome.Shell"), *handle,
                    QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
                return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                    && answer.arguments().first().toString().contains(
                        QStringLiteral("org.freedesktop.impl.portal.Request"));
            },
            portalLimit))
            << "the shell's dialog did not open; the shell has at " << handle->toStdString() << ": "
            << (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                       ? answer.arguments().first().toString()
                       : answer.errorMessage())
                   .toStdString();
    }

    // What the permission store holds for host programs (the app id "") in the screenshot table.
    QStringList storedScreenshotPermission()
    {
        const QDBusMessage answer
            = callMethod(session->bus(), permissionStore, permissionStorePath, permissionStore,
                QStringLiteral("Lookup"), { QStringLiteral("screenshot"), QStringLiteral("screenshot") });
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
            return { QStringLiteral("(no entry: ") + answer.errorMessage() + u')' };
        const auto table = qdbus_cast<QMap<QString, QStringList>>(answer.arguments().first());
        return table.value(QString(), { QStringLiteral("(no entry for host programs)") });
    }

    // The session with GNOME's settings daemon for shortcuts, the program signed in and listening: the
    // hints panel on screen. False (the failure reported) when a step failed.
    // Without `desktopEntry` the installed program's desktop entry is taken away again, as where the
    // program runs from a build: no portal knows it by its id then.
    bool startToPanel(QString& prefix, const QString& settings, bool desktopEntry = true,
        const std::function<void()>& signedIn = {}, const std::function<void()>& panelShown = {})
    {
        if (!steps.run(QStringLiteral("the stand-in, the GNOME session with gsd-media-keys"), [&] {
                auto made = std::make_unique<GnomeSession>();
                made->addSettings(settings);
                if (shellEval)
                    made->enableEval();
                startStandinAndSession(std::move(made), prefix);
                ASSERT_FALSE(HasFatalFailure());
                if (!desktopEntry)
                    removeDesktopEntry(prefix);
                auto remote = std::make_unique<RemoteInput>(session->bus());
                ASSERT_EQ(remote->start().toStdString(), "");
                input = std::move(remote);
                ASSERT_EQ(gnome().startMediaKeys().toStdString(), "");
                shots.grab(QStringLiteral("desktop"),
                    QStringLiteral("GNOME Shell on its virtual monitor, gsd-media-keys running"));
            }))
            return false;
        return programToPanel(prefix, email, signedIn, panelShown);
    }

    // As where the program runs from a build: no portal knows it by its id.
    void removeDesktopEntry(const QString& prefix)
    {
        const QString entry = prefix + QStringLiteral("/share/applications/org.tessary.InterviewTessary.desktop");
        ASSERT_TRUE(QFile::exists(entry)) << "the install put no desktop entry in place";
        ASSERT_TRUE(QFile::remove(entry));
    }

    // With the Wayland window in front: the program started again for its main window, its settings tab,
    // scrolled until the widget `id` is in view; the line that shows it.
    std::optional<QJsonObject> settingsPageAt(const QString& prefix, const QString& id)
    {
        // Mutter keeps the focused maximised window above a window another program asks to show: the user
        // puts it away first.
        EXPECT_TRUE(other.write("hide\n"));
        EXPECT_TRUE(startAgain(prefix)) << "the main window is not back with Stop" << lastLine();
        if (HasFailure() || !openSettingsTab())
            return std::nullopt;
        return scrollIntoView(id);
    }

    // The session's first capture: the shell asks (the monitor's lines from `from` on), the user allows it.
    void allowScreenshots(int from)
    {
        awaitDialog(from);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(input->key(keysym::tab));
        ASSERT_TRUE(input->key(keysym::enter));
    }

    // GNOME's custom shortcuts as the session's programs read them: the list, and each entry's keys.
    QStringList customShortcutPaths()
    {
        return quoted(gnome().setting(mediaKeys, QStringLiteral("custom-keybindings")).value_or(QString()));
    }
    QString customShortcut(const QString& path, const QString& key)
    {
        return quoted(gnome().setting(mediaKeys + QStringLiteral(".custom-keybinding:") + path, key)
                          .value_or(QString()))
            .value(0);
    }

    // The strings of a GVariant's text ('a', "it's" or ['a', 'b']), their escapes left as they are.
    static QStringList quoted(const QString& text)
    {
        QStringList strings;
        static const QRegularExpression string(
            QStringLiteral("'((?:[^'\\\\]|\\\\.)*)'|\"((?:[^\"\\\\]|\\\\.)*)\""));
        for (const QRegularExpressionMatch& match : string.globalMatch(text))
            strings << (match.capturedStart(1) >= 0 ? match.captured(1) : match.captured(2));
        return strings;
    }

    // The portal run reads the shell's windows.
    bool shellEval = false;

    const QString permissionStore = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
    const QString permissionStorePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
    const QString mediaKeys = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
};

// Another program's custom shortcut, which the user made before: the program's own go beside it and never
// touch it.
const QString otherShortcutPath
    = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/");
const char* const otherShortcutSettings = R"([org/gnome/settings-daemon/plugins/media-keys]
custom-keybindings=['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/']

[org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0]
name='Terminal'
command='xterm -title from-a-shortcut'
binding='<Super>t'
)";

TEST_F(GnomeSessionTest, SignInStartPanelStatesAndPortalCapturesAllowedAndDenied)
{
    QString prefix;

    if (!steps.run(QStringLiteral("the stand-in, the GNOME session: GNOME Shell, XWayland, the portal"), [&] {
            startStandinAndSession(std::make_unique<GnomeSession>(), prefix);
            ASSERT_FALSE(HasFatalFailure());
            // GNOME 48's shortcuts window, which the installed program's hotkeys bring up, has its own run.
            removeDesktopEntry(prefix);
            ASSERT_FALSE(HasFatalFailure());
            auto remote = std::make_unique<RemoteInput>(session->bus());
            ASSERT_EQ(remote->start().toStdString(), "");
            input = std::move(remote);
            shots.grab(QStringLiteral("desktop"),
                QStringLiteral("GNOME Shell on its virtual monitor, the overview left"));
        }))
        return;

    if (!steps.run(
            QStringLiteral("the installed program starts through XWayland"), [&] { startProgram(prefix); }))
        return;

    const Driver remote = driver();

    if (!steps.run(QStringLiteral("e-mail, the printed code, the language chooser"),
            [&] { signInWithPrintedCode(*report, standin, &shots, remote, email, stepLimit); }))
        return;

    if (!steps.run(QStringLiteral("Start: the hints panel with its reminder card"),
            [&] { startToHintsPanel(*report, shots, remote, stepLimit); }))
        return;

    if (!steps.run(QStringLiteral("the panel is above the others and on every workspace"), [&] {
            XWayland x(session->display());
            ASSERT_TRUE(x.isConnected());
            std::optional<XWindowState> state;
            ASSERT_TRUE(waitUntil(
                [&] {
                    state = panelState(x);
                    return state && state->states.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))
                        && state->states.contains(QStringLiteral("_NET_WM_STATE_STICKY"));
                },
                stepLimit))
                << "the panel's _NET_WM_STATE: "
                << (state ? state->states.join(u' ').toStdString() : "(no panel window)");
            EXPECT_EQ(state->desktop, 0xFFFFFFFFu) << "_NET_WM_DESKTOP";
            const xcb_window_t panel = x.clientsOf(app.pid()).first();

            // Another program's window over the panel's place, on the first workspace: it takes the focus
            // and comes to the top, and the panel stays above it.
            ChildProcess other;
            ASSERT_TRUE(session->startAsUser(other, QStringLiteral("xmessage"),
                { QStringLiteral("-name"), QStringLiteral("tessary-other"), QStringLiteral("-geometry"),
                    QStringLiteral("600x240+480+420"),
                    QStringLiteral("Another program's window, on the first workspace only") },
                session->environment()));
            std::optional<xcb_window_t> otherWindow;
            ASSERT_TRUE(waitUntil(
                [&] { return (otherWindow = x.clientNamed(QStringLiteral("tessary-other"))).has_value(); },
                stepLimit))
                << "xmessage's window did not come";
            ASSERT_TRUE(waitUntil(
                [&] {
                    const QList<quint32> stacking = x.stacking(); // bottom to top
                    return stacking.contains(*otherWindow)
                        && stacking.indexOf(panel) > stacking.indexOf(*otherWindow)
                        && x.activeWindow() == *otherWindow;
                },
                stepLimit))
                << "the panel is not above the focused window of another program";
            shots.grab(QStringLiteral("panel-above"),
                QStringLiteral("the hints panel above another program's focused window, first workspace"));

            // Mutter names the current workspace at the first switch only.
            ASSERT_EQ(x.currentDesktop().value_or(0), 0u);
            ASSERT_TRUE(input->key(keysym::pageDown, { keysym::super }));
            ASSERT_TRUE(waitUntil([&] { return x.currentDesktop() == 1u; }, stepLimit))
                << "Super+Page Down did not switch to the second workspace";
            state = panelState(x);
            ASSERT_TRUE(state) << "the panel is not mapped on the second workspace";
            EXPECT_TRUE(state->states.contains(QStringLiteral("_NET_WM_STATE_STICKY")));
            EXPECT_EQ(x.state(*otherWindow).desktop, 0u) << "the other window belongs to the first workspace";
            shots.grab(QStringLiteral("panel-second-workspace"),
                QStringLiteral("the second workspace: the panel, and not the other program's window"));
            ASSERT_TRUE(input->key(keysym::pageUp, { keysym::super }));
            ASSERT_TRUE(waitUntil([&] { return x.currentDesktop() == 0u; }, stepLimit)) << "no way back";
            other.terminate();
            ASSERT_TRUE(other.waitForFinished(stepLimit));
            ASSERT_TRUE(
                waitUntil([&] { return !x.clientNamed(QStringLiteral("tessary-other")); }, stepLimit));
        }))
        return;

    if (!steps.run(QStringLiteral("the interviewer's question, its answer"), [&] { awaitFirstAnswer(); }))
        return;

    if (!steps.run(QStringLiteral("Capture full screen: the shell asks, Allow"), [&] {
            const int from = capture();
            ASSERT_FALSE(HasFatalFailure());
            awaitDialog(from);
            ASSERT_FALSE(HasFatalFailure());
            // The dialog's first button (Deny) has the focus, and Escape is Deny too; Tab goes to Allow. One
            // PNG only while it is up: the portal stops waiting for the dialog after 25 s (and then never
            // answers), and a grab takes seconds on a busy machine.
            ASSERT_TRUE(input->key(keysym::tab));
            shots.grab(QStringLiteral("permission-dialog"),
                QStringLiteral("the shell asks \"Allow Applications to Take Screenshots?\", Tab has put the "
                               "focus on Allow"));
            ASSERT_TRUE(input->key(keysym::enter));
            EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 0) << "the portal's answer";
            EXPECT_EQ(monitor.screenshotCalls(from), 1) << "one Screenshot call of the program's";
            const auto back
                = awaitLine([](const QJsonObject& l) { return captureEnded(l) && thumbnails(l) == 1; },
                    portalLimit, reportFrom);
            ASSERT_TRUE(back) << "the panel is not back with one screenshot" << lastLine();
            const QString png = shots.grab(QStringLiteral("allowed"),
                QStringLiteral("Allow: the screenshot is queued, its thumbnail in the panel"));
            EXPECT_TRUE(showsText(statusText(png), allowedText()));
            EXPECT_EQ(storedScreenshotPermission(), QStringList { QStringLiteral("yes") });
        }))
        return;

    if (!steps.run(QStringLiteral("the stored answer forgotten: the shell asks again, Deny"), [&] {
            // As the privacy settings' "forget" does: the permission store's entry of host programs ("").
            const QDBusMessage forgotten = callMethod(session->bus(), permissionStore, permissionStorePath,
                permissionStore, QStringLiteral("DeletePermission"),
                { QStringLiteral("screenshot"), QStringLiteral("screenshot"), QString() });
            ASSERT_EQ(forgotten.type(), QDBusMessage::ReplyMessage) << forgotten.errorMessage().toStdString();
            const int from = capture();
            ASSERT_FALSE(HasFatalFailure());
            awaitDialog(from);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(input->key(keysym::escape));
            EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 2) << "the portal's answer";
            EXPECT_EQ(monitor.screenshotCalls(from), 1) << "one Screenshot call of the program's";
            const auto back = awaitLine(
                [](const QJsonObject& l) {
                    return captureEnded(l) && visible(l, QStringLiteral("status-label"));
                },
                portalLimit, reportFrom);
            ASSERT_TRUE(back) << "the panel is not back" << lastLine();
            EXPECT_EQ(thumbnails(*back), 1) << "still the first screenshot only";
            const QString png = shots.grab(
                QStringLiteral("denied"), QStringLiteral("Deny: the panel says why there is no screenshot"));
            EXPECT_TRUE(showsText(statusText(png), deniedText()));
            EXPECT_EQ(storedScreenshotPermission(), QStringList { QStringLiteral("no") });
        }))
        return;

    if (!steps.run(QStringLiteral("the stored refusal: no dialog, refused at once"), [&] {
            const int from = capture();
            ASSERT_FALSE(HasFatalFailure());
            const auto back = awaitLine(
                [](const QJsonObject& l) {
                    return captureEnded(l) && visible(l, QStringLiteral("status-label"));
                },
                portalLimit, reportFrom);
            ASSERT_TRUE(back) << "the panel is not back" << lastLine();
            EXPECT_EQ(monitor.accessDialogs(from), 0) << "the shell asked again";
            // A program that reads the stored answer first need not ask the portal at all; one that asks is
            // refused.
            if (monitor.screenshotCalls(from) > 0) {
                EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 2) << "the portal's answer";
            }
            const QString png = shots.grab(
                QStringLiteral("stored-refusal"), QStringLiteral("the stored refusal: what the panel says"));
            EXPECT_TRUE(showsText(statusText(png), storedRefusalText()));
        }))
        return;

    if (!steps.run(QStringLiteral("a second start: the main window forward, the panel beside it"), [&] {
            const int from = report->size();
            ChildProcess again;
            ASSERT_TRUE(session->startAsUser(
                again, prefix + QStringLiteral("/bin/interview-tessary"), {}, appEnvironment()));
            ASSERT_TRUE(again.waitForFinished(startLimit)) << "the second start must hand over and end";
            EXPECT_EQ(again.exitCode(), 0) << again.errorLines().join(u'\n').toStdString();
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return windowShown(l, QStringLiteral("main")) && panelShown(l)
                        && visible(l, QStringLiteral("stop-listening"));
                },
                startLimit, from))
                << "the main window is not back with Stop beside the panel" << lastLine();
            shots.grab(QStringLiteral("second-start"),
                QStringLiteral("a second start: the main window with Stop, the panel on screen"));
        }))
        return;

    if (!steps.run(QStringLiteral("the panel's close button stops listening, home stays"),
            [&] { closePanelToHome(); }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+Q quits"), [&] {
            // A window shown at another process's request may come up without the focus: a click on its
            // title bar gives it, as a user would.
            XWayland x(session->display());
            const QList<xcb_window_t> windows = x.clientsOf(app.pid());
            ASSERT_EQ(windows.size(), 1) << "the main window is the program's only one";
            const QRect main = report::rectOf(*report::window(*report->last(), QStringLiteral("main")));
            const int titleBar = x.titleBarHeight(windows.first());
            ASSERT_GT(titleBar, 0) << "no title bar over the main window";
            ASSERT_TRUE(input->click(QPoint(main.center().x(), main.top() - titleBar / 2)));
            ASSERT_TRUE(waitUntil([&] { return x.activeWindow() == windows.first(); }, stepLimit))
                << "the main window has no focus";
            ctrlQQuits();
        }))
        return;
}

// The hotkeys while another program's native Wayland window has the focus. GNOME 43 offers no shortcut
// service to programs: the program grabs its keys through XWayland, which sees none of them then, until the
// user adds them to GNOME's own keyboard shortcuts on the hotkeys settings page; GNOME's settings daemon
// then runs `interview-tessary --action NAME` whatever window has focus.
TEST_F(GnomeSessionTest, HotkeysWithAWaylandWindowFocusedAfterTheOptIn)
{
    QString prefix;
    // GNOME 48 takes the program installed with its desktop entry through its portal (the run after this
    // one); run from where no entry is installed, it grabs its keys and offers GNOME's own shortcuts, as 43.
    if (!startToPanel(prefix, QString::fromUtf8(otherShortcutSettings), false))
        return;
    const QString otherTitle = QStringLiteral("tessary-wayland-window");

    if (!steps.run(QStringLiteral("the program grabs its keys through XWayland"), [&] {
            EXPECT_TRUE(hotkeyServiceLine().contains(QStringLiteral("through X11 key grabs")))
                << "GNOME 43 has no shortcut service for programs";
        }))
        return;

    if (!steps.run(QStringLiteral("the Wayland window focused: Ctrl+B goes to it"), [&] {
            focusMaximisedWaylandWindow(otherTitle);
            ASSERT_FALSE(HasFatalFailure());
            const int from = report->size();
            const int keysFrom = otherLines();
            ASSERT_TRUE(input->key(QChar(u'b').unicode(), { keysym::control }));
            EXPECT_TRUE(otherSaid(QRegularExpression(QStringLiteral("^key ctrl\\+b$")), keysFrom))
                << "Ctrl+B did not reach the focused Wayland window";
            // The key has come to its window; a collapse would have been reported by then.
            EXPECT_FALSE(awaitLine(panelCollapsed, 2s, from)) << "the X11 grab saw a key of a Wayland window";
            shots.grab(QStringLiteral("ctrl-b-before-the-opt-in"),
                QStringLiteral("Ctrl+B with the Wayland window focused, before the opt-in: the panel stays"));
        }))
        return;

    if (!steps.run(QStringLiteral("the hotkeys settings: \"Add to GNOME's keyboard shortcuts\""), [&] {
            auto line = settingsPageAt(prefix, QStringLiteral("gnome-shortcuts"));
            ASSERT_TRUE(line);
            ASSERT_TRUE(report::visible(*line, QStringLiteral("hotkeys-x11-note")))
                << "the page does not say that the grabs need an X11 window's focus";
            QString png = shots.grab(QStringLiteral("hotkeys-settings-before"),
                QStringLiteral("the hotkeys settings on GNOME: the X11 note, \"Add to GNOME's keyboard "
                               "shortcuts\""));
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-x11-note")),
                QStringLiteral("On this Wayland desktop these hotkeys work only while a window of an X11 "
                               "program has focus.")));
            // GNOME 48 takes the keys through its portal from a program known by its desktop entry, which
            // this run took away: the note says what that needs.
            const QString needsInstall = e2e::debianRelease() == 13
                ? QStringLiteral(" To register them with GNOME itself for every window, this program must be "
                                 "installed (with \"cmake --install\") and started from there.")
                : QString();
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-desktop-note")),
                QStringLiteral("GNOME can run them from its own keyboard shortcuts, which work whatever "
                               "window has focus.")
                    + needsInstall));

            const int from = report->size();
            ASSERT_TRUE(input->click(report::centreOf(*report::widget(*line, QStringLiteral("gnome-shortcuts")))));
            // The note about the X11 focus goes: the keys now reach the program whatever has the focus.
            line = awaitLine(
                [](const QJsonObject& l) {
                    return report::visible(l, QStringLiteral("gnome-shortcuts"))
                        && !report::visible(l, QStringLiteral("hotkeys-x11-note"));
                },
                stepLimit, from);
            ASSERT_TRUE(line) << "the page still says the keys need an X11 window's focus" << lastLine();
            ASSERT_TRUE(waitUntil([&] { return customShortcutPaths().size() == 5; }, stepLimit))
                << "GNOME's list: " << customShortcutPaths().join(u' ').toStdString();
            png = shots.grab(QStringLiteral("hotkeys-settings-added"),
                QStringLiteral("the hotkeys settings after the opt-in: in GNOME's keyboard shortcuts"));
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-desktop-note")),
                QStringLiteral("They are in GNOME's keyboard shortcuts (Settings, Keyboard, Custom Shortcuts) "
                               "and work whatever window has focus.")));
        }))
        return;

    if (!steps.run(QStringLiteral("the Wayland window focused: Ctrl+B collapses the panel"), [&] {
            const int shown = otherLines();
            ASSERT_TRUE(other.write("show\n"));
            ASSERT_TRUE(otherSaid(QRegularExpression(QStringLiteral("^mapped$")), shown));
            focusOther();
            ASSERT_FALSE(HasFatalFailure());
            hotkeyCollapsesPanel();
        }))
        return;

    if (!steps.run(QStringLiteral("the Wayland window focused: Ctrl+H adds a screenshot"), [&] {
            // The session's first capture: the shell asks, and the user allows it.
            hotkeyAddsScreenshot([&](int from) { allowScreenshots(from); }, allowedText());
        }))
        return;

    if (!steps.run(QStringLiteral("GNOME's custom shortcuts: the program's beside the other one"), [&] {
            const QStringList paths = customShortcutPaths();
            std::cout << "[wayland] GNOME's custom shortcuts: " << paths.join(u' ').toStdString() << std::endl;
            ASSERT_FALSE(paths.isEmpty());
            EXPECT_EQ(paths.first(), otherShortcutPath) << "the other shortcut lost its place";
            EXPECT_EQ(customShortcut(otherShortcutPath, QStringLiteral("name")), QStringLiteral("Terminal"));
            EXPECT_EQ(customShortcut(otherShortcutPath, QStringLiteral("command")),
                QStringLiteral("xterm -title from-a-shortcut"));
            EXPECT_EQ(customShortcut(otherShortcutPath, QStringLiteral("binding")), QStringLiteral("<Super>t"));
            const std::pair<const char*, const char*> ours[] = {
                { "toggle-visibility", "<Control>b" },
                { "capture-full-screen", "<Control>h" },
            };
            for (const auto& [action, binding] : ours) {
                const QString path
                    = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
                                     "interview-tessary-%1/")
                          .arg(QLatin1String(action));
                EXPECT_TRUE(paths.contains(path)) << path.toStdString();
                EXPECT_EQ(customShortcut(path, QStringLiteral("binding")), QLatin1String(binding)) << action;
                // The installed program (its path quoted for the shell where it needs that), then the action.
                const QString command = customShortcut(path, QStringLiteral("command"));
                EXPECT_TRUE(command.contains(prefix + QStringLiteral("/bin/interview-tessary")))
                    << command.toStdString();
                EXPECT_TRUE(command.endsWith(QStringLiteral(" --action ") + QLatin1String(action)))
                    << command.toStdString();
                std::cout << "[wayland] " << path.toStdString() << ": "
                          << customShortcut(path, QStringLiteral("name")).toStdString() << ", "
                          << customShortcut(path, QStringLiteral("command")).toStdString() << ", "
                          << customShortcut(path, QStringLiteral("binding")).toStdString() << std::endl;
            }
        }))
        return;
}

// GNOME 48 with the program installed in ~/.local (its desktop entry where the portal looks, its bin not on
// PATH): the program registers its app id and binds its shortcuts through the GlobalShortcuts portal; GNOME
// asks in a window of GNOME Settings' whether to add them, in front and with the focus (at sign-in the main
// window gets out of its way, at Start the panel steps aside and says why), and the user presses Add. Then
// the keys reach the program whatever window has focus, and none reaches the focused Wayland window.
TEST_F(GnomeSessionTest, HotkeysWithAWaylandWindowFocusedThroughThePortal)
{
    if (e2e::debianRelease() != 13)
        GTEST_SKIP() << "GNOME 43 (Debian 12) offers programs no GlobalShortcuts portal: its run is "
                        "HotkeysWithAWaylandWindowFocusedAfterTheOptIn";
    QString prefix;
    // As a user installs a program of their own: `cmake --install --prefix ~/.local`, that bin not on PATH.
    // The desktop entry names the program by its path, so the portal finds it all the same.
    installInHome = true;
    shellEval = true;
    // Signed in, the show-and-collapse key is live at once (the others while the panel is up or listening):
    // GNOME asks about it over the language chooser, and the main window, which has the focus, gets out of
    // its way until it is answered.
    const auto firstQuestion = [&] { addTheShowKeyAtSignIn(); };
    // Start: the panel up, all four keys live, GNOME asks about the other three; the panel steps aside.
    const auto secondQuestion = [&] {
        const std::optional<QRect> add = awaitShortcutsWindow();
        ASSERT_TRUE(add) << "GNOME's window with its Add button did not come up";
        const auto aside = awaitLine(
            [](const QJsonObject& l) { return panelShown(l) && visible(l, QStringLiteral("pipeline-notice")); },
            stepLimit, 0);
        ASSERT_TRUE(aside) << "the panel does not say why it moved" << lastLine();
        // The window is 480 wide, its header bar's right end just right of Add.
        const QRect window(add->right() + 12 - 480, add->top() - 12, 480, 240);
        const QRect panel = report::rectOf(*report::widget(*aside, QStringLiteral("hints-view")));
        expectShortcutsWindowInFront(*add);
        const QString png = shots.grab(QStringLiteral("gnome-shortcuts-window"),
            QStringLiteral("GNOME's \"Add Keyboard Shortcuts\" window in front with the focus, the panel beside "
                           "it saying why, the reminder card saying that GNOME asks"));
        EXPECT_FALSE(panel.intersects(window))
            << "the panel " << compact(aside) << " covers GNOME's window near " << window.x() << ","
            << window.y();
        EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("pipeline-notice")),
            QStringLiteral("The desktop asks in a window of its own to add Parlanta's hotkeys: choose Add "
                           "there, and they work whatever window has focus. The panel waits beside it.")));
        // The reminder card, where Start shows it, says that GNOME asks rather than what the grabs hold.
        if (visible(*aside, QStringLiteral("hotkeys-hint-focus-note"))) {
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-hint-focus-note")),
                QStringLiteral("GNOME is asking in a window of its own: choose Add there, and they work in every "
                               "window.")));
        }

        const int from = report->size();
        ASSERT_TRUE(input->click(add->center())) << input->lastError().toStdString();
        ASSERT_TRUE(portalBound(4)) << "the portal did not bind the four shortcuts";
        ASSERT_TRUE(awaitLine(
            [](const QJsonObject& l) { return panelShown(l) && !visible(l, QStringLiteral("pipeline-notice")); },
            stepLimit, from))
            << "the panel still says it waits" << lastLine();
        shots.grab(QStringLiteral("shortcuts-added"), QStringLiteral("after Add: the panel back in its place"));
    };
    if (!startToPanel(prefix, QString(), true, firstQuestion, secondQuestion))
        return;
    const QString otherTitle = QStringLiteral("tessary-wayland-window");

    if (!steps.run(QStringLiteral("the program takes GNOME's GlobalShortcuts portal"), [&] {
            EXPECT_TRUE(hotkeyServiceLine().contains(QStringLiteral("through the GlobalShortcuts portal")));
        }))
        return;

    if (!steps.run(QStringLiteral("the Wayland window focused: Ctrl+B collapses the panel"), [&] {
            focusMaximisedWaylandWindow(otherTitle);
            ASSERT_FALSE(HasFatalFailure());
            hotkeyCollapsesPanel();
        }))
        return;

    if (!steps.run(QStringLiteral("the Wayland window focused: Ctrl+H adds a screenshot"), [&] {
            const int keysFrom = otherLines();
            hotkeyAddsScreenshot([&](int from) { allowScreenshots(from); }, allowedText());
            EXPECT_FALSE(otherSaid(QRegularExpression(QStringLiteral("^key ctrl\\+h$")), keysFrom, 1s))
                << "Ctrl+H reached the focused Wayland window";
        }))
        return;

    if (!steps.run(QStringLiteral("the hotkeys settings: registered with the desktop"), [&] {
            const auto line = settingsPageAt(prefix, QStringLiteral("hotkeys-desktop-note"));
            ASSERT_TRUE(line);
            EXPECT_FALSE(report::visible(*line, QStringLiteral("hotkeys-x11-note")));
            const QString png = shots.grab(QStringLiteral("hotkeys-settings-portal"),
                QStringLiteral("the hotkeys settings on GNOME 48: registered with the desktop"));
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-desktop-note")),
                QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus.")));
        }))
        return;
}

} // namespace
