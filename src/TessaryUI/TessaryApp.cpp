/*
 * Builds the application's state and supplies the steps of its launch: logging, the choice of Qt
 * platform and the main window. AppState::create awaits load, which turns the bundled backend URL
 * and the configuration into either a ready model or a configuration problem, and returns the
 * state with that result in phase_. The functions in TessaryApp hold no state of their own. The
 * platform override has an effect only if it is applied before the Qt application object is
 * constructed, because Qt picks its platform plugin there.
 */
#include "TessaryUI/TessaryApp.h"

#include "Account/AccountServices.h"
#include "Core/AppLogFile.h"
#include "Core/DiagnosticLog.h"
#include "InterviewPipeline/ErrorDescription.h"
#include "Localization/Localizer.h"
#include "Localization/UserDefaults.h"
#include "TessaryUI/PermissionMonitor.h"
#include "TessaryUI/ViewStyle.h"

#include <QJsonValue>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

#include <unistd.h>

namespace tessary {

// --- the application state --------------------------------------------------------------------------

TessaryModel* AppState::Phase::model() const
{
    // get_if gives null for another alternative, so callers can test the phase by the pointer. The
    // model stays owned by the phase; the pointer must not outlive it.
    const auto* ready = std::get_if<Ready>(&value_);
    return ready ? ready->model.get() : nullptr;
}

const ConfigError* AppState::Phase::configProblem() const
{
    const auto* problem = std::get_if<ConfigProblem>(&value_);
    return problem ? &problem->error : nullptr;
}

AppState::~AppState() = default;

std::unique_ptr<AccountController> AppState::makeAccount(const QUrl& baseURL)
{
    return AccountServices::makeController(baseURL);
}

QCoro::Task<std::unique_ptr<AppState>> AppState::create(Loading loading)
{
    // The state is handed out after phase_ has been filled, so a caller never meets it empty.
    // buildGate runs before that and must not read phase_.
    std::unique_ptr<AppState> state(new AppState());
    state->buildGate();
    Phase phase = co_await load(std::move(loading));
    state->phase_.emplace(std::move(phase));
    state->installOverlay();
    state->bindAuthorization();
    state->observeGate();
    co_return state;
}

QCoro::Task<std::unique_ptr<AppState>> AppState::create()
{
    // Not a coroutine itself: it passes on the task of the other overload, which takes its
    // argument by value, so the temporary Loading lives on in that coroutine's frame.
    return create(Loading {});
}

QCoro::Task<AppState::Phase> AppState::load(Loading loading)
{
    const std::optional<QString> text = BundledBackend::url(loading.info);
    if (!text)
        co_return Phase::configProblem(ConfigError::noBackendURL());
    // Strict parsing rejects what the tolerant default would repair, such as a space in the path.
    // A malformed or empty URL ends in the same problem as a missing one.
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid())
        co_return Phase::configProblem(ConfigError::noBackendURL());

    // Only the configuration can fail; its error is what the configuration-problem screen shows.
    std::optional<AppConfig> config;
    std::optional<ConfigError> problem;
    // A ConfigError is kept as it is; any other exception becomes invalidJSON with its
    // description. Either way the problem leaves the try block as a value and is returned below.
    try {
        config.emplace(loading.configuration(*text));
    } catch (const ConfigError& error) {
        problem.emplace(error);
    } catch (...) {
        problem.emplace(ConfigError::invalidJSON(errorDescription(std::current_exception())));
    }
    if (problem)
        co_return Phase::configProblem(std::move(*problem));

    // Made once the configuration has loaded, so a configuration problem leaves no account behind.
    // Ownership then passes to the model.
    std::unique_ptr<AccountController> account = loading.account(url);
    std::unique_ptr<TessaryModel> model
        = co_await TessaryModel::make(std::move(*config), nullptr, nullptr, std::nullopt, std::move(account),
            &screenCapturePreflight, nullptr, &UserDefaults::standard(), nullptr);
    co_return Phase::ready(std::move(model));
}

