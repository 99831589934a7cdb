// From the exec of `interview-tessary --action toggle-visibility` to the action's arrival at the running
// program, which here is a stand-in: the program's own single instance, listening on a private folder in
// this process. The real program performs the action only while signed in with screen access, which a
// bench cannot arrange without the backend; what it does after the socket is the hotkey's own work, the
// same as for a press of the key. The command runs as from a desktop shortcut: no display, output to
// /dev/null.
#include "TessaryUI/App/SingleInstance.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment without a display, with `runtimeDir` as the folder of the socket.
std::vector<std::string> clientEnvironment(const QString& runtimeDir)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XDG_RUNTIME_DIR")
            entries.push_back(text);
    }
    entries.push_back("XDG_RUNTIME_DIR=" + runtimeDir.toStdString());
    return entries;
}

QCoro::Task<tessary::ActionResult> performed()
{
    co_return tessary::ActionResult::performed;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void BM_ActionExecToReceipt(benchmark::State& state)
{
    QTemporaryDir root;
    const QString runtimeDir = root.filePath(QStringLiteral("run"));
    QDir().mkpath(runtimeDir);
    ::chmod(QFile::encodeName(runtimeDir).constData(), 0700);

    tessary::SingleInstance primary(runtimeDir);
    QEventLoop loop;
    int heard = 0;
    Clock::time_point arrived;
    primary.setActionPerformer([&](tessary::OverlayHotkeyAction action) {
        if (action == tessary::OverlayHotkeyAction::toggleVisibility)
            ++heard;
        arrived = Clock::now();
        return performed();
    });
    if (primary.claim() != tessary::SingleInstance::Role::primary) {
        state.SkipWithError("could not listen on the private folder");
        return;
    }

    std::vector<std::string> environment = clientEnvironment(runtimeDir);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = TESSARY_APP_PATH, option = "--action", name = "toggle-visibility";
    char* argv[] = { program.data(), option.data(), name.data(), nullptr };
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);

    std::vector<double> milliseconds;
    for (auto _ : state) {
        const int before = heard;
        const Clock::time_point started = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("could not start the program");
            break;
        }
        // The loop runs until the command has its result and ends: the result is written from it.
        int status = 0;
        bool exited = false;
        QTimer ended;
        QObject::connect(&ended, &QTimer::timeout, &loop, [&] {
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            if (exited)
                loop.quit();
        });
        ended.start(1);
        deadline.start(10000);
        loop.exec();
        deadline.stop();
        ended.stop();
        if (heard != before + 1 || !exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (!exited)
                ::waitpid(pid, &status, 0);
            state.SkipWithError("the action did not arrive, or the command failed");
            break;
        }
        const double elapsed = std::chrono::duration<double>(arrived - started).count();
        state.SetIterationTime(elapsed);
        milliseconds.push_back(elapsed * 1000);
    }
    posix_spawn_file_actions_destroy(&files);
    if (!milliseconds.empty()) {
        state.counters["p50_ms"] = percentile(milliseconds, 0.5);
        state.counters["p90_ms"] = percentile(milliseconds, 0.9);
    }
}

BENCHMARK(BM_ActionExecToReceipt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace
