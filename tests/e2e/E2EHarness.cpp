/*
 * Gives end-to-end tests what they need to run the released program on a test display and watch
 * it. A private session provides folders, a window manager and a sound server with a player; child
 * processes and the program's report file are read as growing lists of lines; xdotool and X11
 * events act as the user. Tests note how many lines there are, act, then wait for a later line
 * that meets a condition. The fixture starts the port guard and the session before a test, and
 * afterwards keeps the report and kills processes that carry the session's marker.
 */
#include "E2EHarness.h"

#include "support/X11Input.h"
#include "support/X11WindowManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <numbers>

namespace tessary::e2e {

// Polls the condition while the event loop keeps running, so signals of child processes and
// network replies are handled during the wait. The limit in milliseconds must fit an int.
bool waitUntil(const std::function<bool()>& done, milliseconds limit)
{
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

QString sourceDir()
{
    return QStringLiteral(TESSARY_SOURCE_DIR);
}

QString runScript()
{
    return sourceDir() + QStringLiteral("/scripts/run");
}

QString releaseDir()
{
    const QString set = qEnvironmentVariable("TESSARY_E2E_RELEASE_DIR");
    // An empty variable counts as unset.
    return set.isEmpty() ? sourceDir() + QStringLiteral("/build/release") : set;
}

QString releaseExecutable()
{
    return releaseDir() + QStringLiteral("/src/InterviewTessary/interview-tessary");
}

namespace {

// Raw 16 kHz mono s16le: a 440 Hz tone whose loudness swells and fades, so that a level meter moves.
QByteArray swellingTone(double seconds)
{
    constexpr int rate = 16000;
    const int samples = static_cast<int>(rate * seconds);
    // Two bytes per sample; left uninitialized because the loop writes each sample.
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<std::int16_t*>(pcm.data());
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The amplitude moves between 0.05 and 0.35, about 0.7 times a second. The peak is 0.35 *
        // 32767, about 11468, so the sample stays well inside 16 bits.
        const double amplitude = 0.2 + 0.15 * std::sin(2 * std::numbers::pi * 0.7 * t);
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * t)));
    }
    return pcm;
}

// Runs in the child between fork and exec, and the setting survives the exec. The kernel then
// sends SIGTERM when the parent dies, so a crashed test leaves no such child behind.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

// ---- PrivateSession

PrivateSession::PrivateSession() = default;

// Ends the player before the sound server it plays to, and the window manager last.
PrivateSession::~PrivateSession()
{
    if (tone_.state() != QProcess::NotRunning) {
        tone_.kill();
        tone_.waitForFinished(3000);
    }
    pulse_.stop();
    windowManager_.reset();
}

QString PrivateSession::defaultOpenboxConfig()
{
    return QStringLiteral(TESSARY_E2E_DIR "/openbox-e2e.xml");
}

// Returns an empty string on success and otherwise the reason. The steps build on each other:
// folders first, then the window manager, the sound server, and last the player, which needs both
// the server and the file written here.
QString PrivateSession::start(const QString& openboxConfig, Sound sound)
{
    if (!dir_.isValid())
        return QStringLiteral("no temporary folder");
    // These are the folders environment() points the program at.
    for (const char* folder : { "home", "run", "config", "data" }) {
        if (!QDir().mkpath(path(QString::fromLatin1(folder))))
            return QStringLiteral("cannot make the folder ") + QString::fromLatin1(folder);
    }
    // The XDG rules want the runtime folder open to its owner alone.
    if (::chmod(QFile::encodeName(runtimeDir()).constData(), 0700) != 0)
        return QStringLiteral("cannot make the runtime folder private");
    windowManager_ = test::X11WindowManager::start(openboxConfig);
    if (!windowManager_)
        return QStringLiteral("openbox did not take the display");
    // The null sink is the default one, as the program records the default sink's monitor.
    if (const QString failed = pulse_.start(); !failed.isEmpty())
        return failed;
    // Longer than any run: a player that ends would leave the interviewer's side silent.
    const QString tonePath = path(QStringLiteral("tone.raw"));
    QFile tone(tonePath);
    // 600 seconds * 16000 samples * 2 bytes make 19,200,000 bytes in either case; silence is the
    // same length in zeros.
    const QByteArray pcm = sound == Sound::tone ? swellingTone(600) : QByteArray(600 * 16000 * 2, '\0');
    if (!tone.open(QIODevice::WriteOnly) || tone.write(pcm) != pcm.size())
        return QStringLiteral("cannot write the tone");
    // Closing flushes the buffered bytes before pacat opens the file.
    tone.close();
    tone_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tone_.setChildProcessModifier(dieWithParent);
    tone_.start(QStringLiteral("pacat"),
        { QStringLiteral("--playback"), QStringLiteral("--device=tessary_null"),
            QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
            QStringLiteral("--latency-msec=100"), tonePath });
    if (!tone_.waitForStarted(5000))
        return QStringLiteral("pacat did not start: ") + tone_.errorString();
    // A started process is not yet a playing one. The server lists a sink input once the stream
    // exists, so a list that is no longer empty is the sign to go on.
    const bool playing = waitUntil(
        [this] {
            return !pulse_
                        .ctlOutput({ QStringLiteral("list"), QStringLiteral("short"),
                            QStringLiteral("sink-inputs") })
                        .isEmpty();
        },
        milliseconds(5000));
    return playing ? QString() : QStringLiteral("the tone is not playing");
}

