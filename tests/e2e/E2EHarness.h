#pragma once

// The pieces the end-to-end runs share: a private desktop session around the real program, its children's
// output, the program's report file, input through xdotool and XTest, whole-screen PNGs and the stand-in
// backend's test switches. Everything waits on the Qt event loop of the calling (GUI) thread; every wait
// has a limit and says what it waited for when it gives up.
#include "support/PortClaim.h"
#include "support/PrivatePulseServer.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessary::test {
class X11WindowManager;
}

namespace tessary::e2e {

using std::chrono::milliseconds;

// Runs the event loop until `done` holds or `limit` passes; whether it held.
bool waitUntil(const std::function<bool()>& done, milliseconds limit);

// Where the source tree, scripts/run and its release build are. The release folder is
// TESSARY_E2E_RELEASE_DIR when set, else build/release of the source tree (scripts/run's default).
QString sourceDir();
QString runScript();
QString releaseDir();
QString releaseExecutable(); // the app in the release folder

// A desktop of the run's own on this process's DISPLAY (the X11 test main's Xvfb): a new HOME and
// XDG_RUNTIME_DIR (0700), openbox, and a sound server (PipeWire or PulseAudio, as PrivatePulseServer
// chooses) whose null sink is the default one with a quiet tone playing into it. Everything it started ends
// with the object.
class PrivateSession {
public:
    PrivateSession();
    ~PrivateSession();
    PrivateSession(const PrivateSession&) = delete;
    PrivateSession& operator=(const PrivateSession&) = delete;

    // What plays into the null sink: the swelling tone, or digital silence (the sink still runs, so the
    // monitor delivers audio).
    enum class Sound { tone, silence };

    // Empty when everything is up; otherwise what did not come up.
    QString start(const QString& openboxConfig = defaultOpenboxConfig(), Sound sound = Sound::tone);
    // Focuses new windows and closes the active one on Alt+F4, as a desktop does.
    static QString defaultOpenboxConfig();

    QString path(const QString& relative = {}) const; // inside the session's folder
    QString home() const { return path(QStringLiteral("home")); }
    QString runtimeDir() const { return path(QStringLiteral("run")); }
    QString reportFile() const { return path(QStringLiteral("report.jsonl")); }
    // The environment of the programs the run starts: the session's HOME, XDG_RUNTIME_DIR, DISPLAY, the
    // xcb platform, PulseAudio, and TESSARY_E2E_REPORT naming reportFile().
    QProcessEnvironment environment() const;
    // A byte string in the environment of every process started with environment(), for /proc scans.
    QByteArray marker() const;

private:
    QTemporaryDir dir_;
    std::unique_ptr<test::X11WindowManager> windowManager_;
    test::PrivatePulseServer pulse_;
    QProcess tone_;
};

// The processes (by /proc) whose environment contains `marker`, however re-parented.
QList<qint64> processesNaming(const QByteArray& marker);
// Of those, the ones whose executable's file name is `executableName`.
QList<qint64> processesNaming(const QByteArray& marker, const QString& executableName);
// Another process's environment and executable, read from /proc; empty when gone.
QProcessEnvironment environmentOf(qint64 pid);
QString executableOf(qint64 pid);

// A child whose standard output and error are kept as lines as they come.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `enterInChild` runs in the child before exec (async-signal-safe only, e.g. SessionUser::enterInChild);
    // without it the child only asks to die with this process.
    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
        milliseconds limit = milliseconds(10000), std::function<void()> enterInChild = {});
    qint64 pid() const;
    bool isRunning() const;
    // Writes `bytes` to the child's standard input; whether all went out.
    bool write(const QByteArray& bytes);

    QStringList outputLines(); // standard output so far
    QStringList errorLines(); // standard error so far
    // Waits for a line of standard output (or error) at index `from` or later matching `pattern`.
    std::optional<QRegularExpressionMatch> waitForOutput(
        const QRegularExpression& pattern, milliseconds limit, int from = 0);
    std::optional<QRegularExpressionMatch> waitForError(
        const QRegularExpression& pattern, milliseconds limit, int from = 0);

    // Waits for the end; whether it ended (normally or not) within `limit`.
    bool waitForFinished(milliseconds limit);
    bool exitedNormally() const; // ended, not by a signal
    int exitCode() const;
    void terminate();
    void kill();

