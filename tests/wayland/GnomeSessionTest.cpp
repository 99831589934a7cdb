// The program on a GNOME desktop as most Linux users run it: a headless GNOME Shell session with XWayland and
// the desktop portal, the release build installed into a prefix and started through XWayland, the stand-in
// backend. The run signs in with the printed code, starts listening, reads the hints panel's window-manager
// states back through XWayland (above another program's focused window, on every workspace, also after a
// switch), captures the full screen through the portal three times (the shell's permission dialog answered
// Allow, then, with the stored answer forgotten, Deny; then the stored refusal with no dialog), starts the
// program a second time (its main window comes forward beside the panel), closes the panel (home stays) and
// quits with Ctrl+Q. A PNG of the compositor's screen is kept at each step (--png-dir DIR).
#include "GnomeSession.h"
#include "E2EHarness.h"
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
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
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

class GnomeSessionTest : public SessionRunTest {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-shell")).isEmpty())
            GTEST_SKIP()
                << "gnome-shell is not installed: TESSARY_DESKTOP_SESSIONS=1 scripts/test installs the "
                   "desktop sessions and runs this test";
        // A PulseAudio machine keeps its server: it has PipeWire's media daemon at most, not the private
        // PipeWire server the session needs for mutter's screen cast and the program's sound.
        if (test::PrivatePulseServer::chosenKind() != test::PrivatePulseServer::Kind::pipewire)
            GTEST_SKIP() << "no PipeWire server here (pipewire, wireplumber, pipewire-pulse), or "
                            "TESSARY_SOUND_SERVER chooses another";
        SessionRunTest::SetUp();
    }

    // Waits until the portal has asked the shell (monitor lines from `from` on) and the shell's dialog is
    // open: the dialog exports its request object once it is on screen with the keyboard's focus.
    void awaitDialog(int from)
    {
        std::optional<QString> handle;
        ASSERT_TRUE(
            waitUntil([&] { return (handle = monitor.accessDialogHandle(from)).has_value(); }, portalLimit))
            << "the portal did not ask the shell";
        ASSERT_TRUE(waitUntil(
            [&] {
                const QDBusMessage answer
                    = callMethod(session->bus(), QStringLiteral("org.gnome.Shell.Portal"), *handle,
                        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
                return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                    && answer.arguments().first().toString().contains(
                        QStringLiteral("org.freedesktop.impl.portal.Request"));
            },
            portalLimit))
            << "the shell's dialog did not open";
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

    const QString permissionStore = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
    const QString permissionStorePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
};

TEST_F(GnomeSessionTest, SignInStartPanelStatesAndPortalCapturesAllowedAndDenied)
{
    QString prefix;

    if (!steps.run(QStringLiteral("the stand-in, the GNOME session: GNOME Shell, XWayland, the portal"), [&] {
            startStandinAndSession(std::make_unique<GnomeSession>(), prefix);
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
            ASSERT_TRUE(input->key(QChar(u'q').unicode(), { keysym::control }));
            ASSERT_TRUE(app.waitForFinished(startLimit)) << "the program still runs";
            EXPECT_TRUE(app.exitedNormally());
            EXPECT_EQ(app.exitCode(), 0) << app.errorLines().join(u'\n').toStdString();
            shots.grab(QStringLiteral("quit"), QStringLiteral("Ctrl+Q: the program is gone"));
        }))
        return;
}

} // namespace
