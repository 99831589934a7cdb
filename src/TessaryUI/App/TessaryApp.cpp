/*
 * Turns the start-up configuration into one of three phases: a ready model, a configuration
 * problem, or services still needed. With a model, it builds the overlay panel and the hotkey
 * settings and ties them together with weak callbacks. A gate, open or closed by screen access and
 * authorisation, decides whether hotkeys may run and the panel may show; its changes arrive by
 * signal and are applied on a later turn. Loading, captures and the stop at quit are coroutines,
 * so phase and model are looked at again after a wait where they may have changed. Free functions
 * cover the launch log, the platform choice, the main window and the wait for a replaced process.
 */
#include "TessaryUI/App/TessaryApp.h"

#include "Account/AccountServices.h"
#include "Async/SerialExecutor.h"
#include "Async/TaskHandle.h"
#include "Config/Keyring.h"
#include "Core/AppLogFile.h"
#include "Core/DiagnosticLog.h"
#include "InterviewPipeline/ErrorDescription.h"
#include "Localization/Localizer.h"
#include "Localization/UserDefaults.h"
#include "Overlay/HotkeyServiceProbe.h"
#include "Overlay/OverlaySettingsState.h"
#include "Overlay/OverlayWindowController.h"
#include "Persistence/PersistentSessionStore.h"
#include "TessaryUI/App/DesktopQuestionLine.h"
#include "TessaryUI/App/FirstExposure.h"
#include "TessaryUI/App/OverlayCommands.h"
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/App/ScreenAccessGate.h"
#include "TessaryUI/Hints/HintsLayout.h"
#include "TessaryUI/Hints/HintsView.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Model/PermissionMonitor.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "TessaryUI/Style/DarkTitleBar.h"
#include "TessaryUI/Style/MainWindow.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonValue>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace tessary {

// --- the application state --------------------------------------------------------------------------

TessaryModel* AppState::Phase::model() const
{
    // Null in the other phases; callers take a null model as "not running yet" rather than asking
    // which phase it is.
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
    // The gate comes first because buildGate also settles which defaults are used, and both the
    // load and the overlay need them.
    std::unique_ptr<AppState> state(new AppState());
    state->buildGate(loading);
    // Copied out here because loading is moved into load() below, and the hook has to run after
    // that.
    std::function<void(TessaryModel&)> prepareModel = loading.prepareModel;
    if (!loading.defaults)
        loading.defaults = state->defaults_;
    // Kept for reload(), which runs the same load again from a copy of these settings.
    state->loading_ = loading;
    Phase phase = co_await load(std::move(loading));
    state->phase_.emplace(std::move(phase));
    // The first phase counts as generation 1; enterPhase adds one for each later phase.
    state->phaseGeneration_ = 1;
    if (prepareModel && state->phase_->model())
        prepareModel(*state->phase_->model());
    // The order matters: the overlay and hotkeys must exist before a gate change can reach them,
    // and authorisation is set before the gate is observed, so that the applyGate at the end of
    // observeGate starts from the account's real state.
    state->installOverlay();
    state->bindAuthorization();
    state->observeGate();
    co_return state;
}

QCoro::Task<std::unique_ptr<AppState>> AppState::create()
{
    return create(Loading {});
}

AppConfig AppState::readUserConfiguration(const QString& path)
{
    const KeyringLookup keyring = [](const QString& name) { return Keyring::lookup(name); };
    return UserConfiguration::load(path, UserConfiguration::processEnvironment(), keyring);
}

namespace {

// What a configuration gave: the configuration, or why there is none.
struct LoadedConfig {
    // A finished load sets one of config and problem, so callers test problem first and may then
    // dereference config.
    std::optional<AppConfig> config;
    std::optional<ConfigError> problem;
    // The user's file, when the configuration is (or was to be) the user's own.
    std::optional<QString> file;
};

ConfigError describedFailure(std::exception_ptr failure)
{
    // Rethrowing is the way to get the type back. A ConfigError passes through unchanged; anything
    // else is wrapped as an invalid-JSON error carrying its description, so callers handle a
    // single error type.
    try {
        std::rethrow_exception(failure);
    } catch (const ConfigError& error) {
        return error;
    } catch (...) {
        return ConfigError::invalidJSON(errorDescription(std::current_exception()));
    }
}

// The user's file is read on a thread of its own: the keyring may keep it waiting for its unlock prompt.
QCoro::Task<LoadedConfig> readUserFile(std::function<AppConfig(const QString&)> read, QString path)
{
    LoadedConfig loaded;
    loaded.file = path;
    // The executor lives in the coroutine's frame, so it stays alive while the read is waiting.
    // The job has its own copies of the reader and the path because it runs on another thread.
    auto executor = std::make_shared<async::SerialExecutor>();
    auto job = [read = std::move(read), path]() { return read(path); };
    // A failed read becomes a value instead of an exception, so both load() and reload() can log
    // it and go on.
    try {
        AppConfig config = co_await executor->run(std::move(job));
        loaded.config.emplace(std::move(config));
    } catch (...) {
        loaded.problem.emplace(describedFailure(std::current_exception()));
    }
    co_return loaded;
}

void logWarnings(const AppConfig& config)
{
    for (const QString& warning : config.warnings)
        DiagnosticLog::write(QStringLiteral("[config] warning: ") + warning);
}

} // namespace

