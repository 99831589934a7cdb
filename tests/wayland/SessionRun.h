#pragma once

// What the desktop session runs share: their time limits, the windows' states read through XWayland, the
// portal's traffic on the session bus, the panel's text read off a PNG, and the run's fixture around the
// real program: the stand-in backend, the release build installed into the session's prefix and started
// through XWayland, the program's report, a PNG of the compositor's screen at each step.
#include "E2EHarness.h"
#include "ScreenshotOCR/TextRecognizer.h"
#include "SessionSupport.h"
#include "support/PortClaim.h"

#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary::wayland {

using e2e::ChildProcess;
using e2e::waitUntil;
using std::chrono::milliseconds;

inline constexpr int standinPort = 18787;
// The interviewer asks one question and then keeps silent for the rest of the run: the panel's lines change
// only with the captures, and what the screen shows is what the report last said.
inline constexpr int interviewerPauseMs = 600000;
inline constexpr auto startLimit = std::chrono::seconds(60);
inline constexpr auto stepLimit = std::chrono::seconds(20);
// The first line is heard some seconds after Start, and its answer streams a few more.
inline constexpr auto questionLimit = std::chrono::seconds(40);
// The portal's answer comes once the desktop has taken the screen and the program has it; a dialog is
// answered by the run.
inline constexpr auto portalLimit = std::chrono::seconds(60);

// The panel back after a capture, its spinner ("Capturing the full screen…") gone.
bool captureEnded(const QJsonObject& line);
int thumbnails(const QJsonObject& line);
// The panel shown as its pill only (toggle-visibility's collapse), or whole.
bool panelCollapsed(const QJsonObject& line);
bool panelExpanded(const QJsonObject& line);

// ---- what a line on the screen says

// The text in `area` of a PNG, read with the program's own recogniser (Tesseract), made readable first.
QString textIn(TextRecognizer& recognizer, const QString& png, const QRect& area);
// Whether `read` is `expected` or, for a line cut with an ellipsis, its beginning: at least 40 of its letters
// (or all), with a recognition slip in one letter of twelve at most.
testing::AssertionResult showsText(const QString& read, const QString& expected);

// ---- the windows as XWayland's window manager (the compositor) keeps them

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

    // Where `window` is now: its origin on the root and its size, as the window manager last placed it.
    std::optional<QRect> placeOf(xcb_window_t window)
    {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr), &std::free);
        std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root(), 0, 0), nullptr),
            &std::free);
        if (!geometry || !origin)
            return std::nullopt;
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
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
    QString start(DesktopSession& session)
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

// ---- the run's fixture

class SessionRunTest : public ::testing::Test {
protected:
    // Skips without a release build (checked after the desktop's own packages).
    void SetUp() override;
    // On a failure: the last report line, the portal's traffic, the program's and the session's output.
    // Always: the report beside the PNGs and their list; everything the run started ends.
    void TearDown() override;

    // The run's first step as parts of it (a failure is fatal to it): the stand-in backend on its fixed
    // port, the release build installed into the prefix of `made` (see installInHome), the session started
    // with it, the report and the portal's monitor. `prefix` is the program's prefix.
    void startStandinAndSession(std::unique_ptr<DesktopSession> made, QString& prefix);
    // The installed program started through XWayland, up to its sign-in screen (a PNG).
    void startProgram(const QString& prefix);
    // The steps from the installed program's start to the hints panel: the sign-in with `email` and the
    // printed code, Start. False (the failure reported) when a step failed.
    // `signedIn` runs once the language chooser is on screen (signInWithPrintedCode), `panelShown` once the
    // panel is up (startToHintsPanel).
    bool programToPanel(const QString& prefix, const QString& email, const std::function<void()>& signedIn = {},
        const std::function<void()>& panelShown = {});
    // The stand-in's scripted question heard and its answer complete on the panel (a PNG).
    void awaitFirstAnswer();
    // The panel's close button: listening stops (the stand-in sees the session's stop), the idle home
    // comes back (a PNG).
    void closePanelToHome();
    // The program started once more while it listens, as a user does from the desktop's launcher: the
    // second start hands over and ends, the main window comes forward with Stop beside the panel. The line
    // that shows it.
    std::optional<QJsonObject> startAgain(const QString& prefix);
    // The main window dragged by its title bar beside the panel where the panel covers some of it (or its
    // title bar clicked where it does not), until it has the focus; how far it is then from where the
    // report's newest line has it.
    QPoint focusMainWindowBesidePanel();
    // From the main window's home: its menu, the workspace, the settings tab, as a user goes there. The
    // line that shows the tab.
    std::optional<QJsonObject> openSettingsTab();
    // The settings tab scrolled with the wheel until the widget `id` is whole inside it, as a user brings
    // a control into view; the line that shows it there (a tab switch there and back has it reported).
    std::optional<QJsonObject> scrollIntoView(const QString& id);
    // The program's log line of the hotkeys' service ("[hotkeys] global hotkeys through ..."), printed.
    QString hotkeyServiceLine();