// Filled in when the screen-access gate and the hints panel exist.
void AppState::buildGate() { }
void AppState::installOverlay() { }
void AppState::bindAuthorization() { }
void AppState::observeGate() { }

// --- the application object -------------------------------------------------------------------------

namespace TessaryApp {

namespace {

const QString unknown = QStringLiteral("?");

// Until the main content exists: the window's dark surface with the product's name, quietly.
QWidget* placeholderContent()
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("main-placeholder"));
    // The label created below inherits this palette from its parent, which is how the title gets
    // the secondary text colour.
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, QColor(28, 28, 30));
    palette.setColor(QPalette::WindowText, ViewStyle::secondaryLabel());
    content->setPalette(palette);
    content->setAutoFillBackground(true);

    auto* name = new QLabel(windowTitle(), content);
    name->setTextFormat(Qt::PlainText);
    name->setFont(ViewStyle::font(ViewStyle::TextStyle::title2, QFont::DemiBold));
    name->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(name);
    return content;
}

} // namespace

QString windowTitle()
{
    return Localizer::string(QStringLiteral("Parlanta"));
}

// A missing key yields an undefined value, which is not a string, so it gives "?" just as a number
// or null under that key does.
QString infoText(const QJsonObject& info, const QString& key)
{
    const QJsonValue value = info.value(key);
    return value.isString() ? value.toString() : unknown;
}

QString launchLine(const QString& shortVersion, const QString& buildNumber, qint64 pid,
    const std::optional<QString>& logPath)
{
    return QStringLiteral("=== Parlanta launch ") + shortVersion + QStringLiteral(" (") + buildNumber
        + QStringLiteral("), pid ") + QString::number(pid) + QStringLiteral(", log: ")
        + logPath.value_or(QStringLiteral("stderr not redirected")) + QStringLiteral(" ===");
}

std::optional<QString> setUpLogging(const QJsonObject& info, const QString& home)
{
    DiagnosticLog::setVerbose(true);
    // The redirect has to come before the launch line, which reports the path it returned.
    const std::optional<QString> logPath = AppLogFile::redirectStderrIfDetached(home);
    DiagnosticLog::write(
        launchLine(infoText(info, shortVersionKey), infoText(info, buildNumberKey), ::getpid(), logPath));
    return logPath;
}

// A platform the user chose wins, and without an X display there is nothing for xcb to connect to.
// With no choice, session type "wayland" and display ":0" the result is "xcb"; with session type
// "x11" and no Wayland display it is nothing, and Qt decides.
std::optional<QByteArray> platformOverride(const QByteArray& chosenPlatform, const QByteArray& sessionType,
    const QByteArray& waylandDisplay, const QByteArray& display)
{
    if (!chosenPlatform.isEmpty() || display.isEmpty())
        return std::nullopt;
    // Window placement, stacking and global hotkeys need X11; XWayland gives it.
    if (sessionType == "wayland" || !waylandDisplay.isEmpty())
        return QByteArrayLiteral("xcb");
    return std::nullopt;
}

std::optional<QByteArray> platformOverride()
{
    // qgetenv returns an empty array for an unset variable, so unset and empty count as the same.
    return platformOverride(qgetenv("QT_QPA_PLATFORM"), qgetenv("XDG_SESSION_TYPE"),
        qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"));
}

std::unique_ptr<QMainWindow> makeMainWindow(AppState& state)
{
    Q_UNUSED(state) // the root view routes on it once it exists
    auto window = std::make_unique<QMainWindow>();
    window->setObjectName(windowIdentifier);
    window->setWindowTitle(windowTitle());
    window->setMinimumSize(minimumWindowSize);
    window->resize(defaultWindowSize);
    // The placeholder is created without a parent; the window takes ownership of it here.
    window->setCentralWidget(placeholderContent());
    return window;
}

} // namespace TessaryApp

} // namespace tessary