QCoro::Task<AppState::Phase> AppState::load(Loading loading)
{
    // A text that is there but does not parse strictly leaves builtIn empty. The two are told
    // apart below: no text at all can lead to the services-needed phase, while a malformed one
    // gives the no-backend-address problem.
    const std::optional<QString> text = BundledBackend::url(loading.info);
    std::optional<QUrl> builtIn;
    if (text) {
        const QUrl url(*text, QUrl::StrictMode);
        if (url.isValid())
            builtIn = url;
    }

    // The user's own services when their file is there, else the build's.
    const bool ownFile = !loading.builtIn && !loading.userConfigPath.isEmpty()
        && UserConfiguration::isPresent(loading.userConfigPath);
    LoadedConfig loaded;
    if (ownFile) {
        DiagnosticLog::write(QStringLiteral("[config] reading ") + loading.userConfigPath);
        loaded = co_await readUserFile(loading.userConfiguration, loading.userConfigPath);
        // The problem phase is also told which file failed and whether the build has an address of
        // its own to fall back on.
        if (loaded.problem) {
            DiagnosticLog::write(QStringLiteral("[config] ") + loaded.problem->message());
            co_return Phase::configProblem(std::move(*loaded.problem), loaded.file, builtIn.has_value());
        }
    } else {
        // Reached without a user's file, or with the build's services asked for. With no address
        // in the build but a path where a file could go, the user is asked for services; without
        // such a path there is nothing to ask for, and it is a configuration problem.
        if (!text && !loading.userConfigPath.isEmpty())
            co_return Phase::servicesNeeded();
        if (!builtIn)
            co_return Phase::configProblem(ConfigError::noBackendURL());
        try {
            loaded.config.emplace(loading.configuration(*text));
        } catch (...) {
            loaded.problem.emplace(describedFailure(std::current_exception()));
        }
        // Only the configuration can fail; its error is what the configuration-problem screen shows.
        if (loaded.problem)
            co_return Phase::configProblem(std::move(*loaded.problem));
    }
    // Both branches have returned on a problem, so config holds a value here.
    AppConfig config = std::move(*loaded.config);
    logWarnings(config);

    // The account only where the configuration uses the backend.
    std::unique_ptr<AccountController> account;
    // The build's services always come with an account. A user's file gets one if it uses the
    // backend or merely has a backend section; a file with neither runs without.
    const bool usesAccount = !ownFile || config.usesBackend() || config.backend.has_value();
    if (usesAccount) {
        // An address in the user's file goes before the build's.
        const QUrl address = ownFile && config.backend ? config.backend->baseURL : *builtIn;
        account = loading.account(address);
    }
    // This moves the configuration away, so everything needed from it is read above.
    std::unique_ptr<TessaryModel> model = co_await TessaryModel::make(std::move(config), nullptr, nullptr,
        std::nullopt, std::move(account), &screenCapturePreflight, nullptr,
        loading.defaults ? loading.defaults : &UserDefaults::standard(), loading.languageSettings);
    if (!usesAccount) {
        DiagnosticLog::write(QStringLiteral("[config] running on the user's own services, without an account"));
        model->useOwnServices();
    }
    co_return Phase::ready(std::move(model));
}

