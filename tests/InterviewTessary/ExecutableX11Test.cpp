// The real program under this test's private X server: without a backend address it opens on the
// configuration-problem screen with the hints commands disabled and ends on Ctrl+Q; it keeps running when
// the window is closed, brings it back on a second start, ends cleanly on SIGTERM and SIGINT, and a start
// with "--replace" waits for the process it replaces before it takes the single instance. Without a display
// it can open it says so in one line and exits with status 1; beside a running program that does not answer
// it says that one is busy and exits with status 1. "--action NAME" hands a hotkey action to the running
// program without a display of its own and says what became of it. "--help", "--version" and a wrong
// command line are answered without a display. At SIGTERM, SIGINT and the loss of its X server it gives
// GNOME's keys of its own entries back.
#include "E2EHarness.h"
#include "TessaryUI/App/ActionCommand.h"
#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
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

// How the program ends under the test.
enum class End { sigterm, sigint, xServerGone };

// GNOME's custom shortcuts of the program as a run on GNOME left them bound, and one of another program's,
// in a key file of the test's own that the program is pointed at.
class ExecutableGnomeKeysX11Test : public ExecutableX11Test, public test::GnomeSettingsFixture {
protected:
    void SetUp() override
    {
        ExecutableX11Test::SetUp();
        ASSERT_TRUE(useGnomeSettings());
        for (const char* name : { "GSETTINGS_SCHEMA_DIR", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME" })
            environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
        writeForeignEntry(foreign);
        setList({ foreign.path });
        ASSERT_EQ(GnomeCustomShortcuts(QStringLiteral(TESSARY_APP_PATH)).write(HotkeyBindings::defaults()).error,
            std::nullopt);
        ASSERT_EQ(storedBinding(ours).toStdString(), "<Control>b") << "the test reads the key file";
    }

    // The binding in the key file now, read afresh as GNOME's daemon would; empty for none.
    static QString storedBinding(const QString& entryPath)
    {
        const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/glib-2.0/settings/keyfile");
        GKeyFile* keys = g_key_file_new();
        QString binding;
        if (g_key_file_load_from_file(keys, QFile::encodeName(file).constData(), G_KEY_FILE_NONE, nullptr)) {
            const QByteArray group = entryPath.mid(1).chopped(1).toUtf8();
            if (gchar* text = g_key_file_get_value(keys, group.constData(), "binding", nullptr)) {
                if (GVariant* value = g_variant_parse(G_VARIANT_TYPE_STRING, text, nullptr, nullptr, nullptr)) {
                    binding = QString::fromUtf8(g_variant_get_string(value, nullptr));
                    g_variant_unref(value);
                }
                g_free(text);
            }
        }
        g_key_file_free(keys);
        return binding;
    }

    const GnomeCustomShortcuts::Entry foreign { GnomeCustomShortcuts::entryFolder + QStringLiteral("custom0/"),
        QStringLiteral("Terminal"), QStringLiteral("gnome-terminal"), QStringLiteral("<Control><Alt>t") };
    const QString ours = GnomeCustomShortcuts::entryPath(OverlayHotkeyAction::toggleVisibility);
};

// The keys are the running program's: a second start and an `--action` leave them bound.
TEST_F(ExecutableGnomeKeysX11Test, ASecondStartAndAnActionLeaveTheRunningProgramItsKeys)
{
    QProcess* app = start();
    ASSERT_TRUE(app->waitForStarted(startLimitMs));
    ASSERT_TRUE(waitForMainWindow(app));
    QProcess* second = start();
    ASSERT_TRUE(second->waitForFinished(startLimitMs));
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    // Without its configuration the program has nothing to act on, and says so; it is running all the same.
    QProcess* action = start({ QStringLiteral("--action"), QStringLiteral("toggle-visibility") });
    ASSERT_TRUE(action->waitForFinished(startLimitMs));
    const QByteArray said = action->readAllStandardError();
    EXPECT_EQ(action->exitCode(), 1) << said.toStdString();
    EXPECT_TRUE(said.contains("its configuration has a problem")) << said.toStdString();
    EXPECT_EQ(storedBinding(ours).toStdString(), "<Control>b");
    EXPECT_EQ(storedBinding(foreign.path), foreign.binding);

    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(startLimitMs));
    EXPECT_EQ(storedBinding(ours).toStdString(), "");
}

class ExecutableGnomeKeysEndX11Test : public ExecutableGnomeKeysX11Test,
                                      public ::testing::WithParamInterface<End> { };

// However it ends short of a crash, the program leaves GNOME's keys to the other programs: our entries stay,
// with no binding, and the next start binds them again.
TEST_P(ExecutableGnomeKeysEndX11Test, GivesBackItsKeysAtTheEnd)
{
    test::XvfbServer own;
    if (GetParam() == End::xServerGone) {
        own = test::startXvfb({ "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE(own.isRunning());
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(own.display));
    }
    const QString reportPath = path(QStringLiteral("report.jsonl"));
    e2e::ReportLog report(reportPath);
    QProcess* app = start({}, reportPath);
    ASSERT_TRUE(app->waitForStarted(startLimitMs)) << app->errorString().toStdString();
    ASSERT_TRUE(report.waitFor(showsMainWindow, startLimit))
        << "no main window reported; output:\n" << app->readAllStandardError().toStdString();

    switch (GetParam()) {
    case End::sigterm:
        ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
        break;
    case End::sigint:
        ::kill(static_cast<pid_t>(app->processId()), SIGINT);
        break;
    case End::xServerGone: // as at logout
        test::stopXvfb(own);
        break;
    }
    ASSERT_TRUE(app->waitForFinished(startLimitMs)) << "still running";
    const QByteArray output = app->readAllStandardError();
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        const QString entry = GnomeCustomShortcuts::entryPath(action);
        EXPECT_EQ(storedBinding(entry).toStdString(), "") << entry.toStdString() << "\n" << output.toStdString();
    }
    EXPECT_EQ(storedBinding(foreign.path), foreign.binding) << "another program's entry stays as it is";
}

INSTANTIATE_TEST_SUITE_P(Ends, ExecutableGnomeKeysEndX11Test,
    ::testing::Values(End::sigterm, End::sigint, End::xServerGone), [](const auto& info) {
        switch (info.param) {
        case End::sigterm:
            return "sigterm";
        case End::sigint:
            return "sigint";
        case End::xServerGone:
            return "xServerGone";
        }
        return "";
    });

// A running program that cannot answer (stopped here, as a loop blocked for seconds would be): a start
// says so and ends, and does not become a second instance beside it.
TEST_F(ExecutableX11Test, TwoStartsAgainstAStoppedProgramSayItIsBusyAndLeaveOneInstance)
{
    QProcess* first = start();
    ASSERT_TRUE(first->waitForStarted(startLimitMs));
    ASSERT_TRUE(waitForMainWindow(first));
    const qint64 pid = first->processId();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);

