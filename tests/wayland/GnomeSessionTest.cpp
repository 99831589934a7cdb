// The program on a GNOME desktop as most Linux users run it: a headless GNOME Shell session with XWayland and
// the desktop portal, the release build installed into a prefix and started through XWayland, the stand-in
// backend. The run signs in with the printed code, starts listening, reads the hints panel's window-manager
// states back through XWayland (above another program's focused window, on every workspace, also after a
// switch), captures the full screen through the portal three times (the shell's permission dialog answered
// Allow, then, with the stored answer forgotten, Deny; then the stored refusal with no dialog), starts the
// program a second time (its main window comes forward beside the panel), closes the panel (home stays) and
// quits with Ctrl+Q. A PNG of the compositor's screen is kept at each step (--png-dir DIR).
#include "GnomeSession.h"
#include "E2EHarness.h"
#include "RemoteInput.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "ScreenshotOCR/TextRecognizer.h"
#include "support/PortClaim.h"
#include "support/RunUntilDone.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

using namespace tessary;
using namespace tessary::e2e;
using report::compact;
using report::enabled;
using report::panelShown;
using report::visible;
using report::windowShown;
using namespace tessary::wayland;
using namespace std::chrono_literals;

namespace {

constexpr int standinPort = 18787;
// The interviewer asks one question and then keeps silent for the rest of the run: the panel's lines change
// only with the captures, and what the screen shows is what the report last said.
constexpr int interviewerPauseMs = 600000;
constexpr auto startLimit = std::chrono::seconds(60);
constexpr auto stepLimit = std::chrono::seconds(20);
// The first line is heard some seconds after Start, and its answer streams a few more.
constexpr auto questionLimit = std::chrono::seconds(40);
// The portal's answer comes once the shell has taken the screen and the program has it; a dialog is
// answered by the run.
constexpr auto portalLimit = std::chrono::seconds(60);
const QString email = QStringLiteral("candidate@example.com");

// What the panel's status line says after each of the portal's answers: the program's own texts. The
// desktop's portal knows a program run from the host (not from a sandbox) by the empty app id. Made when
// asked, not at start-up: the command they hold is built from other files' constants.
QString allowedText()
{
    return QStringLiteral("Screenshot added (1).");
}

QString deniedText()
{
    return ScreenshotError::refusedInDialog(QString()).message();
}

QString storedRefusalText()
{
    return ScreenshotError::refusedEarlier(QString()).message();
}

// The panel back after a capture, its spinner ("Capturing the full screen…") gone.
bool captureEnded(const QJsonObject& line)
{
    return panelShown(line) && !visible(line, QStringLiteral("status-spinner"));
}

int thumbnails(const QJsonObject& line)
{
    return static_cast<int>(
        report::all(line, QStringLiteral("widgets"), QStringLiteral("screenshot-thumbnail")).size());
}

// ---- what a line on the screen says

// The text in `area` of a PNG, read with the program's own recogniser (Tesseract). The panel's light text on
// its grey ground is made dark on white at full contrast, three times larger and given a margin of its
// ground first, as Tesseract reads best (a glyph at the very edge is lost).
QString textIn(TextRecognizer& recognizer, const QString& png, const QRect& area)
{
    QImage line = QImage(png).copy(area).convertToFormat(QImage::Format_Grayscale8);
    line.invertPixels();
    // The ground is the commonest shade; it becomes white, the darkest shade black.
    QList<int> histogram(256, 0);
    int darkest = 255;
    for (int y = 0; y < line.height(); ++y) {
        for (const uchar value : QByteArrayView(line.constScanLine(y), line.width())) {
            ++histogram[value];
            darkest = std::min<int>(darkest, value);
        }
    }
    const int ground
        = static_cast<int>(std::max_element(histogram.cbegin(), histogram.cend()) - histogram.cbegin());
    for (int y = 0; y < line.height(); ++y) {
        uchar* row = line.scanLine(y);
        for (int x = 0; x < line.width(); ++x)
            row[x] = static_cast<uchar>(
                ground <= darkest ? 255 : std::clamp((row[x] - darkest) * 255 / (ground - darkest), 0, 255));
    }
    line = line.scaled(line.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    constexpr int margin = 24;
    QImage image(line.size() + QSize(2 * margin, 2 * margin), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).drawImage(margin, margin, line);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return test::runUntilDone(recognizer.recognize(encoded), 60s).value_or(QString());
}

// Letters and digits only, lower case: what recognition reads reliably.
QString letters(const QString& text)
{
    QString kept;
    for (const QChar c : text) {
        if (c.isLetterOrNumber())
            kept.append(c.toLower());
    }
    return kept;
}

int editDistance(const QString& a, const QString& b)
{
    QList<int> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Whether `read` is `expected` or, for a line cut with an ellipsis, its beginning: at least 40 of its letters
// (or all), with a recognition slip in one letter of twelve at most.
testing::AssertionResult showsText(const QString& read, const QString& expected)
{
    const QString shown = letters(read);
    const QString full = letters(expected);
    const qsizetype needed = std::min<qsizetype>(full.size(), 40);
    if (shown.size() >= needed) {
        const QString start = full.left(shown.size());
        if (editDistance(shown, start) <= std::max<qsizetype>(1, shown.size() / 12))
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the screen reads \"" << read.simplified().toStdString()
                                       << "\", not \"" << expected.toStdString() << "\" (or its beginning)";
}

// ---- the windows as XWayland's window manager (mutter) keeps them

struct XWindowState {
    QStringList states; // _NET_WM_STATE's atom names
    quint32 desktop = 0; // _NET_WM_DESKTOP; 0xFFFFFFFF on every workspace
};

class XWayland {
public:
    explicit XWayland(const QString& display)
        : c_(xcb_connect(display.toLocal8Bit().constData(), nullptr))
    {
    }
    ~XWayland() { xcb_disconnect(c_); }
    XWayland(const XWayland&) = delete;
    XWayland& operator=(const XWayland&) = delete;

    bool isConnected() const { return xcb_connection_has_error(c_) == 0; }

    // The managed windows (_NET_CLIENT_LIST) whose _NET_WM_PID is `pid`.
    QList<xcb_window_t> clientsOf(qint64 pid)
    {
        QList<xcb_window_t> found;
        for (const quint32 window : cardinals(root(), QStringLiteral("_NET_CLIENT_LIST"))) {
            const QList<quint32> owner = cardinals(window, QStringLiteral("_NET_WM_PID"));
            if (owner.size() == 1 && owner.first() == quint32(pid))
                found.append(window);
        }
        return found;
    }

    XWindowState state(xcb_window_t window)
    {
        XWindowState state;
        for (const quint32 atom : cardinals(window, QStringLiteral("_NET_WM_STATE")))
            state.states.append(atomName(atom));
        const QList<quint32> desktop = cardinals(window, QStringLiteral("_NET_WM_DESKTOP"));
        state.desktop = desktop.isEmpty() ? 0 : desktop.first();
        return state;
    }

    // The managed window whose WM_CLASS instance is `instance`.
    std::optional<xcb_window_t> clientNamed(const QString& instance)
    {
        for (const quint32 window : cardinals(root(), QStringLiteral("_NET_CLIENT_LIST"))) {
            // WM_CLASS: the instance and the class, each ended by a NUL.
            if (bytes(window, QStringLiteral("WM_CLASS")).split('\0').value(0) == instance.toLatin1())
                return window;
        }
        return std::nullopt;
    }

    // The managed windows from the bottom of the stack to its top (_NET_CLIENT_LIST_STACKING).
    QList<quint32> stacking() { return cardinals(root(), QStringLiteral("_NET_CLIENT_LIST_STACKING")); }

    // The window with the focus (_NET_ACTIVE_WINDOW); nothing when no X11 window has it.
    std::optional<xcb_window_t> activeWindow()
    {
        const QList<quint32> active = cardinals(root(), QStringLiteral("_NET_ACTIVE_WINDOW"));
        if (active.isEmpty() || active.first() == XCB_WINDOW_NONE)
            return std::nullopt;
        return active.first();
    }

    // The height of the title bar the window manager draws over `window` (_NET_FRAME_EXTENTS' top).
    int titleBarHeight(xcb_window_t window)
    {
        const QList<quint32> extents = cardinals(window, QStringLiteral("_NET_FRAME_EXTENTS"));
        return extents.size() == 4 ? static_cast<int>(extents.at(2)) : 0;
    }

    std::optional<quint32> currentDesktop()
    {
        const QList<quint32> current = cardinals(root(), QStringLiteral("_NET_CURRENT_DESKTOP"));
        if (current.isEmpty())
            return std::nullopt;
        return current.first();
    }

private:
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

    xcb_atom_t atom(const QString& name)
    {
        const QByteArray bytes = name.toLatin1();
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, bytes.size(), bytes.constData()), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QString atomName(xcb_atom_t atom)
    {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
            xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr), &std::free);
        if (!reply)
            return {};
        return QString::fromLatin1(
            xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    }

    using Reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

    Reply property(xcb_window_t window, const QString& name)
    {
        return Reply(
            xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr),
            &std::free);
    }

    // A property of 32-bit items (CARDINAL, WINDOW, ATOM) as numbers.
    QList<quint32> cardinals(xcb_window_t window, const QString& name)
    {
        const Reply reply = property(window, name);
        QList<quint32> values;
        if (!reply || reply->format != 32)
            return values;
        const auto* data = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
        for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
            values.append(data[i]);
        return values;
    }

    // A property of 8-bit items (STRING) as bytes.
    QByteArray bytes(xcb_window_t window, const QString& name)
    {
        const Reply reply = property(window, name);
        if (!reply || reply->format != 8)
            return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
            xcb_get_property_value_length(reply.get()));
    }

    xcb_connection_t* c_;
};

// ---- the portal's traffic on the session bus, as dbus-monitor prints it

class PortalMonitor {
public:
    QString start(GnomeSession& session)
    {
        const QStringList rules {
            QStringLiteral("type='method_call',interface='org.freedesktop.portal.Screenshot'"),
            QStringLiteral("type='method_call',interface='org.freedesktop.impl.portal.Access'"),
            QStringLiteral("type='signal',interface='org.freedesktop.portal.Request',member='Response'"),
        };
        // Monitoring a bus is for its own account.
        if (!session.startAsUser(process_, QStringLiteral("dbus-monitor"),
                QStringList { QStringLiteral("--address"), session.sessionBusAddress() } + rules,
                session.environment()))
            return QStringLiteral("dbus-monitor did not start (scripts/bootstrap test installs it)");
        if (!process_.waitForOutput(QRegularExpression(QStringLiteral("member=NameAcquired")), stepLimit))
            return QStringLiteral("dbus-monitor does not watch the bus: ")
                + process_.errorLines().join(u'\n');
        return {};
    }