QCoro::Task<std::optional<QString>> AppState::reload(bool builtIn)
{
    // A copy, so that the builtIn choice holds for this reload and the stored settings stay as
    // they were at start. The result is the text to show for a configuration error, or nothing.
    Loading loading = loading_;
    loading.builtIn = builtIn;
    TessaryModel* model = phase_ ? phase_->model() : nullptr;
    // Without a model there is nothing to preserve, so the whole load runs again and its phase
    // replaces the present one. Ending in the services-needed phase is not an error and returns
    // nothing.
    if (!model) {
        Phase phase = co_await load(std::move(loading));
        enterPhase(std::move(phase));
        const Phase::ConfigProblem* problem = phase_->problem();
        if (problem)
            co_return problem->error.message();
        co_return std::nullopt;
    }
    // A model that exists keeps its account as it is; only the services change.
    if (builtIn || loading.userConfigPath.isEmpty() || !UserConfiguration::isPresent(loading.userConfigPath))
        co_return std::nullopt;
    LoadedConfig loaded = co_await readUserFile(loading.userConfiguration, loading.userConfigPath);
    // The read may have waited long on the keyring. If the phase changed meanwhile, the pointer
    // may be stale and the result belongs to a model that is no longer shown, so it is dropped.
    if (!phase_ || phase_->model() != model)
        co_return std::nullopt;
    // A bad file leaves the running model and its services untouched; the user just gets the
    // message.
    if (loaded.problem) {
        DiagnosticLog::write(QStringLiteral("[config] ") + loaded.problem->message());
        co_return loaded.problem->message();
    }
    AppConfig config = std::move(*loaded.config);
    logWarnings(config);
    // The opposite of the test in load() for a user's file: neither use of the backend nor a
    // backend section.
    const bool ownServices = !config.usesBackend() && !config.backend.has_value();
    if (ownServices && !model->isOnOwnServices()) {
        DiagnosticLog::write(QStringLiteral("[config] now on the user's own services, without an account"));
        // The model must switch first, since bindAuthorization asks it whether it is on its own
        // services and then authorises the gate without an account.
        model->useOwnServices();
        bindAuthorization();
    }
    model->replaceServices(std::move(config));
    DiagnosticLog::write(QStringLiteral("[config] the next start uses the services of ") + loading.userConfigPath);
    emit changed();
    co_return std::nullopt;
}

void AppState::enterPhase(Phase phase)
{
    // Destroys the previous phase and whatever it owned, so references into it must not be used
    // after this.
    phase_.emplace(std::move(phase));
    ++phaseGeneration_;
    if (loading_.prepareModel && phase_->model())
        loading_.prepareModel(*phase_->model());
    // Installed once, when the first model arrives. A second pass would wrap the model's region
    // capturer again and replace the hotkeys.
    if (phase_->model() && !overlay_)
        installOverlay();
    // Authorisation first, then the gate. applyGate is called directly because the gate's own
    // signals reach it through a queued call, and the hotkeys should already match when the change
    // is announced below.
    bindAuthorization();
    applyGate();
    emit changed();
}

namespace {

// An area capture that freezes the screen would show the panel; with the screen-sharing preference on,
// the panel leaves the screen first and comes back after the selection.
QCoro::Task<std::optional<Screenshot>> captureRegionHidingPanel(QPointer<OverlayWindowController> controller,
    QPointer<TessaryModel> model, TessaryModel::OverlayPreparer prepare, TessaryModel::RegionCapturer inner)
{
    // Stays empty when the preference is off or the controller is gone; then there is no wait and
    // nothing to restore.
    CaptureHide hide = CaptureHide::none();
    if (controller && controller->isHiddenFromScreenSharing())
        hide = prepare();
    // Hiding a window does not take it off the screen at once, so the capture waits until it has
    // really left. The query and timing are taken from the model before the wait, which therefore
    // does not depend on the model staying alive.
    if (!hide.windowNumbers.isEmpty() && model) {
        TessaryModel::OnScreenQuery query = model->onScreenQuery();
        const TessaryModel::CaptureWaitTiming timing = model->captureWaitTiming();
        co_await TessaryModel::waitForWindowsToLeave(hide.windowNumbers, std::move(query), timing);
    }
    std::optional<Screenshot> shot;
    // The error is held back so that the panel is restored after a failed capture too, and is then
    // passed on to the caller.
    std::exception_ptr error;
    try {
        shot = co_await inner();
    } catch (...) {
        error = std::current_exception();
    }
    if (hide.restore)
        hide.restore();
    if (error)
        std::rethrow_exception(error);
    co_return shot;
}

// The capture of a full-screen hotkey press and what became of it: a new shot in the queue, nothing said
// (cancelled in the desktop's dialog), or the model's message saying why not.
QCoro::Task<ActionResult> captureFullScreenOf(QPointer<TessaryModel> model)
{
    if (!model)
        co_return ActionResult::failed;
    // Remembers ids rather than a count, because a shot removed during the capture would hide the
    // new one: from A, B to B, C the count stays 2, but C is not in the set and so counts as
    // performed.
    QSet<QUuid> before;
    for (const Screenshot& shot : model->screenshots())
        before.insert(shot.id);
    co_await model->captureFullScreen(false);
    // The model may have been destroyed while the capture was waiting.
    if (!model)
        co_return ActionResult::failed;
    for (const Screenshot& shot : model->screenshots()) {
        if (!before.contains(shot.id))
            co_return ActionResult::performed;
    }
    co_return model->message().isEmpty() ? ActionResult::cancelled : ActionResult::failed;
}

} // namespace

