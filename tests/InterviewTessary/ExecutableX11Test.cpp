// The real program under this test's private X server: without a backend address it opens on the
// configuration-problem screen with the hints commands disabled and ends on Ctrl+Q; it keeps running when
// the window is closed, brings it back on a second start, ends cleanly on SIGTERM and SIGINT, and a start
// with "--replace" waits for the process it replaces before it takes the single instance.
#include "E2EHarness.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace tessary;

namespace {

// A connection of the test's own, as any other X client would have.
class XClient {
public:
    XClient()
        : connection_(xcb_connect(nullptr, nullptr))
    {
    }
    ~XClient() { xcb_disconnect(connection_); }

    bool isConnected() const { return xcb_connection_has_error(connection_) == 0; }

    xcb_atom_t atom(const char* name) const
    {
        auto* reply = xcb_intern_atom_reply(connection_,
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const
    {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, name, type, 0, 256), nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    // The top-level window titled `title` that the process `pid` made, if any.
    std::optional<xcb_window_t> windowOf(qint64 pid, const QByteArray& title) const
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
        if (!tree)
            return std::nullopt;
        std::optional<xcb_window_t> found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            const QByteArray pidValue = property(children[i], atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            if (pidValue.size() != 4)
                continue;
            quint32 owner = 0;
            std::memcpy(&owner, pidValue.constData(), 4);
            if (owner == pid && property(children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title)
                found = children[i];
        }
        std::free(tree);
        return found;
    }

    bool isViewable(xcb_window_t window) const
    {
        auto* reply = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    // The window holding the keyboard focus; XCB_NONE when none does.
    xcb_window_t inputFocus() const
    {
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : xcb_window_t(XCB_NONE);
        std::free(reply);
        return focus;
    }

    // What a window manager sends when the user clicks the close button.
    void requestClose(xcb_window_t window) const
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(
            connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
};

constexpr int startLimitMs = 30000;
constexpr auto startLimit = std::chrono::milliseconds(startLimitMs);

qint64 monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A "shown" line with the main window among the visible windows.
bool showsMainWindow(const QJsonObject& line)
{
    if (line.value(QStringLiteral("event")).toString() != QLatin1String("shown"))
        return false;
    for (const QJsonValue& window : line.value(QStringLiteral("windows")).toArray()) {
        if (window.toObject().value(QStringLiteral("id")).toString() == QLatin1String("main"))
            return true;
    }
    return false;
}

// The report's menu items of `menu`, by id.
QMap<QString, QJsonObject> itemsOf(const QJsonObject& line, const QString& menu)
{
    QMap<QString, QJsonObject> items;
    for (const QJsonValue& value : line.value(QStringLiteral("items")).toArray()) {
        const QJsonObject item = value.toObject();
        if (item.value(QStringLiteral("menu")).toString() == menu)
            items.insert(item.value(QStringLiteral("id")).toString(), item);
    }
    return items;
}

// The whole screen as a PNG for review, in $TESSARY_PNG_DIR or else the build tree's folder.
void saveScreen(const QString& name)
{
    QString folder = qEnvironmentVariable("TESSARY_PNG_DIR");
    if (folder.isEmpty())
        folder = QStringLiteral(TESSARY_PNG_DIR);
    ASSERT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QString file = QDir(folder).filePath(name);
    ASSERT_TRUE(screen->grabWindow(0).save(file, "PNG")) << file.toStdString();
    std::cout << "screen: " << file.toStdString() << std::endl;
}

class ExecutableX11Test : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(x.isConnected()) << "no X server at DISPLAY";
        for (const char* folder : { "home", "run", "config", "data" })
            ASSERT_TRUE(QDir().mkpath(path(QString::fromLatin1(folder))));
        ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("run"))).constData(), 0700), 0);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("XDG_SESSION_TYPE"));
        marker = QFile::encodeName(path(QStringLiteral("run")));
    }

    void TearDown() override
    {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // `report`: the file the program reports its windows to; none when empty.
    QProcess* start(const QStringList& arguments = {}, const QString& report = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = environment;
        if (!report.isEmpty())
            env.insert(QStringLiteral("TESSARY_E2E_REPORT"), report);
        process->setProcessEnvironment(env);
        process->start(QStringLiteral(TESSARY_APP_PATH), arguments);
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // Waits for the program's main window to hold the keyboard focus.
    bool waitForFocus(QProcess* app, xcb_window_t window)
    {
        return QTest::qWaitFor(
                   [&] { return x.inputFocus() == window || app->state() == QProcess::NotRunning; },
                   startLimitMs)
            && x.inputFocus() == window;
    }

    // Waits for the program's main window to be on screen.
    std::optional<xcb_window_t> waitForMainWindow(QProcess* app)
    {
        std::optional<xcb_window_t> window;
        [[maybe_unused]] const bool ended = QTest::qWaitFor(
            [&] {
                window = x.windowOf(app->processId(), "Parlanta");
                return (window && x.isViewable(*window)) || app->state() == QProcess::NotRunning;
            },
            startLimitMs);
        if (window && x.isViewable(*window))
            return window;
        ADD_FAILURE() << "no main window; output:\n" << app->readAllStandardError().toStdString();
        return std::nullopt;
    }

    XClient x;
    QProcessEnvironment environment;
    QByteArray marker;
    std::vector<std::unique_ptr<QProcess>> processes;
};

class ExecutableSignalX11Test : public ExecutableX11Test, public ::testing::WithParamInterface<int> { };

TEST_P(ExecutableSignalX11Test, ShowsItsMainWindowAndEndsCleanlyOnTheSignal)
{
    QProcess* app = start();
    ASSERT_TRUE(app->waitForStarted(startLimitMs)) << app->errorString().toStdString();
    ASSERT_TRUE(waitForMainWindow(app));
    const qint64 pid = app->processId();
    EXPECT_EQ(e2e::processesNaming(marker), QList<qint64> { pid }) << "the program starts nothing else";

    ::kill(static_cast<pid_t>(pid), GetParam());
    // That it ends, not how fast: a loaded machine runs the sanitizers' exit checks slowly.
    ASSERT_TRUE(app->waitForFinished(startLimitMs)) << "still running after the signal";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    const QByteArray output = app->readAllStandardError();
    EXPECT_EQ(app->exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(e2e::processesNaming(marker).isEmpty()) << "nothing left running";
    // Started from a pipe, it logs there.
    const QByteArray build
        = QByteArray(TESSARY_BUILD).isEmpty() ? QByteArray("?") : QByteArray(TESSARY_BUILD);
    const QByteArray launch = " === Parlanta launch " TESSARY_VERSION " (" + build + "), pid "
        + QByteArray::number(pid) + ", log: stderr not redirected ===\n";
    EXPECT_TRUE(output.contains(launch)) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, ExecutableSignalX11Test, ::testing::Values(SIGTERM, SIGINT),
    [](const auto& info) { return info.param == SIGTERM ? "sigterm" : "sigint"; });

TEST_F(ExecutableX11Test, ClosingKeepsItRunningAndASecondStartBringsTheWindowBack)
{
    QProcess* first = start();
    ASSERT_TRUE(first->waitForStarted(startLimitMs));
    const std::optional<xcb_window_t> window = waitForMainWindow(first);
    ASSERT_TRUE(window);

    x.requestClose(*window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(*window); }, startLimitMs))
        << "the close button hides it";
    QTest::qWait(100);
    ASSERT_EQ(first->state(), QProcess::Running) << "closing the window does not quit";

    QProcess* second = start();
    ASSERT_TRUE(second->waitForFinished(startLimitMs)) << "the second start must hand over and end";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();

    // Qt gives the kept widget a new X window when it is shown after a close.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto shown = x.windowOf(first->processId(), "Parlanta");
            return shown && x.isViewable(*shown);
        },
        startLimitMs))
        << "the first shows its window again";
    EXPECT_EQ(first->state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(startLimitMs));
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    EXPECT_TRUE(e2e::processesNaming(marker).isEmpty());
}

