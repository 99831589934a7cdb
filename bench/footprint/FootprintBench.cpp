// The program's footprint side by side with a bare Qt window (the anchor: a QMainWindow with one QLabel,
// 440 x 720), under a private Xvfb, openbox and sound server whose null sink plays digital silence, against
// the stand-in backend on loopback. The programs run one at a time, alternating in every round, so that a
// busy machine stretches them alike; each figure is printed with its ratio to the anchor.
// - start-up: from just before the start to the map of the process's first window (an X client watching the
//   root), on folders that have been started once and are signed out; median of --runs (8);
// - resident memory on the sign-in screen (the anchor: its window), 1.5 s after the map;
// - listening to silence, signed in, the hints panel shown (Start clicked on home; no report file): processor
// time
//   of all threads over 10 s, as a percentage of one core, then resident memory; then resident memory after
//   the scripted interviewer's third answer; --listen-runs (2) rounds;
// - the first screenshot (Ctrl+H, full screen) from the key to the report line with its thumbnail, one per
//   process, --listen-runs rounds;
// - --mappings: the largest resident mappings at sign-in and while listening.
// Several builds of the program can run side by side: --program NAME=PATH (repeated; the build beside the
// bench when none is given), all built against the stand-in's address below.
// --png-dir DIR: a PNG of each program's first sign-in screen and of its hints panel's first show.
// --callgrind DIR: instead of the figures, each program listens to silence under callgrind, which counts
// instructions from 5 s after the speech stream opens for --profile-seconds (60); DIR/NAME.callgrind.
// --hold COMMAND: instead of the figures, each program listens to silence and, 5 s after it started
// listening, bash runs COMMAND with PID and NAME replaced by the program's process id and name (perf,
// strace, /proc readings); the program ends when COMMAND has.
#include "E2EHarness.h"
#include "support/ProcFigures.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <vector>

using namespace tessary;
using namespace tessary::e2e;
using namespace tessary::bench;
using std::chrono::milliseconds;

namespace {

constexpr auto startLimit = milliseconds(30000);
constexpr auto stepLimit = milliseconds(20000);
constexpr auto answerLimit = milliseconds(90000);
constexpr auto settle = milliseconds(1500);
constexpr int cpuSeconds = 10;
constexpr int answers = 3;
const QString email = QStringLiteral("footprint@example.com");

qint64 monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void pause(milliseconds span)
{
    waitUntil([] { return false; }, span);
}

// Processor time of every thread of `pid` so far, in nanoseconds (schedstat: time on a processor).
qint64 processorNanoseconds(qint64 pid)
{
    qint64 sum = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + QStringLiteral("/schedstat"));
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().split(' ').value(0).toLongLong();
    }
    return sum;
}

struct Failure {
    QString what;
};

[[noreturn]] void fail(const QString& what)
{
    throw Failure { what };
}

