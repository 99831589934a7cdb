// The captcha helper as the sign-in screen starts it, under a private Xvfb: the time from the start of the
// process to its window line, and to the page loaded (the script host does not resolve, so the page's own
// report of the missing script marks the end of the load), then the resident memory of the helper with
// the engine processes it started (proportional set size) and of the helper process alone.
#include "Turnstile/TurnstileHelperLines.h"
#include "Turnstile/TurnstileProtocol.h"
#include "tests/support/XvfbServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <benchmark/benchmark.h>

#include <optional>
#include <unistd.h>

namespace {

using namespace tessary;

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
        : server_(test::startXvfb({ "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset" }))
    {
    }
    ~PrivateX() { test::stopXvfb(server_); }

    test::XvfbServer server_;
};

// A "Name:   N kB" field of a /proc file, in kibibytes.
qint64 field(const QString& path, const QByteArray& name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Proportional resident kibibytes (shared pages split among their users) of a process and of all its
// descendants: what the helper costs the machine.
qint64 residentKiB(qint64 pid)
{
    qint64 total = field(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss:");
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            if (!child.trimmed().isEmpty())
                total += residentKiB(child.trimmed().toLongLong());
        }
    }
    return total;
}

struct Run {
    double windowSeconds = 0;
    double loadedSeconds = 0;
    qint64 residentKiB = 0;
    qint64 helperKiB = 0;
};

std::optional<Run> runOnce()
{
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(PrivateX::shared().display()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (::geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    helper.setProcessEnvironment(environment);
    helper.setStandardErrorFile(QProcess::nullDevice());

    QElapsedTimer timer;
    timer.start();
    helper.start(QStringLiteral(TESSARY_CAPTCHA_HELPER_PATH), {});
    helper.write(TurnstileProtocol::encode(TurnstileProtocol::Load { QStringLiteral("bench-key"), true,
        QStringLiteral("https://auth.example.com"), QStringLiteral("captcha.invalid") }));
    TurnstileHelperLines lines;
    Run run;
    bool loaded = false;
    while (!loaded && helper.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
        helper.waitForReadyRead(100);
        for (const auto& output : lines.feed(helper.readAllStandardOutput())) {
            if (std::holds_alternative<TurnstileProtocol::Window>(output))
                run.windowSeconds = double(timer.nsecsElapsed()) / 1e9;
            else
                loaded = true;
        }
    }
    if (!loaded)
        return std::nullopt;
    run.loadedSeconds = double(timer.nsecsElapsed()) / 1e9;
    run.residentKiB = residentKiB(helper.processId());
    run.helperKiB = field(QStringLiteral("/proc/%1/status").arg(helper.processId()), "VmRSS:");
    helper.closeWriteChannel();
    if (!helper.waitForFinished(10000))
        helper.kill();
    helper.waitForFinished();
    return run;
}

void BM_HelperStartToPageLoaded(benchmark::State& state)
{
    if (!PrivateX::shared().isRunning()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    double window = 0, resident = 0, own = 0;
    for (auto _ : state) {
        const auto run = runOnce();
        if (!run) {
            state.SkipWithError("the helper did not load its page");
            return;
        }
        state.SetIterationTime(run->loadedSeconds);
        window += run->windowSeconds;
        resident += double(run->residentKiB);
        own += double(run->helperKiB);
    }
    const auto n = double(state.iterations());
    state.counters["window_s"] = window / n;
    state.counters["all_pss_MiB"] = resident / n / 1024;
    state.counters["helper_rss_MiB"] = own / n / 1024;
}
BENCHMARK(BM_HelperStartToPageLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