QString PrivateSession::path(const QString& relative) const
{
    // An empty argument gives the session's folder itself.
    return relative.isEmpty() ? dir_.path() : dir_.filePath(relative);
}

QProcessEnvironment PrivateSession::environment() const
{
    // The process's own environment carries DISPLAY (the test's Xvfb), PulseAudio's address and the
    // failing session-bus address of the X11 test main.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // From here on the inherited values are replaced, so the program reads and writes its settings
    // inside the session's folder and not in the home of whoever runs the test.
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("TESSARY_E2E_REPORT"), reportFile());
    env.insert(QStringLiteral("BUILD_DIR"), releaseDir());
    // Without these two the program cannot take a Wayland desktop around the test for its own.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("XDG_SESSION_TYPE"));
    // An address set in the shell that started the tests must not reach the program.
    env.remove(QStringLiteral("TESSARY_BACKEND_URL"));
    return env;
}

QByteArray PrivateSession::marker() const
{
    // The form an entry has in /proc/<pid>/environ, where each ends in a zero byte. The zero
    // belongs to the marker: without it a folder ending in "run" would also match one ending in
    // "run2".
    return "XDG_RUNTIME_DIR=" + QFile::encodeName(runtimeDir()) + '\0';
}

// ---- /proc

QList<qint64> processesNaming(const QByteArray& marker)
{
    // The environment is inherited, so this also finds grandchildren and processes that have left
    // their parent, as long as they kept the variable. This process is left out, since callers may
    // kill what is found.
    QList<qint64> found;
    const qint64 self = ::getpid();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool isNumber = false;
        const qint64 pid = it.fileName().toLongLong(&isNumber);
        if (!isNumber || pid == self)
            continue;
        QFile environ(it.filePath() + QStringLiteral("/environ"));
        // A process that has ended meanwhile, or belongs to another user, cannot be read and is
        // skipped.
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().contains(marker))
            found.append(pid);
    }
    return found;
}

QList<qint64> processesNaming(const QByteArray& marker, const QString& executableName)
{
    QList<qint64> found;
    for (const qint64 pid : processesNaming(marker)) {
        // When the link cannot be read the name is empty and does not match.
        if (QFileInfo(executableOf(pid)).fileName() == executableName)
            found.append(pid);
    }
    return found;
}

