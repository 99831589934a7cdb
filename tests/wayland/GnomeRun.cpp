/*
 * Carries a GNOME test run through the desktop's own windows: the shortcuts question is found in
 * screenshots by the colour of its button, while stacking and focus are read from the shell's own
 * window list. `addTheShowKeyAtSignIn` chains the parts: find the button, check the window is in
 * front, click, wait for the program's log, wait for the main window. `session`, `input`, `report`
 * and `app` are shared by these steps and must be up before them; the stacking checks also need
 * `enableEval` before the session starts. Fatal assertions leave only the helper they stand in, so
 * callers check `HasFatalFailure()` before going on.
 */
#include "GnomeRun.h"

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

namespace tessary::wayland {

using namespace std::chrono_literals;
namespace report = e2e::report;

namespace {

// GNOME's "Add Keyboard Shortcuts" window (GNOME Settings' shortcuts provider, which the portal starts) has
// its Add button in the accent colour at the right of its header bar: where it is on `screen`, outside
// `ignored` (the program's own accent buttons and the panel). Nothing while no such button is on screen.
std::optional<QRect> addButton(const QImage& screen, const QList<QRect>& ignored)
{
    // Adwaita's default accent, the background of a suggested action.
    const QColor accent(0x35, 0x84, 0xe4);
    // Four bytes a pixel, so that a scan line can be read as an array of QRgb whatever format the
    // screenshot came in.
    const QImage pixels = screen.convertToFormat(QImage::Format_RGB32);
    QRect found;
    for (int y = 0; y < pixels.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            // Within 19 of the accent in each channel, so red 34 to 72, green 113 to 151 and blue
            // 209 to 247 pass; blended edge pixels further off are dropped.
            const QRgb c = row[x];
            if (std::abs(qRed(c) - accent.red()) >= 20 || std::abs(qGreen(c) - accent.green()) >= 20
                || std::abs(qBlue(c) - accent.blue()) >= 20)
                continue;
            // The result is the one box around all matching pixels, not the largest patch. Uniting
            // with the initial null rectangle gives the first pixel itself.
            if (std::none_of(
                    ignored.cbegin(), ignored.cend(), [&](const QRect& r) { return r.contains(x, y); }))
                found |= QRect(x, y, 1, 1);
        }
    }
    // No match leaves width 0, which fails here too. A second accent patch elsewhere stretches the
    // box: a button at x 900 to 959 and one pixel at x 100 make it 860 wide, over the 200 allowed,
    // so the caller sees no button rather than a point between the two.
    if (found.width() < 24 || found.height() < 16 || found.width() > 200 || found.height() > 80)
        return std::nullopt;
    return found;
}

} // namespace

void GnomeRunTest::SetUp()
{
    // Both skips return before the base class's SetUp, so a skipped run sets up nothing there.
    if (QStandardPaths::findExecutable(QStringLiteral("gnome-shell")).isEmpty())
        GTEST_SKIP() << "gnome-shell is not installed: TESSARY_DESKTOP_SESSIONS=1 scripts/test installs the "
                        "desktop sessions and runs this test";
    // A PulseAudio machine keeps its server: it has PipeWire's media daemon at most, not the private
    // PipeWire server the session needs for mutter's screen cast and the program's sound.
    if (test::PrivatePulseServer::chosenKind() != test::PrivatePulseServer::Kind::pipewire)
        GTEST_SKIP() << "no PipeWire server here (pipewire, wireplumber, pipewire-pulse), or "
                        "TESSARY_SOUND_SERVER chooses another";
    SessionRunTest::SetUp();
}

void GnomeRunTest::focusMaximisedWaylandWindow(const QString& title)
{
    startWaylandWindow(title);
    ASSERT_FALSE(HasFatalFailure());
    // Counted before the command is written, so that the wait concerns the answer to this command
    // and not a line already printed.
    const int maximized = otherLines();
    ASSERT_TRUE(other.write("maximize\n"));
    ASSERT_TRUE(otherSaid(QRegularExpression(QStringLiteral("^maximized$")), maximized));
    focusOther();
}

