#pragma once

#include "Account/AccountController.h"
#include "Config/AppConfig.h"
#include "Config/BundledBackend.h"
#include "Config/ConfigError.h"
#include "Config/UserConfiguration.h"
#include "Async/TaskHandle.h"
#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/App/ActionResult.h"
#include "TessaryUI/App/AppQuit.h"
#include "TessaryUI/Model/TessaryModel.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QMetaObject>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tessary {

class HotkeySettings;
class OverlayWindowController;
class ScreenAccessGate;

// The application's state for the life of the process: what loading built, and later the hints panel, the
// hotkey settings and the screen-access gate. Main thread only.
class AppState : public QObject {
    Q_OBJECT

public:
    // What loading gave. Set once while the state is built, never changed afterwards.
    class Phase {
    public:
        struct Ready {
            std::unique_ptr<TessaryModel> model;
        };
        struct ConfigProblem {
            ConfigError error;
            // The user's own configuration file when the problem is in it.
            std::optional<QString> file;
            // Whether the build has services of its own to go on with instead.
            bool builtInAvailable = false;
        };
        // A build without services of its own, and no file of the user's yet.
        struct NeedsServices { };

        static Phase ready(std::unique_ptr<TessaryModel> model) { return Phase(Ready { std::move(model) }); }
        static Phase configProblem(
            ConfigError error, std::optional<QString> file = std::nullopt, bool builtInAvailable = false)
        {
            return Phase(ConfigProblem { std::move(error), std::move(file), builtInAvailable });
        }
        static Phase servicesNeeded() { return Phase(NeedsServices {}); }

        bool isReady() const { return std::holds_alternative<Ready>(value_); }
        bool needsServices() const { return std::holds_alternative<NeedsServices>(value_); }
        // The main model in the ready phase, else null.
        TessaryModel* model() const;
        // The error in the configuration-problem phase, else null.
        const ConfigError* configProblem() const;
        // The problem with its file, in the configuration-problem phase; else null.
        const ConfigProblem* problem() const { return std::get_if<ConfigProblem>(&value_); }

    private:
        explicit Phase(std::variant<Ready, ConfigProblem, NeedsServices> value)
            : value_(std::move(value))
        {
        }

        std::variant<Ready, ConfigProblem, NeedsServices> value_;
    };

    // What loading reads and calls; the defaults are the application's own.
    struct Loading {
        // The information list holding the backend address.
        QJsonObject info = BundledBackend::mainInfo();
        // The product configuration from the address text; may throw.
        std::function<AppConfig(const QString&)> configuration = &AppConfig::product;
        // The account controller for the parsed address.
        std::function<std::unique_ptr<AccountController>(const QUrl&)> account = &makeAccount;
        // The user's own configuration file; when something is there it is read instead of the product
        // configuration. Empty: none is looked for.
        QString userConfigPath = UserConfiguration::path();
        // Reads that file; throws ConfigError. Runs off the main thread: the keyring may ask to be unlocked.
        std::function<AppConfig(const QString&)> userConfiguration = &readUserConfiguration;
        // Leaves the user's file aside and goes on with the build's own services.
        bool builtIn = false;
        // The preferences of the gate, the panel, the hotkeys and the model; null: the standard store.
        UserDefaults* defaults = nullptr;
        // The language choice the model follows; null: the process-wide one.
        LanguageSettings* languageSettings = nullptr;
        // The screen-access gate on those preferences; empty: this desktop's own.
        std::function<std::unique_ptr<ScreenAccessGate>(UserDefaults&)> gate;
        // Runs on the main model once it is built, before the panel is installed (the tests' capture hooks).
        std::function<void(TessaryModel&)> prepareModel;
    };

    // Runs the start-up order: the gate, loading, the hints panel, authorisation, the gate's observer.
    static QCoro::Task<std::unique_ptr<AppState>> create(Loading loading);
    // The same with the application's own inputs.
    static QCoro::Task<std::unique_ptr<AppState>> create();

    // The backend address, the product configuration, the account controller and the main model; never
    // throws: every failure is a configuration problem.
    static QCoro::Task<Phase> load(Loading loading);

    // The user's own file at `path` with the real environment and the desktop's keyring.
    static AppConfig readUserConfiguration(const QString& path);

    ~AppState() override;

    const Phase& phase() const { return *phase_; }
    // Counts the phases entered: a view built for one phase knows when another has come.
    int phaseGeneration() const { return phaseGeneration_; }

    // Reads the configuration again, the user's file first unless `builtIn`: without a model, a new phase
    // (the problem again, or the model); with one, its services from the next start on. The sentence says
    // why nothing changed; nothing when it did.
    QCoro::Task<std::optional<QString>> reload(bool builtIn = false);
    // Null in the configuration-problem phase.
    OverlayWindowController* overlay() const { return overlay_.get(); }
    HotkeySettings* hotkeys() const { return hotkeys_.get(); }
    ScreenAccessGate* gate() const { return gate_.get(); }

    // The gate is authorised and access is granted.
    bool isGateOpen() const;