bool AppState::isGateOpen() const
{
    return gate_ && gate_->isOpen();
}

void AppState::buildGate(const Loading& loading)
{
    // Sets defaults_ as well as the gate, so it has to run before anything that reads the
    // defaults.
    defaults_ = loading.defaults ? loading.defaults : &UserDefaults::standard();
    gate_ = loading.gate ? loading.gate(*defaults_) : std::make_unique<ScreenAccessGate>(*defaults_);
}

void AppState::installOverlay()
{
    // Without a model there is no panel; enterPhase comes back here once there is one.
    TessaryModel* model = phase_ ? phase_->model() : nullptr;
    if (!model)
        return;
    // The callbacks below can be called after their targets are gone, so they hold weak pointers
    // and check them on each call.
    const QPointer<AppState> self(this);
    const QPointer<TessaryModel> weakModel(model);
    // What delivers the hotkeys here, for every place that lists them; the hotkeys register through it.
    HotkeyDesktop::setSessionKind(hotkeyDesktopKind());

    std::shared_ptr<OverlayWindowController> controller
        = OverlayWindowController::make(model->config().window, *defaults_);
    controller->useTransparentBackground();
    // The controller's callbacks take this weak pointer; a shared one stored inside the controller
    // would keep it alive for ever.
    const QPointer<OverlayWindowController> weakController(controller.get());

    // A factory, not a widget: the controller can build the content later, and buildHints asks for
    // it ahead of the first showing.
    controller->setContent([self, weakModel, weakController]() -> std::unique_ptr<QWidget> {
        if (!weakController)
            return nullptr;
        return std::make_unique<HintsView>(
            weakModel.data(),
            [weakController] {
                if (weakController)
                    weakController->toggleCollapsed();
            },
            [self] {
                if (self)
                    self->closeHints();
            },
            weakController->collapseState(), weakController->clickThroughState(),
            [self](OverlayHotkeyAction action) -> std::optional<QString> {
                // Looked up at the time of asking, so the view gets the current binding. hotkeys_
                // is still empty until the end of this installation.
                if (!self || !self->hotkeys_)
                    return std::nullopt;
                const std::optional<HotkeyShortcut> shortcut = self->hotkeys_->shortcut(action);
                if (!shortcut)
                    return std::nullopt;
                return shortcut->displayString();
            },
            [] { MainWindow::show(); },
            [weakController] {
                if (weakController)
                    weakController->setClickThrough(!weakController->isClickThrough());
            });
    });

    controller->onClosedByUser = [self] {
        if (self)
            self->keepAWindow();
    };
    // GNOME's window that asks to add the hotkeys opens in the middle of the screen, where the panel
    // usually is: the panel steps aside and says why.
    controller->onSteppedAside = [weakModel](bool aside) {
        if (!weakModel)
            return;
        weakModel->setPanelNotice(aside ? std::optional(HintsLayout::desktopQuestionNotice()) : std::nullopt);
    };
    // The same question for the places that say what holds, and for the main window, under which GNOME
    // opens it when the main window has the focus.
    controller->onDesktopQuestion = [](bool open) {
        DiagnosticLog::write(open ? QStringLiteral("[hotkeys] the desktop asks in a window of its own")
                                  : QStringLiteral("[hotkeys] the desktop's question has ended"));
        DesktopQuestionState::shared().setOpen(open);
        if (open)
            MainWindow::stepAsideForDesktop();
        else
            MainWindow::stepBackFromDesktop();
    };
    controller->onShownByUser = [weakModel] {
        if (weakModel)
            weakModel->hintsShownByUser(false);
    };
    // Two of the actions are carried out here; the full-screen capture has its own callback below.
    controller->onAction = [weakModel](OverlayHotkeyAction action) {
        if (!weakModel)
            return;
        if (action == OverlayHotkeyAction::removeLastScreenshot)
            weakModel->removeLastScreenshot();
        else if (action == OverlayHotkeyAction::toggleListening)
            weakModel->toggleListening();
    };
    controller->onCaptureFullScreen = [self, weakModel] {
        if (!weakModel)
            return;
        // The task is kept in capture_ so that performHotkeyAction can wait for its result, even
        // when another source started the capture.
        auto capture = async::spawn(weakModel.data(), [weakModel] { return captureFullScreenOf(weakModel); });
        if (self)
            self->capture_ = std::move(capture);
    };
    // Hides the panel and hands back what a capture needs: the window to wait for and the way to
    // bring it back. If the controller hides nothing, the capture goes ahead at once.
    TessaryModel::OverlayPreparer prepare = [weakController]() -> CaptureHide {
        if (!weakController)
            return CaptureHide::none();
        std::optional<OverlayCaptureHide> hide = weakController->hideForCapture();
        if (!hide)
            return CaptureHide::none();
        CaptureHide done;
        done.windowNumbers = { hide->windowNumber };
        if (hide->restore)
            done.restore = std::move(hide->restore);
        return done;
    };
    model->setPrepareOverlayForCapture(prepare);
    // Taken before the replacement below; the wrapper calls the earlier capturer, and fetching it
    // afterwards would make the wrapper call itself.
    TessaryModel::RegionCapturer inner = model->regionCapturer();
    model->setRegionCapturer([weakController, weakModel, prepare, inner] {
        return captureRegionHidingPanel(weakController, weakModel, prepare, inner);
    });

    auto hotkeys = std::make_unique<HotkeySettings>(
        HotkeySettings::through(controller.get()), HotkeyStore(*defaults_));
    hotkeys->onSummary = [weakModel](std::optional<QString> summary) {
        if (weakModel)
            weakModel->setOverlayError(std::move(summary));
    };
    hotkeys->observeListening(model->pipeline());
    hotkeys->setGrabOnlySource(HotkeySettings::grabOnlyThrough(controller.get()));
    // Where GNOME's own shortcuts can run `--action` for keys the grabs hold, they are offered; written only
    // once the user asks.
    if (HotkeyDesktop::current().mayOfferGnomeShortcuts()) {
        hotkeys->attachGnomeShortcuts(
            std::make_shared<GnomeCustomShortcuts>(HotkeyDesktop::currentProgram()), *defaults_);
    }
    // A desktop service may refuse a key after it took the bindings.
    connect(controller.get(), &OverlayWindowController::hotkeyFailuresChanged, hotkeys.get(),
        [settings = hotkeys.get()] { settings->refresh(); });

    controller->onVisibilityChange = [self, weakModel](bool visible) {
        if (self && self->hotkeys_) {
            HotkeySettings* settings = self->hotkeys_.get();
            // Compared before the new value is set, so a repeated report of the same visibility
            // causes no refresh. hotkeys_ may still be empty if the controller reports during
            // installation.
            const bool changed = settings->windowVisible() != visible;
            settings->setWindowVisible(visible);
            if (changed)
                settings->refresh();
        }
        if (!visible && weakModel)
            weakModel->hintsCommands()->raise();
    };

    hotkeys_ = std::move(hotkeys);
    connect(controller.get(), &OverlayWindowController::settingsChanged, this, &AppState::changed);
    connect(
        controller->settings(), &OverlaySettingsState::desktopKeepsOnTopChanged, this, &AppState::changed);
    connect(hotkeys_.get(), &HotkeySettings::changed, this, &AppState::changed);

    // Suspension is settled from the gate before the final refresh, so that behind a closed gate
    // the hotkeys do not start as live. The last refresh also covers the case where the state
    // already matched; applyGate lifts the suspension later.
    const bool suspended = !isGateOpen();
    if (hotkeys_->isSuspended() != suspended) {
        hotkeys_->setSuspended(suspended);
        hotkeys_->refresh();
    }
    hotkeys_->refresh();
    // Set last, as a non-null overlay_ is what tells enterPhase that the installation has been
    // done.
    overlay_ = std::move(controller);
}

