// Start-up of the real program as the desktop starts it: from the fork to its main window on screen, under a
// private Xvfb (started here; no window manager, so the window is exposed as soon as it is mapped). Each run
// uses its own HOME and XDG folders: "first" runs start from empty folders (the device identifier is made,
// the log folder is new), "again" runs reuse them. The parts of loading that could block before the window
// are measured on their own: the computer's name from systemd-hostnamed, the account controller as a whole,
// and the store.
#include "Account/AccountServices.h"
#include "Config/AppConfig.h"
#include "InterviewPipeline/PipelineFactories.h"
#include "tests/support/XvfbServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QUrl>
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One Xvfb for the whole program, on a display it picks itself.
class PrivateX {
public:
    static PrivateX& shared()
    {
        static PrivateX server;
        return server;
    }
    bool isRunning() const { return server_.isRunning(); }
    const std::string& display() const { return server_.display; }

private:
    PrivateX()
        : server_(tessary::test::startXvfb({ "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset" }))
    {
    }
    ~PrivateX() { tessary::test::stopXvfb(server_); }

    tessary::test::XvfbServer server_;
};

// The program's private folders for one run or a series of runs.
struct Folders {
    QTemporaryDir root;
    std::string home, run, config, data;

    Folders()
    {
        auto make = [this](const char* name) {
            const QString path = root.filePath(QString::fromLatin1(name));
            QDir().mkpath(path);
            ::chmod(QFile::encodeName(path).constData(), 0700);
            return path.toStdString();
        };
        home = make("home");
        run = make("run");
        config = make("config");
        data = make("data");
    }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

std::optional<quint32> windowPid(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pidAtom)
{
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<quint32> pid;
    if (reply && xcb_get_property_value_length(reply) == 4)
        pid = *static_cast<const quint32*>(xcb_get_property_value(reply));
    std::free(reply);
    return pid;
}

// Seconds from the fork to the map of the program's first top-level window; nothing on failure. The program
// is stopped with SIGTERM afterwards and `stopSeconds` gets the time to its exit.
std::optional<double> launchOnce(const Folders& folders, double& stopSeconds)
{
    xcb_connection_t* c = xcb_connect(PrivateX::shared().display().c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    xcb_flush(c);

    const Clock::time_point started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", PrivateX::shared().display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("HOME", folders.home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folders.run.c_str(), 1);
        setenv("XDG_CONFIG_HOME", folders.config.c_str(), 1);
        setenv("XDG_DATA_HOME", folders.data.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        // As from the desktop: standard error detached, so the program opens its log file.
        dup2(devNull, STDERR_FILENO);
        execl(TESSARY_APP_PATH, TESSARY_APP_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }

    std::optional<double> shown;
    const int fd = xcb_get_file_descriptor(c);
    while (!shown) {
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (!event) {
            pollfd p { fd, POLLIN, 0 };
            if (poll(&p, 1, 10000) <= 0)
                break;
            continue;
        }
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (windowPid(c, map->window, pidAtom) == static_cast<quint32>(pid))
                shown = std::chrono::duration<double>(Clock::now() - started).count();
        }
        std::free(event);
    }
    xcb_disconnect(c);

    const Clock::time_point stopping = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return shown;
}

void runStartup(benchmark::State& state, bool freshFolders)
{
    if (!PrivateX::shared().isRunning()) {
        state.SkipWithError("could not start Xvfb");
        return;
    }
    std::optional<Folders> kept;
    double stopTotal = 0;
    for (auto _ : state) {
        if (freshFolders || !kept)
            kept.emplace();
        double stop = 0;
        const std::optional<double> seconds = launchOnce(*kept, stop);
        if (!seconds) {
            state.SkipWithError("the program showed no window or did not exit cleanly");
            return;
        }
        state.SetIterationTime(*seconds);
        stopTotal += stop;
    }
    state.counters["stop_ms"]
        = benchmark::Counter(stopTotal * 1000 / static_cast<double>(state.iterations()));
}

void BM_StartupFirstRun(benchmark::State& state)
{
    runStartup(state, true);
}
void BM_StartupAgain(benchmark::State& state)
{
    runStartup(state, false);
}

BENCHMARK(BM_StartupFirstRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_StartupAgain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// --- the parts of loading, on their own ------------------------------------------------------------

// Loading's account and store steps run in this process; their folders are private to the bench.
struct LoadingFolders {
    Folders folders;
    LoadingFolders()
    {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(folders.data));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folders.config));
    }
};

void BM_DeviceNameLookup(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tessary::AccountServices::deviceName());
}
BENCHMARK(BM_DeviceNameLookup)->Unit(benchmark::kMicrosecond);

void BM_MakeAccountController(benchmark::State& state)
{
    LoadingFolders folders;
    const QUrl base(QStringLiteral("http://127.0.0.1:9"));
    for (auto _ : state) {
        auto controller = tessary::AccountServices::makeController(base);
        benchmark::DoNotOptimize(controller.get());
    }
}
BENCHMARK(BM_MakeAccountController)->Unit(benchmark::kMicrosecond);

QCoro::Task<> openStore(tessary::AppConfig config, QEventLoop* loop, bool* done)
{
    auto made = co_await tessary::PipelineFactories::makeStore(std::move(config));
    benchmark::DoNotOptimize(made.store.get());
    *done = true;
    loop->quit();
}

void BM_ProductStore(benchmark::State& state)
{
    LoadingFolders folders;
    const tessary::AppConfig config = tessary::AppConfig::product(QStringLiteral("http://127.0.0.1:9"));
    state.counters["persistent"] = config.persistence.enabled ? 1 : 0;
    for (auto _ : state) {
        QEventLoop loop;
        bool done = false;
        auto task = openStore(config, &loop, &done);
        if (!done)
            loop.exec();
    }
}
BENCHMARK(BM_ProductStore)->Unit(benchmark::kMicrosecond);

} // namespace