QProcessEnvironment environmentOf(qint64 pid)
{
    // Stays empty when the process is gone or not readable.
    QProcessEnvironment env;
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return env;
    for (const QByteArray& entry : file.readAll().split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        // Splits at the first equals sign, so a value may contain more of them. The empty piece
        // after the last zero byte has none and is skipped.
        if (equals > 0)
            env.insert(
                QString::fromLocal8Bit(entry.left(equals)), QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return env;
}

QString executableOf(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

// ---- ChildProcess

ChildProcess::ChildProcess()
{
    // Output is gathered whenever the event loop turns, whichever of the two streams has news.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] { drain(); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, &process_, [this] { drain(); });
}

// Kills without asking and waits for the end, so the child does not outlive the object that reads
// it.
ChildProcess::~ChildProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool ChildProcess::start(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment, milliseconds limit, std::function<void()> enterInChild)
{
    process_.setProcessEnvironment(environment);
    // The caller's function replaces dieWithParent and is not run in addition to it. One that
    // still wants the child to end with the test must arrange that itself.
    process_.setChildProcessModifier(
        enterInChild ? std::move(enterInChild) : std::function<void()>(dieWithParent));
    process_.start(program, arguments);
    return process_.waitForStarted(static_cast<int>(limit.count()));
}

bool ChildProcess::write(const QByteArray& bytes)
{
    // QProcess only buffers here; the loop below pushes the bytes into the pipe.
    if (process_.write(bytes) != bytes.size())
        return false;
    while (process_.bytesToWrite() > 0) {
        // The ten seconds apply to each round, not to the whole of the bytes.
        if (!process_.waitForBytesWritten(10000))
            return false;
    }
    return true;
}

qint64 ChildProcess::pid() const
{
    return process_.processId();
}

bool ChildProcess::isRunning() const
{
    return process_.state() != QProcess::NotRunning;
}

namespace {

// Moves whole lines from the bytes to the list and keeps the rest for the next call: "ab\ncd" adds
// "ab" and leaves "cd". Decoding waits for the whole line, so a UTF-8 character split between two
// reads stays intact.
void appendLines(QByteArray& partial, QByteArray more, QStringList& lines, bool atEnd)
{
    partial += more;
    qsizetype newline = 0;
    while ((newline = partial.indexOf('\n')) >= 0) {
        lines.append(QString::fromUtf8(partial.left(newline)));
        partial.remove(0, newline + 1);
    }
    // No newline can come any more, so what is left is the last line.
    if (atEnd && !partial.isEmpty()) {
        lines.append(QString::fromUtf8(partial));
        partial.clear();
    }
}

std::optional<QRegularExpressionMatch> matchFrom(
    const QStringList& lines, const QRegularExpression& pattern, int from)
{
    // A negative start counts as 0, and one past the end finds nothing.
    for (qsizetype i = std::max(0, from); i < lines.size(); ++i) {
        QRegularExpressionMatch match = pattern.match(lines.at(i));
        if (match.hasMatch())
            return match;
    }
    return std::nullopt;
}

} // namespace

void ChildProcess::drain()
{
    // While the process runs, a rest without a newline may be half a line and must wait. Once it
    // has ended, the rest is taken as it is.
    const bool atEnd = process_.state() == QProcess::NotRunning;
    appendLines(outPartial_, process_.readAllStandardOutput(), out_, atEnd);
    appendLines(errPartial_, process_.readAllStandardError(), err_, atEnd);
}

QStringList ChildProcess::outputLines()
{
    // Picks up what has arrived since the last signal, so the list is current at the time of the
    // call.
    drain();
    return out_;
}

QStringList ChildProcess::errorLines()
{
    drain();
    return err_;
}

std::optional<QRegularExpressionMatch> ChildProcess::waitForOutput(
    const QRegularExpression& pattern, milliseconds limit, int from)
{
    std::optional<QRegularExpressionMatch> found;
    // Searches the list afresh at each poll and keeps the first match at or after index from.
    // Passing the line count taken before an action leaves out older lines that look the same.
    waitUntil([&] { return (found = matchFrom(outputLines(), pattern, from)).has_value(); }, limit);
    return found;
}

std::optional<QRegularExpressionMatch> ChildProcess::waitForError(
    const QRegularExpression& pattern, milliseconds limit, int from)
{
    std::optional<QRegularExpressionMatch> found;
    waitUntil([&] { return (found = matchFrom(errorLines(), pattern, from)).has_value(); }, limit);
    return found;
}

bool ChildProcess::waitForFinished(milliseconds limit)
{
    // Polls the state through the event loop, unlike QProcess's own blocking wait, so other
    // objects' signals are still served.
    const bool ended = waitUntil([this] { return process_.state() == QProcess::NotRunning; }, limit);
    // Needed after the end: it takes the last bytes and turns an unfinished line into a line.
    drain();
    return ended;
}

bool ChildProcess::exitedNormally() const
{
    // False while the process runs and after a crash or a signal. The exit code means something
    // only when this is true.
    return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit;
}

int ChildProcess::exitCode() const
{
    return process_.exitCode();
}

void ChildProcess::terminate()
{
    // On Unix this is SIGTERM, which the program may handle and end in its own time; kill below is
    // SIGKILL.
    process_.terminate();
}

void ChildProcess::kill()
{
    process_.kill();
}

QString buildWithRunScript(const QProcessEnvironment& environment, milliseconds limit)
{
    // Local, so a build still running at the limit is killed when the function returns.
    ChildProcess build;
    if (!build.start(runScript(), { QStringLiteral("--build-only") }, environment))
        return QStringLiteral("scripts/run --build-only did not start");
    const bool ended = build.waitForFinished(limit);
    // An empty result means success. Otherwise the text says whether the build failed or ran out
    // of time and carries the output of both streams.
    if (ended && build.exitedNormally() && build.exitCode() == 0)
        return {};
    return (ended ? QStringLiteral("scripts/run --build-only failed:\n")
                  : QStringLiteral("scripts/run --build-only still builds after %1 s:\n")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()))
        + build.outputLines().join(u'\n') + u'\n' + build.errorLines().join(u'\n');
}

// ---- ReportLog

ReportLog::ReportLog(QString path)
    : path_(std::move(path))
{
}

// Reads only what was appended since the last call and returns the whole list so far. The file
// must therefore only grow. Before the program has created it, the list is returned as it stands.
const QList<QJsonObject>& ReportLog::lines()
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset_))
        return lines_;
    const QByteArray more = file.readAll();
    // Counts the bytes taken from the file, including an unfinished line, which waits in partial_
    // and is not read again.
    offset_ += more.size();
    partial_ += more;
    qsizetype newline = 0;
    while ((newline = partial_.indexOf('\n')) >= 0) {
        const QJsonDocument doc = QJsonDocument::fromJson(partial_.left(newline));
        partial_.remove(0, newline + 1);
        // A bad line fails the test but not the reading, so later lines still arrive.
        if (doc.isObject())
            lines_.append(doc.object());
        else
            ADD_FAILURE() << "a report line that is no JSON object";
    }
    return lines_;
}

std::optional<QJsonObject> ReportLog::last()
{
    const auto& all = lines();
    if (all.isEmpty())
        return std::nullopt;
    return all.last();
}

