// The program's hotkeys through GNOME 48's GlobalShortcuts portal when xdg-desktop-portal restarts alone: its
// GNOME backend (xdg-desktop-portal-gnome) keeps running with the session the old portal made, which holds
// the keys' grabs in the shell. The run binds the keys (GNOME's "Add Keyboard Shortcuts" window, which the
// shell says is the top one with the focus, answered with Add), presses Ctrl+B with another program's Wayland
// window focused, ends xdg-desktop-portal and lets the session bus start it again, waits until the program
// has bound the keys in a new session, and presses Ctrl+B again; the settings page then says the keys are
// registered. A PNG at each step (--png-dir DIR).
#include "E2EHarness.h"
#include "GnomeRun.h"
#include "GnomeSession.h"
#include "RemoteInput.h"
#include "SessionRun.h"

#include <QDBusMessage>
#include <QFile>
#include <QRect>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

using namespace tessary;
using namespace tessary::e2e;
using report::panelShown;
using report::visible;
using namespace tessary::wayland;
using namespace std::chrono_literals;

namespace {

const QString email = QStringLiteral("candidate@example.com");

class GnomePortalRestartTest : public GnomeRunTest {
protected:
    void SetUp() override
    {
        if (e2e::debianRelease() != 13)
            GTEST_SKIP() << "GNOME 43 (Debian 12) offers programs no GlobalShortcuts portal";
        GnomeRunTest::SetUp();
    }

    // The program's log lines that match `pattern`.
    int linesMatching(const QRegularExpression& pattern)
    {
        const QStringList lines = app.errorLines();
        return static_cast<int>(std::count_if(
            lines.cbegin(), lines.cend(), [&](const QString& line) { return pattern.match(line).hasMatch(); }));
    }
    static QRegularExpression boundAll() { return QRegularExpression(QStringLiteral("GlobalShortcuts: bound 4 of 4")); }

    // The session's xdg-desktop-portal (the frontend, not its GNOME backend), by its executable's name.
    QList<qint64> frontendProcesses()
    {
        auto* desktop = dynamic_cast<PrivateDesktop*>(session.get());
        return desktop ? e2e::processesNaming(desktop->marker(), QStringLiteral("xdg-desktop-portal"))
                       : QList<qint64> {};
    }
    QList<qint64> backendProcesses()
    {
        auto* desktop = dynamic_cast<PrivateDesktop*>(session.get());
        return desktop ? e2e::processesNaming(desktop->marker(), QStringLiteral("xdg-desktop-portal-gnome"))
                       : QList<qint64> {};
    }