TEST_F(ExecutableX11Test, WithoutABackendAddressShowsTheProblemWithTheHintsCommandsOffAndQuitsOnCtrlQ)
{
    const QString reportPath = path(QStringLiteral("report.jsonl"));
    e2e::ReportLog report(reportPath);
    QProcess* app = start({}, reportPath);
    ASSERT_TRUE(app->waitForStarted(startLimitMs)) << app->errorString().toStdString();
    const std::optional<QJsonObject> shown = report.waitFor(showsMainWindow, startLimit);
    ASSERT_TRUE(shown) << "no main window reported; output:\n" << app->readAllStandardError().toStdString();
    EXPECT_EQ(shown->value(QStringLiteral("root")).toString().toStdString(), "configProblem");

    // No panel without a configuration: every command of the hints menu is off, quitting is not.
    const QMap<QString, QJsonObject> hints = itemsOf(*shown, QStringLiteral("hints-menu"));
    const QStringList expected { QStringLiteral("always-on-top"), QStringLiteral("click-through"),
        QStringLiteral("hide-from-sharing"), QStringLiteral("hide-hints"), QStringLiteral("hotkeys-enabled"),
        QStringLiteral("sharing-note"), QStringLiteral("show-hints") };
    EXPECT_EQ(hints.keys(), expected);
    for (const QJsonObject& item : hints)
        EXPECT_FALSE(item.value(QStringLiteral("enabled")).toBool())
            << item.value(QStringLiteral("id")).toString().toStdString() << " is enabled";
    const QMap<QString, QJsonObject> appMenu = itemsOf(*shown, QStringLiteral("app-menu"));
    ASSERT_TRUE(appMenu.contains(QStringLiteral("quit-app")));
    EXPECT_TRUE(appMenu.value(QStringLiteral("quit-app")).value(QStringLiteral("enabled")).toBool());

    const std::optional<xcb_window_t> window = waitForMainWindow(app);
    ASSERT_TRUE(window);
    // The program activates its window itself; the keys go where the focus is.
    ASSERT_TRUE(waitForFocus(app, *window)) << "the main window never took the focus";
    saveScreen(QStringLiteral("executable-config-problem.png"));

    ASSERT_TRUE(e2e::input::hotkey({ KEY_LEFTCTRL }, KEY_Q));
    ASSERT_TRUE(app->waitForFinished(startLimitMs)) << "Ctrl+Q did not end it";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
    EXPECT_TRUE(e2e::processesNaming(marker).isEmpty()) << "nothing left running";
}