void GnomeRunTest::focusOther()
{
    const auto line = report->last();
    ASSERT_TRUE(line);
    QList<QRect> covered;
    // A margin of 8 at the sides and below, 48 above for the title bar. A window whose left edge
    // is 85 and top 160 thus covers the spot (80, 120), as its box begins at (77, 112).
    for (const QJsonValue& window : line->value(QStringLiteral("windows")).toArray())
        covered << report::rect(window.toObject().value(QStringLiteral("rect"))).adjusted(-8, -48, 8, 8);
    const QSize screen = GnomeSession::monitorSize;
    const QList<QPoint> spots { { 80, 120 }, { screen.width() - 80, 120 }, { 80, screen.height() - 60 },
        { screen.width() - 80, screen.height() - 60 }, { screen.width() / 2, screen.height() - 60 } };
    for (const QPoint& spot : spots) {
        if (std::any_of(covered.cbegin(), covered.cend(), [&](const QRect& r) { return r.contains(spot); }))
            continue;
        ASSERT_TRUE(input->click(spot)) << input->lastError().toStdString();
        // A click that brings no focus within 5 s is no failure yet: the next uncovered spot is
        // tried, and the run fails only when the five are used up.
        if (waitUntil([&] { return otherHasFocus(); }, 5s))
            return;
    }
    FAIL() << "the Wayland window did not take the focus at any free spot";
}

std::optional<QRect> GnomeRunTest::awaitShortcutsWindow(milliseconds limit)
{
    std::optional<QRect> button;
    const QString png = session->path(QStringLiteral("screen.png"));
    waitUntil(
        [&] {
            const QImage screen = session->grabScreen();
            if (screen.isNull() || !screen.save(png))
                return false;
            // The middle half of the monitor in both directions, where the shell's dialog is read;
            // less text to recognise than on the full screen.
            const QRect middle(GnomeSession::monitorSize.width() / 4, GnomeSession::monitorSize.height() / 4,
                GnomeSession::monitorSize.width() / 2, GnomeSession::monitorSize.height() / 2);
            QString read = textIn(recognizer, png, middle).toLower();
            // Only letters are kept, so "Inhibiting", a line break and "shortcuts?" still join to
            // the text looked for.
            read.removeIf([](QChar c) { return !c.isLetter(); });
            if (read.contains(QStringLiteral("inhibitingshortcuts"))) {
                std::cout << "[wayland] GNOME Shell asks to allow inhibiting shortcuts: Allow" << std::endl;
                shots.grab(QStringLiteral("allow-inhibiting-shortcuts"),
                    QStringLiteral(
                        "GNOME Shell asks whether GNOME Settings may take the keys while it records"));
                // Enter answers the focused Allow. The pass then ends as not found, because this
                // screenshot still shows the dialog; the next pass takes a new one.
                input->key(keysym::enter);
                return false;
            }
            // Taken afresh in each pass, since the program's windows may move meanwhile.
            // `addButton` compares these rectangles directly with screenshot pixels. Without a
            // report line nothing is ignored.
            QList<QRect> ignored;
            if (const auto line = report->last()) {
                for (const char* id : { "hints-view", "language-choice-continue", "start-listening" }) {
                    if (const auto widget = report::widget(*line, QLatin1String(id)))
                        ignored << report::rectOf(*widget);
                }
            }
            button = addButton(screen, ignored);
            return button.has_value();
        },
        limit);
    return button;
}

bool GnomeRunTest::portalBound(int count)
{
    // Both numbers are `count`: for 4 it wants "bound 4 of 4", and "bound 3 of 4" does not do.
    const QRegularExpression bound(QStringLiteral("GlobalShortcuts: bound %1 of %1").arg(count));
    return waitUntil([&] { return lineOf(app, bound).has_value(); }, portalLimit);
}