std::optional<ActionResult> AppState::whyNotLive(OverlayHotkeyAction action) const
{
    // The first reason that holds is returned, from the most basic to the most specific, so a
    // signed-out user hears about signing in and not about a missing hotkey. An empty result means
    // the action can run now, and also that model, overlay and hotkeys all exist.
    TessaryModel* model = phase_ ? phase_->model() : nullptr;
    if (!model || !overlay_ || !hotkeys_)
        return ActionResult::configurationProblem;
    const AccountController* account = model->account();
    if (!model->isOnOwnServices()) {
        if (!account || !account->isSignedIn())
            return ActionResult::signedOut;
        if (account->updateRequired())
            return ActionResult::updateRequired;
    }
    // The account half of the gate has been explained above, so what remains to report here is
    // screen access.
    if (gate_ && !gate_->isGranted())
        return ActionResult::noScreenAccess;
    // Everything after this merely explains why the action is not live; the last answer is what
    // remains once the others are ruled out.
    if (hotkeys_->isLive(action))
        return std::nullopt;
    if (!hotkeys_->isEnabled())
        return ActionResult::hotkeysOff;
    if (hotkeys_->recording())
        return ActionResult::recording;
    if (!hotkeys_->bindings().shortcut(action))
        return ActionResult::noHotkey;
    // The gate has just opened and the hotkeys follow on the next turn.
    if (hotkeys_->isSuspended())
        return ActionResult::starting;
    return ActionResult::keptToShownPanel;
}