    // The "Show hints window" menu item: the panel at the user's request, which may start listening.
    void showHints();
    // Hides the panel at once and stops listening in the background if it runs; the main window comes
    // back when none is on screen.
    void closeHints();
    // The panel's content is built at its first show; this builds it before (once the first window is on
    // screen), so that the first show is as quick as the later ones.
    void buildHints();

    // Before the process ends: stops a listening run (session stop, speech stream closed) or waits for the
    // stop under way, then gives the session events that wait to be saved one last write, what is still
    // unsaved then going to the file beside the database. The run's stop is bounded only by the pipeline's
    // own limits (the quit caps it); the last write waits until `limit` from the call at most, the quit's
    // cap.
    QCoro::Task<> stopRunForQuit(std::chrono::milliseconds limit = AppQuit::defaultLimit);

    // An action asked for without its key (`--action`): what a press of its hotkey does, and only while that
    // hotkey is to be live (signed in with screen access, hotkeys on, and the panel shown or a run going
    // when they are kept to those), whether or not the desktop let the key be grabbed. The result comes
    // once the action is done (a capture: once the shot is taken, cancelled or failed), or says why not.
    QCoro::Task<ActionResult> performHotkeyAction(OverlayHotkeyAction action);
    // Why `action`'s hotkey is not live now; nothing when it is.
    std::optional<ActionResult> whyNotLive(OverlayHotkeyAction action) const;

    // Tells the root view and the menu to read the state again.
    void announceChange() { emit changed(); }

signals:
    // The gate, the panel's settings (what the desktop keeps of them too) or the hotkey settings changed, or
    // a menu toggle was set.
    void changed();

private:
    AppState() = default;

    static std::unique_ptr<AccountController> makeAccount(const QUrl& baseURL);

    // The steps the hints panel and the screen-access gate fill in; empty until they exist.
    void buildGate(const Loading& loading);
    void installOverlay();
    void bindAuthorization();
    void observeGate();
    void applyGate();
    void setAuthorized(bool authorized);
    // With no main window on screen, brings one forward: the panel has just gone, and nothing else would
    // be left to reach the app by.
    void keepAWindow();

    // Takes a new phase and builds what it needs around its model.
    void enterPhase(Phase phase);

    UserDefaults* defaults_ = nullptr;
    Loading loading_;
    int phaseGeneration_ = 0;
    std::unique_ptr<ScreenAccessGate> gate_;
    std::optional<Phase> phase_;
    std::shared_ptr<OverlayWindowController> overlay_;
    std::unique_ptr<HotkeySettings> hotkeys_;
    QList<QMetaObject::Connection> accountObserver_;
    // The full-screen capture the hotkey started last, and its result.
    async::TaskHandle<ActionResult> capture_;
    // The gate as last applied: only its closing brings the main window back, not a start that is closed.
    bool gateApplied_ = false;
    bool gateWasOpen_ = false;
};

// The application object's duties: logging set-up, the launch line and the one main window.
namespace TessaryApp {

inline const QString shortVersionKey = QStringLiteral("CFBundleShortVersionString");
inline const QString buildNumberKey = QStringLiteral("CFBundleVersion");

// The main window: its identifier, title and sizes.
inline const QString windowIdentifier = QStringLiteral("main");
inline constexpr QSize minimumWindowSize { 400, 560 };
inline constexpr QSize defaultWindowSize { 440, 720 };
QString windowTitle();

// The information list's text under `key`; "?" when it is missing or not text.
QString infoText(const QJsonObject& info, const QString& key);

// "=== Parlanta launch <version> (<build>), pid <pid>, log: <path or "stderr not redirected"> ===".
QString launchLine(const QString& shortVersion, const QString& buildNumber, qint64 pid,
    const std::optional<QString>& logPath);

// Once, before anything else of the application is built: verbose logging on, standard error to the
// private log file when it is detached, then the launch line. Gives the log file's path when redirected.
std::optional<QString> setUpLogging(
    const QJsonObject& info = BundledBackend::mainInfo(), const QString& home = QDir::homePath());

// The platform plugin to ask for: xcb on a Wayland session that has an X server (XWayland), unless the user
// chose one; nothing means Qt's own choice.
std::optional<QByteArray> platformOverride(const QByteArray& chosenPlatform, const QByteArray& sessionType,
    const QByteArray& waylandDisplay, const QByteArray& display);
// The same over this process's environment.
std::optional<QByteArray> platformOverride();

// The scene: the one main window, hidden, with the root view, the desktop's question above it while it asks,
// and the menu bar for `state`.
std::unique_ptr<QMainWindow> makeMainWindow(AppState& state);
// What the first window does not show (the panel's content, the workspace behind the sign-in or home
// screen) is built once `window` is on screen and painted, so that the first show of each is quick.
void buildHiddenPartsOnceShown(QMainWindow& window, AppState& state);

// "--replace N" on the command line: the process this start takes over from; nothing without it.
std::optional<qint64> replacedProcess(const QStringList& arguments);
// Waits until process `pid` has ended, at most `limit`; true when it ended (or never existed).
bool waitForProcessEnd(qint64 pid, std::chrono::milliseconds limit);

} // namespace TessaryApp

} // namespace tessary