    // GNOME's window, in front with the focus, answered with Add; the program's log then says that `count`
    // shortcuts are bound.
    void addInGnomesWindow(const QString& shot, int count)
    {
        const std::optional<QRect> add = awaitShortcutsWindow();
        ASSERT_TRUE(add) << "GNOME's window with its Add button did not come up";
        expectShortcutsWindowInFront(*add);
        shots.grab(shot, QStringLiteral("GNOME's \"Add Keyboard Shortcuts\" window"));
        ASSERT_TRUE(input->click(add->center())) << input->lastError().toStdString();
        ASSERT_TRUE(portalBound(count)) << "the portal did not bind the " << count << " shortcuts";
    }
};

TEST_F(GnomePortalRestartTest, CtrlBWorksAfterXdgDesktopPortalAloneRestarted)
{
    QString prefix;
    if (!steps.run(QStringLiteral("the stand-in, the GNOME session"), [&] {
            auto made = std::make_unique<GnomeSession>();
            made->enableEval();
            startStandinAndSession(std::move(made), prefix);
            ASSERT_FALSE(HasFatalFailure());
            auto remote = std::make_unique<RemoteInput>(session->bus());
            ASSERT_EQ(remote->start().toStdString(), "");
            input = std::move(remote);
            shots.grab(QStringLiteral("desktop"), QStringLiteral("GNOME Shell on its virtual monitor"));
        }))
        return;
    // Signed in, GNOME asks about the show-and-collapse key; at Start about the other three.
    const auto signedIn = [&] { addTheShowKeyAtSignIn(); };
    const auto panelUp = [&] {
        const int from = report->size();
        addInGnomesWindow(QStringLiteral("gnome-shortcuts-window"), 4);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(awaitLine(
            [](const QJsonObject& l) { return panelShown(l) && !visible(l, QStringLiteral("pipeline-notice")); },
            stepLimit, from))
            << "the panel still says it waits" << lastLine();
        // The panel moves back from beside GNOME's window: the grab waits until the screen has settled, so
        // that the card's Got it is clicked where the panel is then.
        shots.grab(QStringLiteral("shortcuts-added"), QStringLiteral("after Add: the panel back in its place"));
    };
    if (!programToPanel(prefix, email, signedIn, panelUp))
        return;
    const QString otherTitle = QStringLiteral("tessary-wayland-window");

    if (!steps.run(QStringLiteral("the Wayland window focused: Ctrl+B collapses the panel"), [&] {
            EXPECT_TRUE(hotkeyServiceLine().contains(QStringLiteral("through the GlobalShortcuts portal")));
            focusMaximisedWaylandWindow(otherTitle);
            ASSERT_FALSE(HasFatalFailure());
            hotkeyCollapsesPanel();
        }))
        return;

    if (!steps.run(QStringLiteral("xdg-desktop-portal alone ends and the bus starts it again"), [&] {
            const QList<qint64> frontend = frontendProcesses();
            const QList<qint64> backend = backendProcesses();
            ASSERT_EQ(frontend.size(), 1) << "the session's xdg-desktop-portal";
            ASSERT_EQ(backend.size(), 1) << "the session's xdg-desktop-portal-gnome";
            const int boundBefore = linesMatching(boundAll());
            ASSERT_EQ(::kill(static_cast<pid_t>(frontend.first()), SIGTERM), 0);
            ASSERT_TRUE(waitUntil([&] { return lineOf(app, QRegularExpression(QStringLiteral(
                                                       "org.freedesktop.portal.Desktop: .* left"))).has_value(); },
                stepLimit))
                << "the program did not see the portal leave";
            // Whatever asks the portal next starts it again: here the test's own question for its version.
            const QDBusMessage version = callMethod(session->bus(), QStringLiteral("org.freedesktop.portal.Desktop"),
                QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"),
                { QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("version") });
            ASSERT_EQ(version.type(), QDBusMessage::ReplyMessage) << version.errorMessage().toStdString();
            const auto boundAgain = [&] { return linesMatching(boundAll()) > boundBefore; };
            // GNOME's backend knows the program's shortcuts already; should it ask again all the same, the
            // user adds them again.
            if (!waitUntil(boundAgain, stepLimit)) {
                if (const std::optional<QRect> add = awaitShortcutsWindow(stepLimit)) {
                    std::cout << "[wayland] GNOME asks again after the restart: Add" << std::endl;
                    shots.grab(QStringLiteral("gnome-shortcuts-window-after-restart"),
                        QStringLiteral("GNOME's \"Add Keyboard Shortcuts\" window after the portal's restart"));
                    ASSERT_TRUE(input->click(add->center())) << input->lastError().toStdString();
                }
            }
            ASSERT_TRUE(waitUntil(boundAgain, portalLimit)) << "the program did not bind the keys again";
            EXPECT_NE(frontendProcesses(), frontend) << "the same xdg-desktop-portal";
            EXPECT_EQ(backendProcesses(), backend) << "its GNOME backend did not stay";
            for (const QString& line : app.errorLines()) {
                if (line.contains(QStringLiteral("[hotkeys]")))
                    std::cout << "[wayland] " << line.toStdString() << std::endl;
            }
            shots.grab(QStringLiteral("portal-restarted"),
                QStringLiteral("xdg-desktop-portal started again, its GNOME backend the same: the keys bound again"));
        }))
        return;

    if (!steps.run(QStringLiteral("after the restart, the Wayland window focused: Ctrl+B collapses the panel"), [&] {
            if (!otherHasFocus())
                focusOther();
            ASSERT_FALSE(HasFatalFailure());
            hotkeyCollapsesPanel();
        }))
        return;

    if (!steps.run(QStringLiteral("after the restart, the hotkeys settings: registered with the desktop"), [&] {
            EXPECT_TRUE(other.write("hide\n"));
            ASSERT_TRUE(startAgain(prefix)) << "the main window is not back" << lastLine();
            ASSERT_TRUE(openSettingsTab());
            const auto line = scrollIntoView(QStringLiteral("hotkeys-desktop-note"));
            ASSERT_TRUE(line);
            const QString png = shots.grab(QStringLiteral("hotkeys-settings-after-restart"),
                QStringLiteral("the hotkeys settings after the portal's restart: registered with the desktop"));
            EXPECT_TRUE(showsText(widgetText(png, QStringLiteral("hotkeys-desktop-note")),
                QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus.")));
        }))
        return;
}

// The installed entry names a program that is not there (its Exec), so GNOME's portal refuses the program's
// id: the log names the refusal, and the hotkeys page says so with the portal's reason instead of the note
// that the keys work only while an X11 window has focus.
TEST_F(GnomePortalRestartTest, TheHotkeysPageSaysWhyGnomesPortalRefusedTheProgramsId)
{
    QString prefix;
    if (!steps.run(QStringLiteral("the stand-in, the GNOME session, the entry's Exec naming no file"), [&] {
            startStandinAndSession(std::make_unique<GnomeSession>(), prefix);
            ASSERT_FALSE(HasFatalFailure());
            QFile entry(prefix + QStringLiteral("/share/applications/org.tessary.InterviewTessary.desktop"));
            ASSERT_TRUE(entry.open(QIODevice::ReadOnly | QIODevice::Text)) << "the install put no desktop entry";
            QStringList lines = QString::fromUtf8(entry.readAll()).split(u'\n');
            entry.close();
            for (QString& line : lines) {
                if (line.startsWith(QLatin1String("Exec=")))
                    line = QStringLiteral("Exec=/nonexistent/interview-tessary");
            }
            ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
            entry.write(lines.join(u'\n').toUtf8());
            entry.close();
            auto remote = std::make_unique<RemoteInput>(session->bus());
            ASSERT_EQ(remote->start().toStdString(), "");
            input = std::move(remote);
        }))
        return;
    if (!programToPanel(prefix, email))
        return;

    if (!steps.run(QStringLiteral("the log names the refusal"), [&] {
            const auto refused = [&] {
                return lineOf(app, QRegularExpression(QStringLiteral("GlobalShortcuts: Register as .* refused")));
            };
            ASSERT_TRUE(waitUntil([&] { return refused().has_value(); }, portalLimit)) << "no refusal logged";
            std::cout << "[wayland] " << refused()->captured(0).toStdString() << std::endl;
            for (const QString& line : app.errorLines()) {
                if (line.contains(QStringLiteral("[hotkeys]")))
                    std::cout << "[wayland] " << line.toStdString() << std::endl;
            }
        }))
        return;

    if (!steps.run(QStringLiteral("the hotkeys settings say why the portal took none of them"), [&] {
            ASSERT_TRUE(startAgain(prefix)) << "the main window is not back" << lastLine();
            ASSERT_TRUE(openSettingsTab());
            const auto line = scrollIntoView(QStringLiteral("hotkeys-desktop-note"));
            ASSERT_TRUE(line);
            const QString png = shots.grab(QStringLiteral("hotkeys-settings-portal-refused-id"),
                QStringLiteral("the hotkeys settings where GNOME's portal refused the program's id"));
            const QString read = widgetText(png, QStringLiteral("hotkeys-desktop-note"));
            std::cout << "[wayland] the page's note reads: " << read.toStdString() << std::endl;
            // Read off the screen: the words that matter, whatever the reading made of the quotes.
            EXPECT_TRUE(read.contains(QStringLiteral("portal refused"), Qt::CaseInsensitive)) << read.toStdString();
            EXPECT_FALSE(read.contains(QStringLiteral("has not taken"), Qt::CaseInsensitive)) << read.toStdString();
        }))
        return;
}

} // namespace