QCoro::Task<ActionResult> AppState::performHotkeyAction(OverlayHotkeyAction action)
{
    if (const std::optional<ActionResult> closed = whyNotLive(action))
        co_return *closed;
    // whyNotLive returned nothing, so the phase, the model, the overlay and the hotkeys are all
    // there.
    TessaryModel* model = phase_->model();
    // Both values are read before the press, because the press itself changes them.
    const qsizetype shotsBefore = model->screenshots().size();
    const bool listeningCanToggle = model->pipeline()->isListening() || model->pipeline()->canStartListening();
    // A copy of a press that came another way first (a grab and a desktop shortcut both see a key): that
    // press did the action.
    const bool pressed = overlay_->handleHotkey(action, HotkeySource::command);
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        co_return ActionResult::performed;
    case OverlayHotkeyAction::removeLastScreenshot:
        // Going from 3 shots to 2 is performed; staying at 0 means there was nothing to remove.
        // When the press was a copy, the earlier one may already have lowered the count before it
        // was read, so the comparison is skipped and the answer is performed.
        co_return !pressed || model->screenshots().size() < shotsBefore ? ActionResult::performed
                                                                         : ActionResult::nothingToRemove;
    case OverlayHotkeyAction::toggleListening:
        co_return !pressed || listeningCanToggle ? ActionResult::performed : ActionResult::failed;
    case OverlayHotkeyAction::captureFullScreen:
        break;
    }
    // The capture of this press, or of the press this one was a copy of.
    const async::TaskHandle<ActionResult> capture = capture_;
    // No capture has been started, so there is nothing to wait for.
    if (!capture.isValid())
        co_return ActionResult::failed;
    const ActionResult result = co_await capture.join();
    co_return result;
}

void AppState::setAuthorized(bool authorized)
{
    if (gate_)
        gate_->setAuthorized(authorized);
}

void AppState::bindAuthorization()
{
    // The old account's signals are cut first; otherwise an account no longer in use could still
    // open or close the gate.
    for (const QMetaObject::Connection& connection : accountObserver_)
        disconnect(connection);
    accountObserver_.clear();

    TessaryModel* model = phase_ ? phase_->model() : nullptr;
    AccountController* account = model ? model->account() : nullptr;
    // On the user's own services nobody signs in: authorised from the start.
    if (model && model->isOnOwnServices()) {
        setAuthorized(true);
        return;
    }
    // A phase without a model or account must not keep the authorisation of an earlier one.
    if (!account) {
        if (gate_ && gate_->isAuthorized())
            gate_->setAuthorized(false);
        return;
    }
    const auto authorized = [](const AccountController& a) { return a.isSignedIn() && !a.updateRequired(); };
    setAuthorized(authorized(*account));
    // Both signals come after the value is stored, never on connecting: each later value recomputes.
    const QPointer<AccountController> weakAccount(account);
    // Recomputes from both conditions whichever signal came: being signed in is not enough while
    // an update is required.
    const auto follow = [this, weakAccount, authorized] {
        if (weakAccount)
            setAuthorized(authorized(*weakAccount));
    };
    accountObserver_.append(connect(account, &AccountController::stateChanged, this, follow));
    accountObserver_.append(connect(account, &AccountController::updateRequiredChanged, this, follow));
}

void AppState::observeGate()
{
    if (gate_) {
        // Listeners hear of the change at once, while hotkeys and panel follow on a later turn of
        // the event loop. In between, whyNotLive can meet an open gate with suspended hotkeys and
        // answers "starting".
        const auto onGateChange = [this] {
            emit changed();
            // After the gate has finished its own change.
            QMetaObject::invokeMethod(this, &AppState::applyGate, Qt::QueuedConnection);
        };
        connect(gate_.get(), &ScreenAccessGate::isGrantedChanged, this, onGateChange);
        connect(gate_.get(), &ScreenAccessGate::isAuthorizedChanged, this, onGateChange);
    }
    // Applies the state the gate already has, for which no signal will come.
    applyGate();
}

