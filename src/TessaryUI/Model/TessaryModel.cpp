/*
 * Ties one interview pipeline to the account, the language choice, the screenshot queue and the
 * stored flags, and announces what moved through changed(). make() constructs the object, takes or
 * opens a store, builds the pipeline and only then calls wire(), because the methods below use
 * pipeline_ without testing it for null. From then on signals flow in from the pipeline, its
 * answer runner and the account, while the pipeline asks startGate() whether a run may begin. Work
 * that has to be awaited holds a QPointer, since the model can go while it waits. useOwnServices()
 * takes the account out of play, and replaceServices() swaps the configuration while the pipeline
 * object stays.
 */
#include "TessaryUI/Model/TessaryModel.h"

#include "Async/TaskHandle.h"
#include "AudioCapture/AudioCaptureController.h"
#include "AudioCapture/CaptureClock.h"
#include "InterviewPipeline/PipelineFactories.h"
#include "Localization/InterviewLanguage.h"
#include "Localization/Localizer.h"
#include "Persistence/PersistentSessionStore.h"
#include "ScreenshotOCR/ScreenshotError.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace tessary {

namespace {

// The names the two flags are stored under. Renaming one leaves a user's stored choice unread, and
// the flag falls back to its default from the constructor.
const QString followKey = QStringLiteral("tessary.transcript.follow");
const QString hintHiddenKey = QStringLiteral("tessary.hotkeysHint.hidden");

// A free coroutine that takes its QPointer by value, so the pointer lives in the coroutine's own
// frame. A capturing lambda written as the coroutine itself would lose its captures as soon as the
// lambda object is destroyed. Nothing touches the model after the await, so no second check is
// needed.
QCoro::Task<> stopPipeline(QPointer<TessaryModel> self)
{
    if (!self)
        co_return;
    InterviewPipeline* pipeline = self->pipeline();
    co_await pipeline->stopListening();
}

// Built like stopPipeline for the same lifetime reason: the parameter is copied into the frame and
// the model is not used after the await.
QCoro::Task<> answerPipeline(QPointer<TessaryModel> self)
{
    if (!self)
        co_return;
    InterviewPipeline* pipeline = self->pipeline();
    co_await pipeline->answerLastUtterance();
}

} // namespace

// Everything that needs neither the store nor the pipeline.
TessaryModel::TessaryModel(AppConfig config, std::function<bool()> screenAccessPreflight,
    std::unique_ptr<ToastCenter> toasts, UserDefaults* defaults, LanguageSettings* languageSettings,
    std::unique_ptr<AccountController> account)
    : config_(std::move(config))
    , account_(std::move(account))
    , languageSettings_(languageSettings ? languageSettings : &LanguageSettings::shared())
    , defaults_(defaults)
    , screenAccessPreflight_(screenAccessPreflight ? std::move(screenAccessPreflight)
                                                   : std::function<bool()>(&screenCapturePreflight))
    , hintsCommands_(std::make_unique<HintsCommands>())
    , permissions_(std::make_unique<PermissionMonitor>(screenAccessPreflight_))
    , toasts_(toasts ? std::move(toasts) : std::make_unique<ToastCenter>(toastDismissSeconds))
    , screenCaptureAllowed_(&screenCapturePreflight)
    , regionCapturer_([] { return Screenshot::captureRegion(); })
    , fullScreenCapturer_([] { return Screenshot::captureFullScreen(); })
    , onScreen_(&WindowVisibility::onScreenNumbers)
{
    // Following is on until the user stores "off"; the hint flag below has the opposite default,
    // since a missing value reads as false.
    followTranscript_ = defaults_->boolValue(followKey).value_or(true);
    hideHotkeysHint_ = defaults_->value(hintHiddenKey).toBool();
}