TEST_F(ExecutableX11Test, ARestartWaitsForTheOldProcessThenTakesTheSingleInstance)
{
    QProcess* old = start({}, path(QStringLiteral("old.jsonl")));
    ASSERT_TRUE(old->waitForStarted(startLimitMs));
    ASSERT_TRUE(waitForMainWindow(old));

    // What "Restart the app" starts: the new program, told which process it replaces.
    e2e::ReportLog newReport(path(QStringLiteral("new.jsonl")));
    QProcess* replacement = start({ QStringLiteral("--replace"), QString::number(old->processId()) },
        path(QStringLiteral("new.jsonl")));
    ASSERT_TRUE(replacement->waitForStarted(startLimitMs));
    // The launch line comes before the wait: from here on it waits for the old one.
    QByteArray replacementOutput;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            replacementOutput += replacement->readAllStandardError();
            return replacementOutput.contains("=== Parlanta launch")
                || replacement->state() != QProcess::Running;
        },
        startLimitMs));
    // Without the wait it would find the old one's single instance, hand over and end at once.
    QTest::qWait(300);
    ASSERT_EQ(replacement->state(), QProcess::Running) << "it did not wait for the old process";
    EXPECT_EQ(newReport.size(), 0) << "no window while the old process runs";

    const qint64 quitAsked = monotonicNanoseconds();
    ::kill(static_cast<pid_t>(old->processId()), SIGTERM);
    ASSERT_TRUE(old->waitForFinished(startLimitMs));
    EXPECT_EQ(old->exitCode(), 0) << old->readAllStandardError().toStdString();

    const std::optional<QJsonObject> shown = newReport.waitFor(showsMainWindow, startLimit);
    ASSERT_TRUE(shown) << "the new process showed no window; output:\n"
                       << (replacementOutput + replacement->readAllStandardError()).toStdString();
    EXPECT_GT(shown->value(QStringLiteral("t")).toInteger(), quitAsked) << "shown before the old one ended";
    const std::optional<xcb_window_t> window = waitForMainWindow(replacement);
    ASSERT_TRUE(window);

    // It holds the single instance now: a third start hands over to it and ends.
    x.requestClose(*window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(*window); }, startLimitMs));
    QProcess* third = start();
    ASSERT_TRUE(third->waitForFinished(startLimitMs)) << "the third start must hand over and end";
    EXPECT_EQ(third->exitCode(), 0) << third->readAllStandardError().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto again = x.windowOf(replacement->processId(), "Parlanta");
            return again && x.isViewable(*again);
        },
        startLimitMs))
        << "the new process shows its window again";

    ::kill(static_cast<pid_t>(replacement->processId()), SIGTERM);
    ASSERT_TRUE(replacement->waitForFinished(startLimitMs));
    replacementOutput += replacement->readAllStandardError();
    EXPECT_EQ(replacement->exitCode(), 0) << replacementOutput.toStdString();
    EXPECT_TRUE(e2e::processesNaming(marker).isEmpty());
}

} // namespace