    // With the Wayland window focused: Ctrl+B collapses the panel (a PNG), once, and the key does not reach
    // the window, which keeps the focus; Ctrl+B again brings the panel back.
    void hotkeyCollapsesPanel();
    // With the Wayland window focused: Ctrl+H makes one Screenshot call (`answer` answers the desktop's
    // dialog, given the portal monitor's line count before the press), the portal answers 0, and the panel
    // is back with one screenshot and `status` (a PNG).
    void hotkeyAddsScreenshot(const std::function<void(int from)>& answer, const QString& status);
    // With the main window focused: Ctrl+Q ends the program normally, with 0 (a PNG).
    void ctrlQQuits();

    // Another program's window, a native Wayland client (wayland-window.py, a GTK window titled
    // `title`), mapped; its lines in `other`.
    void startWaylandWindow(const QString& title);
    // Whether `other` has the keyboard's focus: its last focus line says so.
    bool otherHasFocus();
    // Whether a line `pattern` matches came from `other` from its line `from` on, within `limit`.
    bool otherSaid(const QRegularExpression& pattern, int from, milliseconds limit = stepLimit);
    int otherLines() { return static_cast<int>(other.outputLines().size()); }
    // The session's input as the shared steps drive it.
    e2e::Driver driver();

    QProcessEnvironment appEnvironment() const;
    static QString standinPath();

    std::optional<QJsonObject> awaitLine(const std::function<bool(const QJsonObject&)>& condition,
        milliseconds limit = stepLimit, int from = 0)
    {
        return report->waitFor(condition, limit, from);
    }
    std::string lastLine();

    // The panel's window: the program's only managed window while the main one is hidden.
    std::optional<XWindowState> panelState(XWayland& x);
    // The program's managed window as large as `size` (the main window and the panel differ in size).
    std::optional<xcb_window_t> programWindowSized(XWayland& x, const QSize& size);
    // How far the panel is now from where the report's newest line has it: a move by the window manager
    // or a drag writes no line.
    QPoint panelMovedSinceReport();

    // The program's full-screen capture from the panel's button, and the panel hidden for it; the monitor's
    // line count before it (reportFrom the report's).
    int capture();

    // What the panel's status line shows in a PNG just taken, where the report's newest line has it (the
    // grab waited for the screen to settle, so the places are the painted ones); the program's log lines of
    // the capture go to the output beside it.
    QString statusText(const QString& png);
    // What the named widget `id` shows in a PNG just taken, where the report's newest line has it; printed.
    QString widgetText(const QString& png, const QString& id);

    // "Suite.Name" of the running test.
    static QString testName();

    int reportFrom = 0;
    int logFrom = 0;
    // The release build goes into the session account's ~/.local, as a user installs a program of their own
    // (`cmake --install --prefix ~/.local`), whose bin is not on the session's PATH; otherwise into a prefix
    // of the run's that joins PATH and XDG_DATA_DIRS, as a system prefix does.
    bool installInHome = false;

    // The test's own, not the process-wide one: it ends with the test, and Tesseract's dictionaries with it,
    // before the library's own caches go at exit.
    TextRecognizer recognizer;
    // First of the run's, so that it goes last, after every process of the run.
    std::optional<test::PortClaim> port;
    std::unique_ptr<DesktopSession> session;
    // The installed program's folder: outside the temporary folder, from which the program writes no desktop
    // shortcut (a copy there does not last), and readable by the session's account.
    std::optional<QTemporaryDir> installed;
    // In the build tree a folder per test (--png-dir names another).
    e2e::ScreenShots shots { e2e::ScreenShots::runFolder(
                                 QStringLiteral(TESSARY_WAYLAND_PNG_DIR) + u'/' + testName()),
        [this] { return session ? session->grabScreen() : QImage(); } };
    e2e::Steps steps { shots };
    std::unique_ptr<e2e::ReportLog> report;
    std::unique_ptr<SessionInput> input;
    PortalMonitor monitor;
    ChildProcess standin;
    ChildProcess app;
    ChildProcess other;
};

} // namespace tessary::wayland