// The pipeline may be null here, when make() ends before it has assigned one. It is destroyed
// before the account because it was handed the account's session control and token source.
TessaryModel::~TessaryModel()
{
    // Nothing the owned objects do while they go may reach this half-destroyed model.
    if (pipeline_) {
        AnswerRunner* runner = pipeline_->answer();
        // The QPointer checks inside the hooks do not help at this point: a QPointer is cleared
        // only in the QObject base destructor, which runs after this body and after the members
        // are gone. So each hook is replaced by hand.
        runner->setOnWillStart({});
        // Connections, too, would otherwise last until the QObject base destructor, and a late
        // signal would run a slot on members that no longer exist.
        disconnect(runner, nullptr, this, nullptr);
        disconnect(pipeline_.get(), nullptr, this, nullptr);
        pipeline_->setStartGate({});
        pipeline_->setImages({});
        pipeline_->setImagesConsumedHandler([] {});
        pipeline_->setUnsentImagesCheck([] { return false; });
    }
    if (account_)
        disconnect(account_.get(), nullptr, this, nullptr);
    if (languageSettings_)
        disconnect(languageSettings_, nullptr, this, nullptr);
    disconnect(permissions_.get(), nullptr, this, nullptr);
    pipeline_.reset();
    account_.reset();
}

// A factory coroutine, because a constructor cannot await the store and the pipeline. Until it
// returns, the model has no pipeline and must not be used by others.
QCoro::Task<std::unique_ptr<TessaryModel>> TessaryModel::make(AppConfig config,
    std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<SessionStore> store,
    std::optional<InterviewPipeline::AudioSources> audio, std::unique_ptr<AccountController> account,
    std::function<bool()> screenAccessPreflight, std::unique_ptr<ToastCenter> toasts, UserDefaults* defaults,
    LanguageSettings* languageSettings, InterviewPipelineTiming pipelineTiming)
{
    // `config` is copied here, not moved: the store, the pipeline's copy and the default audio
    // below still read it.
    std::unique_ptr<TessaryModel> model(new TessaryModel(config, std::move(screenAccessPreflight),
        std::move(toasts), defaults, languageSettings, std::move(account)));

    // The given store, else the factory's with its warning.
    std::shared_ptr<PersistentSessionStore> persistent;
    if (!store) {
        AppConfig storeConfig = config;
        PipelineFactories::StoreResult made = co_await PipelineFactories::makeStore(std::move(storeConfig));
        store = made.store;
        persistent = made.persistent;
        model->storeWarning_ = made.warning;
    } else {
        // Null when the caller's store is of another kind; its write state is then simply not
        // watched.
        persistent = std::dynamic_pointer_cast<PersistentSessionStore>(store);
    }
    // The user learns when the session stops being saved, and when it is saved again.
    if (persistent) {
        // The store is shared and can outlive the model, so the callback holds a QPointer instead
        // of `this`.
        const QPointer<TessaryModel> watching(model.get());
        persistent->watchWriteState(model.get(), [watching](const SessionWriteState& state) {
            if (watching)
                watching->sessionWriteStateChanged(state);
        });
    }

    model->sendImages_ = config.llm.supportsImages;

    AppConfig ownCopy = pipelineConfig(config);

    // The default sources follow the configuration as loaded, not the copy.
    InterviewPipeline::AudioSources sources = audio ? std::move(*audio) : defaultAudio(config);
    std::shared_ptr<AccessTokenSource> tokens;
    if (model->account_)
        tokens = model->account_->credentials();
    // A placeholder for construction only; wire() puts the real screenshot queue in its place.
    InterviewPipeline::ImageProvider noImages = [] { return QList<ImageAttachment> {}; };
    std::unique_ptr<InterviewPipeline> pipeline
        = co_await PipelineFactories::makePipeline(std::move(ownCopy), std::move(sources),
            std::move(generator), std::move(store), std::move(noImages), std::move(tokens), pipelineTiming);
    // Must come before wire(), which reads pipeline_ at once and may even ask it to stop.
    model->pipeline_ = std::move(pipeline);

    model->wire();
    co_return model;
}

// Forces the microphone off and takes questions from the system audio alone, whatever the user
// configured: a configuration with microphone = true comes out with false. It works on a copy, so
// config_ keeps the user's values. make() and replaceServices() both go through it, which keeps
// the rule in force after a change of services.
AppConfig TessaryModel::pipelineConfig(AppConfig config)
{
    config.audio.microphone = false;
    config.questionDetection.sources = QuestionSourcesMode::system;
    return config;
}