private:
    void drain();

    QProcess process_;
    QStringList out_;
    QStringList err_;
    QByteArray outPartial_;
    QByteArray errPartial_;
};

// `scripts/run --build-only` in `environment` (its BUILD_DIR, STANDIN_PORT), waited for up to `limit`: the
// release build that scripts/run brings up to date before it starts anything, done before a start is timed.
// Empty when it built; else what went wrong, with its output.
QString buildWithRunScript(const QProcessEnvironment& environment, milliseconds limit);

// The program's report file (TESSARY_E2E_REPORT): one JSON object per line, read as it grows.
class ReportLog {
public:
    explicit ReportLog(QString path);

    // Every complete line so far (re-reads what was appended since the last call).
    const QList<QJsonObject>& lines();
    int size() { return static_cast<int>(lines().size()); }
    std::optional<QJsonObject> last();
    // Waits for a line at index `from` or later that satisfies `condition`; the newest such line.
    std::optional<QJsonObject> waitFor(
        const std::function<bool(const QJsonObject&)>& condition, milliseconds limit, int from = 0);

private:
    QString path_;
    qint64 offset_ = 0;
    QByteArray partial_;
    QList<QJsonObject> lines_;
};

// Lookups in one report line.
namespace report {
QRect rect(const QJsonValue& value); // [x, y, w, h]; null rect when absent
QString root(const QJsonObject& line);
QString event(const QJsonObject& line);
QString stack(const QJsonObject& line, const QString& name); // the current page of a named stack
// The entries of "widgets", "windows", "menus", "items" or "tabs" with this id (a name may repeat).
QList<QJsonObject> all(const QJsonObject& line, const QString& list, const QString& id);
std::optional<QJsonObject> first(const QJsonObject& line, const QString& list, const QString& id);
std::optional<QJsonObject> widget(const QJsonObject& line, const QString& id);
std::optional<QJsonObject> window(const QJsonObject& line, const QString& id);
std::optional<QJsonObject> item(const QJsonObject& line, const QString& id);
std::optional<QJsonObject> menu(const QJsonObject& line, const QString& id);
std::optional<QJsonObject> tab(const QJsonObject& line, const QString& id);
bool hasWidget(const QJsonObject& line, const QString& id);
bool isEnabled(const QJsonObject& entry);
// Shorthands of the runs' conditions: a named widget shown, shown and enabled; a named window shown; the
// hints panel's top-level shown (the main window is the other one).
bool visible(const QJsonObject& line, const QString& id);
bool enabled(const QJsonObject& line, const QString& id);
bool windowShown(const QJsonObject& line, const QString& id);
bool panelShown(const QJsonObject& line);
// The line as compact JSON, for a failure's message; "(no line)" for none.
std::string compact(const std::optional<QJsonObject>& line);
QRect rectOf(const QJsonObject& entry);
QPoint centreOf(const QJsonObject& entry);
} // namespace report

// Input as a user gives it, on this process's DISPLAY.
namespace input {
// xdotool: to the window that has the focus.
bool type(const QString& text);
bool key(const QString& keys); // xdotool key names, space-separated: "Return", "ctrl+q", "Down Return"
bool click(const QPoint& global);
bool moveTo(const QPoint& global);
// The wheel turned `notches` at `global`: down (toward the end of a page) when positive, up when negative.
bool wheel(const QPoint& global, int notches);
// XTest: the modifiers held, `key` pressed and released, the modifiers released (Linux KEY_... codes),
// as a global hotkey sees it.
bool hotkey(std::initializer_list<int> modifiers, int key);
} // namespace input

