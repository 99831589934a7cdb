#include "SessionRun.h"

#include "PrivateDesktop.h"

#include "support/RunUntilDone.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <algorithm>
#include <iostream>

namespace tessary::wayland {

using namespace std::chrono_literals;
using e2e::releaseDir;
using e2e::report::compact;
using e2e::report::panelShown;
using e2e::report::visible;
using e2e::report::windowShown;
namespace report = e2e::report;

bool captureEnded(const QJsonObject& line)
{
    return e2e::report::panelShown(line) && !e2e::report::visible(line, QStringLiteral("status-spinner"));
}

int thumbnails(const QJsonObject& line)
{
    return static_cast<int>(
        e2e::report::all(line, QStringLiteral("widgets"), QStringLiteral("screenshot-thumbnail")).size());
}

// Collapsed, the panel shows its pill and hides its main block (the feed, the screenshots, the actions).
bool panelCollapsed(const QJsonObject& line)
{
    return e2e::report::panelShown(line) && !e2e::report::visible(line, QStringLiteral("hints-main-block"));
}

bool panelExpanded(const QJsonObject& line)
{
    return e2e::report::panelShown(line) && e2e::report::visible(line, QStringLiteral("hints-main-block"));
}

// ---- what a line on the screen says

// The text in `area` of a PNG, read with the program's own recogniser (Tesseract). The panel's light text on
// its grey ground is made dark on white at full contrast, three times larger and given a margin of its
// ground first, as Tesseract reads best (a glyph at the very edge is lost).
QString textIn(TextRecognizer& recognizer, const QString& png, const QRect& area)
{
    QImage line = QImage(png).copy(area).convertToFormat(QImage::Format_Grayscale8);
    line.invertPixels();
    // The ground is the commonest shade; it becomes white, the darkest shade black.
    QList<int> histogram(256, 0);
    int darkest = 255;
    for (int y = 0; y < line.height(); ++y) {
        for (const uchar value : QByteArrayView(line.constScanLine(y), line.width())) {
            ++histogram[value];
            darkest = std::min<int>(darkest, value);
        }
    }
    const int ground
        = static_cast<int>(std::max_element(histogram.cbegin(), histogram.cend()) - histogram.cbegin());
    for (int y = 0; y < line.height(); ++y) {
        uchar* row = line.scanLine(y);
        for (int x = 0; x < line.width(); ++x)
            row[x] = static_cast<uchar>(
                ground <= darkest ? 255 : std::clamp((row[x] - darkest) * 255 / (ground - darkest), 0, 255));
    }
    line = line.scaled(line.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    constexpr int margin = 24;
    QImage image(line.size() + QSize(2 * margin, 2 * margin), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).drawImage(margin, margin, line);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return test::runUntilDone(recognizer.recognize(encoded), 60s).value_or(QString());
}

namespace {

// Letters and digits only, lower case: what recognition reads reliably.
QString letters(const QString& text)
{
    QString kept;
    for (const QChar c : text) {
        if (c.isLetterOrNumber())
            kept.append(c.toLower());
    }
    return kept;
}

int editDistance(const QString& a, const QString& b)
{
    QList<int> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

// Whether `read` is `expected` or, for a line cut with an ellipsis, its beginning: at least 40 of its letters
// (or all), with a recognition slip in one letter of twelve at most.
testing::AssertionResult showsText(const QString& read, const QString& expected)
{
    const QString shown = letters(read);
    const QString full = letters(expected);
    const qsizetype needed = std::min<qsizetype>(full.size(), 40);
    if (shown.size() >= needed) {
        const QString start = full.left(shown.size());
        if (editDistance(shown, start) <= std::max<qsizetype>(1, shown.size() / 12))
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the screen reads \"" << read.simplified().toStdString()
                                       << "\", not \"" << expected.toStdString() << "\" (or its beginning)";
}

// ---- the run's fixture

void SessionRunTest::SetUp()
{
    if (!QFile::exists(e2e::releaseExecutable()) || !QFile::exists(standinPath()))
        GTEST_SKIP() << "no release build in " << releaseDir().toStdString()
                     << " (STANDIN_PORT=18787 scripts/run --build-only makes it)";
    std::cout << "[wayland] PNGs in " << shots.folder().toStdString() << std::endl;
}

void SessionRunTest::TearDown()
{
    if (HasFailure()) {
        std::cout << "[wayland] the last report line: " << compact(report ? report->last() : std::nullopt)
                  << std::endl;
        std::cout << "[wayland] the Wayland window's output:\n"
                  << other.outputLines().join(u'\n').toStdString() << "\n"
                  << other.errorLines().join(u'\n').toStdString() << std::endl;
        std::cout << "[wayland] the portal's traffic:\n" << monitor.text().toStdString() << std::endl;
        std::cout << "[wayland] the program's output:\n"
                  << app.outputLines().join(u'\n').toStdString() << "\n"
                  << app.errorLines().join(u'\n').toStdString() << std::endl;
        if (session)
            std::cout << "[wayland] the session's output:\n" << session->logs().toStdString() << std::endl;
    }
    if (session) {
        const QString kept = QDir(shots.folder()).filePath(QStringLiteral("report.jsonl"));
        QFile::remove(kept);
        QFile::copy(session->path(QStringLiteral("report.jsonl")), kept);
    }
    std::cout << "[wayland] PNGs of the run, in " << shots.folder().toStdString() << ":" << std::endl;
    for (const QString& line : shots.list())
        std::cout << "  " << line.toStdString() << std::endl;
    input.reset();
    other.kill();
    app.kill();
    standin.kill();
    session.reset();
}

void SessionRunTest::startStandinAndSession(std::unique_ptr<DesktopSession> made, QString& prefix)
{
    port.emplace(standinPort);
    ASSERT_EQ(port->problem(), "");
    ASSERT_TRUE(standin.start(standinPath(),
        { QStringLiteral("--port"), QString::number(standinPort), QStringLiteral("--admin"),
            QStringLiteral("--script-pause-ms"), QString::number(interviewerPauseMs) },
        QProcessEnvironment::systemEnvironment()));
    const QRegularExpression listening(QStringLiteral("^standin-backend listening on "));
    ASSERT_TRUE(
        waitUntil([&] { return !standin.outputLines().filter(listening).isEmpty() || !standin.isRunning(); },
            startLimit)
        && standin.isRunning())
        << standin.errorLines().join(u'\n').toStdString();
    session = std::move(made);
    installed.emplace(QStringLiteral("/var/tmp/tessary-session-prefix-XXXXXX"));
    ASSERT_TRUE(installed->isValid()) << "no folder in /var/tmp: " << installed->errorString().toStdString();
    ASSERT_TRUE(QFile::setPermissions(installed->path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
    prefix = installInHome ? session->path(QStringLiteral("home/.local")) : installed->filePath(QStringLiteral("prefix"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(TESSARY_CMAKE_COMMAND),
        { QStringLiteral("--install"), releaseDir(), QStringLiteral("--prefix"), prefix });
    ASSERT_TRUE(install.waitForFinished(120000) && install.exitCode() == 0)
        << "cmake --install: " << install.readAll().toStdString();
    // The session gives the account its home once it starts, the installed files with it.
    ASSERT_EQ(session->start(installInHome ? QString() : prefix).toStdString(), "");
    if (installInHome) {
        const QString path = session->environment().value(QStringLiteral("PATH"));
        ASSERT_FALSE(path.split(u':').contains(prefix + QStringLiteral("/bin"))) << path.toStdString();
    }
    report = std::make_unique<e2e::ReportLog>(session->path(QStringLiteral("report.jsonl")));
    ASSERT_EQ(monitor.start(*session).toStdString(), "");
}

void SessionRunTest::startProgram(const QString& prefix)
{
    ASSERT_TRUE(
        session->startAsUser(app, prefix + QStringLiteral("/bin/interview-tessary"), {}, appEnvironment()));
    const auto signIn = awaitLine(
        [](const QJsonObject& l) {
            return windowShown(l, QStringLiteral("main")) && visible(l, QStringLiteral("signin-email"));
        },
        startLimit);
    ASSERT_TRUE(signIn) << "no sign-in screen" << lastLine();
    shots.grab(QStringLiteral("sign-in"), QStringLiteral("the program's sign-in screen, an XWayland window"));
}

bool SessionRunTest::programToPanel(const QString& prefix, const QString& email,
    const std::function<void()>& signedIn, const std::function<void()>& panelShown)
{
    if (!steps.run(QStringLiteral("the installed program starts through XWayland"), [&] { startProgram(prefix); }))
        return false;
    const e2e::Driver keys = driver();
    if (!steps.run(QStringLiteral("e-mail, the printed code, the language chooser"),
            [&] { e2e::signInWithPrintedCode(*report, standin, &shots, keys, email, stepLimit, signedIn); }))
        return false;
    return steps.run(QStringLiteral("Start: the hints panel with its reminder card"),
        [&] { e2e::startToHintsPanel(*report, shots, keys, stepLimit, panelShown); });
}

void SessionRunTest::awaitFirstAnswer()
{
    ASSERT_TRUE(standin.waitForOutput(
        QRegularExpression(QStringLiteral("^\\[standin\\] scripted answer streamed$")), questionLimit))
        << "the stand-in never finished an answer";
    ASSERT_TRUE(awaitLine(
        [](const QJsonObject& l) {
            return visible(l, QStringLiteral("answer-card")) && !visible(l, QStringLiteral("answer-spinner"));
        },
        stepLimit))
        << "the answer card still streams" << lastLine();
    shots.grab(QStringLiteral("answer"), QStringLiteral("the transcript, the question, its answer"));
}

void SessionRunTest::closePanelToHome()
{
    const int from = report->size();
    ASSERT_TRUE(input->click(
        report::centreOf(*report::widget(*report->last(), QStringLiteral("pill-close"))) + panelMovedSinceReport()));
    const auto home = awaitLine(
        [](const QJsonObject& l) {
            return !panelShown(l) && windowShown(l, QStringLiteral("main"))
                && report::enabled(l, QStringLiteral("start-listening"));
        },
        stepLimit, from);
    ASSERT_TRUE(home) << "the panel stays, or no idle home" << lastLine();
    ASSERT_TRUE(standin.waitForOutput(
        QRegularExpression(QStringLiteral("^\\[standin\\] POST /sessions/[^/]+/stop -> 200$")), stepLimit))
        << "the stand-in saw no session stop";
    shots.grab(QStringLiteral("panel-closed"), QStringLiteral("the panel closed: home, idle, Start"));
}

std::optional<QJsonObject> SessionRunTest::startAgain(const QString& prefix)
{
    const int from = report->size();
    ChildProcess again;
    EXPECT_TRUE(
        session->startAsUser(again, prefix + QStringLiteral("/bin/interview-tessary"), {}, appEnvironment()));
    EXPECT_TRUE(again.waitForFinished(startLimit)) << "the second start must hand over and end";
    EXPECT_EQ(again.exitCode(), 0) << again.errorLines().join(u'\n').toStdString();
    return awaitLine(
        [](const QJsonObject& l) {
            return windowShown(l, QStringLiteral("main")) && panelShown(l)
                && visible(l, QStringLiteral("stop-listening"));
        },
        startLimit, from);
}

QPoint SessionRunTest::focusMainWindowBesidePanel()
{
    const auto line = report->last();
    const auto main = line ? report::window(*line, QStringLiteral("main")) : std::nullopt;
    const auto panel = line ? report::window(*line, QStringLiteral("OverlayPanel")) : std::nullopt;
    EXPECT_TRUE(main) << "no main window" << lastLine();
    if (!main)
        return {};
    const QRect frame = report::rectOf(*main);
    XWayland x(session->display());
    const auto window = programWindowSized(x, frame.size());
    EXPECT_TRUE(window) << "no window of the program's is as large as the main window";
    if (!window)
        return {};
    const int titleBar = x.titleBarHeight(*window);
    EXPECT_GT(titleBar, 0) << "no title bar over the main window";
    const auto placed = [&] { return x.placeOf(*window).value_or(QRect()).topLeft(); };
    // Beside the panel, which stays above it: to the left where there is room, else to the right.
    const QPoint start = placed();
    QPoint wanted = start;
    if (panel) {
        const QRect above = report::rectOf(*panel).translated(panelMovedSinceReport());
        const QRect now(start, frame.size());
        if (above.left() < now.right() && now.left() < above.right())
            wanted += now.right() + 20 - above.left() <= now.left()
                ? QPoint(above.left() - 20 - now.right(), 0)
                : QPoint(above.right() + 20 - now.left(), 0);
    }
    // The window manager moves the window only once the press and the first motions have reached the title
    // bar's client (on GNOME 48 mutter-x11-frames, which hands the move back to mutter), and a drag that
    // comes before that moves it not at all, or by its last part only: the user drags again from where the
    // window is now, until it is where it was meant to go.
    for (int drag = 0; drag < 4 && placed() != wanted; ++drag) {
        const QPoint from = placed();
        // Between the buttons at the title bar's ends (KWin puts some on the left) and its title.
        const QPoint grip(from.x() + frame.width() / 4, from.y() - titleBar / 2);
        EXPECT_TRUE(input->drag(grip, grip + wanted - from)) << input->lastError().toStdString();
        const bool there = waitUntil([&] { return placed() == wanted; }, 3s);
        std::cout << "[wayland] drag " << drag + 1 << " by the title bar: the main window "
                  << (there ? "moved where it was dragged" : from == placed() ? "stayed" : "moved part of the way")
                  << std::endl;
    }
    EXPECT_EQ(placed(), wanted) << "the drags by the title bar did not bring the main window beside the panel";
    if (wanted == start) {
        // Nothing to move: a click on the title bar gives the focus.
        const QPoint grip(start.x() + frame.width() / 4, start.y() - titleBar / 2);
        EXPECT_TRUE(input->click(grip)) << input->lastError().toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return x.activeWindow() == window; }, stepLimit)) << "the main window has no focus";
    return placed() - frame.topLeft();
}

std::optional<QJsonObject> SessionRunTest::openSettingsTab()
{
    // A window shown at another process's request may come up without the focus, and a click into it then
    // only gives it the focus; the panel above it may cover its menu. The user drags it by its title bar
    // beside the panel, which gives it the focus too; a move is not reported, so its widgets are where
    // they were, moved by as much.
    const auto home = report->last();
    const auto menuButton = home ? report::widget(*home, QStringLiteral("home-menu")) : std::nullopt;
    EXPECT_TRUE(menuButton) << "no menu on home" << lastLine();
    if (!menuButton)
        return std::nullopt;
    const QPoint moved = focusMainWindowBesidePanel();
    if (HasFailure())
        return std::nullopt;
    // A click that comes while the window manager still settles the move is lost now and then: the user
    // clicks again.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        const int from = report->size();
        EXPECT_TRUE(input->click(report::centreOf(*menuButton) + moved)) << input->lastError().toStdString();
        opened = awaitLine(
            [](const QJsonObject& l) { return windowShown(l, QStringLiteral("home-menu-list")); }, 5s, from)
                     .has_value();
    }
    if (!opened) {
        ADD_FAILURE() << "home's menu did not open" << lastLine();
        return std::nullopt;
    }
    // The workspace is the menu's first entry; it opens on the listening tab.
    int from = report->size();
    EXPECT_TRUE(input->key(keysym::down) && input->key(keysym::enter)) << input->lastError().toStdString();
    const auto listening = awaitLine(
        [](const QJsonObject& l) {
            const auto tab = report::tab(l, QStringLiteral("listening"));
            return tab && tab->value(QStringLiteral("current")).toBool();
        },
        stepLimit, from);
    if (!listening) {
        ADD_FAILURE() << "no listening tab" << lastLine();
        return std::nullopt;
    }
    from = report->size();
    EXPECT_TRUE(input->click(report::centreOf(*report::tab(*listening, QStringLiteral("hotkeys")))));
    const auto settings = awaitLine(
        [](const QJsonObject& l) { return visible(l, QStringLiteral("settings-scroll")); }, stepLimit, from);
    if (!settings)
        ADD_FAILURE() << "no settings tab" << lastLine();
    return settings;
}

std::optional<QJsonObject> SessionRunTest::scrollIntoView(const QString& id)
{
    // A notch of the wheel moves a scroll area three steps of 20 pixels.
    constexpr int notch = 60;
    std::optional<QJsonObject> line = report->last();
    // A Qt client under GNOME 48's XWayland loses the first notch of a turn that follows a pointer motion:
    // XWayland posts the wheel through an X device of its own, and Qt reads that device's wheel position
    // anew when the events switch to it, the first notch already counted in it. The user sees the page
    // stay and turns on, a notch further each time.
    std::optional<QRect> before;
    int further = 0;
    for (int turn = 0; turn < 6 && line; ++turn) {
        const auto area = report::widget(*line, QStringLiteral("settings-scroll"));
        const auto target = report::widget(*line, id);
        if (!area || !target) {
            ADD_FAILURE() << "no " << id.toStdString() << " in the settings tab" << lastLine();
            return std::nullopt;
        }
        const QRect view = report::rectOf(*area);
        const QRect wanted = report::rectOf(*target);
        if (view.contains(wanted))
            return line;
        if (before == wanted) {
            ++further;
            std::cout << "[wayland] the wheel's last turn did not move the page: a notch further" << std::endl;
        }
        before = wanted;
        // Up when it is above the view, else down far enough to have it whole with a margin.
        const int below = wanted.bottom() + 20 - view.bottom();
        const int notches = wanted.top() < view.top()
            ? -((view.top() - wanted.top() + 20) / notch + 1 + further)
            : below / notch + 1 + further;
        EXPECT_TRUE(input->scroll(view.center(), notches)) << input->lastError().toStdString();
        // Scrolling reports nothing; a switch of tabs has the settings tab reported where it is now.
        for (const QString& tab : { QStringLiteral("listening"), QStringLiteral("hotkeys") }) {
            const int from = report->size();
            EXPECT_TRUE(input->click(report::centreOf(*report::tab(*report->last(), tab))));
            line = awaitLine(
                [&](const QJsonObject& l) {
                    const auto shown = report::tab(l, tab);
                    return shown && shown->value(QStringLiteral("current")).toBool();
                },
                stepLimit, from);
            if (!line) {
                ADD_FAILURE() << "no " << tab.toStdString() << " tab" << lastLine();
                return std::nullopt;
            }
        }
    }
    ADD_FAILURE() << id.toStdString() << " does not come into view" << lastLine();
    return std::nullopt;
}

QString SessionRunTest::hotkeyServiceLine()
{
    const QRegularExpression pattern(QStringLiteral("\\[hotkeys\\] (global hotkeys through .*|no global hotkeys.*)$"));
    std::optional<QRegularExpressionMatch> match;
    waitUntil([&] { return (match = lineOf(app, pattern)).has_value(); }, stepLimit);
    const QString line = match ? match->captured(0) : QString();
    std::cout << "[wayland] the program's hotkey service: "
              << (match ? line.toStdString() : std::string("(no line)")) << std::endl;
    return line;
}

void SessionRunTest::startWaylandWindow(const QString& title)
{
    // A copy in the session's folder, which its account reads wherever the checkout is.
    const QString script = session->path(QStringLiteral("bin/wayland-window.py"));
    ASSERT_TRUE(QDir().mkpath(session->path(QStringLiteral("bin"))));
    ASSERT_TRUE(QFile::exists(script) || QFile::copy(QStringLiteral(TESSARY_WAYLAND_WINDOW), script));
    auto* desktop = dynamic_cast<PrivateDesktop*>(session.get());
    ASSERT_TRUE(desktop && desktop->user().own(script));
    QProcessEnvironment env = session->environment();
    env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    // Dark, as the screens behind the panel are in the other runs: the panel's text is read off the PNGs.
    env.insert(QStringLiteral("GTK_THEME"), QStringLiteral("Adwaita:dark"));
    // Debian's python, which python3-gi serves.
    ASSERT_TRUE(session->startAsUser(other, QStringLiteral("/usr/bin/python3"), { script, title }, env));
    ASSERT_TRUE(other.waitForOutput(QRegularExpression(QStringLiteral("^mapped$")), startLimit))
        << "the GTK window did not map: " << other.errorLines().join(u'\n').toStdString();
}

void SessionRunTest::hotkeyCollapsesPanel()
{
    ASSERT_TRUE(otherHasFocus()) << "the Wayland window has no focus";
    const int from = report->size();
    const int keysFrom = otherLines();
    ASSERT_TRUE(input->key(QChar(u'b').unicode(), { keysym::control })) << input->lastError().toStdString();
    ASSERT_TRUE(awaitLine(panelCollapsed, stepLimit, from)) << "the panel did not collapse" << lastLine();
    shots.grab(QStringLiteral("ctrl-b"),
        QStringLiteral("Ctrl+B with the Wayland window focused: the panel collapsed to its pill"));
    EXPECT_FALSE(otherSaid(QRegularExpression(QStringLiteral("^key ctrl\\+b$")), keysFrom, 1s))
        << "the Wayland window got the hotkey too";
    // Once: a second action of the same press would have expanded it again.
    EXPECT_FALSE(awaitLine(panelExpanded, 2s, report->size())) << "one press, two toggles";
    EXPECT_TRUE(otherHasFocus()) << "the Wayland window lost the focus";

    const int back = report->size();
    ASSERT_TRUE(input->key(QChar(u'b').unicode(), { keysym::control }));
    ASSERT_TRUE(awaitLine(panelExpanded, stepLimit, back)) << "Ctrl+B again: no panel" << lastLine();
}

void SessionRunTest::hotkeyAddsScreenshot(const std::function<void(int from)>& answer, const QString& status)
{
    ASSERT_TRUE(otherHasFocus()) << "the Wayland window has no focus";
    const int from = monitor.size();
    const int reportAt = report->size();
    logFrom = static_cast<int>(app.errorLines().size());
    ASSERT_TRUE(input->key(QChar(u'h').unicode(), { keysym::control })) << input->lastError().toStdString();
    answer(from);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 0) << "the portal's answer";
    EXPECT_EQ(monitor.screenshotCalls(from), 1) << "one Screenshot call for one press";
    const auto back = awaitLine(
        [](const QJsonObject& l) { return captureEnded(l) && thumbnails(l) == 1; }, portalLimit, reportAt);
    ASSERT_TRUE(back) << "no screenshot from Ctrl+H" << lastLine();
    const QString png = shots.grab(QStringLiteral("ctrl-h"),
        QStringLiteral("Ctrl+H with the Wayland window focused: one screenshot in the panel"));
    EXPECT_TRUE(showsText(statusText(png), status));
}

void SessionRunTest::ctrlQQuits()
{
    ASSERT_TRUE(input->key(QChar(u'q').unicode(), { keysym::control }));
    ASSERT_TRUE(app.waitForFinished(startLimit)) << "the program still runs";
    EXPECT_TRUE(app.exitedNormally());
    EXPECT_EQ(app.exitCode(), 0) << app.errorLines().join(u'\n').toStdString();
    shots.grab(QStringLiteral("quit"), QStringLiteral("Ctrl+Q: the program is gone"));
}

bool SessionRunTest::otherHasFocus()
{
    const QStringList focus = other.outputLines().filter(QRegularExpression(QStringLiteral("^focus (in|out)$")));
    return !focus.isEmpty() && focus.last() == QStringLiteral("focus in");
}

bool SessionRunTest::otherSaid(const QRegularExpression& pattern, int from, milliseconds limit)
{
    return other.waitForOutput(pattern, limit, from).has_value();
}

e2e::Driver SessionRunTest::driver()
{
    return { [this](const QString& text) { return input->type(text); },
        [this] { return input->key(keysym::enter); }, [this](const QPoint& at) { return input->click(at); } };
}

QProcessEnvironment SessionRunTest::appEnvironment() const
{
    QProcessEnvironment env = session->environment();
    env.insert(QStringLiteral("TESSARY_E2E_REPORT"), session->path(QStringLiteral("report.jsonl")));
    return env;
}

QString SessionRunTest::standinPath()
{
    return releaseDir() + QStringLiteral("/tools/standin-backend/standin-backend");
}

QString SessionRunTest::testName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name())
                : QString();
}

std::string SessionRunTest::lastLine()
{
    return "; the last report line: " + compact(report ? report->last() : std::nullopt);
}

std::optional<XWindowState> SessionRunTest::panelState(XWayland& x)
{
    const QList<xcb_window_t> windows = x.clientsOf(app.pid());
    if (windows.size() != 1)
        return std::nullopt;
    return x.state(windows.first());
}

QString SessionRunTest::widgetText(const QString& png, const QString& id)
{
    const auto line = report->last();
    const auto widget = line ? report::widget(*line, id) : std::nullopt;
    if (!widget || png.isEmpty())
        return {};
    const QString read = textIn(recognizer, png, report::rectOf(*widget));
    std::cout << "[wayland] " << id.toStdString() << " reads: " << read.simplified().toStdString() << std::endl;
    return read;
}

std::optional<xcb_window_t> SessionRunTest::programWindowSized(XWayland& x, const QSize& size)
{
    for (const xcb_window_t window : x.clientsOf(app.pid())) {
        const auto place = x.placeOf(window);
        if (place && place->size() == size)
            return window;
    }
    return std::nullopt;
}

QPoint SessionRunTest::panelMovedSinceReport()
{
    const auto line = report->last();
    const auto panel = line ? report::window(*line, QStringLiteral("OverlayPanel")) : std::nullopt;
    if (!panel)
        return {};
    const QRect reported = report::rectOf(*panel);
    XWayland x(session->display());
    const auto window = programWindowSized(x, reported.size());
    const auto place = window ? x.placeOf(*window) : std::nullopt;
    return place ? place->topLeft() - reported.topLeft() : QPoint();
}

int SessionRunTest::capture()
{
    reportFrom = report->size();
    logFrom = static_cast<int>(app.errorLines().size());
    const int from = monitor.size();
    const auto line = report->last();
    const auto button = line ? report::widget(*line, QStringLiteral("capture-full-screen")) : std::nullopt;
    EXPECT_TRUE(button && report::isEnabled(*button)) << "no enabled \"Capture full screen\"" << lastLine();
    if (button) {
        EXPECT_TRUE(input->click(report::centreOf(*button) + panelMovedSinceReport()))
            << input->lastError().toStdString();
    }
    EXPECT_TRUE(awaitLine([](const QJsonObject& l) { return !panelShown(l); }, stepLimit, reportFrom))
        << "the panel was not hidden for the grab" << lastLine();
    return from;
}

QString SessionRunTest::statusText(const QString& png)
{
    const auto line = report->last();
    if (!line || png.isEmpty())
        return {};
    // The panel's, where the main window has a status line of its own too.
    const auto panel = report::window(*line, QStringLiteral("OverlayPanel"));
    std::optional<QRect> label;
    for (const QJsonObject& widget : report::all(*line, QStringLiteral("widgets"), QStringLiteral("status-label"))) {
        if (!label || (panel && report::rectOf(*panel).contains(report::rectOf(widget))))
            label = report::rectOf(widget);
    }
    if (!label)
        return {};
    const QString read = textIn(recognizer, png, *label);
    std::cout << "[wayland] the status line reads: " << read.simplified().toStdString() << std::endl;
    const QStringList log = app.errorLines().mid(logFrom);
    std::cout << "[wayland] the program's log during the capture:"
              << (log.isEmpty() ? QStringLiteral(" (nothing)") : u'\n' + log.join(u'\n')).toStdString()
              << std::endl;
    return read;
}

} // namespace tessary::wayland
