// The whole application as a user runs it, under a private Xvfb, window manager and PulseAudio server,
// against the stand-in backend on loopback:
// - start-up: from just before the program is started to its main window's first expose (the stamp of the
//   report's first line), the first start on empty folders and nine more on the same folders;
// - the main process's memory (VmRSS; anonymous and file-backed from smaps_rollup) on the sign-in screen,
//   idle on home, and while listening after each of the scripted interview's answers, with the checks that
//   no captcha helper runs while listening and that the main process maps no web engine library.
// - quitting while listening: from SIGTERM to the process's end (the run's stop, then the teardown), against
//   the stand-in and against a stalled one (stopped with SIGSTOP, as a hung backend), each N times.
// Goals: start-up within 400 ms; at most 60 MiB while listening, without steady growth between answers; a
// quit within 3 s, also with a stalled backend.
// Usage: bench_app [--runs N] [--quit-runs N] (N start-ups after the first, 9 unless given; N quits of each
// kind, 20 unless given).
#include "E2EHarness.h"
#include "support/ProcFigures.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

using namespace tessary;
using namespace tessary::e2e;
using namespace tessary::bench;
using std::chrono::milliseconds;

namespace {

constexpr double startupGoalMs = 400;
constexpr double listeningGoalMiB = 60;
constexpr double quitGoalMs = 3000;
constexpr int answers = 5;
constexpr auto startLimit = milliseconds(30000);
constexpr auto stepLimit = milliseconds(20000);
// The scripted interviewer speaks a line in a few seconds of played audio and pauses between lines.
constexpr auto answerLimit = milliseconds(60000);
const QString email = QStringLiteral("bench@example.com");

qint64 monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QStringList webEngineMappings(qint64 pid)
{
    QStringList found;
    for (const QByteArray& line : readProc(pid, "maps").split('\n')) {
        if (line.contains("WebEngine")) {
            const QString name = QString::fromUtf8(line.simplified().split(' ').value(5));
            if (!found.contains(name))
                found.append(name);
        }
    }
    return found;
}

bool visible(const QJsonObject& line, const char* id)
{
    return report::hasWidget(line, QString::fromLatin1(id));
}

// The bench's own failure; main() reports it after everything started has ended.
struct Failure {
    QString what;
};

[[noreturn]] void fail(const QString& what)
{
    throw Failure { what };
}

class Bench {
public:
    explicit Bench(PrivateSession& session)
        : session_(session)
    {
    }

    void startStandin()
    {
        QProcessEnvironment env = session_.environment();
        if (!standin_.start(QStringLiteral(TESSARY_STANDIN_PATH),
                { QStringLiteral("--port"), QString::number(TESSARY_APP_BENCH_PORT) }, env)
            || !standin_.waitForOutput(
                QRegularExpression(QStringLiteral("^standin-backend listening on ")), startLimit))
            fail(QStringLiteral("the stand-in backend did not start: ") + standin_.errorLines().join(u'\n'));
    }