void GnomeRunTest::addTheShowKeyAtSignIn()
{
    const std::optional<QRect> add = awaitShortcutsWindow();
    ASSERT_TRUE(add) << "GNOME's window with its Add button did not come up";
    // Checked before the click, which could itself give the window the focus. A failure here is
    // recorded but does not stop the run.
    expectShortcutsWindowInFront(*add);
    shots.grab(QStringLiteral("gnome-shortcuts-window-at-sign-in"),
        QStringLiteral("signed in: GNOME's \"Add Keyboard Shortcuts\" window for the show-and-collapse key, "
                       "in front with the focus, the main window out of its way"));
    ASSERT_TRUE(input->click(add->center())) << input->lastError().toStdString();
    ASSERT_TRUE(portalBound(1)) << "the portal did not bind the show-and-collapse key";
    // The binding and the window's return are awaited separately, as the log line alone does not
    // show that the window is back.
    ASSERT_TRUE(waitUntil([&] { return mainWindowShown(); }, stepLimit))
        << "the main window is not back after Add:" << windowList(gnome().windowsByStacking());
    shots.grab(
        QStringLiteral("main-window-back-after-add"), QStringLiteral("after Add: the main window back"));
}

std::string GnomeRunTest::windowList(const std::optional<QList<ShellWindow>>& windows)
{
    // No answer is kept apart from an empty list, which gives an empty text.
    if (!windows)
        return "(the shell did not answer)";
    std::string text;
    for (const ShellWindow& w : *windows) {
        text += "\n  " + w.title.toStdString() + " (" + w.wmClass.toStdString() + ", pid "
            + std::to_string(w.pid) + ") at " + std::to_string(w.frame.x()) + ","
            + std::to_string(w.frame.y()) + " " + std::to_string(w.frame.width()) + "x"
            + std::to_string(w.frame.height()) + (w.minimized ? ", minimised" : "")
            + (w.focused ? ", focused" : "");
    }
    return text;
}

void GnomeRunTest::expectShortcutsWindowInFront(const QRect& add)
{
    // Both outlive the polling, so the message shows the list and the reason from the last pass.
    std::optional<QList<ShellWindow>> windows;
    std::string why;
    const bool inFront = waitUntil(
        [&] {
            windows = gnome().windowsByStacking();
            if (!windows) {
                why = "the shell's Eval did not answer";
                return false;
            }
            QList<ShellWindow> shown;
            for (const ShellWindow& w : *windows) {
                // A minimised window is still in the shell's list with its frame, and would
                // otherwise count as covering something.
                if (!w.minimized)
                    shown << w;
            }
            qsizetype top = -1;
            for (qsizetype i = 0; i < shown.size(); ++i) {
                // The list runs bottom to top, so the last hit is the topmost window there: with
                // hits at 0 and 2, `top` ends as 2.
                if (shown.at(i).frame.contains(add.center()))
                    top = i;
            }
            if (top < 0) {
                why = "no window of the shell's is at the Add button";
                return false;
            }
            const ShellWindow& question = shown.at(top);
            if (question.pid == app.pid()) {
                why = "the program's window is over the Add button";
                return false;
            }
            // The button may be free while another part of the window is hidden, so windows higher
            // up are tested against the whole frame.
            for (qsizetype i = top + 1; i < shown.size(); ++i) {
                if (shown.at(i).frame.intersects(question.frame)) {
                    why = "GNOME's window is covered by " + shown.at(i).title.toStdString();
                    return false;
                }
            }
            if (!question.focused) {
                why = "GNOME's window (" + question.title.toStdString() + ") has not the focus";
                return false;
            }
            return true;
        },
        stepLimit);
    std::cout << "[wayland] the shell's windows, bottom to top:" << windowList(windows) << std::endl;
    EXPECT_TRUE(inFront) << why << windowList(windows);
}

bool GnomeRunTest::mainWindowShown()
{
    const std::optional<QList<ShellWindow>> windows = gnome().windowsByStacking();
    // The process alone is not enough, as the program has other windows; the title picks the main
    // one. No answer from the shell counts as not shown, so a caller that polls asks again.
    return windows && std::any_of(windows->cbegin(), windows->cend(), [&](const ShellWindow& w) {
        return w.pid == app.pid() && w.title == QStringLiteral("Parlanta") && !w.minimized;
    });
}

} // namespace tessary::wayland