    int size() { return static_cast<int>(process_.outputLines().size()); }
    // Calls of the permission dialog from line `from` on.
    int accessDialogs(int from) { return count(QStringLiteral("member=AccessDialog"), from); }
    int screenshotCalls(int from)
    {
        return count(QStringLiteral("interface=org.freedesktop.portal.Screenshot; member=Screenshot"), from);
    }
    // The request handle of the first permission dialog asked for from line `from` on.
    std::optional<QString> accessDialogHandle(int from)
    {
        const auto handle = argumentOf(QStringLiteral("member=AccessDialog"),
            QRegularExpression(QStringLiteral("^\\s*object path \"([^\"]+)\"$")), from);
        return handle ? std::optional(handle->captured(1)) : std::nullopt;
    }
    // The response code of the first Response signal from line `from` on.
    std::optional<int> response(int from)
    {
        const auto code = argumentOf(QStringLiteral("member=Response"),
            QRegularExpression(QStringLiteral("^\\s*uint32 (\\d+)$")), from);
        return code ? std::optional(code->captured(1).toInt()) : std::nullopt;
    }
    std::optional<int> waitForResponse(int from, milliseconds limit)
    {
        std::optional<int> code;
        waitUntil([&] { return (code = response(from)).has_value(); }, limit);
        return code;
    }
    QString text() { return process_.outputLines().join(u'\n'); }

private:
    // The first argument (the line after the message's) of the first message from line `from` on whose
    // line contains `message`, matched against `pattern`.
    std::optional<QRegularExpressionMatch> argumentOf(
        const QString& message, const QRegularExpression& pattern, int from)
    {
        const QStringList lines = process_.outputLines();
        for (qsizetype i = std::max(0, from); i + 1 < lines.size(); ++i) {
            if (!lines.at(i).contains(message))
                continue;
            QRegularExpressionMatch match = pattern.match(lines.at(i + 1));
            if (match.hasMatch())
                return match;
        }
        return std::nullopt;
    }