// Switches to services that need no sign-in. The flag is set first, so that startGate() skips the
// account test from here on; the language choice is still required.
void TessaryModel::useOwnServices()
{
    ownServices_ = true;
    if (account_) {
        disconnect(account_.get(), nullptr, this, nullptr);
        // Moved aside, not destroyed: the pipeline still holds this account's session control
        // until the next call. With account_ now null, the code that tests it treats the model as
        // having no account.
        retiredAccount_ = std::move(account_);
    }
    pipeline_->setSessionControl(nullptr);
    const QPointer<TessaryModel> self(this);
    // Set again because a model made without an account got no gate in wire().
    pipeline_->setStartGate([self]() -> std::optional<QString> {
        if (!self)
            return std::nullopt;
        return self->startGate();
    });
    emit changed();
}

// Expects config_ and sendImages_ to be current before the services are built. The token source is
// passed on only when there is an account and the new configuration uses the backend; after
// useOwnServices() it is therefore null.
void TessaryModel::replaceServices(AppConfig config)
{
    config_ = std::move(config);
    sendImages_ = config_.llm.supportsImages;
    std::shared_ptr<AccessTokenSource> tokens;
    if (account_ && config_.usesBackend())
        tokens = account_->credentials();
    // The existing answer runner is handed over, and wire() is not run a second time: its
    // connections to the runner were made once, at the start.
    pipeline_->replaceServices(PipelineFactories::services(pipelineConfig(config_), tokens, pipeline_->answer()));
    emit changed();
}

InterviewPipeline::AudioSources TessaryModel::defaultAudio(const AppConfig& config)
{
    // Without a speech service there is nothing to feed, so the result has no sources at all.
    if (!config.stt)
        return {};
    if (config.stt->provider == STTProvider::mock)
        return PipelineFactories::mockAudio(config);
    // The sources outlive the controller; only the system audio is ever captured.
    AudioCaptureController controller { CaptureClock() };
    InterviewPipeline::AudioSources audio;
    audio.insert(AudioSourceKind::system, controller.system());
    return audio;
}