std::optional<QJsonObject> ReportLog::waitFor(
    const std::function<bool(const QJsonObject&)>& condition, milliseconds limit, int from)
{
    std::optional<QJsonObject> found;
    waitUntil(
        [&] {
            const auto& all = lines();
            // Goes from the newest line back to index from, so the result is the latest line that
            // fits, not the first. Both sides are signed: with no lines the loop starts at -1 and
            // ends at once.
            for (qsizetype i = all.size() - 1; i >= std::max(0, from); --i) {
                if (condition(all.at(i))) {
                    found = all.at(i);
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// ---- report lookups

namespace report {

QRect rect(const QJsonValue& value)
{
    const QJsonArray a = value.toArray();
    // Expects x, y, width and height. Anything else gives a null rectangle.
    if (a.size() != 4)
        return {};
    return QRect(a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt());
}

QString root(const QJsonObject& line)
{
    return line.value(QStringLiteral("root")).toString();
}

QString event(const QJsonObject& line)
{
    return line.value(QStringLiteral("event")).toString();
}

QString stack(const QJsonObject& line, const QString& name)
{
    // A missing object or name turns into an empty string on the way, so no step needs a check of
    // its own.
    return line.value(QStringLiteral("stacks")).toObject().value(name).toString();
}

QList<QJsonObject> all(const QJsonObject& line, const QString& list, const QString& id)
{
    // Keeps the report's order, which is what makes first() the first entry listed.
    QList<QJsonObject> found;
    for (const QJsonValue& entry : line.value(list).toArray()) {
        const QJsonObject object = entry.toObject();
        if (object.value(QStringLiteral("id")).toString() == id)
            found.append(object);
    }
    return found;
}

std::optional<QJsonObject> first(const QJsonObject& line, const QString& list, const QString& id)
{
    const QList<QJsonObject> found = all(line, list, id);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

std::optional<QJsonObject> widget(const QJsonObject& line, const QString& id)
{
    return first(line, QStringLiteral("widgets"), id);
}

std::optional<QJsonObject> window(const QJsonObject& line, const QString& id)
{
    return first(line, QStringLiteral("windows"), id);
}

std::optional<QJsonObject> item(const QJsonObject& line, const QString& id)
{
    return first(line, QStringLiteral("items"), id);
}

std::optional<QJsonObject> menu(const QJsonObject& line, const QString& id)
{
    return first(line, QStringLiteral("menus"), id);
}

std::optional<QJsonObject> tab(const QJsonObject& line, const QString& id)
{
    return first(line, QStringLiteral("tabs"), id);
}

bool hasWidget(const QJsonObject& line, const QString& id)
{
    return widget(line, id).has_value();
}

bool isEnabled(const QJsonObject& entry)
{
    return entry.value(QStringLiteral("enabled")).toBool();
}

bool visible(const QJsonObject& line, const QString& id)
{
    // Being listed among the line's widgets is what counts as visible; no flag is looked at.
    return hasWidget(line, id);
}

bool enabled(const QJsonObject& line, const QString& id)
{
    const auto entry = widget(line, id);
    // A widget that is not listed counts as not enabled.
    return entry && isEnabled(*entry);
}

bool windowShown(const QJsonObject& line, const QString& id)
{
    return window(line, id).has_value();
}

bool panelShown(const QJsonObject& line)
{
    return visible(line, QStringLiteral("hints-view"));
}

std::string compact(const std::optional<QJsonObject>& line)
{
    return line ? QJsonDocument(*line).toJson(QJsonDocument::Compact).toStdString()
                : std::string("(no line)");
}

QRect rectOf(const QJsonObject& entry)
{
    return rect(entry.value(QStringLiteral("rect")));
}

QPoint centreOf(const QJsonObject& entry)
{
    // QRect's centre is in whole pixels and rounds down: 10, 20, 100, 40 gives 59, 39. The point
    // goes to xdotool as a position on the screen.
    return rectOf(entry).center();
}

} // namespace report

// ---- input

namespace input {

namespace {

bool xdotool(const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("xdotool"), arguments);
    // Also false when the program could not be started, so a missing xdotool shows up as failed
    // input and not as a wait.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

bool type(const QString& text)
{
    // The double dash ends the options, so a text that begins with a dash is typed and not parsed.
    return xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
        QStringLiteral("--"), text });
}

bool key(const QString& keys)
{
    // A space separates strokes sent one after the other, and a plus sign joins a chord: "ctrl+a
    // Return" is two strokes.
    return xdotool(QStringList { QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30"),
                       QStringLiteral("--") }
        + keys.split(u' ', Qt::SkipEmptyParts));
}

bool moveTo(const QPoint& global)
{
    // Arriving from a step away: the last motion is one inside the target, as a hover needs.
    auto to = [](int x, int y) {
        return xdotool({ QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(x),
            QString::number(y) });
    };
    // Three pixels to the left first, then onto the point. The second move is not tried when the
    // first fails.
    return to(global.x() - 3, global.y()) && to(global.x(), global.y());
}

bool click(const QPoint& global)
{
    return moveTo(global) && xdotool({ QStringLiteral("click"), QStringLiteral("1") });
}

bool wheel(const QPoint& global, int notches)
{
    // Without notches the pointer does not move either. A positive number scrolls down and a
    // negative one up, so -3 is three clicks of button 4.
    if (notches == 0)
        return true;
    // Buttons 4 and 5 are the wheel's up and down.
    return moveTo(global)
        && xdotool({ QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(std::abs(notches)),
            QStringLiteral("--delay"), QStringLiteral("30"),
            notches > 0 ? QStringLiteral("5") : QStringLiteral("4") });
}

bool hotkey(std::initializer_list<int> modifiers, int key)
{
    // A connection of its own to the display in DISPLAY. xcb_connect returns an object even on
    // failure, so the error is asked for separately and the disconnect below runs in both cases.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool connected = xcb_connection_has_error(c) == 0;
    if (connected) {
        // Modifiers go down in the given order and come up in reverse around the key: for two of
        // them, first down, second down, key down, key up, second up, first up. A modifier left
        // down would alter later input.
        for (const int m : modifiers)
            test::fakeKey(c, test::xKey(m), true);
        test::fakeKey(c, test::xKey(key), true);
        test::fakeKey(c, test::xKey(key), false);
        for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it)
            test::fakeKey(c, test::xKey(*it), false);
        // A round trip: the server has taken every event before the connection goes.
        test::Freed<xcb_get_input_focus_reply_t> focus { xcb_get_input_focus_reply(
            c, xcb_get_input_focus(c), nullptr) };
    }
    xcb_disconnect(c);
    return connected;
}

} // namespace input

// ---- ScreenShots

ScreenShots::ScreenShots(QString folder)
    : ScreenShots(std::move(folder), [] {
        QScreen* screen = QGuiApplication::primaryScreen();
        // Without a screen the image is null, which grab() reports as a failure.
        return screen ? screen->grabWindow(0).toImage() : QImage();
    })
{
}

ScreenShots::ScreenShots(QString folder, Grabber grabber)
    : folder_(std::move(folder))
    , grabber_(std::move(grabber))
{
    // Makes missing parent folders too; an existing folder is fine.
    QDir().mkpath(folder_);
}

QString ScreenShots::folderFromArguments(const QStringList& arguments, const QString& fallback)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // Takes both "--png-dir X" and "--png-dir=X", and the first one found wins. The option as
        // the last argument has no value and is passed over.
        if (arguments.at(i) == QLatin1String("--png-dir") && i + 1 < arguments.size())
            return arguments.at(i + 1);
        // The prefix is ten characters long, so what follows is the folder.
        if (arguments.at(i).startsWith(QLatin1String("--png-dir=")))
            return arguments.at(i).mid(10);
    }
    return fallback;
}

QString ScreenShots::runFolder(const QString& buildTreeFolder)
{
    return folderFromArguments(QCoreApplication::arguments(), buildTreeFolder);
}

void ScreenShots::clearEarlierRun()
{
    // A folder that was asked for (--png-dir) is left as it is.
    if (!folderFromArguments(QCoreApplication::arguments(), QString()).isEmpty())
        return;
    // Matches the two digits and the dash that grab() puts before a name; other pictures in the
    // folder stay.
    static const QRegularExpression numbered(QStringLiteral("^\\d\\d-.*\\.png$"));
    QDir dir(folder_);
    for (const QString& file : dir.entryList({ QStringLiteral("*.png") }, QDir::Files)) {
        if (numbered.match(file).hasMatch())
            dir.remove(file);
    }
}

QString ScreenShots::grab(const QString& name, const QString& caption)
{
    // With a reason set, a picture is left out with a printed note, and the test does not fail.
    if (!noScreen_.isEmpty()) {
        std::cout << "[e2e] no PNG of \"" << caption.toStdString() << "\": " << noScreen_.toStdString()
                  << std::endl;
        return {};
    }
    // The program paints a moment after it has reported a change: the screen is taken once two grabs a
    // little apart agree, or after a second when something on it keeps moving (a spinner, a level).
    QImage image = grabber_();
    for (int i = 0; i < 10 && !image.isNull(); ++i) {
        // A condition that never holds makes this a pause of 100 ms with the event loop running.
        // Ten rounds make the one second.
        waitUntil([] { return false; }, milliseconds(100));
        QImage again = grabber_();
        const bool settled = again == image;
        // The newer picture is kept either way, so a screen that never settles still gives its
        // latest state.
        image = std::move(again);
        if (settled)
            break;
    }
    // Only before the first picture is kept; later it would delete this run's own files.
    if (taken_.isEmpty())
        clearEarlierRun();
    // Numbered by pictures kept, padded to two digits: the third one, named "home", becomes
    // 03-home.png, and sorting by name gives the order of the run.
    const QString file
        = QStringLiteral("%1-%2.png").arg(taken_.size() + 1, 2, 10, QLatin1Char('0')).arg(name);
    const QString path = QDir(folder_).filePath(file);
    if (image.isNull() || !image.save(path, "PNG")) {
        ADD_FAILURE() << "could not grab the screen into " << path.toStdString();
        return {};
    }
    taken_.append({ file, caption });
    std::cout << "[e2e] " << path.toStdString() << "  " << caption.toStdString() << std::endl;
    return path;
}

QStringList ScreenShots::list() const
{
    QStringList lines;
    for (const auto& [file, caption] : taken_)
        lines.append(file + QStringLiteral("  ") + caption);
    return lines;
}

// ---- StandinAdmin

StandinAdmin::StandinAdmin(QUrl base, ChildProcess& output)
    : base_(std::move(base))
    , output_(output)
{
}

// Sends one request and waits for its answer. A timeout, a network error and a status other than
// 200 all come back as nullopt, so callers see a single kind of failure.
std::optional<QByteArray> StandinAdmin::send(
    const QByteArray& method, const QString& what, const QByteArray& body)
{
    QNetworkAccessManager manager;
    // A proxy of the environment must not stand between the test and loopback.
    manager.setProxy(QNetworkProxy::NoProxy);
    // The path is resolved against the base, so a base with a path must end in a slash or its last
    // part is replaced.
    QNetworkRequest request(base_.resolved(QUrl(QStringLiteral("_admin/") + what)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The newest stand-in's token: each start prints its own.
    static const QRegularExpression printed(QStringLiteral("^\\[standin\\] admin token: ([0-9a-f]+)$"));
    const QStringList tokens = output_.outputLines().filter(printed);
    // Without a printed token the request goes out without the header.
    if (!tokens.isEmpty())
        request.setRawHeader("X-Admin-Token", printed.match(tokens.last()).captured(1).toLatin1());
    // Declared after the manager, so the reply is deleted first. The manager owns its replies and
    // would otherwise delete it a second time.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    if (!waitUntil([&] { return reply->isFinished(); }, milliseconds(10000)))
        return std::nullopt;
    if (reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return std::nullopt;
    return reply->readAll();
}

std::optional<QJsonObject> StandinAdmin::get(const QString& what)
{
    const auto body = send("GET", what, {});
    if (!body)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*body);
    // An answer of 200 whose body is no JSON object counts as no answer.
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

bool StandinAdmin::post(const QString& what, const QJsonObject& body)
{
    return send("POST", what, QJsonDocument(body).toJson(QJsonDocument::Compact)).has_value();
}

bool StandinAdmin::remove(const QString& what)
{
    return send("DELETE", what, {}).has_value();
}

QJsonArray StandinAdmin::requests()
{
    const auto answer = get(QStringLiteral("requests"));
    // A failed request and an empty record both give an empty array.
    return answer ? answer->value(QStringLiteral("requests")).toArray() : QJsonArray();
}

// ---- Steps

Steps::Steps(ScreenShots& shots)
    : shots_(shots)
{
}

Steps::~Steps()
{
    // Tells the reader that the expectation is out of date; the test's result is not changed.
    if (!expectedFailure_.isEmpty() && !failedAsExpected_)
        std::cout << "[e2e] every step expected to fail here passed: " << expectedFailure_.toStdString()
                  << " no longer holds" << std::endl;
}

void Steps::expectFailuresFromHere(const QString& reason)
{
    expectedFailure_ = reason;
    std::cout << "[e2e] the steps from here on are expected to fail on this desktop: " << reason.toStdString()
              << std::endl;
}

// Returns whether the test may go on, and the caller must stop on false. A plain step stops at a
// fatal failure, while an expected one stops at any failure and leaves the test's result
// untouched.
bool Steps::run(const QString& name, const std::function<void()>& body)
{
    ++current_;
    std::cout << "[e2e] step " << current_ << ": " << name.toStdString() << std::endl;
    if (!expectedFailure_.isEmpty()) {
        ::testing::TestPartResultArray failures;
        {
            // While this object lives, this thread's failures go into the array and not to the
            // test. The block ends its life before the results are read, so a failure to take the
            // picture below counts as a real one.
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            body();
        }
        if (failures.size() == 0)
            return true;
        failedAsExpected_ = true;
        std::cout << "[e2e] step " << current_ << " failed as expected (" << expectedFailure_.toStdString()
                  << "):" << std::endl;
        for (int i = 0; i < failures.size(); ++i) {
            const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
            std::cout << "  " << (failure.file_name() ? failure.file_name() : "?") << ':' << failure.line_number()
                      << ": " << failure.summary() << std::endl;
        }
        shots_.grab(QStringLiteral("step%1-failed-as-expected").arg(current_),
            QStringLiteral("the screen when step %1 failed as expected").arg(current_));
        std::cout << "[e2e] the run ends here; the PNGs so far, in " << shots_.folder().toStdString() << ":"
                  << std::endl;
        for (const QString& line : shots_.list())
            std::cout << "  " << line.toStdString() << std::endl;
        return false;
    }
    body();
    // Failed EXPECTs let the run go on. The check covers the whole test so far, so a fatal failure
    // from before this step stops it too.
    if (!::testing::Test::HasFatalFailure())
        return true;
    shots_.grab(QStringLiteral("step%1-failed").arg(current_),
        QStringLiteral("the screen when step %1 failed").arg(current_));
    std::cout << "[e2e] the PNGs so far, in " << shots_.folder().toStdString() << ":" << std::endl;
    for (const QString& line : shots_.list())
        std::cout << "  " << line.toStdString() << std::endl;
    return false;
}

int debianRelease()
{
    QFile file(QStringLiteral("/etc/os-release"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The two lines may come in either order, so the version is kept aside until the whole file is
    // read.
    bool debian = false;
    int version = 0;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line == "ID=debian")
            debian = true;
        else if (line.startsWith("VERSION_ID="))
            version = QByteArray(line.mid(11)).replace('"', "").toInt();
    }
    return debian ? version : 0;
}

// ---- the speech-to-answer figure

std::optional<qint64> printSpeechEndToFirstAnswerToken(
    ChildProcess& standinOutput, ReportLog& report, int outputFrom, int reportFrom)
{
    // Captures the time at which the final transcript was printed, in nanoseconds.
    static const QRegularExpression finalLine(QStringLiteral("^\\[standin\\] final at (\\d+) ns: "));
    const QStringList said = standinOutput.outputLines();
    std::optional<qint64> heard;
    // Takes the first such line at or after outputFrom, so earlier speech in the same run is not
    // measured.
    for (qsizetype i = std::max(0, outputFrom); i < said.size() && !heard; ++i) {
        if (const QRegularExpressionMatch match = finalLine.match(said.at(i)); match.hasMatch())
            heard = match.captured(1).toLongLong();
    }
    std::optional<qint64> shown;
    // The first line that shows the answer's body marks the moment text appeared; its "t" is when
    // the program reported it.
    const QList<QJsonObject>& lines = report.lines();
    for (qsizetype i = std::max(0, reportFrom); i < lines.size() && !shown; ++i) {
        if (report::visible(lines.at(i), QStringLiteral("answer-card-body")))
            shown = lines.at(i).value(QStringLiteral("t")).toInteger();
    }
    // A missing end is printed and returned as nullopt; it does not fail the test.
    if (!heard || !shown) {
        std::cout << "[e2e] speech end to first answer token: not measured ("
                  << (heard ? "no answer text in the report" : "the stand-in printed no final transcript")
                  << ")" << std::endl;
        return std::nullopt;
    }
    // Both times must be nanoseconds of the same clock. A difference of 1,250,900,000 ns gives
    // 1250 ms, as the division drops the rest.
    const qint64 ms = (*shown - *heard) / 1'000'000;
    std::cout << "[e2e] speech end to first answer token: " << ms << " ms" << std::endl;
    return ms;
}

// ---- the runs' common beginning

namespace {

std::string lastLineOf(ReportLog& report)
{
    return "; the last report line: " + report::compact(report.last());
}

} // namespace

Driver xdotool()
{
    // Bundles typing, Enter and clicking, so the flows below do not depend on how input is made
    // and can be run with another driver.
    return { [](const QString& text) { return input::type(text); },
        [] { return input::key(QStringLiteral("Return")); },
        [](const QPoint& at) { return input::click(at); } };
}

// Goes from the sign-in screen to a home with Start enabled. An ASSERT here leaves only this
// function, so a caller must look at HasFatalFailure before it goes on.
void signInWithPrintedCode(ReportLog& report, ChildProcess& standinOutput, ScreenShots* shots,
    const Driver& driver, const QString& email, milliseconds limit, const std::function<void()>& signedIn)
{
    std::optional<QJsonObject> field;
    const auto onSignInScreen = [&report, &field] {
        const auto line = report.last();
        field = line ? report::widget(*line, QStringLiteral("signin-email")) : std::nullopt;
        return field.has_value();
    };
    ASSERT_TRUE(waitUntil(onSignInScreen, limit)) << "no e-mail field" << lastLineOf(report);
    // Set before each action, so that the following wait does not accept a line written earlier.
    int from = report.size();
    // A code printed for an earlier sign-in is not this one's.
    const int said = static_cast<int>(standinOutput.outputLines().size());
    ASSERT_TRUE(driver.click(report::centreOf(*field)));
    ASSERT_TRUE(driver.type(email));
    ASSERT_TRUE(driver.enter());
    // The address is escaped because its dots would otherwise match any character.
    const auto code = standinOutput.waitForOutput(
        QRegularExpression(QStringLiteral("^\\[standin\\] one-time code for %1: (\\d{6})$")
                               .arg(QRegularExpression::escape(email))),
        limit, said);
    ASSERT_TRUE(code) << "no code printed";
    ASSERT_TRUE(report.waitFor(
        [](const QJsonObject& l) { return report::visible(l, QStringLiteral("signin-code")); }, limit, from))
        << "no code field" << lastLineOf(report);
    from = report.size();
    // Six digits submit by themselves.
    ASSERT_TRUE(driver.type(code->captured(1)));
    ASSERT_TRUE(report.waitFor(
        [](const QJsonObject& l) { return report::visible(l, QStringLiteral("language-choice-continue")); },
        limit, from))
        << "no language chooser" << lastLineOf(report);
    if (shots) {
        shots->grab(
            QStringLiteral("language-choice"), QStringLiteral("signed in: the interview language chooser"));
    }
    if (signedIn) {
        signedIn();
        // An ASSERT inside the callback ends the callback alone; without this check the flow would
        // carry on after it.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    from = report.size();
    // Enter accepts the language chooser as it stands, without a click on its button.
    ASSERT_TRUE(driver.enter());
    ASSERT_TRUE(report.waitFor(
        [](const QJsonObject& l) { return report::enabled(l, QStringLiteral("start-listening")); }, limit,
        from))
        << "no home with Start enabled" << lastLineOf(report);
}

// Expects the idle home screen and ends with the hints panel open and the reminder card gone. As
// above, failures leave only this function.
void startToHintsPanel(ReportLog& report, ScreenShots& shots, const Driver& driver, milliseconds limit,
    const std::function<void()>& panelShown)
{
    shots.grab(QStringLiteral("home"), QStringLiteral("home, idle, Start"));
    const auto line = report.last();
    const auto start = line ? report::widget(*line, QStringLiteral("start-listening")) : std::nullopt;
    ASSERT_TRUE(start && report::isEnabled(*start)) << lastLineOf(report);
    int from = report.size();
    ASSERT_TRUE(driver.click(report::centreOf(*start)));
    // The three conditions must hold in one and the same line, so a moment with both windows
    // showing does not pass.
    const auto shown = report.waitFor(
        [](const QJsonObject& l) {
            return report::panelShown(l) && report::visible(l, QStringLiteral("hotkeys-hint-dismiss"))
                && !report::windowShown(l, QStringLiteral("main"));
        },
        limit, from);
    ASSERT_TRUE(shown) << "no panel with the reminder card, the main window hidden" << lastLineOf(report);
    shots.grab(
        QStringLiteral("hints-reminder"), QStringLiteral("Start: the hints panel with the hotkeys reminder"));
    // Without a callback, the line that showed the panel is recent enough to find the card in.
    std::optional<QJsonObject> now = shown;
    if (panelShown) {
        panelShown();
        if (::testing::Test::HasFatalFailure())
            return;
        // Where the card is now: the panel may have moved meanwhile.
        now = report.last();
    }
    const auto dismiss = now ? report::widget(*now, QStringLiteral("hotkeys-hint-dismiss")) : std::nullopt;
    ASSERT_TRUE(dismiss) << "the card went" << lastLineOf(report);
    from = report.size();
    ASSERT_TRUE(driver.click(report::centreOf(*dismiss)));
    ASSERT_TRUE(report.waitFor(
        [](const QJsonObject& l) {
            // The panel must still be there: closing the whole panel would also remove the card.
            return report::panelShown(l) && !report::visible(l, QStringLiteral("hotkeys-hint-dismiss"));
        },
        limit, from))
        << "\"Got it\" left the card" << lastLineOf(report);
}

// ---- RunFixture

RunFixture::RunFixture(int standinPort, const QString& buildTreeFolder)
    : standinPort_(standinPort)
    , shots(testFolder(buildTreeFolder))
    , steps(shots)
    , report(session.reportFile())
{
}

void RunFixture::SetUp()
{
    // The port comes before the session, so a problem with it ends the test before anything is
    // started.
    port.emplace(standinPort_);
    ASSERT_EQ(port->problem(), "");
    ASSERT_EQ(session.start(), QString());
    prepare();
    // A fatal failure inside prepare() returns only from there and has to be asked for.
    if (HasFatalFailure())
        return;
    std::cout << "[e2e] PNGs in " << shots.folder().toStdString() << std::endl;
}

// GoogleTest calls this after a failed SetUp too, so it must cope with a session that is only
// partly started and a report that does not exist.
void RunFixture::TearDown()
{
    if (HasFailure()) {
        std::cout << "[e2e] the last report line: " << report::compact(report.last()) << std::endl;
        printOnFailure();
    }
    // The program's report beside the PNGs, for whoever looks into a run.
    const QString kept = QDir(shots.folder()).filePath(QStringLiteral("report.jsonl"));
    // QFile::copy does not overwrite, so a report from an earlier run has to go first.
    QFile::remove(kept);
    QFile::copy(session.reportFile(), kept);
    std::cout << "[e2e] PNGs of the run, in " << shots.folder().toStdString() << ":" << std::endl;
    for (const QString& line : shots.list())
        std::cout << "  " << line.toStdString() << std::endl;
    // Nothing of the run may outlive it.
    for (const qint64 pid : processesNaming(session.marker()))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

QString RunFixture::testFolder(const QString& buildTreeFolder)
{
    const QString run = ScreenShots::runFolder(buildTreeFolder);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A folder for each test keeps their numbered pictures apart, and clearing one leaves the
    // others alone. The constructor calls this, when GoogleTest already knows the current test;
    // without one the run's folder is used.
    return test ? QDir(run).filePath(QString::fromLatin1(test->name())) : run;
}

} // namespace tessary::e2e