// The first map of a window of a given process on the display: watches the root for new top-level windows,
// then each of them for its map (openbox reparents them into frames, and maps them only then).
class MapWatch {
public:
    MapWatch()
        : c_(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(c_))
            fail(QStringLiteral("cannot connect to the X server"));
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        const char* name = "_NET_WM_PID";
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        pidAtom_ = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        sync();
    }
    ~MapWatch() { xcb_disconnect(c_); }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // Monotonic nanoseconds of the first map of a window whose _NET_WM_PID is `pid`; nothing within `limit`.
    // Waits on the X connection alone, so that the stamp is not late by an event-loop pass; the children's
    // output waits in its pipes meanwhile.
    std::optional<qint64> waitForMap(qint64 pid, milliseconds limit)
    {
        const qint64 deadline = monotonicNanoseconds() + qint64(limit.count()) * 1'000'000;
        const int fd = xcb_get_file_descriptor(c_);
        while (!xcb_connection_has_error(c_)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                const qint64 now = monotonicNanoseconds();
                const int type = event->response_type & 0x7f;
                std::optional<qint64> mapped;
                if (type == XCB_CREATE_NOTIFY) {
                    const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                    if (created->parent == root_ && watchIsMapped(created->window)
                        && ownerOf(created->window) == pid)
                        mapped = monotonicNanoseconds();
                } else if (type == XCB_MAP_NOTIFY) {
                    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    if (map->event == map->window && ownerOf(map->window) == pid)
                        mapped = now;
                }
                std::free(event);
                if (mapped)
                    return mapped;
            }
            const qint64 left = (deadline - monotonicNanoseconds()) / 1'000'000;
            if (left <= 0)
                break;
            pollfd p { fd, POLLIN, 0 };
            ::poll(&p, 1, static_cast<int>(std::min<qint64>(left, 1000)));
        }
        return std::nullopt;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // Watches a new top-level window for its map; whether it was mapped already (before the watch began,
    // the server having taken the map first).
    bool watchIsMapped(xcb_window_t window)
    {
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool mapped = reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
        std::free(reply);
        return mapped;
    }

    std::optional<qint64> ownerOf(xcb_window_t window)
    {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<qint64> pid;
        if (reply && xcb_get_property_value_length(reply) == 4)
            pid = *static_cast<const quint32*>(xcb_get_property_value(reply));
        std::free(reply);
        return pid;
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

struct Program {
    QString name;
    QString path;
    bool anchor = false;
};

// What one program gave, run by run.
struct Figures {
    std::vector<double> startupMs;
    std::vector<Memory> signIn;
    std::vector<double> cpuPercent;
    std::vector<Memory> listening;
    std::vector<Memory> afterAnswers;
    std::vector<double> screenshotMs;
    std::vector<std::pair<QString, double>> signInMappings, listeningMappings;
};

double medianOf(const std::vector<Memory>& samples, double Memory::*field)
{
    std::vector<double> values;
    for (const Memory& m : samples)
        values.push_back(m.*field);
    return median(values);
}

class Bench {
public:
    Bench(PrivateSession& session, std::vector<Program> programs, QString pngFolder = {})
        : session_(session)
        , programs_(std::move(programs))
    {
        if (!pngFolder.isEmpty())
            shots_.emplace(std::move(pngFolder));
    }

    void startStandin(int silenceSeconds)
    {
        if (!standin_.start(QStringLiteral(TESSARY_STANDIN_PATH),
                { QStringLiteral("--port"), QString::number(TESSARY_FOOTPRINT_BENCH_PORT),
                    QStringLiteral("--script-delay-ms"), QString::number(silenceSeconds * 1000) },
                session_.environment())
            || !standin_.waitForOutput(
                QRegularExpression(QStringLiteral("^standin-backend listening on ")), startLimit))
            fail(QStringLiteral("the stand-in backend did not start: ") + standin_.errorLines().join(u'\n'));
    }

    // The environment of a program whose folders are `folders` (under the session); a report file only
    // when `report` is given.
    QProcessEnvironment environment(
        const Program& program, const QString& folders, const QString& report) const
    {
        QProcessEnvironment env = session_.environment();
        for (const char* folder : { "config", "data" }) {
            const QString path = session_.path(program.name + u'-' + folders + u'/' + QLatin1String(folder));
            QDir().mkpath(path);
            env.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(folder).toUpper()), path);
        }
        if (report.isEmpty())
            env.remove(QStringLiteral("TESSARY_E2E_REPORT"));
        else
            env.insert(QStringLiteral("TESSARY_E2E_REPORT"), report);
        return env;
    }

    // The program quits on SIGTERM; the anchor is simply ended by it.
    static void stop(ChildProcess& app, const Program& program)
    {
        app.terminate();
        if (!app.waitForFinished(startLimit)
            || (!program.anchor && (!app.exitedNormally() || app.exitCode() != 0)))
            fail(program.name + QStringLiteral(" did not end cleanly on SIGTERM"));
    }

    // One start on signed-out folders: the time to the map, the memory once it settled.
    void startOnce(const Program& program, Figures* into)
    {
        MapWatch watch;
        ChildProcess app;
        const qint64 started = monotonicNanoseconds();
        if (!app.start(program.path, {}, environment(program, QStringLiteral("startup"), {})))
            fail(program.name + QStringLiteral(" did not start"));
        const std::optional<qint64> mapped = watch.waitForMap(app.pid(), startLimit);
        if (!mapped)
            fail(
                program.name + QStringLiteral(" mapped no window; output:\n") + app.errorLines().join(u'\n'));
        pause(settle);
        const std::optional<Memory> memory = measureMemory(app.pid(), QStringLiteral("sign-in"));
        if (!memory)
            fail(QStringLiteral("cannot read the memory of ") + program.name);
        if (into) {
            into->startupMs.push_back(double(*mapped - started) / 1e6);
            into->signIn.push_back(*memory);
            into->signInMappings = residentByMapping(app.pid());
        }
        stop(app, program);
    }

    void startup(int runs)
    {
        // The first start makes the device identifier and the log folder; it is not counted.
        for (const Program& program : programs_)
            startOnce(program, nullptr);
        for (int run = 0; run < runs; ++run)
            for (const Program& program : programs_)
                startOnce(program, &figures_[program.name]);
    }

    // Signs a program's "listen" folders in and leaves the hotkeys reminder, so that later starts open on
    // home and Start shows the plain panel.
    void signIn(const Program& program)
    {
        const QString reportPath = session_.path(program.name + QStringLiteral("-signin.jsonl"));
        ReportLog report(reportPath);
        ChildProcess app;
        if (!app.start(program.path, {}, environment(program, QStringLiteral("listen"), reportPath)))
            fail(program.name + QStringLiteral(" did not start"));
        auto await
            = [&](const std::function<bool(const QJsonObject&)>& condition, const char* what, int from) {
                  const auto line = report.waitFor(condition, stepLimit, from);
                  if (!line)
                      fail(QStringLiteral("%1: no %2").arg(program.name, QLatin1String(what)));
                  return *line;
              };
        const QJsonObject screen
            = await([](const QJsonObject& l) { return report::visible(l, QStringLiteral("signin-email")); },
                "sign-in screen", 0);
        shoot(program, QStringLiteral("signin"), QStringLiteral("the first sign-in screen"));
        int from = report.size();
        const int said = static_cast<int>(standin_.outputLines().size());
        input::click(report::centreOf(*report::widget(screen, QStringLiteral("signin-email"))));
        if (!input::type(email) || !input::key(QStringLiteral("Return")))
            fail(QStringLiteral("xdotool failed"));
        const auto code = standin_.waitForOutput(
            QRegularExpression(QStringLiteral("^\\[standin\\] one-time code for %1: (\\d{6})$")
                                   .arg(QRegularExpression::escape(email))),
            stepLimit, said);
        if (!code)
            fail(QStringLiteral("the stand-in printed no code"));
        await([](const QJsonObject& l) { return report::visible(l, QStringLiteral("signin-code")); },
            "code field", from);
        from = report.size();
        input::type(code->captured(1));
        await(
            [](const QJsonObject& l) {
                return report::visible(l, QStringLiteral("language-choice-continue"));
            },
            "language chooser", from);
        from = report.size();
        input::key(QStringLiteral("Return"));
        const QJsonObject home = await(
            [](const QJsonObject& l) { return report::enabled(l, QStringLiteral("start-listening")); },
            "home with Start enabled", from);
        from = report.size();
        input::click(report::centreOf(*report::widget(home, QStringLiteral("start-listening"))));
        const QJsonObject reminder = await(
            [](const QJsonObject& l) { return report::visible(l, QStringLiteral("hotkeys-hint-dismiss")); },
            "hotkeys reminder", from);
        shoot(program, QStringLiteral("panel"),
            QStringLiteral("the hints panel's first show, with its reminder"));
        from = report.size();
        input::click(report::centreOf(*report::widget(reminder, QStringLiteral("hotkeys-hint-dismiss"))));
        await(
            [](const QJsonObject& l) { return !report::visible(l, QStringLiteral("hotkeys-hint-dismiss")); },
            "panel without the reminder", from);
        stop(app, program);

        // Where Start sits on home as a signed-in start shows it: the figures' runs click it without a
        // report (whose writing would be counted), as the global hotkeys are bound only once the panel is.
        const QString homePath = session_.path(program.name + QStringLiteral("-home.jsonl"));
        ReportLog homeReport(homePath);
        ChildProcess again;
        if (!again.start(program.path, {}, environment(program, QStringLiteral("listen"), homePath)))
            fail(program.name + QStringLiteral(" did not start"));
        const auto ready = homeReport.waitFor(
            [](const QJsonObject& l) { return report::enabled(l, QStringLiteral("start-listening")); },
            stepLimit);
        if (!ready)
            fail(program.name + QStringLiteral(": no home with Start enabled after the sign-in"));
        startButton_[program.name]
            = report::centreOf(*report::widget(*ready, QStringLiteral("start-listening")));
        stop(again, program);
    }

    // Starts a signed-in program and listening with a click on Start; the stand-in's output index after the
    // stream opened. `wrapper` runs the program under another (callgrind); `limit` bounds each wait.
    int startListening(const Program& program, ChildProcess& app, const QString& report, milliseconds limit,
        const QStringList& wrapper = {})
    {
        MapWatch watch;
        const QProcessEnvironment env = environment(program, QStringLiteral("listen"), report);
        const bool started = wrapper.isEmpty()
            ? app.start(program.path, {}, env, limit)
            : app.start(wrapper.first(), wrapper.mid(1) << program.path, env, limit);
        if (!started || !watch.waitForMap(app.pid(), limit))
            fail(program.name + QStringLiteral(": no main window; output:\n") + app.errorLines().join(u'\n'));
        const QRegularExpression opened(QStringLiteral("^\\[standin\\] GET /stt/v1/listen -> 101$"));
        const int said = static_cast<int>(standin_.outputLines().size());
        // Home asks the backend for its state first; a click before it is ready is retried.
        for (int attempt = 0; attempt < 10; ++attempt) {
            pause(limit / 10);
            input::click(startButton_.at(program.name));
            if (const auto line = standin_.waitForOutput(opened, limit / 5, said))
                return static_cast<int>(standin_.outputLines().size());
        }
        const QString shot = ScreenShots(QDir::tempPath() + QStringLiteral("/bench_footprint-failures"))
                                 .grab(program.name + QStringLiteral("-no-stream"), {});
        fail(program.name
            + QStringLiteral(": Start opened no speech stream (the screen: %1); its output:\n").arg(shot)
            + app.errorLines().join(u'\n') + QStringLiteral("\nthe stand-in's:\n")
            + standin_.outputLines().mid(said).join(u'\n'));
    }

    void listenOnce(const Program& program)
    {
        Figures& into = figures_[program.name];
        ChildProcess app;
        int seen = startListening(program, app, {}, stepLimit);
        pause(milliseconds(3000));
        const qint64 before = processorNanoseconds(app.pid());
        const qint64 from = monotonicNanoseconds();
        pause(milliseconds(cpuSeconds * 1000));
        const double spent = double(processorNanoseconds(app.pid()) - before);
        into.cpuPercent.push_back(100.0 * spent / double(monotonicNanoseconds() - from));
        if (const auto m = measureMemory(app.pid(), QStringLiteral("listening")))
            into.listening.push_back(*m);
        into.listeningMappings = residentByMapping(app.pid());
        const QRegularExpression streamed(QStringLiteral("^\\[standin\\] scripted answer streamed$"));
        for (int answer = 1; answer <= answers; ++answer) {
            const auto done = standin_.waitForOutput(streamed, answerLimit, seen);
            if (!done)
                fail(program.name + QStringLiteral(": no answer %1 streamed").arg(answer));
            seen = static_cast<int>(standin_.outputLines().indexOf(done->captured(0), seen)) + 1;
        }
        pause(settle);
        if (const auto m = measureMemory(app.pid(), QStringLiteral("after answers")))
            into.afterAnswers.push_back(*m);
        stop(app, program);
    }

    // The anchor's processor time while its window stands idle, over the same span.
    void idleAnchor(const Program& anchor)
    {
        MapWatch watch;
        ChildProcess app;
        if (!app.start(anchor.path, {}, environment(anchor, QStringLiteral("idle"), {}))
            || !watch.waitForMap(app.pid(), startLimit))
            fail(QStringLiteral("the anchor showed no window"));
        pause(milliseconds(3000));
        const qint64 before = processorNanoseconds(app.pid());
        const qint64 from = monotonicNanoseconds();
        pause(milliseconds(cpuSeconds * 1000));
        figures_[anchor.name].cpuPercent.push_back(
            100.0 * double(processorNanoseconds(app.pid()) - before) / double(monotonicNanoseconds() - from));
        stop(app, anchor);
    }

    void screenshotOnce(const Program& program, int run)
    {
        const QString reportPath = session_.path(program.name + QStringLiteral("-shot-%1.jsonl").arg(run));
        ReportLog report(reportPath);
        ChildProcess app;
        startListening(program, app, reportPath, stepLimit);
        if (!report.waitFor(
                [](const QJsonObject& l) { return report::visible(l, QStringLiteral("hints-view")); },
                stepLimit))
            fail(program.name + QStringLiteral(": no hints panel"));
        pause(milliseconds(2000));
        const int from = report.size();
        const qint64 pressed = monotonicNanoseconds();
        input::hotkey({ KEY_LEFTCTRL }, KEY_H);
        const auto shown = report.waitFor(
            [](const QJsonObject& l) {
                return report::panelShown(l) && report::visible(l, QStringLiteral("screenshot-thumbnail"));
            },
            stepLimit, from);
        if (!shown)
            fail(program.name + QStringLiteral(": no screenshot thumbnail"));
        figures_[program.name].screenshotMs.push_back(
            double(shown->value(QStringLiteral("t")).toInteger() - pressed) / 1e6);
        stop(app, program);
    }

    void listening(int runs)
    {
        for (const Program& program : programs_)
            if (!program.anchor)
                signIn(program);
        for (int run = 0; run < runs; ++run) {
            for (const Program& program : programs_)
                program.anchor ? idleAnchor(program) : listenOnce(program);
        }
        for (int run = 0; run < runs; ++run)
            for (const Program& program : programs_)
                if (!program.anchor)
                    screenshotOnce(program, run);
    }

    void profile(const QString& folder, int seconds)
    {
        QDir().mkpath(folder);
        for (const Program& program : programs_) {
            if (program.anchor)
                continue;
            signIn(program);
            const QString out = QDir(folder).filePath(program.name + QStringLiteral(".callgrind"));
            ChildProcess app;
            startListening(program, app, {}, milliseconds(300000),
                { QStringLiteral("valgrind"), QStringLiteral("--tool=callgrind"),
                    QStringLiteral("--instr-atstart=no"), QStringLiteral("--callgrind-out-file=") + out });
            pause(milliseconds(5000));
            const QString pid = QString::number(app.pid());
            QProcess::execute(
                QStringLiteral("callgrind_control"), { QStringLiteral("-i"), QStringLiteral("on"), pid });
            pause(milliseconds(seconds * 1000));
            QProcess::execute(QStringLiteral("callgrind_control"), { QStringLiteral("-d"), pid });
            QProcess::execute(
                QStringLiteral("callgrind_control"), { QStringLiteral("-i"), QStringLiteral("off"), pid });
            app.terminate();
            app.waitForFinished(milliseconds(120000));
            std::printf("%s: %s (callgrind_annotate it; the dump ends in .1)\n", qPrintable(program.name),
                qPrintable(out));
        }
    }

    void hold(const QString& command)
    {
        for (const Program& program : programs_) {
            if (program.anchor)
                continue;
            signIn(program);
            ChildProcess app;
            startListening(program, app, {}, milliseconds(300000));
            pause(milliseconds(5000));
            QString c = command;
            c.replace(QStringLiteral("PID"), QString::number(app.pid()));
            c.replace(QStringLiteral("NAME"), program.name);
            QProcess::execute(QStringLiteral("bash"), { QStringLiteral("-c"), c });
            app.terminate();
            app.waitForFinished(milliseconds(120000));
        }
    }

    void print(bool mappings) const
    {
        const Program& anchor = programs_.front();
        const Figures& a = figures_.at(anchor.name);
        std::printf("\n%-44s %16s", "figure", qPrintable(anchor.name));
        for (std::size_t i = 1; i < programs_.size(); ++i)
            std::printf(" %16s %7s", qPrintable(programs_[i].name), "ratio");
        std::printf("\n");
        auto row = [&](const char* label, const std::function<double(const Figures&)>& value,
                       const char* unit, bool anchorHasIt) {
            const double base = anchorHasIt ? value(a) : 0;
            const QString cell = anchorHasIt ? QString::asprintf("%.2f %s", base, unit) : QStringLiteral("-");
            std::printf("%-44s %16s", label, qPrintable(cell));
            for (std::size_t i = 1; i < programs_.size(); ++i) {
                const double v = value(figures_.at(programs_[i].name));
                std::printf(" %16s", qPrintable(QString::asprintf("%.2f %s", v, unit)));
                if (base > 0)
                    std::printf(" %6.2fx", v / base);
                else
                    std::printf(" %7s", "-");
            }
            std::printf("\n");
        };
        const int runs = static_cast<int>(a.startupMs.size());
        row(
            qPrintable(QStringLiteral("exec to the first window, median of %1").arg(runs)),
            [](const Figures& f) { return median(f.startupMs); }, "ms", true);
        row(
            "resident memory at the sign-in screen",
            [](const Figures& f) { return medianOf(f.signIn, &Memory::rssMiB); }, "MiB", true);
        row(
            "  of it anonymous", [](const Figures& f) { return medianOf(f.signIn, &Memory::anonymousMiB); },
            "MiB", true);
        // The anchor has no listening phases: its figure is its window's.
        const auto listening = [&a](std::vector<Memory> Figures::*phase, double Memory::*field) {
            return [&a, phase, field](
                       const Figures& f) { return medianOf(&f == &a ? a.signIn : f.*phase, field); };
        };
        row("resident memory while listening, panel", listening(&Figures::listening, &Memory::rssMiB), "MiB",
            true);
        row("  of it anonymous", listening(&Figures::listening, &Memory::anonymousMiB), "MiB", true);
        row(qPrintable(QStringLiteral("  after %1 answers").arg(answers)),
            listening(&Figures::afterAnswers, &Memory::rssMiB), "MiB", true);
        row(
            qPrintable(QStringLiteral("processor, silence, panel, %1 s (%% core)").arg(cpuSeconds)),
            [](const Figures& f) { return median(f.cpuPercent); }, "%", true);
        row(
            "first screenshot, key to thumbnail", [](const Figures& f) { return median(f.screenshotMs); },
            "ms", false);
        std::printf(
            "(memory rows: the anchor's figure is its window's; processor: the anchor's idle window)\n");

        std::printf("\nEach run, in order\n");
        for (const Program& program : programs_) {
            const Figures& f = figures_.at(program.name);
            auto list = [](const std::vector<double>& values) {
                QStringList all;
                for (const double v : values)
                    all << QString::number(v, 'f', 2);
                return all.join(QStringLiteral(", "));
            };
            auto rss = [](const std::vector<Memory>& samples) {
                std::vector<double> values;
                for (const Memory& m : samples)
                    values.push_back(m.rssMiB);
                return values;
            };
            std::printf("  %s\n    start-up ms: %s\n    sign-in MiB: %s\n    processor %%: %s\n",
                qPrintable(program.name), qPrintable(list(f.startupMs)), qPrintable(list(rss(f.signIn))),
                qPrintable(list(f.cpuPercent)));
            if (!program.anchor)
                std::printf("    listening MiB: %s\n    after answers MiB: %s\n    screenshot ms: %s\n",
                    qPrintable(list(rss(f.listening))), qPrintable(list(rss(f.afterAnswers))),
                    qPrintable(list(f.screenshotMs)));
        }
        if (!mappings)
            return;
        for (const Program& program : programs_) {
            const Figures& f = figures_.at(program.name);
            for (const auto& [when, list] : { std::pair { "sign-in", &f.signInMappings },
                     std::pair { "listening", &f.listeningMappings } }) {
                if (list->empty())
                    continue;
                std::printf("\n%s, largest resident mappings at %s (MiB)\n", qPrintable(program.name), when);
                double rest = 0;
                for (std::size_t i = 0; i < list->size(); ++i) {
                    if (i < 16)
                        std::printf("  %8.2f  %s\n", (*list)[i].second, qPrintable((*list)[i].first));
                    else
                        rest += (*list)[i].second;
                }
                std::printf("  %8.2f  (%zu more)\n", rest, list->size() > 16 ? list->size() - 16 : 0);
            }
        }
    }

