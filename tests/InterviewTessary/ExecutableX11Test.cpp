// The real program under this test's private X server: it shows its main window, keeps running when the
// window is closed, brings it back on a second start, and ends cleanly on SIGTERM and SIGINT.
#include "support/TempDir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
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

// The processes whose environment names `marker`: the program and anything it started, however re-parented.
QList<qint64> processesNaming(const QByteArray& marker)
{
    QList<qint64> found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool isNumber = false;
        const qint64 pid = it.fileName().toLongLong(&isNumber);
        if (!isNumber)
            continue;
        QFile environ(it.filePath() + QStringLiteral("/environ"));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().contains(marker))
            found.append(pid);
    }
    return found;
}

constexpr int startLimitMs = 30000;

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

    QProcess* start()
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(TESSARY_APP_PATH), {});
        processes.push_back(std::move(process));
        return processes.back().get();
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
    EXPECT_EQ(processesNaming(marker), QList<qint64> { pid }) << "the program starts nothing else";

    ::kill(static_cast<pid_t>(pid), GetParam());
    ASSERT_TRUE(app->waitForFinished(1000)) << "still running a second after the signal";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    const QByteArray output = app->readAllStandardError();
    EXPECT_EQ(app->exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(processesNaming(marker).isEmpty()) << "nothing left running";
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
    ASSERT_TRUE(first->waitForFinished(1000));
    EXPECT_EQ(first->exitCode(), 0) << first->readAllStandardError().toStdString();
    EXPECT_TRUE(processesNaming(marker).isEmpty());
}

} // namespace
