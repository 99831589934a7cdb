/*
 * Turns captured audio into transcript lines, detected questions and generated answers. A run
 * moves through idle, starting, listening and stopping: startListening opens an optional backend
 * session, launchSources spawns one runSource loop for each enabled source, and stopListening
 * winds everything down in a fixed order. In each loop pumpFrames feeds speech recognition and
 * turn detection; final utterances pass through handle, detect and begin to the answer runner.
 * Work that outlives a suspension holds the pipeline through a QPointer and checks it again after
 * waiting. The run token in run_ keeps late work of an older run away from the current one.
 */
#include "InterviewPipeline/InterviewPipeline.h"

#include "Async/AwaitWithTimeout.h"
#include "Async/Cancelled.h"
#include "Async/ContinuousClock.h"
#include "Async/Drain.h"
#include "Async/Post.h"
#include "Async/TaskGroup.h"
#include "AudioCapture/ZeroBytes.h"
#include "Core/BackendFailure.h"
#include "Core/DiagnosticLog.h"
#include "InterviewPipeline/ErrorDescription.h"
#include "InterviewPipeline/PermissionHints.h"
#include "InterviewPipeline/SourceGatedDetector.h"
#include "Localization/Localizer.h"
#include "QuestionDetection/QuestionDeduplicator.h"
#include "Transcription/TranscriptSessionStitcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