private:
    // A PNG of the screen for review, with --png-dir only.
    void shoot(const Program& program, const QString& name, const QString& caption)
    {
        if (shots_)
            shots_->grab(program.name + u'-' + name, program.name + QStringLiteral(": ") + caption);
    }

    PrivateSession& session_;
    std::vector<Program> programs_;
    std::optional<ScreenShots> shots_;
    std::map<QString, Figures> figures_;
    std::map<QString, QPoint> startButton_;
    ChildProcess standin_;
};

QString option(const QStringList& args, const QString& name, const QString& fallback = {})
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const test::XvfbServer server
        = test::startXvfb({ "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset" });
    if (!server.isRunning()) {
        std::fprintf(stderr, "bench_footprint: could not start Xvfb\n");
        return 1;
    }
    test::useAsDesktop(server);
    int status = 0;
    {
        QApplication app(argc, argv);
        const QStringList args = QCoreApplication::arguments();
        std::vector<Program> programs { { QStringLiteral("anchor"), QStringLiteral(TESSARY_ANCHOR_PATH),
            true } };
        for (qsizetype i = 0; i + 1 < args.size(); ++i) {
            if (args.at(i) == QLatin1String("--program")) {
                const QString spec = args.at(i + 1);
                const qsizetype eq = spec.indexOf(u'=');
                programs.push_back({ spec.left(eq), QFileInfo(spec.mid(eq + 1)).absoluteFilePath() });
            }
        }
        if (programs.size() == 1)
            programs.push_back({ QStringLiteral("program"), QStringLiteral(TESSARY_APP_PATH) });
        const int runs = std::max(1, option(args, QStringLiteral("--runs"), QStringLiteral("8")).toInt());
        const int listenRuns
            = std::max(1, option(args, QStringLiteral("--listen-runs"), QStringLiteral("2")).toInt());
        const QString callgrind = option(args, QStringLiteral("--callgrind"));
        const QString holdCommand = option(args, QStringLiteral("--hold"));
        const int profileSeconds
            = option(args, QStringLiteral("--profile-seconds"), QStringLiteral("60")).toInt();

        PrivateSession session;
        const QString problem
            = session.start(PrivateSession::defaultOpenboxConfig(), PrivateSession::Sound::silence);
        if (!problem.isEmpty()) {
            std::fprintf(
                stderr, "bench_footprint: the private session did not come up: %s\n", qPrintable(problem));
            status = 1;
        } else {
            std::printf("bench_footprint against %s; load average %s", TESSARY_BACKEND_URL,
                readProc(::getpid(), "../loadavg").constData());
            try {
                Bench bench(session, programs, option(args, QStringLiteral("--png-dir")));
                // The interviewer stays silent well past the processor span (or the profile).
                bench.startStandin(callgrind.isEmpty() && holdCommand.isEmpty() ? 20 : profileSeconds + 240);
                if (!holdCommand.isEmpty()) {
                    bench.hold(holdCommand);
                } else if (!callgrind.isEmpty()) {
                    bench.profile(callgrind, profileSeconds);
                } else {
                    bench.startup(runs);
                    bench.listening(listenRuns);
                    bench.print(args.contains(QStringLiteral("--mappings")));
                }
            } catch (const Failure& failure) {
                std::fprintf(stderr, "bench_footprint: %s\n", qPrintable(failure.what));
                status = 1;
            }
        }
    }
    test::stopXvfb(server);
    return status;
}