    QProcess* second = start();
    QProcess* third = start();
    for (QProcess* later : { second, third }) {
        ASSERT_TRUE(later->waitForFinished(startLimitMs)) << "a start beside a running program";
        const QString output = QString::fromUtf8(later->readAllStandardError());
        EXPECT_EQ(later->exitCode(), 1) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("Parlanta is running but did not answer"))) << output.toStdString();
    }
    EXPECT_EQ(e2e::processesNaming(marker), QList<qint64> { pid }) << "one instance";

    // Going again, it is still the one instance: the next start hands over to it.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
    QProcess* fourth = start();
    ASSERT_TRUE(fourth->waitForFinished(startLimitMs));
    EXPECT_EQ(fourth->exitCode(), 0) << fourth->readAllStandardError().toStdString();
    EXPECT_EQ(e2e::processesNaming(marker), QList<qint64> { pid });
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(startLimitMs));
}

TEST_F(ExecutableX11Test, ClosingKeepsItRunningAndASecondStartBringsTheWindowBack)
{
    QProcess* first = start();
    ASSERT_TRUE(first->waitForStarted(startLimitMs));
    const std::optional<xcb_window_t> window = waitForMainWindow(first);
    ASSERT_TRUE(window);

    // The dark title bar, asked for before the window was mapped.
    EXPECT_EQ(x.property(*window, x.atom("_GTK_THEME_VARIANT"), x.atom("UTF8_STRING")), "dark");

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
    std::optional<xcb_window_t> shown;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            shown = x.windowOf(first->processId(), "Parlanta");
            return shown && x.isViewable(*shown);
        },
        startLimitMs))
        << "the first shows its window again";
    if (shown) {
        EXPECT_EQ(x.property(*shown, x.atom("_GTK_THEME_VARIANT"), x.atom("UTF8_STRING")), "dark")
            << "the new window asks for the dark title bar too";
    }
    EXPECT_EQ(first->state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(startLimitMs));
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    EXPECT_TRUE(e2e::processesNaming(marker).isEmpty());
}