// The subscriptions and hooks, in this order.
void TessaryModel::wire()
{
    InterviewPipeline* pipeline = pipeline_.get();
    AnswerRunner* runner = pipeline->answer();
    const QPointer<TessaryModel> self(this);

    // A stored choice goes to the pipeline; else the configured language is only shown as the suggestion.
    if (languageSettings_->hasExplicitInterviewLanguage()) {
        // Done before the connect below, which reports later changes only; otherwise a stored
        // language would not reach the pipeline until the user picked one again.
        pipeline->setInterviewLanguage(code(languageSettings_->interviewLanguage()));
    } else if (auto configured = InterviewLanguages::fromCode(config_.context.language)) {
        languageSettings_->showDefaultInterviewLanguage(*configured);
    }

    // Later choices; the signal carries no current value.
    connect(languageSettings_, &LanguageSettings::interviewLanguageChanged, this,
        [this](InterviewLanguage language) {
            pipeline_->setInterviewLanguage(code(language));
            emit changed();
        });
    // A choice publishes the language before it clears the need to choose, which the start gate reads.
    connect(languageSettings_, &LanguageSettings::needsInterviewLanguageChoiceChanged, this,
        &TessaryModel::changed);

    // Without an account neither a gate nor a session control is installed here; useOwnServices()
    // can still add a gate later.
    if (account_) {
        // Starts need a signed-in user with a chosen language.
        pipeline->setStartGate([self]() -> std::optional<QString> {
            if (!self)
                return Localizer::string(
                    "Sign-in required: sign in with your email on the sign-in screen, then press \"Start\".");
            return self->startGate();
        });
        pipeline->setSessionControl(account_->sessions());

        // A sign-out during a run stops it.
        AccountController* account = account_.get();
        // Reads account_ again when the signal arrives instead of using the local pointer, because
        // useOwnServices() may have emptied it.
        connect(account, &AccountController::stateChanged, this,
            [this] { accountStateChanged(account_ && account_->isSignedIn()); });
        // The braces form one initializer list, so the signals in it must all have the same
        // signature; one with other parameters needs its own connect.
        for (auto signal : { &AccountController::stateChanged, &AccountController::infoChanged,
                 &AccountController::devicesChanged, &AccountController::stepChanged,
                 &AccountController::isBusyChanged, &AccountController::messageChanged,
                 &AccountController::isAuthConfigLoadedChanged, &AccountController::updateRequiredChanged,
                 &AccountController::recommendedUpdateURLChanged,
                 &AccountController::isUpdateRecommendedChanged })
            connect(account, signal, this, &TessaryModel::changed);

        // A required update stops listening: the current requirement first; the controller signals changes
        // only.
        if (account->updateRequired())
            stopListening();
        connect(account, &AccountController::updateRequiredChanged, this, [this] {
            if (account_ && account_->updateRequired())
                stopListening();
        });
    }

    // The screenshot queue's hooks.
    pipeline->setImages([self] { return self ? self->images() : QList<ImageAttachment> {}; });
    pipeline->setImagesConsumedHandler([self] {
        if (self)
            self->consumeScreenshots(true);
    });
    pipeline->setUnsentImagesCheck([self] { return self && self->hasUnsentImages(); });

    // The end of an answer: the runner reports every assignment, only real changes count, read on a later
    // turn.
    lastIsGenerating_ = runner->isGenerating();
    // Filters out repeats: starting from false, the reports true, true, false set the flag, are
    // ignored, and then queue generationFinished exactly once.
    connect(runner, &AnswerRunner::isGeneratingChanged, this, [this](bool generating) {
        if (generating == lastIsGenerating_)
            return;
        lastIsGenerating_ = generating;
        if (!generating)
            QMetaObject::invokeMethod(this, &TessaryModel::generationFinished, Qt::QueuedConnection);
    });

    // Gives the id of the newest transcript line, or nothing while the transcript is empty. The
    // start hook below uses it to note where the next answer belongs.
    lastLineID_ = [self]() -> std::optional<QString> {
        if (!self || self->pipeline_->transcript().isEmpty())
            return std::nullopt;
        return self->pipeline_->transcript().last().id;
    };

    // The previous answer's last state is mirrored before the new one is anchored.
    runner->setOnWillStart([self] {
        if (!self)
            return;
        self->syncAnswer();
        self->pendingAnchor_ = self->lastLineID_();
    });

    // The answer cards follow the runner on a later turn, when its new values are in place.
    connect(runner, &AnswerRunner::willChange, this, &TessaryModel::syncAnswer, Qt::QueuedConnection);
    // Unlike syncAnswer above, these are not queued: on the same thread changed() is emitted at
    // once, so an observer may see the runner's new text before the answer cards have caught up.
    connect(runner, &AnswerRunner::questionChanged, this, &TessaryModel::changed);
    connect(runner, &AnswerRunner::answerChanged, this, &TessaryModel::changed);
    connect(runner, &AnswerRunner::errorMessageChanged, this, &TessaryModel::changed);
    connect(runner, &AnswerRunner::isGeneratingChanged, this, &TessaryModel::changed);
    connect(runner, &AnswerRunner::answerMayBeTruncatedChanged, this, &TessaryModel::changed);
    connect(runner, &AnswerRunner::statusChanged, this, &TessaryModel::changed);

    connect(pipeline, &InterviewPipeline::phaseChanged, this, &TessaryModel::changed);
    connect(pipeline, &InterviewPipeline::transcriptChanged, this, &TessaryModel::changed);
    connect(pipeline, &InterviewPipeline::questionsChanged, this, &TessaryModel::changed);
    connect(pipeline, &InterviewPipeline::sourcesChanged, this, &TessaryModel::changed);
    connect(pipeline, &InterviewPipeline::issuesChanged, this, &TessaryModel::changed);
    connect(pipeline, &InterviewPipeline::noticeChanged, this, &TessaryModel::changed);

    // Toasts for the pipeline's issues, starting with the current ones.
    showToasts(pipeline->issues());
    connect(pipeline, &InterviewPipeline::issuesChanged, this, &TessaryModel::showToasts);

    connect(permissions_.get(), &PermissionMonitor::changed, this, &TessaryModel::changed);

    // The screen-recording warning, read again whenever the application becomes active.
    refreshScreenRecordingWarning();
    // The cast gives null under a plain QCoreApplication; the warning then keeps the value read
    // just above.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                refreshScreenRecordingWarning();
        });
    }
}

// No value lets the start go ahead; a sentence refuses it and tells the user why. The sign-in is
// tested before the language, so someone lacking both is told about the sign-in first.
std::optional<QString> TessaryModel::startGate() const
{
    if (!ownServices_ && (!account_ || !account_->isSignedIn()))
        return Localizer::string(
            "Sign-in required: sign in with your email on the sign-in screen, then press \"Start\".");
    if (languageSettings_ && languageSettings_->needsInterviewLanguageChoice())
        return Localizer::string(
            "Choose the interview language first: pick it on the welcome screen, then press \"Start\".");
    return std::nullopt;
}