// Whole-screen PNGs, numbered in the order taken, in one folder.
class ScreenShots {
public:
    // The screen as it is now; a null image when it could not be taken.
    using Grabber = std::function<QImage()>;

    // Grabs this process's primary screen (QScreen::grabWindow(0)).
    explicit ScreenShots(QString folder);
    // Grabs with `grabber`: a compositor's screen that no X11 client sees whole.
    ScreenShots(QString folder, Grabber grabber);
    // The folder of `--png-dir DIR` (or `--png-dir=DIR`) on the command line, else `fallback`.
    static QString folderFromArguments(const QStringList& arguments, const QString& fallback);
    // The folder of this process's `--png-dir`, else `buildTreeFolder`.
    static QString runFolder(const QString& buildTreeFolder);

    QString folder() const { return folder_; }
    // Grabs the screen into "NN-name.png" once it has settled (two grabs 100 ms apart agree; at most a
    // second); its path, empty when it failed. The first grab removes the numbered PNGs an earlier run left
    // in the folder, unless the folder was asked for (--png-dir): each test of a run is a process of its
    // own under ctest, and one test's PNGs stay beside another's, each test in a folder of its own.
    QString grab(const QString& name, const QString& caption);
    // One line per PNG: "file  caption".
    QStringList list() const;
    // Where the screen cannot be taken at all (`why`): each grab from then on only says so and gives an
    // empty path, without failing the test.
    void noScreen(const QString& why) { noScreen_ = why; }

private:
    void clearEarlierRun();

    QString noScreen_;
    QString folder_;
    Grabber grabber_;
    QList<std::pair<QString, QString>> taken_;
};

// The stand-in backend's test switches (`--admin`) at `base`, opened by the admin token that the stand-in
// printed on `output` (its own process, or scripts/run that passes its lines on).
class StandinAdmin {
public:
    StandinAdmin(QUrl base, ChildProcess& output);
    // GET _admin/<what>: the JSON object answered, nothing on a failure.
    std::optional<QJsonObject> get(const QString& what);
    // POST _admin/<what> with `body`: whether it answered 200.
    bool post(const QString& what, const QJsonObject& body);
    // DELETE _admin/<what>.
    bool remove(const QString& what);
    // The logged requests (GET _admin/requests), oldest first.
    QJsonArray requests();

private:
    std::optional<QByteArray> send(const QByteArray& method, const QString& what, const QByteArray& body);

    QUrl base_;
    ChildProcess& output_;
};

// Numbered steps of a run in a GoogleTest test: a step that ends with a fatal failure grabs a PNG of the
// screen as it was, and the run stops there, keeping every PNG so far.
class Steps {
public:
    explicit Steps(ScreenShots& shots);
    // Runs `body` as step `name`; false (and the failure PNG taken) when it failed fatally.
    bool run(const QString& name, const std::function<void()>& body);
    int current() const { return current_; }

    // From the next step on, the run's checks are known to fail here for `reason` (a fault of the program's
    // on this desktop, mended elsewhere): each failure is printed as expected, not counted, and the first
    // step with one ends the run as a fatal failure would. Where every step passes after all, the run says
    // so at the end (the mark is then stale).
    void expectFailuresFromHere(const QString& reason);
    ~Steps();

private:
    ScreenShots& shots_;
    int current_ = 0;
    QString expectedFailure_;
    bool failedAsExpected_ = false;
};

// The Debian release this runs on (VERSION_ID of /etc/os-release: 12, 13), 0 elsewhere.
int debianRelease();

// Input as a run gives it: xdotool and XTest on an X server, or a compositor's own input.
struct Driver {
    std::function<bool(const QString&)> type;
    std::function<bool()> enter; // Return
    std::function<bool(const QPoint&)> click;
};