TEST_F(ExecutableX11Test, WithoutABackendAddressShowsTheServicesPageWithTheHintsCommandsOffAndQuitsOnCtrlQ)
{
    const QString reportPath = path(QStringLiteral("report.jsonl"));
    e2e::ReportLog report(reportPath);
    QProcess* app = start({}, reportPath);
    ASSERT_TRUE(app->waitForStarted(startLimitMs)) << app->errorString().toStdString();
    const std::optional<QJsonObject> shown = report.waitFor(showsMainWindow, startLimit);
    ASSERT_TRUE(shown) << "no main window reported; output:\n" << app->readAllStandardError().toStdString();
    // A build without a backend of its own and no file of the user's: their services come first.
    EXPECT_EQ(shown->value(QStringLiteral("root")).toString().toStdString(), "services");

    // No panel without a configuration: every command of the hints menu is off, quitting is not.
    const QMap<QString, QJsonObject> hints = itemsOf(*shown, QStringLiteral("hints-menu"));
    const QStringList expected { QStringLiteral("always-on-top"), QStringLiteral("click-through"),
        QStringLiteral("hide-from-sharing"), QStringLiteral("hide-hints"), QStringLiteral("hotkeys-enabled"),
        QStringLiteral("on-top-note"), QStringLiteral("sharing-note"), QStringLiteral("show-hints") };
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
    saveScreen(QStringLiteral("executable-services-first.png"));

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

// --- "--action NAME" -------------------------------------------------------------------------------------

class ExecutableActionX11Test : public ExecutableX11Test {
protected:
    struct Ended {
        int status = -1;
        QByteArray output; // standard error and standard output
    };

    // The command as a desktop shortcut runs it, with no display to open: a QGuiApplication would fail. The
    // loop runs meanwhile, so that a stand-in listening here answers it.
    Ended runAction(const QStringList& arguments)
    {
        QProcessEnvironment env = environment;
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("XAUTHORITY"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            QStringLiteral(TESSARY_APP_PATH), QStringList { QStringLiteral("--action") } + arguments);
        const bool ended = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, startLimitMs);
        if (!ended || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "the command did not end by itself";
            process.kill();
            process.waitForFinished(5000);
            return {};
        }
        return { process.exitCode(), process.readAll() };
    }

    static QCoro::Task<ActionResult> performed()
    {
        co_return ActionResult::performed;
    }

    // A stand-in for the running program: the same socket, and everything it was asked for, each done.
    std::unique_ptr<SingleInstance> listen()
    {
        auto primary = std::make_unique<SingleInstance>(path(QStringLiteral("run")));
        primary->setActionPerformer([this](OverlayHotkeyAction action) {
            heard.append(ActionCommand::name(action));
            return performed();
        });
        QObject::connect(primary.get(), &SingleInstance::reopenRequested, primary.get(),
            [this] { heard.append(QStringLiteral("reopen")); });
        EXPECT_EQ(primary->claim(), SingleInstance::Role::primary);
        return primary;
    }

    QStringList heard;
};

TEST_F(ExecutableActionX11Test, EachActionReachesTheRunningProgramOnceWithoutADisplay)
{
    const std::unique_ptr<SingleInstance> primary = listen();
    QStringList sent;
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        sent << ActionCommand::name(action);
        const Ended ended = runAction({ sent.last() });
        EXPECT_EQ(ended.status, 0) << ended.output.toStdString();
        EXPECT_EQ(ended.output, QByteArray()) << "nothing to say when it went well";
        EXPECT_TRUE(QTest::qWaitFor([&] { return heard.size() >= sent.size(); }, startLimitMs));
    }
    QTest::qWait(50);
    EXPECT_EQ(heard, sent);
}