void AppState::applyGate()
{
    const bool open = isGateOpen();
    // Equal values mean a mismatch: open (true) with suspended (true), or closed (false) with not
    // suspended (false). Already matching states are left alone, so repeated calls cost nothing.
    if (hotkeys_ && hotkeys_->isSuspended() == open) {
        hotkeys_->setSuspended(!open);
        hotkeys_->refresh();
    }
    // True just for a change from open to closed. A start with a closed gate is the first
    // application and brings up no window; closed, then open, then closed does so on the last
    // step.
    const bool closing = gateApplied_ && gateWasOpen_ && !open;
    gateApplied_ = true;
    gateWasOpen_ = open;
    if (!open && overlay_)
        overlay_->hide();
    // Signed out, an update required or access lost: the hotkeys are suspended and the panel is gone,
    // so the main window is the only way back, and it shows why.
    if (closing)
        keepAWindow();
}

void AppState::keepAWindow()
{
    // One main window that is visible and not minimised is enough; otherwise the user would be
    // left without anything to click.
    for (const QMainWindow* window : MainWindow::windows()) {
        if (window->isVisible() && !window->isMinimized())
            return;
    }
    MainWindow::show();
}

void AppState::showHints()
{
    // Behind a closed gate the panel stays away, in line with applyGate, which hides it in that
    // state.
    if (!isGateOpen())
        return;
    if (overlay_)
        overlay_->show();
    if (TessaryModel* model = phase_ ? phase_->model() : nullptr)
        model->hintsShownByUser(false);
}

void AppState::buildHints()
{
    if (overlay_)
        overlay_->buildContent();
}

void AppState::closeHints()
{
    // Closing the panel ends a running session too, so that listening does not go on without the
    // panel. The main window is then checked, since it may be all that is left.
    TessaryModel* model = phase_ ? phase_->model() : nullptr;
    if (model && model->pipeline()->isListening())
        model->stopListening();
    if (overlay_)
        overlay_->hide();
    keepAWindow();
}

QCoro::Task<> AppState::stopRunForQuit(std::chrono::milliseconds limit)
{
    // Fixed on entry, so the time spent stopping the run is taken from the time left for saving.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    TessaryModel* model = phase_ ? phase_->model() : nullptr;
    if (!model)
        co_return;
    const QPointer<InterviewPipeline> pipeline(model->pipeline());
    // Held here, so that the last write can come after the pipeline has gone.
    const std::shared_ptr<PersistentSessionStore> store
        = std::dynamic_pointer_cast<PersistentSessionStore>(pipeline->store());
    if (pipeline->phase() != ListeningPhase::idle) {
        DiagnosticLog::write(QStringLiteral("[quit] stopping the listening run"));
        // A stop is not requested twice. The loop below then looks at the phase after each change,
        // since a change need not be the one to idle, and ends if the pipeline is destroyed.
        if (pipeline->phase() != ListeningPhase::stopping)
            co_await pipeline->stopListening();
        // A stop that was under way already: its end is the phase going idle.
        while (pipeline && pipeline->phase() != ListeningPhase::idle)
            co_await qCoro(pipeline.data(), &InterviewPipeline::phaseChanged);
    }
    if (!store)
        co_return;
    // With a limit of 5000 ms and a stop that took 3200, the save gets 1800; had the stop taken
    // 6000, the difference of -1000 is raised to 0.
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    co_await store->saveForQuit(std::max(left, std::chrono::milliseconds(0)));
}

// --- the application object -------------------------------------------------------------------------