    int count(const QString& what, int from)
    {
        const QStringList lines = process_.outputLines();
        int n = 0;
        for (qsizetype i = std::max(0, from); i < lines.size(); ++i)
            n += lines.at(i).contains(what) ? 1 : 0;
        return n;
    }

    ChildProcess process_;
};

class GnomeSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-shell")).isEmpty())
            GTEST_SKIP() << "gnome-shell is not installed: TESSARY_DESKTOP_SESSIONS=1 scripts/test installs the "
                            "desktop sessions and runs this test";
        // A PulseAudio machine keeps its server: it has PipeWire's media daemon at most, not the private
        // PipeWire server the session needs for mutter's screen cast and the program's sound.
        if (test::PrivatePulseServer::chosenKind() != test::PrivatePulseServer::Kind::pipewire)
            GTEST_SKIP() << "no PipeWire server here (pipewire, wireplumber, pipewire-pulse), or "
                            "TESSARY_SOUND_SERVER chooses another";
        if (!QFile::exists(releaseExecutable()) || !QFile::exists(standinPath()))
            GTEST_SKIP() << "no release build in " << releaseDir().toStdString()
                         << " (STANDIN_PORT=18787 scripts/run --build-only makes it)";
        std::cout << "[wayland] PNGs in " << shots.folder().toStdString() << std::endl;
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "[wayland] the last report line: " << compact(report ? report->last() : std::nullopt)
                      << std::endl;
            std::cout << "[wayland] the portal's traffic:\n" << monitor.text().toStdString() << std::endl;
            std::cout << "[wayland] the program's output:\n"
                      << app.outputLines().join(u'\n').toStdString() << "\n"
                      << app.errorLines().join(u'\n').toStdString() << std::endl;
            if (session)
                std::cout << "[wayland] the session's output:\n"
                          << session->logs().toStdString() << std::endl;
        }
        if (session) {
            const QString kept = QDir(shots.folder()).filePath(QStringLiteral("report.jsonl"));
            QFile::remove(kept);
            QFile::copy(session->path(QStringLiteral("report.jsonl")), kept);
        }
        std::cout << "[wayland] PNGs of the run, in " << shots.folder().toStdString() << ":" << std::endl;
        for (const QString& line : shots.list())
            std::cout << "  " << line.toStdString() << std::endl;
        input.reset();
        app.kill();
        standin.kill();
        session.reset();
    }

    QProcessEnvironment appEnvironment() const
    {
        QProcessEnvironment env = session->environment();
        env.insert(QStringLiteral("TESSARY_E2E_REPORT"), session->path(QStringLiteral("report.jsonl")));
        return env;
    }

    static QString standinPath()
    {
        return releaseDir() + QStringLiteral("/tools/standin-backend/standin-backend");
    }

    std::optional<QJsonObject> awaitLine(const std::function<bool(const QJsonObject&)>& condition,
        milliseconds limit = stepLimit, int from = 0)
    {
        return report->waitFor(condition, limit, from);
    }
    std::string lastLine()
    {
        return "; the last report line: " + compact(report ? report->last() : std::nullopt);
    }

    // The panel's window: the program's only managed window while the main one is hidden.
    std::optional<XWindowState> panelState(XWayland& x)
    {
        const QList<xcb_window_t> windows = x.clientsOf(app.pid());
        if (windows.size() != 1)
            return std::nullopt;
        return x.state(windows.first());
    }

    // The program's full-screen capture from the panel's button, and the panel hidden for it; the monitor's
    // line count before it (reportFrom the report's).
    int capture()
    {
        reportFrom = report->size();
        logFrom = static_cast<int>(app.errorLines().size());
        const int from = monitor.size();
        const auto line = report->last();
        const auto button
            = line ? report::widget(*line, QStringLiteral("capture-full-screen")) : std::nullopt;
        EXPECT_TRUE(button && report::isEnabled(*button))
            << "no enabled \"Capture full screen\"" << lastLine();
        if (button) {
            EXPECT_TRUE(input->click(report::centreOf(*button))) << input->lastError().toStdString();
        }
        EXPECT_TRUE(awaitLine([](const QJsonObject& l) { return !panelShown(l); }, stepLimit, reportFrom))
            << "the panel was not hidden for the grab" << lastLine();
        return from;
    }

    // Waits until the portal has asked the shell (monitor lines from `from` on) and the shell's dialog is
    // open: the dialog exports its request object once it is on screen with the keyboard's focus.
    void awaitDialog(int from)
    {
        std::optional<QString> handle;
        ASSERT_TRUE(
            waitUntil([&] { return (handle = monitor.accessDialogHandle(from)).has_value(); }, portalLimit))
            << "the portal did not ask the shell";
        ASSERT_TRUE(waitUntil(
            [&] {
                const QDBusMessage answer
                    = callMethod(session->bus(), QStringLiteral("org.gnome.Shell.Portal"), *handle,
                        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
                return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                    && answer.arguments().first().toString().contains(
                        QStringLiteral("org.freedesktop.impl.portal.Request"));
            },
            portalLimit))
            << "the shell's dialog did not open";
    }

    // What the permission store holds for host programs (the app id "") in the screenshot table.
    QStringList storedScreenshotPermission()
    {
        const QDBusMessage answer
            = callMethod(session->bus(), permissionStore, permissionStorePath, permissionStore,
                QStringLiteral("Lookup"), { QStringLiteral("screenshot"), QStringLiteral("screenshot") });
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
            return { QStringLiteral("(no entry: ") + answer.errorMessage() + u')' };
        const auto table = qdbus_cast<QMap<QString, QStringList>>(answer.arguments().first());
        return table.value(QString(), { QStringLiteral("(no entry for host programs)") });
    }

    // What the panel's status line shows in a PNG just taken, where the report's newest line has it (the
    // grab waited for the screen to settle, so the places are the painted ones); the program's log lines of
    // the capture go to the output beside it.
    QString statusText(const QString& png)
    {
        const auto line = report->last();
        const auto label = line ? report::widget(*line, QStringLiteral("status-label")) : std::nullopt;
        if (!label || png.isEmpty())
            return {};
        const QString read = textIn(recognizer, png, report::rectOf(*label));
        std::cout << "[wayland] the status line reads: " << read.simplified().toStdString() << std::endl;
        const QStringList log = app.errorLines().mid(logFrom);
        std::cout << "[wayland] the program's log during the capture:"
                  << (log.isEmpty() ? QStringLiteral(" (nothing)") : u'\n' + log.join(u'\n')).toStdString()
                  << std::endl;
        return read;
    }

    const QString permissionStore = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
    const QString permissionStorePath = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
    int reportFrom = 0;
    int logFrom = 0;

    // The test's own, not the process-wide one: it ends with the test, and Tesseract's dictionaries with it,
    // before the library's own caches go at exit.
    TextRecognizer recognizer;
    // First of the run's, so that it goes last, after every process of the run.
    std::optional<test::PortClaim> port;
    std::unique_ptr<GnomeSession> session;
    ScreenShots shots { ScreenShots::runFolder(QStringLiteral(TESSARY_WAYLAND_PNG_DIR)),
        [this] { return session ? session->grabScreen() : QImage(); } };
    Steps steps { shots };
    std::unique_ptr<ReportLog> report;
    std::unique_ptr<RemoteInput> input;
    PortalMonitor monitor;
    ChildProcess standin;
    ChildProcess app;
};