struct RefusedCase {
    const char* name;
    QStringList arguments; // after "--action"
    bool running; // a program listens
    const char* line;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecutableActionRefusedX11Test : public ExecutableActionX11Test,
                                       public ::testing::WithParamInterface<RefusedCase> { };

TEST_P(ExecutableActionRefusedX11Test, SaysWhyInOneLineAndEndsWithStatusOne)
{
    std::unique_ptr<SingleInstance> primary;
    if (GetParam().running)
        primary = listen();
    const Ended ended = runAction(GetParam().arguments);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.output.toStdString(), std::string(GetParam().line) + "\n");
    QTest::qWait(50);
    EXPECT_EQ(heard, QStringList()) << "nothing reached the program";
    if (!GetParam().running) {
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("run/") + SingleInstance::socketName)))
            << "the command never listens itself";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecutableActionRefusedX11Test,
    ::testing::Values(
        RefusedCase { "notRunning", { QStringLiteral("toggle-visibility") }, false,
            "interview-tessary is not running: start it first, then ask for \"toggle-visibility\" again." },
        RefusedCase { "unknownName", { QStringLiteral("quit") }, true,
            "interview-tessary: unknown action \"quit\"; the actions are toggle-visibility, "
            "capture-full-screen, remove-last-screenshot, toggle-listening." },
        RefusedCase { "theStoredKeyIsNoName", { QStringLiteral("toggleVisibility") }, true,
            "interview-tessary: unknown action \"toggleVisibility\"; the actions are toggle-visibility, "
            "capture-full-screen, remove-last-screenshot, toggle-listening." },
        RefusedCase { "noName", {}, true,
            "interview-tessary: unknown action \"\"; the actions are toggle-visibility, "
            "capture-full-screen, remove-last-screenshot, toggle-listening." }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecutableActionX11Test, TheRealProgramWithoutItsConfigurationSaysItCannotActAndKeepsRunning)
{
    QProcess* app = start();
    ASSERT_TRUE(app->waitForStarted(startLimitMs));
    ASSERT_TRUE(waitForMainWindow(app));

    // Without a backend address there is no panel: the actions have nothing to act on, as their keys.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        const Ended ended = runAction({ ActionCommand::name(action) });
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.output.toStdString(),
            "interview-tessary cannot do \"" + ActionCommand::name(action).toStdString()
                + "\": its configuration has a problem (its window says which).\n");
    }
    QTest::qWait(200);
    ASSERT_EQ(app->state(), QProcess::Running) << app->readAllStandardError().toStdString();
    EXPECT_EQ(e2e::processesNaming(marker), QList<qint64> { app->processId() }) << "no process stays behind";

    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(startLimitMs));
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
}

// --- the terminal's answers ------------------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    QStringList arguments;
    int status;
    const char* out; // standard output's first line
    const char* err; // standard error, whole
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecutableAnswerX11Test : public ExecutableX11Test, public ::testing::WithParamInterface<AnswerCase> { };

// As in a terminal with no desktop at all: no display, nothing running. The answer is all it does.
TEST_P(ExecutableAnswerX11Test, AnswersWithoutADisplayAndDoesNothingElse)
{
    for (const char* name : { "DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY" })
        environment.remove(QString::fromLatin1(name));
    QProcess* app = start(GetParam().arguments, path(QStringLiteral("report.jsonl")));
    ASSERT_TRUE(app->waitForFinished(startLimitMs)) << "still running";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), GetParam().status);
    const QString out = QString::fromUtf8(app->readAllStandardOutput());
    EXPECT_EQ(out.section(u'\n', 0, 0).toStdString(), GetParam().out) << out.toStdString();
    EXPECT_EQ(app->readAllStandardError().toStdString(), GetParam().err);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("report.jsonl")))) << "no window";
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("home/.interview-tessary")))) << "no log";
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("run/") + SingleInstance::socketName)))
        << "it never became the single instance";
}

INSTANTIATE_TEST_SUITE_P(Answers, ExecutableAnswerX11Test,
    ::testing::Values(AnswerCase { "help", { QStringLiteral("--help") }, 0, "Usage: interview-tessary [OPTION]...", "" },
        AnswerCase { "version", { QStringLiteral("--version") }, 0, "interview-tessary " TESSARY_VERSION, "" },
        AnswerCase { "helpAfterQtsOptions",
            { QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("-style=fusion"), QStringLiteral("-h") },
            0, "Usage: interview-tessary [OPTION]...", "" },
        AnswerCase { "bogus", { QStringLiteral("--bogus") }, 2, "",
            "interview-tessary: unknown option \"--bogus\" (see \"interview-tessary --help\").\n" },
        AnswerCase { "anArgument", { QStringLiteral("notes.txt") }, 2, "",
            "interview-tessary: unexpected argument \"notes.txt\" (see \"interview-tessary --help\").\n" },
        AnswerCase { "aValueMissing", { QStringLiteral("-display") }, 2, "",
            "interview-tessary: the option \"-display\" needs a value (see \"interview-tessary --help\").\n" }),
    [](const auto& info) { return std::string(info.param.name); });