namespace TessaryApp {

namespace {

const QString unknown = QStringLiteral("?");

} // namespace

QString windowTitle()
{
    return Localizer::string(QStringLiteral("Parlanta"));
}

QString infoText(const QJsonObject& info, const QString& key)
{
    // A missing key yields an undefined value, which is not a string, so it gives "?" just as a
    // number or null does.
    const QJsonValue value = info.value(key);
    return value.isString() ? value.toString() : unknown;
}

QString launchLine(const QString& shortVersion, const QString& buildNumber, qint64 pid,
    const std::optional<QString>& logPath)
{
    // Version 2.1, build 57 and pid 4711 without a log path give "2.1 (57), pid 4711, log: stderr
    // not redirected" between the markers.
    return QStringLiteral("=== Parlanta launch ") + shortVersion + QStringLiteral(" (") + buildNumber
        + QStringLiteral("), pid ") + QString::number(pid) + QStringLiteral(", log: ")
        + logPath.value_or(QStringLiteral("stderr not redirected")) + QStringLiteral(" ===");
}

std::optional<QString> setUpLogging(const QJsonObject& info, const QString& home)
{
    DiagnosticLog::setVerbose(true);
    // The redirection comes before the launch line, which names the path it chose.
    const std::optional<QString> logPath = AppLogFile::redirectStderrIfDetached(home);
    DiagnosticLog::write(
        launchLine(infoText(info, shortVersionKey), infoText(info, buildNumberKey), ::getpid(), logPath));
    return logPath;
}

std::optional<QByteArray> platformOverride(const QByteArray& chosenPlatform, const QByteArray& sessionType,
    const QByteArray& waylandDisplay, const QByteArray& display)
{
    // A platform the user chose is respected, and without an X display there is nothing to switch
    // to. With no choice, session type "wayland" and display ":0" the result is "xcb"; with "x11",
    // no Wayland display and ":0" it is nothing.
    if (!chosenPlatform.isEmpty() || display.isEmpty())
        return std::nullopt;
    // Window placement, stacking and global hotkeys need X11; XWayland gives it.
    if (sessionType == "wayland" || !waylandDisplay.isEmpty())
        return QByteArrayLiteral("xcb");
    return std::nullopt;
}

std::optional<QByteArray> platformOverride()
{
    // An unset variable reads as empty, so unset and empty count the same. Qt picks its platform
    // when the application object is made, so the answer is of use only before that.
    return platformOverride(qgetenv("QT_QPA_PLATFORM"), qgetenv("XDG_SESSION_TYPE"),
        qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"));
}

std::unique_ptr<QMainWindow> makeMainWindow(AppState& state)
{
    auto window = std::make_unique<QMainWindow>();
    window->setObjectName(windowIdentifier);
    window->setWindowTitle(windowTitle());
    window->setMinimumSize(minimumWindowSize);
    window->resize(defaultWindowSize);
    // The plain pointers from here on are owned by Qt: the window takes the menu bar and the
    // central widget, and the layout gives its widgets to content.
    window->setMenuBar(new OverlayCommands(state));
    // The desktop's question, while it asks, above whichever screen the root shows.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("main-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DesktopQuestionLine(content));
    // The stretch of 1 gives the root all the spare height, while the question line keeps to what
    // it needs.
    column->addWidget(new RootView(state), 1);
    window->setCentralWidget(content);
    DarkTitleBar::follow(window.get());
    return window;
}

void buildHiddenPartsOnceShown(QMainWindow& window, AppState& state)
{
    // The costly hidden parts wait until the window has appeared, so they do not delay it. Window
    // or state may be gone by then, hence the weak pointers.
    FirstExposure::then(
        &window, [window = QPointer<QMainWindow>(&window), state = QPointer<AppState>(&state)] {
            if (!window || !state)
                return;
            state->buildHints();
            // The root may have no main page at this point, and then there is no workspace to
            // prepare.
            if (auto* root = window->findChild<RootView*>(); root && root->mainPage())
                root->mainPage()->ensureWorkspace();
        });
}

std::optional<qint64> replacedProcess(const QStringList& arguments)
{
    // The pid is the argument right after the flag, as in "--replace 4711"; a flag at the very end
    // has none.
    const qsizetype at = arguments.indexOf(QStringLiteral("--replace"));
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    bool ok = false;
    const qint64 pid = arguments.at(at + 1).toLongLong(&ok);
    // Zero and negative numbers address process groups in kill() and are not single processes. The
    // process's own pid is refused because waiting for itself could only run into the limit.
    if (!ok || pid <= 0 || pid == ::getpid())
        return std::nullopt;
    return pid;
}

bool waitForProcessEnd(qint64 pid, std::chrono::milliseconds limit)
{
    // Blocks the calling thread, asking again every 20 ms. True means the process has ended, false
    // that the limit passed first.
    const QDeadlineTimer deadline(limit, Qt::PreciseTimer);
    for (;;) {
        // Signal 0 only asks whether the process exists; a zombie of another parent counts as gone.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return true;
        const QString status = QStringLiteral("/proc/%1/stat").arg(pid);
        QFile stat(status);
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            // The line reads "pid (name) state ...", and the name may itself hold brackets and
            // spaces, so the last closing bracket is the one to find. In "4711 (my (app)) Z 1" the
            // state letter is two places after it.
            const qsizetype close = line.lastIndexOf(')');
            if (close >= 0 && line.mid(close + 2, 1) == "Z")
                return true;
        }
        // Tested after the checks, so even a limit of 0 looks at the process once.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

} // namespace TessaryApp

} // namespace tessary