void TessaryModel::refreshScreenRecordingWarning()
{
    if (screenAccessPreflight_())
        setScreenRecordingWarning(std::nullopt);
    else
        setScreenRecordingWarning(ScreenshotError::permissionDenied().message());
}

// MARK: - Flags

void TessaryModel::setFollowTranscript(bool follow)
{
    // Member and stored value are both set before the signals, so a slot that reads either one
    // sees the new choice. There is no comparison with the old value: setting the same one still
    // signals.
    followTranscript_ = follow;
    defaults_->setValue(followKey, follow);
    emit followTranscriptChanged(follow);
    emit changed();
}

// Changes the lasting preference and not hotkeysHintVisible_; hintsShownByUser() reads the
// preference the next time the hints are shown.
void TessaryModel::setHideHotkeysHint(bool hide)
{
    hideHotkeysHint_ = hide;
    defaults_->setValue(hintHiddenKey, hide);
    emit hideHotkeysHintChanged(hide);
    emit changed();
}

void TessaryModel::setHotkeysHintVisible(bool visible)
{
    publish(hotkeysHintVisible_, visible, &TessaryModel::hotkeysHintVisibleChanged);
}

void TessaryModel::setOverlayError(std::optional<QString> error)
{
    publish(overlayError_, std::move(error), &TessaryModel::overlayErrorChanged);
}

void TessaryModel::setPanelNotice(std::optional<QString> notice)
{
    publish(panelNotice_, std::move(notice), &TessaryModel::panelNoticeChanged);
}

// MARK: - Listening

void TessaryModel::startListening()
{
    // Clears the previous message first, so that whatever this start reports is not wiped
    // afterwards.
    setMessage({});
    pipeline_->startListening();
}

// Returns without waiting for the stop to complete, so a caller must not count on the pipeline
// having stopped when this returns.
void TessaryModel::stopListening()
{
    async::spawn(this, [self = QPointer<TessaryModel>(this)] { return stopPipeline(self); });
}

// Does nothing when the pipeline is neither listening nor able to start.
void TessaryModel::toggleListening()
{
    if (pipeline_->isListening())
        stopListening();
    else if (pipeline_->canStartListening())
        startListening();
}

void TessaryModel::answerLastUtterance()
{
    setMessage({});
    async::spawn(this, [self = QPointer<TessaryModel>(this)] { return answerPipeline(self); });
}

void TessaryModel::stopAnswer()
{
    pipeline_->stopAnswer();
    if (awaitingShotResult_) {
        // Cleared before the status is posted, so a second stop does not add another "Stopped."
        // entry.
        awaitingShotResult_ = false;
        postStatus(Localizer::string("Stopped."), ChatStatus::Kind::error);
    }
}

// Clears the model's own lists before the first await, so the old answers and notes are gone while
// the pipeline is still resetting. The confirmation waits until the reset has finished.
QCoro::Task<> TessaryModel::resetContext()
{
    const QPointer<TessaryModel> self(this);
    // Without thumbnails no notes arise: the queue is simply emptied.
    capturedThumbnails_.clear();
    consumeScreenshots(false);
    awaitingShotResult_ = false;
    setScreenshotNotes({});
    setChatStatuses({});
    clearAnswers();
    InterviewPipeline* pipeline = pipeline_.get();
    co_await pipeline->resetSession();
    // The model may have been destroyed during the await, so no member may be touched before this
    // check.
    if (!self)
        co_return;
    setMessage(Localizer::string("Context reset."));
}

// Showing the hints also starts listening, except in test mode. The two steps are independent:
// with isTestMode false and the hint hidden by preference, no hint appears but listening still
// starts. A run already in progress is left alone, and its message is kept.
void TessaryModel::hintsShownByUser(bool isTestMode)
{
    setHotkeysHintVisible(!isTestMode && !hideHotkeysHint_);
    if (!isTestMode && !pipeline_->isListening() && pipeline_->canStartListening()) {
        setMessage({});
        pipeline_->startListening();
    }
}

} // namespace tessary