// Qt's own options still reach Qt: the style and the display named on the command line are used.
TEST_F(ExecutableX11Test, QtsOwnOptionsOnTheCommandLineStillWork)
{
    const QString display = qEnvironmentVariable("DISPLAY");
    environment.remove(QStringLiteral("DISPLAY"));
    const QString reportPath = path(QStringLiteral("report.jsonl"));
    e2e::ReportLog report(reportPath);
    QProcess* app = start({ QStringLiteral("-display"), display, QStringLiteral("-style"), QStringLiteral("fusion"),
                              QStringLiteral("-reverse") },
        reportPath);
    ASSERT_TRUE(app->waitForStarted(startLimitMs));
    ASSERT_TRUE(report.waitFor(showsMainWindow, startLimit))
        << "no main window reported; output:\n" << app->readAllStandardError().toStdString();
    ASSERT_TRUE(waitForMainWindow(app));
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(startLimitMs));
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
}

// --- start-up without a usable display ----------------------------------------------------------------

// An X authority file with one entry for every display: FamilyWild, no address, no display number.
void writeXauthority(const QString& file, const QByteArray& cookie)
{
    QByteArray entry;
    const auto field = [&entry](const QByteArray& bytes) {
        entry.append(char(bytes.size() >> 8)).append(char(bytes.size() & 0xff)).append(bytes);
    };
    entry.append(char(0xff)).append(char(0xff));
    field({});
    field({});
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
    ASSERT_EQ(out.write(entry), entry.size());
}

const QByteArray serverCookie = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// The start's own desktop, over the fixture's environment (which has none of these variables).
struct StartupCase {
    const char* name;
    // DISPLAY: "" unset, "auth" the server that wants a cookie, "gone" a display nobody serves,
    // anything else as written with "auth"'s number in place of "N".
    const char* display;
    // XAUTHORITY: "" unset, "right" or "wrong" cookie, "missing" a file that does not exist.
    const char* authority;
    bool wayland; // WAYLAND_DISPLAY and XDG_SESSION_TYPE of a Wayland session
    const char* platform; // QT_QPA_PLATFORM; "" unset; "-platform NAME" for the command line's choice
    const char* expected; // the line's text; "" when the program starts
};

void PrintTo(const StartupCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecutableStartupX11Test : public ExecutableX11Test, public ::testing::WithParamInterface<StartupCase> {
protected:
    static void SetUpTestSuite()
    {
        authFolder = std::make_unique<QTemporaryDir>();
        const QString serverFile = authFolder->filePath(QStringLiteral("server"));
        writeXauthority(serverFile, serverCookie);
        guarded = test::startXvfb({ "-auth", serverFile.toStdString(), "-screen", "0", "640x480x24",
            "-nolisten", "tcp", "-noreset" });
        // A display that nobody serves: far above the numbers the tests' own servers take (each the lowest
        // free one), and with no server's lock or socket.
        for (int number = 4000; goneDisplay.empty() && number < 5000; ++number) {
            const QString n = QString::number(number);
            if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                goneDisplay = ":" + n.toStdString();
        }
    }
    static void TearDownTestSuite()
    {
        test::stopXvfb(guarded);
        authFolder.reset();
    }

    void SetUp() override
    {
        ExecutableX11Test::SetUp();
        ASSERT_TRUE(guarded.isRunning()) << "the X server with an authority did not start";
        ASSERT_FALSE(goneDisplay.empty());
        const StartupCase& c = GetParam();
        for (const char* name : { "DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM" })
            environment.remove(QString::fromLatin1(name));
        const QString number = QString::fromStdString(guarded.display).mid(1);
        QString display = QString::fromLatin1(c.display);
        if (display == QLatin1String("auth"))
            display = QString::fromStdString(guarded.display);
        else if (display == QLatin1String("gone"))
            display = QString::fromStdString(goneDisplay);
        else
            display.replace(QLatin1Char('N'), number);
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        expectedText = QString::fromLatin1(c.expected).replace(QStringLiteral("%display"), display);

        const QString authority = QString::fromLatin1(c.authority);
        if (authority == QLatin1String("right") || authority == QLatin1String("wrong")) {
            const QString file = path(authority);
            writeXauthority(file,
                authority == QLatin1String("right")
                    ? serverCookie
                    : QByteArray::fromHex("ffeeddccbbaa99887766554433221100"));
            environment.insert(QStringLiteral("XAUTHORITY"), file);
        } else if (authority == QLatin1String("missing")) {
            environment.insert(QStringLiteral("XAUTHORITY"), path(QStringLiteral("no-such-file")));
        }
        if (c.wayland) {
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
            environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        }
        const QString platform = QString::fromLatin1(c.platform);
        if (platform.startsWith(QLatin1Char('-')))
            arguments = platform.split(QLatin1Char(' '));
        else if (!platform.isEmpty())
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    }

    static inline std::unique_ptr<QTemporaryDir> authFolder;
    static inline test::XvfbServer guarded;
    static inline std::string goneDisplay;
    QString expectedText;
    QStringList arguments;
};

TEST_P(ExecutableStartupX11Test, SaysWhatIsMissingInOneLineAndExitsWithStatusOne)
{
    const QString reportPath = path(QStringLiteral("report.jsonl"));
    e2e::ReportLog report(reportPath);
    QProcess* app = start(arguments, reportPath);
    ASSERT_TRUE(app->waitForStarted(startLimitMs)) << app->errorString().toStdString();

    if (expectedText.isEmpty()) {
        // A display it can use: the program runs as always.
        const std::optional<QJsonObject> shown = report.waitFor(showsMainWindow, startLimit);
        ASSERT_TRUE(shown) << "no main window reported; output:\n"
                           << app->readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
        ASSERT_TRUE(app->waitForFinished(startLimitMs));
        const QByteArray output = app->readAllStandardError();
        EXPECT_EQ(app->exitCode(), 0) << output.toStdString();
        EXPECT_FALSE(output.contains("cannot start")) << output.toStdString();
        return;
    }

    ASSERT_TRUE(app->waitForFinished(startLimitMs)) << "still running without a display";
    const QString output = QString::fromUtf8(app->readAllStandardError());
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(app->exitCode(), 1) << output.toStdString();
    EXPECT_EQ(report.size(), 0) << "no window of any kind";
    // The launch line, then the one line; nothing of Qt's or libxcb's own.
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << output.toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("=== Parlanta launch"))) << output.toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [display] ") + expectedText))
        << lines[1].toStdString() << "\nwanted: " << expectedText.toStdString();
}

