// The application's entry point: an X display it can open first, then logging, one instance per user, the
// application state, the main window with its root view and menu bar, and the event loop until the user
// quits or the session ends the process. "--help", "--version" and a wrong command line are answered in
// the terminal first, with no display; with "--action NAME" it only hands the action to the running
// process, waits for its result and ends.
#include "Async/TaskHandle.h"
#include "Config/BundledBackend.h"
#include "Core/DiagnosticLog.h"
#include "Overlay/DesktopAppId.h"
#include "TessaryUI/App/ActionCommand.h"
#include "TessaryUI/App/AppLifecycle.h"
#include "TessaryUI/App/AppQuit.h"
#include "TessaryUI/App/CommandLine.h"
#include "TessaryUI/App/E2EReport.h"
#include "TessaryUI/App/ServicesWindow.h"
#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/App/XDisplayCheck.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Screens/ServicesEntry.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMainWindow>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace tessary;

namespace {

int stopPipe[2] = { -1, -1 };

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

// SIGTERM and SIGINT are a quit like "Quit the app", so that a listening run is stopped and everything is
// torn down in order. The handler only writes to a pipe; the loop reads it.
bool installStopSignals()
{
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action { };
    action.sa_handler = &onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Whatever ends the program, short of a crash, leaves GNOME's keys to the other programs. exit() runs it
// also where no destructor does: Qt's X11 platform calls exit() from inside the loop when the connection
// to the X server is lost, as at the end of the session.
void giveBackGnomeKeys()
{
    GnomeCustomShortcuts::giveBackKeys();
}

// The one line saying why the program cannot start, to the log and to standard error, before it exits with
// status 1. When standard error is detached it becomes the log; the line goes to what it was as well (the
// journal of a program started from the desktop's launcher).
int cannotStart(const QString& line)
{
    const int console = ::dup(STDERR_FILENO);
    const std::optional<QString> logPath = TessaryApp::setUpLogging(BundledBackend::mainInfo());
    DiagnosticLog::write(QStringLiteral("[display] ") + line);
    if (logPath && console >= 0) {
        const QByteArray text = line.toUtf8() + '\n';
        [[maybe_unused]] const ssize_t written = ::write(console, text.constData(), size_t(text.size()));
    }
    if (console >= 0)
        ::close(console);
    return 1;
}

// What the start-up task builds; main() tears it down after the loop.
struct Launch {
    std::unique_ptr<AppState> state;
    std::unique_ptr<QMainWindow> window;
    bool finished = false;
    bool stopRequested = false;
};

} // namespace

int main(int argc, char* argv[])
{
    // Answers of the terminal's and a message to the running process: no display, no window, no log.
    const CommandLine::Request request = CommandLine::parse(argc, argv);
    switch (request.kind) {
    case CommandLine::Request::Kind::help:
        std::fputs(CommandLine::usage().toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Request::Kind::version:
        std::fputs(CommandLine::version().toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Request::Kind::wrong:
        std::fputs((request.line + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return CommandLine::wrongStatus;
    case CommandLine::Request::Kind::action: {
        QCoreApplication client(argc, argv);
        const SingleInstance instance;
        const ActionCommand::Outcome outcome = ActionCommand::run(request.action, instance);
        if (!outcome.line.isEmpty())
            std::fputs((outcome.line + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return outcome.status;
    }
    case CommandLine::Request::Kind::start:
        break;
    }
    // Qt's "-display NAME" wins over DISPLAY: the check below and the processes this one starts see it too.
    if (request.display)
        qputenv("DISPLAY", *request.display);
    if (const auto platform = TessaryApp::platformOverride())
        qputenv("QT_QPA_PLATFORM", *platform);
    if (XDisplayCheck::usesX11(qgetenv("QT_QPA_PLATFORM"), argc, argv)) {
        if (const std::optional<XDisplayCheck::Problem> problem = XDisplayCheck::check())
            return cannotStart(XDisplayCheck::describe(*problem));
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Interview Tessary"));
    QApplication::setOrganizationName(QStringLiteral("Interview Tessary"));
    // The installed desktop entry (named by the program's id), so that desktops match the windows to it;
    // its StartupWMClass names the X11 class Qt gives them, the application name.
    QGuiApplication::setDesktopFileName(DesktopAppId::programId);

    const QJsonObject info = BundledBackend::mainInfo();
    TessaryApp::setUpLogging(info);
    // The backend hears the same version as the launch line names.
    if (info.value(TessaryApp::shortVersionKey).isString())
        QApplication::setApplicationVersion(TessaryApp::infoText(info, TessaryApp::shortVersionKey));
    ViewStyle::useDefaultIconTheme();
    // For a test driving the program from outside; nothing without its variable.
    const std::unique_ptr<E2EReport> report = E2EReport::fromEnvironment();

    auto launch = std::make_shared<Launch>();
    // Every quit from here on, whatever is on screen; the run's stop reads the state once it exists.
    AppQuit quit([launch]() -> QCoro::Task<> {
        if (launch->state)
            co_await launch->state->stopRunForQuit();
    });
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (installStopSignals()) {
        stopNotifier = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [launch] {
            char bytes[16];
            while (::read(stopPipe[0], bytes, sizeof bytes) > 0) { }
            // A stop during start-up waits for the state to be complete, then quits.
            if (launch->finished)
                QCoreApplication::quit();
            else
                launch->stopRequested = true;
        });
    }

    // A restart: the old process is quitting and still holds the single instance and the hotkeys.
    if (const std::optional<qint64> replaced = TessaryApp::replacedProcess(QCoreApplication::arguments()))
        TessaryApp::waitForProcessEnd(*replaced, std::chrono::seconds(5));

    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Role::secondary:
        return 0;
    case SingleInstance::Role::busy:
        DiagnosticLog::write(QStringLiteral("[instance] ") + SingleInstance::busyLine());
        return 1;
    case SingleInstance::Role::primary:
    case SingleInstance::Role::alone:
        break;
    }
    QObject::connect(
        &instance, &SingleInstance::reopenRequested, &app, [] { AppDelegate::shouldHandleReopen(); });
    AppDelegate::install();

    // Until the state is built there is no panel to act on: the instance answers that it is still starting.
    auto start = [launch, instance = &instance]() -> QCoro::Task<> {
        std::unique_ptr<AppState> state = co_await AppState::create();
        launch->state = std::move(state);
        launch->finished = true;
        instance->setActionPerformer([launch](OverlayHotkeyAction action) -> QCoro::Task<ActionResult> {
            if (!launch->state)
                co_return ActionResult::starting;
            const ActionResult result = co_await launch->state->performHotkeyAction(action);
            co_return result;
        });
        if (launch->stopRequested) {
            QCoreApplication::quit();
            co_return;
        }
        // The Services page, from the sign-in screen, the home menu and the settings.
        ServicesEntry::open = [launch] {
            if (launch->state)
                ServicesWindow::open(*launch->state);
        };
        launch->window = TessaryApp::makeMainWindow(*launch->state);
        TessaryApp::buildHiddenPartsOnceShown(*launch->window, *launch->state);
        AppDelegate::didFinishLaunching();
    };
    async::spawn(&app, start);

    // exit() runs what was registered last first.
    std::atexit(giveBackGnomeKeys);
    const int status = QApplication::exec();
    ServicesEntry::open = nullptr;
    delete ServicesWindow::current();
    launch->window.reset();
    launch->state.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