namespace tessary {

namespace {

// The key is the source text itself, so changing a literal at a call site also changes what the
// localizer looks up.
QString text(const char* key)
{
    return Localizer::string(QString::fromUtf8(key));
}

// For the microphone source this gives "[pipeline] microphone: ".
QString logPrefix(AudioSourceKind kind)
{
    return QStringLiteral("[pipeline] ") + rawValue(kind) + QStringLiteral(": ");
}

// Names the issue that apply reports on a recognition failure and clears on a connection. Both
// sides have to build the name here, because the name is what ties the clearing to the report.
QString recognitionComponent(AudioSourceKind kind)
{
    return Localizer::string(QStringLiteral("Recognition (%1$@)"), { PermissionHints::title(kind).toLower() });
}

// A source that is still starting counts as active, so question detection does not shut it out
// before its first audio arrives.
bool isActiveState(const SourceState& state)
{
    return state.kind == SourceState::Kind::running || state.kind == SourceState::Kind::starting;
}

// Sorted by raw value ("microphone" before "system").
std::vector<AudioSourceKind> sortedByRawValue(const QSet<AudioSourceKind>& kinds)
{
    // QSet iterates in no defined order; sorting keeps the logged list and the launch order the
    // same from run to run.
    std::vector<AudioSourceKind> sorted(kinds.begin(), kinds.end());
    std::sort(sorted.begin(), sorted.end(),
              [](AudioSourceKind a, AudioSourceKind b) { return rawValue(a) < rawValue(b); });
    return sorted;
}

} // namespace

// The answer runner is created in the body, after config_ and store_ have been initialised, with
// this object as its Qt parent. activeSources_ has to exist before buildQuestionPipeline runs,
// because the detector gate keeps a share of that box.
InterviewPipeline::InterviewPipeline(AppConfig config, AudioSources audio, TranscriptionFactory makeTranscription,
                                     std::shared_ptr<AnswerGenerator> generator,
                                     std::shared_ptr<QuestionDetector> detector, std::shared_ptr<SessionStore> store,
                                     ImageProvider images, LanguageTranscriptionFactory makeLanguageTranscription,
                                     InterviewPipelineTiming timing, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      timing_(timing),
      answer_(nullptr),
      store_(std::move(store)),
      audio_(std::move(audio)),
      makeTranscription_(std::move(makeTranscription)),
      makeLanguageTranscription_(std::move(makeLanguageTranscription)),
      activeSources_(std::make_shared<async::LockedBox<QSet<AudioSourceKind>>>()),
      images_(std::move(images))
{
    answer_ = new AnswerRunner(std::move(generator), store_, config_.context, config_.llm.supportsImages, {}, this);

    buildQuestionPipeline(std::move(detector));
    resetSourceStates();

    // When an answer ends, the question it answered is marked answered.
    connect(answer_, &AnswerRunner::isGeneratingChanged, this, [this](bool generating) {
        // A repeated signal with the same value is dropped, so one answer ending marks at most one
        // question.
        if (generating == lastIsGenerating_)
            return;
        lastIsGenerating_ = generating;
        if (generating || !answeringKey_)
            return;
        const qint64 key = *answeringKey_;
        // The key is cleared before the marking is spawned, so a later end of generation cannot
        // mark the same question twice.
        answeringKey_.reset();
        async::spawn(this, [self = QPointer<InterviewPipeline>(this), key]() -> QCoro::Task<> {
            if (self)
                self->questionPipeline_->markAnswered(key);
            co_return;
        });
    });
    connect(answer_, &AnswerRunner::willChange, this, &InterviewPipeline::willChange);
}

// Wraps the detector in a source gate and puts a new question pipeline behind it. The enabled set
// and the source mode are captured by value, so a changed config takes effect only through another
// call; the active set is shared and follows the run live.
void InterviewPipeline::buildQuestionPipeline(std::shared_ptr<QuestionDetector> detector)
{
    const QSet<AudioSourceKind> enabled = enabledSources();
    // Runs wherever detection runs: reads the active set under its lock, falls back to the enabled sources
    // between runs.
    auto allows = [active = activeSources_, enabled, mode = config_.questionDetection.sources](AudioSourceKind kind) {
        QSet<AudioSourceKind> sources = active->get();
        if (sources.isEmpty())
            sources = enabled;
        return effectiveQuestionSources(mode, sources).contains(kind);
    };
    auto gate = std::make_shared<SourceGatedDetector>(std::move(detector), std::move(allows));
    // The question pipeline is given every source kind, which leaves the choice of sources to the
    // gate in front of the detector.
    QSet<AudioSourceKind> every(allAudioSourceKinds.begin(), allAudioSourceKinds.end());
    questionPipeline_ = std::make_shared<QuestionPipeline>(
        std::move(gate),
        QuestionDeduplicator(DeduplicatorConfig { .window = 60, .extensionWindow = 20, .similarity = 0.85, .repeatWindow = 6 }),
        std::move(every), false);
}

void InterviewPipeline::resetSourceStates()
{
    const QSet<AudioSourceKind> enabled = enabledSources();
    for (AudioSourceKind kind : allAudioSourceKinds)
        sources_.insert(kind, SourceStatus(enabled.contains(kind) ? SourceState::idle() : SourceState::off()));
}

// Swaps config, factories, generator and detector at once when idle. During a run they are parked
// instead, and setPhase applies them on the return to idle; a second call before then replaces the
// parked set, so the latest one wins.
void InterviewPipeline::replaceServices(Services services)
{
    if (phase_ == ListeningPhase::idle)
        applyServices(std::move(services));
    else
        pendingServices_ = std::move(services);
}

void InterviewPipeline::applyServices(Services services)
{
    // The argument is already a separate object, moved out of the parked one when setPhase calls,
    // so clearing here loses nothing. Without it, the next return to idle would apply the emptied
    // services again.
    pendingServices_.reset();
    emit willChange();
    const bool usedBackend = config_.usesBackend();
    config_ = std::move(services.config);
    // Leaving the backend drops the session control, after which a start launches the sources
    // directly. A config that stays on the backend keeps the control it has.
    if (usedBackend && !config_.usesBackend())
        sessionControl_.reset();
    makeTranscription_ = std::move(services.makeTranscription);
    makeLanguageTranscription_ = std::move(services.makeLanguageTranscription);
    answer_->setGenerator(std::move(services.generator), config_.llm.supportsImages);
    answer_->setContext(config_.context);
    // A language the user applied outlives the config change; the new config's language is used
    // only when there is none.
    answer_->setLanguage(appliedExplicitLanguage_.value_or(config_.context.language));
    // Detection under way keeps the pipeline it started with.
    buildQuestionPipeline(std::move(services.detector));
    resetSourceStates();
    emit sourcesChanged(sources_);
}

// Releasing the pipeline cancels and stops nothing; its tasks hold it weakly and skip what is left.
InterviewPipeline::~InterviewPipeline() = default;

// MARK: - Derived values

QSet<AudioSourceKind> InterviewPipeline::enabledSources() const
{
    // A source needs both its config switch and an entry in audio_; a switch that is on without a
    // matching source does not count.
    QSet<AudioSourceKind> enabled;
    if (config_.audio.system && audio_.contains(AudioSourceKind::system))
        enabled.insert(AudioSourceKind::system);
    if (config_.audio.microphone && audio_.contains(AudioSourceKind::microphone))
        enabled.insert(AudioSourceKind::microphone);
    return enabled;
}

QString InterviewPipeline::interviewLanguageCode() const
{
    return appliedExplicitLanguage_.value_or(config_.context.language);
}

// Compares what was asked for with what the run uses. With "en" applied and "de" requested during
// a run this is true, and it turns false when applyRequestedLanguage copies the request at the
// next start.
bool InterviewPipeline::hasPendingInterviewLanguage() const
{
    return requestedLanguage_ && (!appliedExplicitLanguage_ || *appliedExplicitLanguage_ != *requestedLanguage_);
}

// Gives the first reason that applies, in the order start gate, missing stt section, no enabled
// source. An empty result means a start is possible as far as configuration goes; the phase is
// checked separately by the callers.
std::optional<QString> InterviewPipeline::listeningUnavailableReason() const
{
    if (startGate_) {
        if (auto reason = startGate_())
            return reason;
    }
    if (!config_.stt)
        return text("The config has no stt section: only manual mode is available (type a question or use the last "
                    "utterance). Add stt, for example provider \"deepgram\" or \"mock\", and restart the app.");
    if (enabledSources().isEmpty())
        return text("All audio sources are off: enable audio.system in the config.");
    return std::nullopt;
}

bool InterviewPipeline::canStartListening() const
{
    return phase_ == ListeningPhase::idle && !listeningUnavailableReason();
}

// Stopping counts as not listening, although a new start is still refused until the phase is back
// to idle.
bool InterviewPipeline::isListening() const
{
    return phase_ == ListeningPhase::starting || phase_ == ListeningPhase::listening;
}

// Picks the sources whose speech may raise questions. In system mode with only the microphone
// active it yields the microphone, so a run without system audio can still detect questions. In
// both mode the active set is used as it is, and an empty set means both kinds.
QSet<AudioSourceKind> InterviewPipeline::effectiveQuestionSources(QuestionSourcesMode mode,
                                                                  const QSet<AudioSourceKind>& active)
{
    switch (mode) {
    case QuestionSourcesMode::microphone:
        return { AudioSourceKind::microphone };
    case QuestionSourcesMode::system:
        if (active.contains(AudioSourceKind::microphone) && !active.contains(AudioSourceKind::system))
            return { AudioSourceKind::microphone };
        return { AudioSourceKind::system };
    case QuestionSourcesMode::both:
        if (!active.isEmpty())
            return active;
        return { AudioSourceKind::system, AudioSourceKind::microphone };
    }
    // Reached only when the mode matches none of the cases above; the empty set then lets no
    // source through.
    return {};
}

// MARK: - Setters

void InterviewPipeline::setSessionControl(std::shared_ptr<InterviewSessionControl> control)
{
    // The test uses the config in force now. A control passed while a backend config is still
    // parked is dropped, so it has to be set after that config has been applied.
    sessionControl_ = config_.usesBackend() ? std::move(control) : nullptr;
}

// During a run the code is only recorded, since the recognition services were created with the
// earlier language. startListening applies it to the next run.
void InterviewPipeline::setInterviewLanguage(std::optional<QString> code)
{
    requestedLanguage_ = std::move(code);
    if (phase_ == ListeningPhase::idle)
        applyRequestedLanguage();
}

// Copies the request as it stands, so an unset request also removes an earlier explicit language
// and the answer runner goes back to the config's.
void InterviewPipeline::applyRequestedLanguage()
{
    appliedExplicitLanguage_ = requestedLanguage_;
    answer_->setLanguage(requestedLanguage_.value_or(config_.context.language));
}

// MARK: - Starting a run

void InterviewPipeline::startListening()
{
    if (phase_ != ListeningPhase::idle)
        return;
    if (listeningUnavailableReason())
        return;
    // Has to come before the sources launch, because runSource hands the applied language to the
    // transcription factory.
    applyRequestedLanguage();
    // Each run gets a new number. Tasks and session callbacks carry the one they were started
    // with, and most of their effects are skipped once run_ has moved on.
    const int token = ++run_;
    setPhase(ListeningPhase::starting);
    setIssues({});
    setNotice({});

    if (!sessionControl_) {
        launchSources(token);
        return;
    }

    // Taken now and handed to the start task, so this run's session waits for the close of the one
    // before it even if that close is still under way.
    auto previousStop = sessionStopTask_;
    // Any thread: hops to the main thread, where events of an older run are dropped.
    auto onEvent = [self = QPointer<InterviewPipeline>(this), token](InterviewSessionEvent event) {
        async::postToMain([self, token, event] {
            if (!self || self->run_ != token)
                return;
            if (event.kind == InterviewSessionEvent::Kind::ended)
                self->sessionEnded(message(event.end));
        });
    };
    sessionStartTask_ = async::spawn(this, &InterviewPipeline::openSession, QPointer<InterviewPipeline>(this), token,
                                     sessionControl_, std::move(previousStop), std::move(onEvent));
}

// The start task: waits for the previous run's session close, then opens this run's session.
QCoro::Task<> InterviewPipeline::openSession(std::stop_token stop, QPointer<InterviewPipeline> self, int token,
                                             std::shared_ptr<InterviewSessionControl> control,
                                             std::optional<async::TaskHandle<>> previousStop,
                                             std::function<void(InterviewSessionEvent)> onEvent)
{
    // Opening while the previous close is still running would let the two calls on the control
    // overlap. The outcome of the close does not matter here, so its error is swallowed and the
    // start goes on.
    if (previousStop && previousStop->isValid()) {
        try {
            co_await previousStop->join();
        } catch (...) {
        }
    }
    if (stop.stop_requested())
        co_return;

    std::exception_ptr failure;
    bool cancelled = false;
    try {
        co_await control->start(std::move(onEvent));
    } catch (const async::Cancelled&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (cancelled)
        co_return;
    // The pipeline may have been destroyed, stopped or restarted while the session was opening.
    // This comes before the failure is looked at, so an error from an abandoned start is not shown
    // to the user.
    if (!self || self->run_ != token || self->phase_ != ListeningPhase::starting)
        co_return;
    if (failure) {
        self->failSessionStart(failure);
        co_return;
    }
    // A stop cancelled this start while the session opened: the stop closes it, nothing is launched.
    if (stop.stop_requested())
        co_return;
    self->launchSources(token);
}

// Returns the run to idle without calling closeSession, as no session was opened. The issue is
// reported before the phase changes, so observers of the phase already find the reason.
void InterviewPipeline::failSessionStart(const std::exception_ptr& error)
{
    const QString description = errorDescription(error);
    DiagnosticLog::write(QStringLiteral("[pipeline] interview session did not open: ") + description);
    report({ text("Interview session"), description, std::nullopt, false });
    sessionStartTask_.reset();
    setPhase(ListeningPhase::idle);
}

void InterviewPipeline::launchSources(int token)
{
    const QSet<AudioSourceKind> enabled = enabledSources();
    // Filled before any loop starts, so the detector gate sees this run's sources from the first
    // utterance; refreshActive narrows the set later as sources fail or finish.
    activeSources_->set(enabled);

    const std::vector<AudioSourceKind> order = sortedByRawValue(enabled);
    QStringList names;
    for (AudioSourceKind kind : order)
        names.append(rawValue(kind));
    DiagnosticLog::writeVerbose(QStringLiteral("[pipeline] listening start: sources ") + names.join(QStringLiteral(", ")));

    // Goes over every kind, not just the enabled ones, so a failed or stopped state left by the
    // last run is overwritten.
    for (AudioSourceKind kind : allAudioSourceKinds) {
        updateSource(kind, [&](SourceStatus& status) {
            status.state = enabled.contains(kind) ? SourceState::starting() : SourceState::off();
        });
    }

    for (AudioSourceKind kind : order) {
        auto body = [self = QPointer<InterviewPipeline>(this), kind, token](std::stop_token stop) -> QCoro::Task<> {
            if (!self)
                co_return;
            co_await runSource(self, kind, token, stop);
            // Called however runSource returns, including its early exits for a missing source or
            // service; otherwise the run would wait forever for a source that never began.
            if (self)
                self->sourceFinished(kind, token);
        };
        sourceTasks_.insert(kind, async::spawn(this, std::move(body)));
    }
}

// MARK: - One source's loop

QCoro::Task<> InterviewPipeline::runSource(QPointer<InterviewPipeline> self, AudioSourceKind kind, int token,
                                           std::stop_token stop)
{
    // The pointer is used unchecked up to the first await: the caller has just tested it and
    // nothing has suspended since.
    const std::shared_ptr<AudioSource> source = self->audio_.value(kind);
    if (!source)
        co_return;
    // The language-aware factory wins when both are set. It receives the explicit language as an
    // optional, unset when the user chose none.
    const std::shared_ptr<TranscriptionService> service = self->makeLanguageTranscription_
        ? self->makeLanguageTranscription_(kind, self->appliedExplicitLanguage_)
        : (self->makeTranscription_ ? self->makeTranscription_(kind) : nullptr);
    if (!service)
        co_return;
    // Registered before the source starts, so a stop that arrives during a slow start can already
    // find the service in stopComponents.
    self->services_.insert(kind, service);
    const QString title = PermissionHints::title(kind);
    const InterviewPipelineTiming timing = self->timing_;
    self->sourceOwners_.insert(kind, token);

    // Only the run that started the source stops it: a late loop of an ended run must not stop the
    // source a newer run is using.
    auto stopSourceIfOwned = [&self, kind, token]() -> bool {
        if (self && self->sourceOwners_.value(kind, 0) != token)
            return false;
        if (self)
            self->sourceOwners_.remove(kind);
        return true;
    };

    AudioFrameStream frames;
    std::exception_ptr startError;
    try {
        frames = co_await source->start();
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        // An error from an older run is dropped, as the status and issues now describe a newer
        // one.
        if (!self || token != self->run_)
            co_return;
        bool permissionDenied = false;
        QString description;
        try {
            // Rethrown to tell a typed audio error, which knows whether permission was denied,
            // from any other exception, which only yields a description.
            std::rethrow_exception(startError);
        } catch (const AudioSourceError& e) {
            permissionDenied = e.kind() == AudioSourceError::Kind::permissionDenied;
            description = e.message();
        } catch (...) {
            description = errorDescription(startError);
        }
        DiagnosticLog::write(logPrefix(kind) + QStringLiteral("source start failed (")
                             + (permissionDenied ? QStringLiteral("no permission") : description) + QStringLiteral(")"));
        self->updateSource(kind, [&](SourceStatus& s) { s.state = SourceState::failed(description, permissionDenied); });
        self->report({ title, description,
                       permissionDenied ? std::optional<QString>(PermissionHints::hint(kind)) : std::nullopt,
                       permissionDenied });
        // Takes the failed source out of the active set, so in system mode detection can fall back
        // to the microphone when that is the one left.
        self->refreshActive();
        co_return;
    }

    // The source did start, but nobody wants it any more. It has to be stopped here, since the
    // normal stop at the end of the loop is never reached.
    if (!self || token != self->run_ || stop.stop_requested()) {
        if (stopSourceIfOwned())
            co_await source->stop();
        co_return;
    }

    DiagnosticLog::writeVerbose(logPrefix(kind) + QStringLiteral("source started"));
    self->updateSource(kind, [](SourceStatus& s) { s.state = SourceState::running(); });
    // The first source to run moves the whole pipeline to listening; a second one finds the phase
    // already changed.
    if (self->phase_ == ListeningPhase::starting)
        self->setPhase(ListeningPhase::listening);
    self->refreshActive();

    // 500 frames of 20 ms: ten seconds of audio for a reader that lags.
    auto sttFeed = async::AsyncStream<AudioFrame>::make(async::Buffering::Newest, 500);
    // Each reader gets its own buffer, so a slow recogniser cannot hold back turn detection or the
    // other way round.
    auto turnFeed = async::AsyncStream<AudioFrame>::make(async::Buffering::Newest, 500);

    TurnDetectorConfig turnConfig = TurnDetectorConfig::fromConfig(self->config_.turnDetection);
    // These three values are fixed here and override whatever fromConfig derived from the config.
    turnConfig.windowDuration = 0.032;
    turnConfig.speechThreshold = 0.5;
    turnConfig.pendingTolerance = 0.1;
    const TurnDetector turnDetector(turnConfig);
    TurnEventStream turns = turnDetector.events(turnFeed);

    // All result streams are obtained before pumpFrames starts, so the readers are connected by
    // the time the first frame goes into the feeds.
    TranscriptEventStream transcript = co_await service->transcribe(sttFeed);
    TranscriptionStatusStream statuses = co_await service->statusUpdates();
    AudioSourceStateStream states = co_await source->stateUpdates();

    auto followStatuses = [self, kind, statuses](std::stop_token st) -> QCoro::Task<> {
        while (auto status = co_await statuses->next(st)) {
            if (!self)
                co_return;
            self->apply(*status, kind);
        }
    };
    auto followStates = [self, kind, states](std::stop_token st) -> QCoro::Task<> {
        while (auto state = co_await states->next(st)) {
            if (!self)
                co_return;
            if (state->kind == AudioSourceState::Kind::failed)
                self->sourceFailed(kind, state->message);
        }
    };
    // The two followers stay outside the task group below. The group waits for all its children,
    // and a status or state stream that stays open after the audio ends would keep it from
    // finishing.
    QObject* context = async::detail::threadContext();
    const async::TaskHandle<> statusFollower = async::spawn(context, std::move(followStatuses));
    const async::TaskHandle<> stateFollower = async::spawn(context, std::move(followStates));

    {
        async::TaskGroup<> group(stop);
        // The frame pump drives the other two: when it ends it finishes both feeds, which lets the
        // turn and transcript streams run out and waitAll return. The child functions take their
        // arguments by value, so their coroutine frames own them after these lambdas are gone.
        group.spawn([self, kind, frames, sttFeed, turnFeed](std::stop_token st) {
            return pumpFrames(self, kind, frames, sttFeed, turnFeed, st);
        });
        group.spawn([self, kind, turns](std::stop_token st) { return followTurns(self, kind, turns, st); });
        group.spawn([self, kind, transcript](std::stop_token st) { return followTranscript(self, kind, transcript, st); });
        co_await group.waitAll();
    }

    statusFollower.cancel();
    stateFollower.cancel();

    auto stopService = [service]() -> QCoro::Task<bool> {
        co_await service->stop();
        co_return true;
    };
    // During a stop, stopComponent also calls stop on this service, and the same holds for the
    // source below. Both can therefore receive two stop calls in one run, possibly overlapping.
    auto stopped = co_await async::awaitWithTimeout<bool>(timing.componentStopTimeout, false, stop, {},
                                                                    stopService);
    if (!stopped)
        DiagnosticLog::write(logPrefix(kind) + QStringLiteral("STT stop in runSource did not finish in time"));

    if (stopSourceIfOwned())
        co_await source->stop();
}

// Copies every frame to both feeds and derives the level meter on the way. Finishing the feeds at
// the end matters as much as filling them, since their readers wait for more frames until then.
QCoro::Task<> InterviewPipeline::pumpFrames(QPointer<InterviewPipeline> self, AudioSourceKind kind,
                                            AudioFrameStream frames, AudioFrameStream sttFeed,
                                            AudioFrameStream turnFeed, std::stop_token stop)
{
    const auto interval = self ? self->timing_.levelPublicationInterval : std::chrono::milliseconds(100);
    double shown = 0;
    auto lastPublication = async::ContinuousClock::now();
    while (auto frame = co_await frames->next(stop)) {
        // A frame that arrives together with a stop request is dropped instead of being passed on.
        if (stop.stop_requested())
            break;
        const double raw = level(*frame);
        sttFeed->yield(*frame);
        turnFeed->yield(std::move(*frame));
        // Rises at once and falls by a fifth per frame: after a peak of 0.5, silent frames give
        // 0.4, then 0.32. This happens for each frame, so a short peak between two publications
        // still shows up in the next one.
        shown = std::max(raw, shown * 0.8);
        const auto now = async::ContinuousClock::now();
        // Limits how often observers are notified. At 20 ms a frame and an interval of 100 ms,
        // about one frame in five publishes the level.
        if (now - lastPublication >= interval) {
            lastPublication = now;
            if (self)
                self->updateSource(kind, [shown](SourceStatus& s) { s.level = shown; });
        }
    }
    sttFeed->finish();
    turnFeed->finish();
}

QCoro::Task<> InterviewPipeline::followTurns(QPointer<InterviewPipeline> self, AudioSourceKind kind,
                                             TurnEventStream turns, std::stop_token stop)
{
    // With the pipeline gone the loop still reads on until the turn stream ends or a stop arrives;
    // it merely stops updating the status.
    while (auto event = co_await turns->next(stop)) {
        if (!self)
            continue;
        // Any event other than the start of a turn sets speaking to false.
        const bool speaking = event->kind == TurnEvent::Kind::turnStarted;
        self->updateSource(kind, [speaking](SourceStatus& s) { s.speaking = speaking; });
    }
}

// Passes one source's events on in order. The next event is read only after handle has returned,
// so a final is stored before the following one is looked at; detection runs in its own task and
// does not hold up this loop.
QCoro::Task<> InterviewPipeline::followTranscript(QPointer<InterviewPipeline> self, AudioSourceKind kind,
                                                  TranscriptEventStream events, std::stop_token stop)
{
    TranscriptSessionStitcher stitcher;
    stitcher.beginConnection(0);
    while (auto event = co_await events->next(stop)) {
        if (stop.stop_requested())
            break;
        // The source is set from the loop's own kind, whatever the service filled in, because
        // question gating and the transcript lines depend on it.
        event->source = kind;
        // The stitcher may return nothing for an event, in which case nothing reaches the
        // transcript.
        auto stitched = stitcher.consume(*event);
        if (stitched && self)
            co_await self->handle(std::move(*stitched));
    }
}

// Root mean square of the samples, from 0 to 1. An int16 frame holding 16384 throughout gives
// 16384 / 32768 = 0.5. An empty or all-zero frame returns 0 early, which also avoids dividing by
// zero.
double InterviewPipeline::level(const AudioFrame& frame)
{
    const qsizetype n = frame.sampleCount();
    const char* bytes = frame.samples.constData();
    if (n < 1 || zeroBytes(bytes, n * bytesPerSample(frame.format)))
        return 0;
    double sum = 0;
    if (frame.format == PCMSampleFormat::int16) {
        for (qsizetype i = 0; i < n; ++i) {
            // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended
            // into the high half. Bytes 0x00 and 0x40 combine to 16384, while 0x00 and 0x80 become
            // -32768, which scales to -1.
            const auto lo = static_cast<unsigned char>(bytes[2 * i]);
            const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
            const auto s = static_cast<qint16>(static_cast<quint16>(lo | (hi << 8)));
            const double x = s / 32768.0;
            sum += x * x;
        }
    } else {
        for (qsizetype i = 0; i < n; ++i) {
            float s;
            // Copied with memcpy because the byte buffer need not be aligned for a float.
            std::memcpy(&s, bytes + 4 * i, 4); // little-endian host
            // One NaN or infinite sample would spoil the whole sum. It adds nothing but still
            // counts in n, so it acts like silence.
            if (std::isfinite(s))
                sum += static_cast<double>(s) * static_cast<double>(s);
        }
    }
    // Float samples can lie outside -1 to 1, hence the upper limit.
    return std::min(1.0, std::sqrt(sum / static_cast<double>(n)));
}

// Shows a recognition status next to its source and turns connection changes into issues:
// connected clears the source's recognition issue, failed reports one. The idle status leaves the
// text unset.
void InterviewPipeline::apply(const TranscriptionStatus& status, AudioSourceKind kind)
{
    using Kind = TranscriptionStatus::Kind;
    std::optional<QString> shown;
    switch (status.kind) {
    case Kind::idle:
        break;
    case Kind::connecting:
        shown = text("connecting…");
        break;
    case Kind::connected:
        shown = text("connected");
        break;
    case Kind::reconnecting:
        shown = Localizer::string(QStringLiteral("reconnecting (%1$@)…"), { status.attempt });
        break;
    case Kind::finished:
        shown = text("finished");
        break;
    case Kind::failed:
        shown = text("error");
        break;
    }
    updateSource(kind, [&shown](SourceStatus& s) { s.sttStatus = shown; });

    if (status.kind == Kind::connected) {
        clearIssue(recognitionComponent(kind));
    } else if (status.kind == Kind::failed) {
        // A failure with this message means the backend session itself is missing, so the whole
        // run is ended instead of blaming one source. The match is by text, since the message is
        // what the status is compared on; without a session control it is reported like any other
        // failure.
        if (sessionControl_ && status.message == BackendFailure::sessionRequired().message()) {
            sessionEnded(status.message);
            return;
        }
        report({ recognitionComponent(kind), status.message,
                 text("Check stt.api_key, the address and the network. Manual mode keeps working."), false });
    }
}

// Handles a failure that comes after a successful start. The source's loop is not ended here; it
// finishes when its frames do, and sourceFinished then keeps the failed state.
void InterviewPipeline::sourceFailed(AudioSourceKind kind, const QString& message)
{
    DiagnosticLog::write(logPrefix(kind) + QStringLiteral("source reported an error: ") + message);
    // Errors that arrive while the sources are being shut down are logged but not shown, as the
    // user asked for the stop.
    if (phase_ == ListeningPhase::stopping)
        return;
    const bool permissionDenied = message == AudioSourceError::permissionDenied().message();
    updateSource(kind, [&](SourceStatus& s) { s.state = SourceState::failed(message, permissionDenied); });
    report({ PermissionHints::title(kind), message,
             permissionDenied ? std::optional<QString>(PermissionHints::hint(kind)) : std::nullopt, permissionDenied });
    refreshActive();
}

void InterviewPipeline::report(PipelineIssue issue)
{
    // Edits a copy and hands it to setIssues, so willChange goes out while the old list is still
    // in place.
    QList<PipelineIssue> issues = issues_;
    reportIssue(issues, std::move(issue));
    setIssues(std::move(issues));
}

void InterviewPipeline::clearIssue(const QString& component)
{
    QList<PipelineIssue> issues = issues_;
    // The qualification is needed: inside the class the member of the same name hides the free
    // function.
    tessary::clearIssue(issues, component);
    setIssues(std::move(issues));
}

// Recomputes the set the detector gate reads from the current source states. Call it after a state
// change that makes a source active or inactive, or detection keeps working with the old set.
void InterviewPipeline::refreshActive()
{
    QSet<AudioSourceKind> active;
    for (AudioSourceKind kind : allAudioSourceKinds) {
        auto it = sources_.constFind(kind);
        if (it != sources_.constEnd() && isActiveState(it->state))
            active.insert(kind);
    }
    activeSources_->set(std::move(active));
}

// Bookkeeping for a loop that ended by itself. While stopping, stopListening does this work and
// still needs sourceTasks_, so nothing is touched then.
void InterviewPipeline::sourceFinished(AudioSourceKind kind, int token)
{
    if (token != run_ || phase_ == ListeningPhase::stopping)
        return;
    sourceTasks_.remove(kind);
    updateSource(kind, [](SourceStatus& s) {
        // A failed state is kept so the user can still see why the source ended.
        if (s.state.kind == SourceState::Kind::running)
            s.state = SourceState::stopped();
        s.level = 0;
        s.speaking = false;
    });
    refreshActive();

    // The last loop to end finishes the run. With two sources, the first one to end leaves the
    // other in the map and listening goes on.
    if (sourceTasks_.isEmpty()) {
        setPhase(ListeningPhase::idle);
        closeSession();
        const bool anyFailed = std::any_of(sources_.cbegin(), sources_.cend(),
                                           [](const SourceStatus& s) { return s.state.isFailed(); });
        if (!anyFailed)
            setNotice(text("The audio sources have finished."));
        return;
    }
    if (phase_ == ListeningPhase::starting
        && std::any_of(sources_.cbegin(), sources_.cend(),
                       [](const SourceStatus& s) { return s.state.kind == SourceState::Kind::running; }))
        setPhase(ListeningPhase::listening);
}

// Ends the run because the session is gone. The stop runs in its own task, since callers such as
// the status follower cannot wait for it; if two ends arrive close together, the second
// stopListening finds the phase already changed and returns.
void InterviewPipeline::sessionEnded(const QString& message)
{
    if (phase_ != ListeningPhase::starting && phase_ != ListeningPhase::listening)
        return;
    DiagnosticLog::write(QStringLiteral("[pipeline] interview session ended: ") + message);
    report({ text("Interview session"), message, std::nullopt, false });
    async::spawn(this, [self = QPointer<InterviewPipeline>(this)]() -> QCoro::Task<> {
        if (self)
            co_await self->stopListening();
    });
}

// MARK: - Transcript handling

QCoro::Task<> InterviewPipeline::handle(TranscriptEvent event)
{
    QPointer<InterviewPipeline> self(this);
    const QString trimmed = event.text.trimmed();
    const bool isFinal = event.kind == TranscriptEvent::Kind::final;

    QList<TranscriptLine> lines = transcript_;
    auto line = std::find_if(lines.begin(), lines.end(), [&](const TranscriptLine& l) { return l.id == event.id; });
    bool changed = false;
    if (line != lines.end()) {
        // An empty final means nothing was said after all, so the partial line that was shown is
        // removed.
        if (isFinal && trimmed.isEmpty()) {
            lines.erase(line);
            changed = true;
        } else if (isFinal || !line->isFinal) { // a partial never overwrites a final
            line->text = trimmed;
            line->isFinal = isFinal;
            line->time = event.endTime;
            changed = true;
        }
    } else if (!trimmed.isEmpty()) {
        lines.append({ event.id, trimmed, event.source, isFinal, event.endTime });
        // Keeps the newest lines by cutting from the front; with one line too many, the oldest one
        // goes.
        if (lines.size() > transcriptLimit)
            lines.remove(0, lines.size() - transcriptLimit);
        changed = true;
    }
    if (changed)
        setTranscript(std::move(lines));

    if (!isFinal || trimmed.isEmpty())
        co_return;

    // The history is read before the utterance is stored, and leaves it out anyway.
    const std::shared_ptr<SessionStore> store = store_;
    const ContextConfig context = answer_->context();
    const QStringList history = co_await AnswerRunner::history(store, context.maxHistoryChars, event.id);
    co_await store->append(SessionEvent::Payload::transcript(event));
    if (!self)
        co_return;

    const AnswerContext detection = context.answerContext(history);
    // Numbers utterances in the order they reach detection, which detect uses to recognise results
    // that come back out of order.
    const qint64 sequence = ++detectionSequence_;
    const QUuid id = QUuid::createUuid();
    // The question pipeline is captured now, so a detection that outlives a change of services
    // finishes on the one it began with.
    auto body = [self, questions = questionPipeline_, event = std::move(event), detection, sequence,
                 id](std::stop_token stop) -> QCoro::Task<> {
        co_await detect(self, questions, event, detection, sequence, stop);
        if (self)
            self->detectionTasks_.remove(id);
    };
    detectionTasks_.insert(id, async::spawn(this, std::move(body)));
}

QCoro::Task<> InterviewPipeline::detect(QPointer<InterviewPipeline> self, std::shared_ptr<QuestionPipeline> questions,
                                        TranscriptEvent event, AnswerContext context, qint64 sequence,
                                        std::stop_token stop)
{
    if (!self)
        co_return;
    std::optional<QuestionTrigger> trigger;
    std::exception_ptr failure;
    try {
        trigger = co_await questions->process(std::move(event), std::move(context));
    } catch (const async::Cancelled&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        self->report({ text("Question detection"), errorDescription(failure),
                       text("The utterance is saved; you can answer manually."), false });
        co_return;
    }
    // A detection cancelled by the stop may still deliver a trigger; it must not start an answer
    // then.
    if (!trigger || stop.stop_requested())
        co_return;
    self->clearIssue(text("Question detection"));
    // Detections run concurrently: only a result newer than every one acted on starts an answer.
    if (self->lastBegunSequence_ >= sequence)
        co_return;
    self->lastBegunSequence_ = sequence;
    self->begin(*trigger);
}

// Puts the question on the list, then starts its answer with the screenshots available at this
// moment.
void InterviewPipeline::begin(const QuestionTrigger& trigger)
{
    QList<DetectedQuestion> questions = questions_;
    auto replaced = questions.end();
    // When a question grew or was reworded, its entry keeps its id, time and position and only the
    // text and key change. If the replaced entry has already been cut from the list, the question
    // is appended as a new one.
    if (trigger.replaces) {
        replaced = std::find_if(questions.begin(), questions.end(),
                                [&](const DetectedQuestion& q) { return q.key == trigger.replaces; });
    }
    if (replaced != questions.end()) {
        replaced->text = trigger.question;
        replaced->key = trigger.key;
    } else {
        questions.append({ QUuid::createUuid(), trigger.key, trigger.question, trigger.source, trigger.isManual,
                           QDateTime::currentDateTime() });
        if (questions.size() > questionLimit)
            questions.remove(0, questions.size() - questionLimit);
    }
    setQuestions(std::move(questions));

    const QList<ImageAttachment> shots = images_ ? images_() : QList<ImageAttachment> {};
    // An answer may still be running for an earlier question. Its key is about to be overwritten,
    // after which the end of generation could no longer mark it, so it is marked answered here.
    if (answeringKey_) {
        const qint64 key = *answeringKey_;
        async::spawn(this, [questions = questionPipeline_, key]() -> QCoro::Task<> {
            questions->markAnswered(key);
            co_return;
        });
    }
    answeringKey_ = trigger.key;
    answer_->start(trigger.question, shots, true, {}, trigger.utteranceID);
    if (!shots.isEmpty())
        imagesConsumed_();
}

// Tries the last utterance first, then the screenshots on their own, and otherwise explains in a
// notice why there is nothing to answer. The notice is cleared on the paths that do start an
// answer.
QCoro::Task<> InterviewPipeline::answerLastUtterance()
{
    if (auto trigger = questionPipeline_->triggerManually(std::nullopt)) {
        setNotice({});
        begin(*trigger);
        co_return;
    }
    const QList<ImageAttachment> shots = images_ ? images_() : QList<ImageAttachment> {};
    if (!shots.isEmpty()) {
        setNotice({});
        // An empty question is passed on purpose: the screenshots are the whole request.
        ask({}, shots, true, {});
        imagesConsumed_();
        co_return;
    }
    if (hasUnsentImages_())
        setNotice(text("Screenshots exist but are not sent to the model: enable \"Send screenshots to the model\" (the "
                       "model must support images) or send the question with OCR via the \"Answer\" button."));
    else
        setNotice(text("No utterances or screenshots: start listening or capture a screen area."));
}

// A typed question belongs to no utterance, hence the empty id at the end.
void InterviewPipeline::ask(QString question, QList<ImageAttachment> images, bool sendImages, AnswerRunner::OCR ocr)
{
    answer_->start(std::move(question), std::move(images), sendImages, std::move(ocr), std::nullopt);
}

void InterviewPipeline::stopAnswer()
{
    answer_->stop();
}

// Empties what is shown, what the question pipeline remembers and what is stored. The answer is
// stopped first, and the visible values are cleared before the store is awaited, so the user sees
// the result at once.
QCoro::Task<> InterviewPipeline::resetSession()
{
    stopAnswer();
    setTranscript({});
    setQuestions({});
    setNotice({});
    questionPipeline_->reset();
    const std::shared_ptr<SessionStore> store = store_;
    co_await store->reset();
}

// MARK: - Stopping

void InterviewPipeline::closeSession()
{
    if (!sessionControl_)
        return;
    auto previous = sessionStopTask_;
    // The control is captured by value, so the close still reaches the right object after
    // sessionControl_ has been replaced or dropped.
    auto body = [control = sessionControl_, previous]() -> QCoro::Task<> {
        if (previous && previous->isValid()) {
            try {
                co_await previous->join();
            } catch (...) {
            }
        }
        co_await control->stop();
    };
    sessionStopTask_ = async::spawn(this, std::move(body));
}

namespace {

// One decimal is kept: 1500 ms becomes "1.5".
QString seconds(std::chrono::nanoseconds d)
{
    return QString::asprintf("%.1f", std::chrono::duration<double>(d).count());
}

QString result(bool present, bool stopped)
{
    if (!present)
        return QStringLiteral("none");
    return stopped ? QStringLiteral("ok") : QStringLiteral("timeout");
}

} // namespace

// The source first, then its service; a stop that passes its limit goes on in the background.
QCoro::Task<InterviewPipeline::StopReportEntry> InterviewPipeline::stopComponent(
    AudioSourceKind kind, std::shared_ptr<AudioSource> source, std::shared_ptr<TranscriptionService> service,
    InterviewPipelineTiming timing)
{
    // Starts as true so that an absent source neither shortens the service's limit nor counts as
    // hung.
    bool sourceStopped = true;
    const auto t0 = async::ContinuousClock::now();
    if (source) {
        auto op = [source]() -> QCoro::Task<bool> {
            co_await source->stop();
            co_return true;
        };
        const auto done = co_await async::awaitWithTimeout<bool>(timing.componentStopTimeout, false, {}, {}, op);
        // No value means the time limit ran out before the stop returned.
        sourceStopped = done.has_value();
    }
    const auto sourceTime = async::ContinuousClock::now() - t0;

    bool serviceStopped = true;
    const auto t1 = async::ContinuousClock::now();
    if (service) {
        auto op = [service]() -> QCoro::Task<bool> {
            co_await service->stop();
            co_return true;
        };
        // Once the source has used up its own limit, the service gets the separate limit meant for
        // that case.
        const auto limit = sourceStopped ? timing.componentStopTimeout : timing.hungSourceServiceStopTimeout;
        const auto done = co_await async::awaitWithTimeout<bool>(limit, false, {}, {}, op);
        serviceStopped = done.has_value();
    }
    const auto serviceTime = async::ContinuousClock::now() - t1;

    if (DiagnosticLog::isVerbose() || qgetenv("INTERVIEW_DEBUG_STOP") == "1") {
        DiagnosticLog::write(QStringLiteral("[pipeline] stop ") + rawValue(kind) + QStringLiteral(": source ")
                             + seconds(sourceTime) + QStringLiteral(" s (") + result(source != nullptr, sourceStopped)
                             + QStringLiteral("), STT ") + seconds(serviceTime) + QStringLiteral(" s (")
                             + result(service != nullptr, serviceStopped) + QStringLiteral(")"));
    }
    co_return StopReportEntry { kind, source && !sourceStopped, service && !serviceStopped };
}

// Stops all sources side by side, so one that hangs does not delay the others, and returns only
// the entries that ran out of time. It goes by audio_, so a source the config has switched off
// receives a stop as well.
QCoro::Task<QList<InterviewPipeline::StopReportEntry>> InterviewPipeline::stopComponents()
{
    const InterviewPipelineTiming timing = timing_;
    async::TaskGroup<StopReportEntry> group;
    for (AudioSourceKind kind : allAudioSourceKinds) {
        auto source = audio_.value(kind);
        auto service = services_.value(kind);
        if (!source && !service)
            continue;
        group.spawn([kind, source, service, timing](std::stop_token) {
            return stopComponent(kind, source, service, timing);
        });
    }
    QList<StopReportEntry> hung;
    // Entries arrive in the order the stops finish; an empty one means the group has none left.
    while (true) {
        const auto entry = co_await group.next();
        if (!entry)
            break;
        if (entry->sourceHung || entry->serviceHung)
            hung.append(*entry);
    }
    co_return hung;
}

// If both parts hung, the two phrases are joined with "and" into one message. The failed state set
// here survives the end of stopListening, which resets only sources that have not failed.
void InterviewPipeline::reportHung(const StopReportEntry& entry)
{
    const QString name = PermissionHints::title(entry.kind).toLower();
    QStringList parts;
    if (entry.sourceHung)
        parts.append(Localizer::string(QStringLiteral("stopping audio capture (%1$@)"), { name }));
    if (entry.serviceHung)
        parts.append(Localizer::string(QStringLiteral("stopping speech recognition (%1$@)"), { name }));
    const QString message = Localizer::string(
        QStringLiteral("Stopping took too long; not finished: %1$@. Stopping continues in the background."),
        { parts.join(QStringLiteral(" and ")) });
    updateSource(entry.kind, [&](SourceStatus& s) { s.state = SourceState::failed(message, false); });
    report({ PermissionHints::title(entry.kind), message,
             text("You can retry the start; if it keeps happening, restart the app."), false });
    DiagnosticLog::write(logPrefix(entry.kind) + message);
}

// Lines still shown as unfinished are handed on as final utterances, so none is lost at the stop.
QCoro::Task<> InterviewPipeline::flushPendingUtterances()
{
    QPointer<InterviewPipeline> self(this);
    // Collected into a separate list first, because handle replaces transcript_ while this
    // function is suspended.
    QList<TranscriptLine> pending;
    for (const TranscriptLine& line : std::as_const(transcript_)) {
        if (!line.isFinal && !line.text.isEmpty())
            pending.append(line);
    }
    for (const TranscriptLine& line : std::as_const(pending)) {
        if (!self)
            co_return;
        // Reusing the line's id makes handle turn the shown line into a final in place. A line
        // keeps just one time, so it serves as both start and end.
        TranscriptEvent event { line.id, TranscriptEvent::Kind::final, line.text, line.source, line.time, line.time,
                                std::nullopt };
        co_await handle(std::move(event));
    }
}

// Stops the run step by step: session start, components, source loops, unfinished utterances,
// detections, session. Each wait on components, loops and detections has a time limit, so a hung
// one cannot block the stop for good. Calls made while idle or already stopping return at once.
QCoro::Task<> InterviewPipeline::stopListening()
{
    if (phase_ == ListeningPhase::idle || phase_ == ListeningPhase::stopping)
        co_return;
    QPointer<InterviewPipeline> self(this);
    // Set before the first wait: from here on sourceFinished, sourceFailed and sessionEnded leave
    // the run alone, and a second stop returns early.
    setPhase(ListeningPhase::stopping);

    // The start has to be over before the session is closed further down; otherwise a session
    // could open after its own close.
    if (sessionStartTask_) {
        const async::TaskHandle<> start = *sessionStartTask_;
        start.cancel();
        try {
            co_await start.join();
        } catch (...) {
        }
        if (!self)
            co_return;
        sessionStartTask_.reset();
    }
    const auto began = async::ContinuousClock::now();
    DiagnosticLog::writeVerbose(QStringLiteral("[pipeline] listening stop: begin"));

    // The handles are copied because the map is a member and can change while this function waits.
    const std::vector<async::TaskHandle<>> running(sourceTasks_.cbegin(), sourceTasks_.cend());

    const QList<StopReportEntry> hung = co_await stopComponents();
    if (!self)
        co_return;
    for (const StopReportEntry& entry : hung)
        reportHung(entry);

    const InterviewPipelineTiming timing = timing_;
    // Stopped sources let their loops run dry, so the last recognition results still come in.
    // Loops that outlast this limit are cancelled and given a second, separate one to unwind.
    co_await async::drain(running, timing.flushTimeout);
    for (const auto& task : running)
        task.cancel();
    co_await async::drain(running, timing.cancelledFlushTimeout);
    if (!self)
        co_return;

    // Done after the loops have been drained, so a line whose final arrived in time is not
    // finalised a second time.
    co_await flushPendingUtterances();
    if (!self)
        co_return;

    // Taken after the flush, so the detections it has just started are waited for too.
    const std::vector<async::TaskHandle<>> detections(detectionTasks_.cbegin(), detectionTasks_.cend());
    co_await async::drain(detections, timing.detectionFlushTimeout);
    if (!self)
        co_return;
    // Whatever is left has used up its time. Cancelling makes detect drop a late trigger, so no
    // answer starts from it after the stop.
    for (const auto& task : std::as_const(detectionTasks_))
        task.cancel();

    detectionTasks_.clear();
    sourceTasks_.clear();
    services_.clear();
    activeSources_->set({});

    // The session closes only now, after recognition and detection have had their time to finish.
    closeSession();
    if (sessionStopTask_) {
        const async::TaskHandle<> close = *sessionStopTask_;
        try {
            co_await close.join();
        } catch (...) {
        }
        if (!self)
            co_return;
    }

    for (AudioSourceKind kind : allAudioSourceKinds) {
        updateSource(kind, [](SourceStatus& s) {
            s.level = 0;
            s.speaking = false;
            // Failed sources keep their message and switched-off ones stay off; the rest end up as
            // stopped.
            if (!s.state.isFailed() && s.state.kind != SourceState::Kind::off)
                s.state = SourceState::stopped();
        });
    }
    // Comes last, because reaching idle permits a new start and applies parked services, and both
    // rely on the old run being cleared away.
    setPhase(ListeningPhase::idle);
    const std::chrono::duration<double> elapsed = async::ContinuousClock::now() - began;
    DiagnosticLog::writeVerbose(QStringLiteral("[pipeline] listening stop: done in ") + QString::number(elapsed.count())
                                + QStringLiteral(" seconds"));
}

// MARK: - Published values

void InterviewPipeline::setTranscript(QList<TranscriptLine> transcript)
{
    emit willChange();
    transcript_ = std::move(transcript);
    emit transcriptChanged(transcript_);
}

void InterviewPipeline::setQuestions(QList<DetectedQuestion> questions)
{
    emit willChange();
    questions_ = std::move(questions);
    emit questionsChanged(questions_);
}

void InterviewPipeline::setPhase(ListeningPhase phase)
{
    emit willChange();
    phase_ = phase;
    emit phaseChanged(phase_);
    // Services chosen during the run are the next run's.
    if (phase_ == ListeningPhase::idle && pendingServices_)
        applyServices(std::move(*pendingServices_));
}

void InterviewPipeline::setIssues(QList<PipelineIssue> issues)
{
    emit willChange();
    issues_ = std::move(issues);
    emit issuesChanged(issues_);
}

void InterviewPipeline::setNotice(QString notice)
{
    emit willChange();
    notice_ = std::move(notice);
    emit noticeChanged(notice_);
}

} // namespace tessary