// Started from a launcher, standard error goes nowhere a person reads: the line is in the log file.
TEST_F(ExecutableX11Test, WithoutADisplayADetachedStartWritesTheLineToItsLog)
{
    for (const char* name : { "DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QStringLiteral(TESSARY_APP_PATH), {});
    QProcess* app = process.get();
    processes.push_back(std::move(process));
    ASSERT_TRUE(app->waitForFinished(startLimitMs));
    EXPECT_EQ(app->exitCode(), 1);

    QFile log(path(QStringLiteral("home/.interview-tessary/logs/app.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("=== Parlanta launch")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [display] Parlanta cannot start: there is no X display "
                                                 "(DISPLAY is not set). Start it from a desktop session.")))
        << lines[1].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Desktops, ExecutableStartupX11Test,
    ::testing::Values(
        StartupCase { "noDisplay", "", "", false, "",
            "Parlanta cannot start: there is no X display (DISPLAY is not set). Start it from a desktop "
            "session." },
        StartupCase { "waylandWithoutXWayland", "", "", true, "",
            "Parlanta cannot start: this Wayland session has no X server (XWayland), which Parlanta needs. "
            "Turn XWayland on for the session, or start Parlanta in an X11 session." },
        // XWayland as GNOME runs it: a server that wants the cookie in the session's authority file.
        StartupCase { "xwaylandWithoutAuthority", "auth", "missing", true, "",
            "Parlanta cannot start: the X server on display %display refused the connection (Authorization "
            "required, but no authorization protocol specified). Set XAUTHORITY to the X authority file of "
            "this session." },
        StartupCase { "wrongCookie", "auth", "wrong", false, "xcb",
            "Parlanta cannot start: the X server on display %display refused the connection (Invalid "
            "MIT-MAGIC-COOKIE-1 key). Set XAUTHORITY to the X authority file of this session." },
        StartupCase { "nobodyServesTheDisplay", "gone", "", false, "",
            "Parlanta cannot start: no X server answers on display %display." },
        StartupCase { "noSuchScreen", ":N.7", "right", false, "",
            "Parlanta cannot start: DISPLAY (%display) names no X display or screen." },
        StartupCase { "rightCookie", "auth", "right", true, "", "" },
        StartupCase { "offscreenNeedsNoDisplay", "", "", false, "offscreen", "" },
        // A choice on the command line is the user's too: without it this session is refused.
        StartupCase { "offscreenOnTheCommandLine", "", "", true, "-platform offscreen", "" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