TEST_F(GnomeSessionTest, SignInStartPanelStatesAndPortalCapturesAllowedAndDenied)
{
    QString prefix;

    if (!steps.run(QStringLiteral("the stand-in, the GNOME session: GNOME Shell, XWayland, the portal"), [&] {
            port.emplace(standinPort);
            ASSERT_EQ(port->problem(), "");
            ASSERT_TRUE(standin.start(standinPath(),
                { QStringLiteral("--port"), QString::number(standinPort), QStringLiteral("--admin"),
                    QStringLiteral("--script-pause-ms"), QString::number(interviewerPauseMs) },
                QProcessEnvironment::systemEnvironment()));
            const QRegularExpression listening(QStringLiteral("^standin-backend listening on "));
            ASSERT_TRUE(waitUntil(
                            [&] {
                                return !standin.outputLines().filter(listening).isEmpty()
                                    || !standin.isRunning();
                            },
                            startLimit)
                && standin.isRunning())
                << standin.errorLines().join(u'\n').toStdString();
            session = std::make_unique<GnomeSession>();
            prefix = session->path(QStringLiteral("prefix"));
            QProcess install;
            install.setProcessChannelMode(QProcess::MergedChannels);
            install.start(QStringLiteral(TESSARY_CMAKE_COMMAND),
                { QStringLiteral("--install"), releaseDir(), QStringLiteral("--prefix"), prefix });
            ASSERT_TRUE(install.waitForFinished(120000) && install.exitCode() == 0)
                << "cmake --install: " << install.readAll().toStdString();
            ASSERT_EQ(session->start(prefix).toStdString(), "");
            report = std::make_unique<ReportLog>(session->path(QStringLiteral("report.jsonl")));
            input = std::make_unique<RemoteInput>(session->bus());
            ASSERT_EQ(input->start().toStdString(), "");
            ASSERT_EQ(monitor.start(*session).toStdString(), "");
            shots.grab(QStringLiteral("desktop"),
                QStringLiteral("GNOME Shell on its virtual monitor, the overview left"));
        }))
        return;

    if (!steps.run(QStringLiteral("the installed program starts through XWayland"), [&] {
            ASSERT_TRUE(session->startAsUser(
                app, prefix + QStringLiteral("/bin/interview-tessary"), {}, appEnvironment()));
            const auto signIn = awaitLine(
                [](const QJsonObject& l) {
                    return windowShown(l, QStringLiteral("main"))
                        && visible(l, QStringLiteral("signin-email"));
                },
                startLimit);
            ASSERT_TRUE(signIn) << "no sign-in screen" << lastLine();
            shots.grab(QStringLiteral("sign-in"),
                QStringLiteral("the program's sign-in screen, an XWayland window"));
        }))
        return;

    const Driver remote { [&](const QString& text) { return input->type(text); },
        [&] { return input->key(keysym::enter); }, [&](const QPoint& at) { return input->click(at); } };

    if (!steps.run(QStringLiteral("e-mail, the printed code, the language chooser"),
            [&] { signInWithPrintedCode(*report, standin, &shots, remote, email, stepLimit); }))
        return;

    if (!steps.run(QStringLiteral("Start: the hints panel with its reminder card"),
            [&] { startToHintsPanel(*report, shots, remote, stepLimit); }))
        return;

    if (!steps.run(QStringLiteral("the panel is above the others and on every workspace"), [&] {
            XWayland x(session->display());
            ASSERT_TRUE(x.isConnected());
            std::optional<XWindowState> state;
            ASSERT_TRUE(waitUntil(
                [&] {
                    state = panelState(x);
                    return state && state->states.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))
                        && state->states.contains(QStringLiteral("_NET_WM_STATE_STICKY"));
                },
                stepLimit))
                << "the panel's _NET_WM_STATE: "
                << (state ? state->states.join(u' ').toStdString() : "(no panel window)");
            EXPECT_EQ(state->desktop, 0xFFFFFFFFu) << "_NET_WM_DESKTOP";
            const xcb_window_t panel = x.clientsOf(app.pid()).first();

            // Another program's window over the panel's place, on the first workspace: it takes the focus
            // and comes to the top, and the panel stays above it.
            ChildProcess other;
            ASSERT_TRUE(session->startAsUser(other, QStringLiteral("xmessage"),
                { QStringLiteral("-name"), QStringLiteral("tessary-other"), QStringLiteral("-geometry"),
                    QStringLiteral("600x240+480+420"),
                    QStringLiteral("Another program's window, on the first workspace only") },
                session->environment()));
            std::optional<xcb_window_t> otherWindow;
            ASSERT_TRUE(waitUntil(
                [&] { return (otherWindow = x.clientNamed(QStringLiteral("tessary-other"))).has_value(); },
                stepLimit))
                << "xmessage's window did not come";
            ASSERT_TRUE(waitUntil(
                [&] {
                    const QList<quint32> stacking = x.stacking(); // bottom to top
                    return stacking.contains(*otherWindow)
                        && stacking.indexOf(panel) > stacking.indexOf(*otherWindow)
                        && x.activeWindow() == *otherWindow;
                },
                stepLimit))
                << "the panel is not above the focused window of another program";
            shots.grab(QStringLiteral("panel-above"),
                QStringLiteral("the hints panel above another program's focused window, first workspace"));

            // Mutter names the current workspace at the first switch only.
            ASSERT_EQ(x.currentDesktop().value_or(0), 0u);
            ASSERT_TRUE(input->key(keysym::pageDown, { keysym::super }));
            ASSERT_TRUE(waitUntil([&] { return x.currentDesktop() == 1u; }, stepLimit))
                << "Super+Page Down did not switch to the second workspace";
            state = panelState(x);
            ASSERT_TRUE(state) << "the panel is not mapped on the second workspace";
            EXPECT_TRUE(state->states.contains(QStringLiteral("_NET_WM_STATE_STICKY")));
            EXPECT_EQ(x.state(*otherWindow).desktop, 0u) << "the other window belongs to the first workspace";
            shots.grab(QStringLiteral("panel-second-workspace"),
                QStringLiteral("the second workspace: the panel, and not the other program's window"));
            ASSERT_TRUE(input->key(keysym::pageUp, { keysym::super }));
            ASSERT_TRUE(waitUntil([&] { return x.currentDesktop() == 0u; }, stepLimit)) << "no way back";
            other.terminate();
            ASSERT_TRUE(other.waitForFinished(stepLimit));
            ASSERT_TRUE(
                waitUntil([&] { return !x.clientNamed(QStringLiteral("tessary-other")); }, stepLimit));
        }))
        return;

    if (!steps.run(QStringLiteral("the interviewer's question, its answer"), [&] {
            ASSERT_TRUE(standin.waitForOutput(
                QRegularExpression(QStringLiteral("^\\[standin\\] scripted answer streamed$")),
                questionLimit))
                << "the stand-in never finished an answer";
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return visible(l, QStringLiteral("answer-card"))
                        && !visible(l, QStringLiteral("answer-spinner"));
                },
                stepLimit))
                << "the answer card still streams" << lastLine();
            shots.grab(QStringLiteral("answer"), QStringLiteral("the transcript, the question, its answer"));
        }))
        return;

    if (!steps.run(QStringLiteral("Capture full screen: the shell asks, Allow"), [&] {
            const int from = capture();
            ASSERT_FALSE(HasFatalFailure());
            awaitDialog(from);
            ASSERT_FALSE(HasFatalFailure());
            // The dialog's first button (Deny) has the focus, and Escape is Deny too; Tab goes to Allow. One
            // PNG only while it is up: the portal stops waiting for the dialog after 25 s (and then never
            // answers), and a grab takes seconds on a busy machine.
            ASSERT_TRUE(input->key(keysym::tab));
            shots.grab(QStringLiteral("permission-dialog"),
                QStringLiteral("the shell asks \"Allow Applications to Take Screenshots?\", Tab has put the "
                               "focus on Allow"));
            ASSERT_TRUE(input->key(keysym::enter));
            EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 0) << "the portal's answer";
            EXPECT_EQ(monitor.screenshotCalls(from), 1) << "one Screenshot call of the program's";
            const auto back
                = awaitLine([](const QJsonObject& l) { return captureEnded(l) && thumbnails(l) == 1; },
                    portalLimit, reportFrom);
            ASSERT_TRUE(back) << "the panel is not back with one screenshot" << lastLine();
            const QString png = shots.grab(QStringLiteral("allowed"),
                QStringLiteral("Allow: the screenshot is queued, its thumbnail in the panel"));
            EXPECT_TRUE(showsText(statusText(png), allowedText()));
            EXPECT_EQ(storedScreenshotPermission(), QStringList { QStringLiteral("yes") });
        }))
        return;

    if (!steps.run(QStringLiteral("the stored answer forgotten: the shell asks again, Deny"), [&] {
            // As the privacy settings' "forget" does: the permission store's entry of host programs ("").
            const QDBusMessage forgotten = callMethod(session->bus(), permissionStore, permissionStorePath,
                permissionStore, QStringLiteral("DeletePermission"),
                { QStringLiteral("screenshot"), QStringLiteral("screenshot"), QString() });
            ASSERT_EQ(forgotten.type(), QDBusMessage::ReplyMessage) << forgotten.errorMessage().toStdString();
            const int from = capture();
            ASSERT_FALSE(HasFatalFailure());
            awaitDialog(from);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(input->key(keysym::escape));
            EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 2) << "the portal's answer";
            EXPECT_EQ(monitor.screenshotCalls(from), 1) << "one Screenshot call of the program's";
            const auto back = awaitLine(
                [](const QJsonObject& l) {
                    return captureEnded(l) && visible(l, QStringLiteral("status-label"));
                },
                portalLimit, reportFrom);
            ASSERT_TRUE(back) << "the panel is not back" << lastLine();
            EXPECT_EQ(thumbnails(*back), 1) << "still the first screenshot only";
            const QString png = shots.grab(
                QStringLiteral("denied"), QStringLiteral("Deny: the panel says why there is no screenshot"));
            EXPECT_TRUE(showsText(statusText(png), deniedText()));
            EXPECT_EQ(storedScreenshotPermission(), QStringList { QStringLiteral("no") });
        }))
        return;

    if (!steps.run(QStringLiteral("the stored refusal: no dialog, refused at once"), [&] {
            const int from = capture();
            ASSERT_FALSE(HasFatalFailure());
            const auto back = awaitLine(
                [](const QJsonObject& l) {
                    return captureEnded(l) && visible(l, QStringLiteral("status-label"));
                },
                portalLimit, reportFrom);
            ASSERT_TRUE(back) << "the panel is not back" << lastLine();
            EXPECT_EQ(monitor.accessDialogs(from), 0) << "the shell asked again";
            // A program that reads the stored answer first need not ask the portal at all; one that asks is
            // refused.
            if (monitor.screenshotCalls(from) > 0) {
                EXPECT_EQ(monitor.waitForResponse(from, portalLimit), 2) << "the portal's answer";
            }
            const QString png = shots.grab(
                QStringLiteral("stored-refusal"), QStringLiteral("the stored refusal: what the panel says"));
            EXPECT_TRUE(showsText(statusText(png), storedRefusalText()));
        }))
        return;

    if (!steps.run(QStringLiteral("a second start: the main window forward, the panel beside it"), [&] {
            const int from = report->size();
            ChildProcess again;
            ASSERT_TRUE(session->startAsUser(
                again, prefix + QStringLiteral("/bin/interview-tessary"), {}, appEnvironment()));
            ASSERT_TRUE(again.waitForFinished(startLimit)) << "the second start must hand over and end";
            EXPECT_EQ(again.exitCode(), 0) << again.errorLines().join(u'\n').toStdString();
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return windowShown(l, QStringLiteral("main")) && panelShown(l)
                        && visible(l, QStringLiteral("stop-listening"));
                },
                startLimit, from))
                << "the main window is not back with Stop beside the panel" << lastLine();
            shots.grab(QStringLiteral("second-start"),
                QStringLiteral("a second start: the main window with Stop, the panel on screen"));
        }))
        return;

    if (!steps.run(QStringLiteral("the panel's close button stops listening, home stays"), [&] {
            const int from = report->size();
            ASSERT_TRUE(input->click(
                report::centreOf(*report::widget(*report->last(), QStringLiteral("pill-close")))));
            const auto home = awaitLine(
                [](const QJsonObject& l) {
                    return !panelShown(l) && windowShown(l, QStringLiteral("main"))
                        && enabled(l, QStringLiteral("start-listening"));
                },
                stepLimit, from);
            ASSERT_TRUE(home) << "the panel stays, or no idle home" << lastLine();
            ASSERT_TRUE(standin.waitForOutput(
                QRegularExpression(QStringLiteral("^\\[standin\\] POST /sessions/[^/]+/stop -> 200$")),
                stepLimit))
                << "the stand-in saw no session stop";
            shots.grab(QStringLiteral("panel-closed"), QStringLiteral("the panel closed: home, idle, Start"));
        }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+Q quits"), [&] {
            // A window shown at another process's request may come up without the focus: a click on its
            // title bar gives it, as a user would.
            XWayland x(session->display());
            const QList<xcb_window_t> windows = x.clientsOf(app.pid());
            ASSERT_EQ(windows.size(), 1) << "the main window is the program's only one";
            const QRect main = report::rectOf(*report::window(*report->last(), QStringLiteral("main")));
            const int titleBar = x.titleBarHeight(windows.first());
            ASSERT_GT(titleBar, 0) << "no title bar over the main window";
            ASSERT_TRUE(input->click(QPoint(main.center().x(), main.top() - titleBar / 2)));
            ASSERT_TRUE(waitUntil([&] { return x.activeWindow() == windows.first(); }, stepLimit))
                << "the main window has no focus";
            ASSERT_TRUE(input->key(QChar(u'q').unicode(), { keysym::control }));
            ASSERT_TRUE(app.waitForFinished(startLimit)) << "the program still runs";
            EXPECT_TRUE(app.exitedNormally());
            EXPECT_EQ(app.exitCode(), 0) << app.errorLines().join(u'\n').toStdString();
            shots.grab(QStringLiteral("quit"), QStringLiteral("Ctrl+Q: the program is gone"));
        }))
        return;
}

} // namespace