// xdotool's input on this process's DISPLAY.
Driver xdotool();

// Speech end to the first answer token, measured one way for every run: from the stand-in's first
// "[standin] final at N ns: ..." line at index `outputFrom` or later of `standinOutput` (its scripted
// interviewer has heard a line's last word) to the stamp of the first report line at index `reportFrom` or
// later that shows answer text (the answer card's body). Both are CLOCK_MONOTONIC of this machine. Prints
// "[e2e] speech end to first answer token: N ms"; the figure, or nothing (and why, printed) when either
// moment is missing.
std::optional<qint64> printSpeechEndToFirstAnswerToken(
    ChildProcess& standinOutput, ReportLog& report, int outputFrom = 0, int reportFrom = 0);

// The runs' common beginning, as parts of a step (a failure is fatal to it). From the sign-in screen (waited
// for) to an idle home: the e-mail typed and sent, the one-time code the stand-in then printed (read from
// `standinOutput`) typed, the language chooser (a PNG when `shots` is given) left with Return, until Start
// is enabled. `signedIn`, when given, runs once the chooser is on screen, before it is left.
void signInWithPrintedCode(ReportLog& report, ChildProcess& standinOutput, ScreenShots* shots,
    const Driver& driver, const QString& email, milliseconds limit, const std::function<void()>& signedIn = {});
// Start on the idle home (a PNG first): the hints panel with its hotkeys reminder card (a PNG), the main
// window hidden; "Got it" leaves the card. `panelShown`, when given, runs once the panel is up, before that.
void startToHintsPanel(ReportLog& report, ScreenShots& shots, const Driver& driver, milliseconds limit,
    const std::function<void()>& panelShown = {});

// The runs' fixture: the stand-in's port claimed and a private session up before the test; after it, the
// program's report kept beside the test's PNGs (a folder per test, named after it), the PNGs listed, and
// every process of the run killed, also when it failed half-way.
class RunFixture : public ::testing::Test {
protected:
    // The PNGs go under `--png-dir`, or else `buildTreeFolder`.
    RunFixture(int standinPort, const QString& buildTreeFolder);

    // The stand-in's pace, the same in every run: its scripted answer is slowed so that a PNG can catch it
    // streaming, and its interviewer pauses long enough between lines for an answer to finish and a
    // screenshot to be queued before the next question.
    static constexpr int answerWordMs = 120;
    static constexpr int scriptPauseMs = 12000;
    static constexpr auto startLimit = std::chrono::seconds(60);
    static constexpr auto stepLimit = std::chrono::seconds(20);
    // A question is heard only once its audio has played: about five seconds for the first line, and the
    // pause plus four seconds for the next one.
    static constexpr auto questionLimit = std::chrono::milliseconds(scriptPauseMs + 20000);

    void SetUp() override;
    void TearDown() override;
    // What a run readies after the session is up, before it says where its PNGs go (a fatal failure there
    // ends the set-up).
    virtual void prepare() { }
    // What a failed run prints of its own after the last report line.
    virtual void printOnFailure() { }

    // Each test's PNGs and report in a folder of its own, named after the test: under ctest each test is a
    // process of its own, and its first PNG clears its folder only.
    static QString testFolder(const QString& buildTreeFolder);

    // The newest report line from index `from` on that satisfies `condition`, waiting up to `limit`.
    std::optional<QJsonObject> awaitLine(
        const std::function<bool(const QJsonObject&)>& condition, milliseconds limit = stepLimit, int from = 0)
    {
        return report.waitFor(condition, limit, from);
    }
    std::string lastLine() { return "; the last report line: " + report::compact(report.last()); }

private:
    int standinPort_;

protected:
    // First, so that it goes last, after every process of the run.
    std::optional<test::PortClaim> port;
    PrivateSession session;
    ScreenShots shots;
    Steps steps;
    ReportLog report;
};

} // namespace tessary::e2e