    // The program's environment: its folders under `name`, its report in `report`.
    QProcessEnvironment environment(const QString& name, const QString& report) const
    {
        QProcessEnvironment env = session_.environment();
        for (const char* folder : { "config", "data" }) {
            const QString path = session_.path(name + u'/' + QLatin1String(folder));
            QDir().mkpath(path);
            env.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(folder).toUpper()), path);
        }
        env.insert(QStringLiteral("TESSARY_E2E_REPORT"), report);
        return env;
    }

    // Milliseconds from just before the start to the first report line, the main window's first expose.
    double startOnce(const QString& folders, int run)
    {
        const QString reportPath = session_.path(QStringLiteral("startup-%1.jsonl").arg(run));
        const QProcessEnvironment env = environment(folders, reportPath);
        ChildProcess app;
        const qint64 started = monotonicNanoseconds();
        if (!app.start(QStringLiteral(TESSARY_APP_PATH), {}, env))
            fail(QStringLiteral("the program did not start"));
        ReportLog report(reportPath);
        if (!waitUntil([&] { return report.size() > 0 || !app.isRunning(); }, startLimit)
            || report.size() == 0)
            fail(QStringLiteral("no report line; output:\n") + app.errorLines().join(u'\n'));
        const QJsonObject first = report.lines().first();
        if (report::event(first) != QLatin1String("shown") || !report::window(first, QStringLiteral("main")))
            fail(QStringLiteral("the first report line is not the main window shown"));
        const double ms = double(first.value(QStringLiteral("t")).toInteger() - started) / 1e6;
        app.terminate();
        if (!app.waitForFinished(startLimit) || !app.exitedNormally() || app.exitCode() != 0)
            fail(QStringLiteral("the program did not end cleanly on SIGTERM"));
        return ms;
    }

    void startup(int runs)
    {
        std::vector<double> again;
        const double first = startOnce(QStringLiteral("startup"), 0);
        for (int run = 1; run <= runs; ++run)
            again.push_back(startOnce(QStringLiteral("startup"), run));
        std::printf("\nStart-up, exec to the main window's first expose (goal %.0f ms)\n", startupGoalMs);
        std::printf("  first start (empty folders)   %8.1f ms\n", first);
        std::printf("  median of %d more             %8.1f ms   (min %.1f, max %.1f)\n", runs, median(again),
            *std::min_element(again.begin(), again.end()), *std::max_element(again.begin(), again.end()));
        QStringList all;
        for (const double ms : again)
            all << QString::number(ms, 'f', 1);
        std::printf("  runs: %s\n", qPrintable(all.join(QStringLiteral(", "))));
    }

    void memory()
    {
        const QString reportPath = session_.path(QStringLiteral("memory.jsonl"));
        ReportLog report(reportPath);
        ChildProcess app;
        if (!app.start(
                QStringLiteral(TESSARY_APP_PATH), {}, environment(QStringLiteral("memory"), reportPath)))
            fail(QStringLiteral("the program did not start"));
        const qint64 pid = app.pid();
        auto await = [&](const std::function<bool(const QJsonObject&)>& condition, milliseconds limit,
                         const char* what, int from) {
            const auto line = report.waitFor(condition, limit, from);
            if (!line)
                fail(QStringLiteral("no %1; the last report line: %2")
                         .arg(QLatin1String(what),
                             QString::fromUtf8(QJsonDocument(report.last().value_or(QJsonObject()))
                                                   .toJson(QJsonDocument::Compact))));
            return *line;
        };
        std::vector<Memory> samples;
        auto sample = [&](const QString& when) {
            // Let the last frame's work and its deferred deletions finish.
            waitUntil([] { return false; }, milliseconds(1000));
            const std::optional<Memory> m = measureMemory(pid, when);
            if (!m)
                fail(QStringLiteral("cannot read the program's memory"));
            samples.push_back(*m);
        };

        await(
            [](const QJsonObject& l) { return visible(l, "signin-email"); }, startLimit, "sign-in screen", 0);
        sample(QStringLiteral("sign-in screen"));

        int from = report.size();
        const int standinFrom = static_cast<int>(standin_.outputLines().size());
        if (!input::type(email) || !input::key(QStringLiteral("Return")))
            fail(QStringLiteral("xdotool failed"));
        const auto code = standin_.waitForOutput(
            QRegularExpression(QStringLiteral("^\\[standin\\] one-time code for %1: (\\d{6})$")
                                   .arg(QRegularExpression::escape(email))),
            stepLimit, standinFrom);
        if (!code)
            fail(QStringLiteral("the stand-in printed no code"));
        await([](const QJsonObject& l) { return visible(l, "signin-code"); }, stepLimit, "code field", from);
        from = report.size();
        input::type(code->captured(1));
        const QJsonObject chooser
            = await([](const QJsonObject& l) { return visible(l, "language-choice-continue"); }, stepLimit,
                "language chooser", from);
        from = report.size();
        input::click(report::centreOf(*report::widget(chooser, QStringLiteral("language-choice-continue"))));
        const QJsonObject home = await(
            [](const QJsonObject& l) {
                const auto start = report::widget(l, QStringLiteral("start-listening"));
                return start && report::isEnabled(*start);
            },
            stepLimit, "home with Start enabled", from);
        sample(QStringLiteral("idle on home"));
        const std::vector<std::pair<QString, double>> atHome = residentByMapping(pid);

        from = report.size();
        const auto start = report::widget(home, QStringLiteral("start-listening"));
        input::click(report::centreOf(*start));
        const QJsonObject reminder = await(
            [](const QJsonObject& l) {
                return visible(l, "hints-view") && visible(l, "hotkeys-hint-dismiss");
            },
            stepLimit, "hints panel", from);
        from = report.size();
        input::click(report::centreOf(*report::widget(reminder, QStringLiteral("hotkeys-hint-dismiss"))));

        const QRegularExpression streamed(QStringLiteral("^\\[standin\\] scripted answer streamed$"));
        int seen = static_cast<int>(standin_.outputLines().size());
        QStringList helpers, engine;
        for (int answer = 1; answer <= answers; ++answer) {
            const auto done = standin_.waitForOutput(streamed, answerLimit, seen);
            if (!done)
                fail(QStringLiteral("no answer %1 streamed; the stand-in said:\n").arg(answer)
                    + standin_.outputLines().join(u'\n') + u'\n' + app.errorLines().join(u'\n'));
            seen = static_cast<int>(standin_.outputLines().indexOf(done->captured(0), seen)) + 1;
            sample(QStringLiteral("listening, answer %1").arg(answer));
            helpers += QStringList { QString::number(
                processesNaming(session_.marker(), QStringLiteral("interview-tessary-captcha")).size()) };
            for (const QString& library : webEngineMappings(pid))
                if (!engine.contains(library))
                    engine.append(library);
        }

        std::printf("\nResident memory of the main process (MiB; goal while listening: at most %.0f)\n",
            listeningGoalMiB);
        std::printf("  %-22s %8s %10s %12s %8s\n", "when", "VmRSS", "anonymous", "file-backed", "Pss");
        double worst = 0;
        for (const Memory& m : samples) {
            std::printf("  %-22s %8.1f %10.1f %12.1f %8.1f\n", qPrintable(m.when), m.rssMiB, m.anonymousMiB,
                m.fileMiB, m.pssMiB);
            if (m.when.startsWith(QLatin1String("listening")))
                worst = std::max(worst, m.rssMiB);
        }
        const Memory& afterFirst = samples[2];
        const Memory& afterLast = samples.back();
        std::printf("  growth from answer 1 to %d: %+.1f MiB (%+.2f MiB per answer)\n", answers,
            afterLast.rssMiB - afterFirst.rssMiB, (afterLast.rssMiB - afterFirst.rssMiB) / (answers - 1));
        std::printf("  captcha helpers running while listening (per answer): %s\n",
            qPrintable(helpers.join(QStringLiteral(", "))));
        std::printf("  web engine libraries mapped by the main process: %s\n",
            engine.isEmpty() ? "none" : qPrintable(engine.join(QStringLiteral(", "))));
        std::printf("  listening: %s the goal (largest %.1f MiB)\n",
            worst <= listeningGoalMiB ? "within" : "OVER", worst);
        std::printf("\nLargest mappings while listening (resident MiB)%s\n",
            worst <= listeningGoalMiB ? "" : ": the goal is exceeded");
        const std::vector<std::pair<QString, double>> mappings = residentByMapping(pid);
        constexpr std::size_t shown = 15;
        double rest = 0;
        for (std::size_t i = 0; i < mappings.size(); ++i) {
            if (i < shown)
                std::printf("  %8.1f  %s\n", mappings[i].second, qPrintable(mappings[i].first));
            else
                rest += mappings[i].second;
        }
        if (mappings.size() > shown)
            std::printf("  %8.1f  (%zu more mappings)\n", rest, mappings.size() - shown);

        // What listening brought in: the mappings that grew most since home.
        QHash<QString, double> before;
        for (const auto& [name, mib] : atHome)
            before.insert(name, mib);
        std::vector<std::pair<QString, double>> grown;
        for (const auto& [name, mib] : mappings) {
            if (mib - before.value(name) >= 0.1)
                grown.emplace_back(
                    before.contains(name) ? name : name + QStringLiteral(" (new)"), mib - before.value(name));
        }
        std::sort(
            grown.begin(), grown.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::printf("\nGrown most from idle on home to listening (resident MiB)\n");
        for (std::size_t i = 0; i < std::min<std::size_t>(grown.size(), 12); ++i)
            std::printf("  %+8.1f  %s\n", grown[i].second, qPrintable(grown[i].first));

        app.terminate();
        if (!app.waitForFinished(startLimit) || app.exitCode() != 0)
            fail(QStringLiteral("the program did not end cleanly on SIGTERM"));
    }

    // Milliseconds from SIGTERM while listening to the end, `runs` times, on the memory run's signed-in
    // folders; `stalled`: the stand-in is stopped just before the signal and continued after the end.
    std::vector<double> quitWhileListening(int runs, bool stalled)
    {
        const QRegularExpression streamOpened(QStringLiteral("^\\[standin\\] GET /stt/v1/listen -> 101$"));
        std::vector<double> took;
        for (int run = 0; run < runs; ++run) {
            const QString reportPath = session_.path(
                QStringLiteral("quit-%1-%2.jsonl").arg(stalled ? "stalled" : "standin").arg(run));
            ReportLog report(reportPath);
            ChildProcess app;
            if (!app.start(
                    QStringLiteral(TESSARY_APP_PATH), {}, environment(QStringLiteral("memory"), reportPath)))
                fail(QStringLiteral("the program did not start"));
            const auto home = report.waitFor(
                [](const QJsonObject& l) {
                    const auto start = report::widget(l, QStringLiteral("start-listening"));
                    return start && report::isEnabled(*start);
                },
                startLimit);
            if (!home)
                fail(QStringLiteral("no home with Start enabled; output:\n") + app.errorLines().join(u'\n'));
            const int said = static_cast<int>(standin_.outputLines().size());
            input::click(report::centreOf(*report::widget(*home, QStringLiteral("start-listening"))));
            if (!standin_.waitForOutput(streamOpened, stepLimit, said))
                fail(QStringLiteral("no speech stream opened"));
            if (stalled)
                ::kill(static_cast<pid_t>(standin_.pid()), SIGSTOP);
            const qint64 asked = monotonicNanoseconds();
            app.terminate();
            const bool ended = app.waitForFinished(startLimit);
            took.push_back(double(monotonicNanoseconds() - asked) / 1e6);
            if (stalled)
                ::kill(static_cast<pid_t>(standin_.pid()), SIGCONT);
            if (!ended || !app.exitedNormally() || app.exitCode() != 0)
                fail(QStringLiteral("the program did not end cleanly on SIGTERM while listening"));
        }
        return took;
    }

    void quit(int runs)
    {
        std::printf(
            "\nQuit while listening, SIGTERM to the process's end (goal at most %.0f ms; %d runs each)\n",
            quitGoalMs, runs);
        for (const bool stalled : { false, true }) {
            const std::vector<double> took = quitWhileListening(runs, stalled);
            const double worst = *std::max_element(took.begin(), took.end());
            std::printf("  %-22s p50 %8.1f ms   max %8.1f ms   %s\n",
                stalled ? "stalled stand-in" : "stand-in", median(took), worst,
                worst <= quitGoalMs ? "within the goal" : "OVER the goal");
            QStringList all;
            for (const double ms : took)
                all << QString::number(ms, 'f', 1);
            std::printf("    runs: %s\n", qPrintable(all.join(QStringLiteral(", "))));
        }
    }

private:
    PrivateSession& session_;
    ChildProcess standin_;
};

int optionFrom(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == name)
            return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const test::XvfbServer server
        = test::startXvfb({ "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset" });
    if (!server.isRunning()) {
        std::fprintf(stderr, "bench_app: could not start Xvfb\n");
        return 1;
    }
    test::useAsDesktop(server);
    int status = 0;
    {
        QApplication app(argc, argv);
        PrivateSession session;
        const QString problem = session.start();
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "bench_app: the private session did not come up: %s\n", qPrintable(problem));
            status = 1;
        } else {
            std::printf("bench_app: %s against %s\n", TESSARY_APP_PATH, TESSARY_BACKEND_URL);
            try {
                Bench bench(session);
                bench.startStandin();
                bench.startup(optionFrom(argc, argv, "--runs", 9));
                bench.memory();
                bench.quit(optionFrom(argc, argv, "--quit-runs", 20));
            } catch (const Failure& failure) {
                std::fprintf(stderr, "bench_app: %s\n", qPrintable(failure.what));
                status = 1;
            }
        }
    }
    test::stopXvfb(server);
    return status;
}
