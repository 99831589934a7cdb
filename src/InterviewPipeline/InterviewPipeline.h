#pragma once

#include "Async/LockedBox.h"
#include "Async/TaskHandle.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Core/AudioSource.h"
#include "Core/InterviewSessionControl.h"
#include "Core/QuestionDetector.h"
#include "Core/SessionStore.h"
#include "Core/TranscriptionService.h"
#include "InterviewPipeline/AnswerRunner.h"
#include "InterviewPipeline/DetectedQuestion.h"
#include "InterviewPipeline/InterviewPipelineTiming.h"
#include "InterviewPipeline/ListeningPhase.h"
#include "InterviewPipeline/PipelineIssue.h"
#include "InterviewPipeline/SourceStatus.h"
#include "InterviewPipeline/TranscriptLine.h"
#include "QuestionDetection/QuestionPipeline.h"
#include "TurnDetection/TurnDetector.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// One listening run at a time: opens the server-side interview session when one is set, runs one task per
// audio source that feeds speech-to-text and turn detection, and publishes what the views show. Main
// thread only, except effectiveQuestionSources() and the source gate's read of the active sources.
class InterviewPipeline : public QObject {
    Q_OBJECT

public:
    using AudioSources = QMap<AudioSourceKind, std::shared_ptr<AudioSource>>;
    // Both factories may be called from any thread; nothing means no speech-to-text for that source.
    using TranscriptionFactory = std::function<std::shared_ptr<TranscriptionService>(AudioSourceKind)>;
    using LanguageTranscriptionFactory
        = std::function<std::shared_ptr<TranscriptionService>(AudioSourceKind, std::optional<QString>)>;
    using ImageProvider = std::function<QList<ImageAttachment>()>;
    using StartGate = std::function<std::optional<QString>()>;

    // What a run talks to: the configuration's models and speech services, with what they are built into.
    struct Services {
        AppConfig config;
        TranscriptionFactory makeTranscription;
        LanguageTranscriptionFactory makeLanguageTranscription;
        std::shared_ptr<AnswerGenerator> generator;
        std::shared_ptr<QuestionDetector> detector;
    };

    static constexpr qsizetype transcriptLimit = 200;
    static constexpr qsizetype questionLimit = 50;

    InterviewPipeline(AppConfig config, AudioSources audio, TranscriptionFactory makeTranscription,
        std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<QuestionDetector> detector,
        std::shared_ptr<SessionStore> store, ImageProvider images,
        LanguageTranscriptionFactory makeLanguageTranscription = {}, InterviewPipelineTiming timing = {},
        QObject* parent = nullptr);
    ~InterviewPipeline() override;

    // Published values.
    ListeningPhase phase() const { return phase_; }
    const QList<TranscriptLine>& transcript() const { return transcript_; }
    const QList<DetectedQuestion>& questions() const { return questions_; }
    const QMap<AudioSourceKind, SourceStatus>& sources() const { return sources_; }
    const QList<PipelineIssue>& issues() const { return issues_; }
    const QString& notice() const { return notice_; }

    const AppConfig& config() const { return config_; }
    AnswerRunner* answer() const { return answer_; }
    const std::shared_ptr<SessionStore>& store() const { return store_; }
    const InterviewPipelineTiming& timing() const { return timing_; }

    QString interviewLanguageCode() const;
    bool hasPendingInterviewLanguage() const;
    std::optional<QString> listeningUnavailableReason() const;
    bool canStartListening() const;
    bool isListening() const;

    void setStartGate(StartGate gate) { startGate_ = std::move(gate); }
    // Kept only when the configuration uses the backend.
    void setSessionControl(std::shared_ptr<InterviewSessionControl> control);
    void setImages(ImageProvider images) { images_ = std::move(images); }
    void setImagesConsumedHandler(std::function<void()> handler) { imagesConsumed_ = std::move(handler); }
    void setUnsentImagesCheck(std::function<bool()> check) { hasUnsentImages_ = std::move(check); }
    void setInterviewLanguage(std::optional<QString> code);
    // The services of the next run: taken at once while idle, else once the run under way has stopped, which
    // goes on with the services it started with.
    void replaceServices(Services services);

    // Starts a run when the pipeline is idle and nothing makes listening unavailable; else does nothing.
    void startListening();
    // Ends the run within bounded time; returns when the phase is idle again, at once when nothing runs.
    // An answer being streamed is left to finish.
    QCoro::Task<> stopListening();

    // Manual actions.
    // Answers the last final utterance of any source; without one, the queued screenshots; else says why not.
    QCoro::Task<> answerLastUtterance();
    // A typed question; adds no detected question.
    void ask(QString question, QList<ImageAttachment> images, bool sendImages, AnswerRunner::OCR ocr);
    void stopAnswer();
    // Empties the transcript, the questions and the notice, and starts a new session in the store.
    QCoro::Task<> resetSession();

    static QSet<AudioSourceKind> effectiveQuestionSources(
        QuestionSourcesMode mode, const QSet<AudioSourceKind>& active);
    // RMS level of one frame, 0 to 1.
    static double level(const AudioFrame& frame);

    // The sources taking part in the current run, as the source gate reads them.
    QSet<AudioSourceKind> activeSources() const { return activeSources_->get(); }

signals:
    // Before any published value changes, and whenever the answer runner is about to change.
    void willChange();
    void phaseChanged(ListeningPhase phase);
    void transcriptChanged(const QList<TranscriptLine>& transcript);
    void questionsChanged(const QList<DetectedQuestion>& questions);
    void sourcesChanged(const QMap<AudioSourceKind, SourceStatus>& sources);
    void issuesChanged(const QList<PipelineIssue>& issues);
    void noticeChanged(const QString& notice);

private:
    QSet<AudioSourceKind> enabledSources() const;
    void buildQuestionPipeline(std::shared_ptr<QuestionDetector> detector);
    // Every source idle when the configuration and the given sources enable it, else off.
    void resetSourceStates();
    void applyServices(Services services);
    void applyRequestedLanguage();
    void launchSources(int token);
    void failSessionStart(const std::exception_ptr& error);
    static QCoro::Task<> openSession(std::stop_token stop, QPointer<InterviewPipeline> self, int token,
        std::shared_ptr<InterviewSessionControl> control, std::optional<async::TaskHandle<>> previousStop,
        std::function<void(InterviewSessionEvent)> onEvent);

    static QCoro::Task<> runSource(
        QPointer<InterviewPipeline> self, AudioSourceKind kind, int token, std::stop_token stop);
    static QCoro::Task<> pumpFrames(QPointer<InterviewPipeline> self, AudioSourceKind kind,
        AudioFrameStream frames, AudioFrameStream sttFeed, AudioFrameStream turnFeed, std::stop_token stop);
    static QCoro::Task<> followTurns(
        QPointer<InterviewPipeline> self, AudioSourceKind kind, TurnEventStream turns, std::stop_token stop);
    static QCoro::Task<> followTranscript(QPointer<InterviewPipeline> self, AudioSourceKind kind,
        TranscriptEventStream events, std::stop_token stop);
    void apply(const TranscriptionStatus& status, AudioSourceKind kind);
    void sourceFailed(AudioSourceKind kind, const QString& message);
    void clearIssue(const QString& component);
    void report(PipelineIssue issue);
    void refreshActive();
    void sourceFinished(AudioSourceKind kind, int token);
    void sessionEnded(const QString& message);
    void closeSession();
    // One kind whose source or service did not stop within its limit.
    struct StopReportEntry {
        AudioSourceKind kind = AudioSourceKind::system;
        bool sourceHung = false;
        bool serviceHung = false;
    };
    QCoro::Task<QList<StopReportEntry>> stopComponents();
    static QCoro::Task<StopReportEntry> stopComponent(AudioSourceKind kind,
        std::shared_ptr<AudioSource> source, std::shared_ptr<TranscriptionService> service,
        InterviewPipelineTiming timing);
    void reportHung(const StopReportEntry& entry);
    QCoro::Task<> flushPendingUtterances();

    QCoro::Task<> handle(TranscriptEvent event);
    static QCoro::Task<> detect(QPointer<InterviewPipeline> self, std::shared_ptr<QuestionPipeline> questions,
        TranscriptEvent event, AnswerContext context, qint64 sequence, std::stop_token stop);
    void begin(const QuestionTrigger& trigger);

    // Changes one field of an existing entry; a kind without an entry is left alone, and so is an entry the
    // change leaves as it was (the level of silence, published ten times a second, repaints nothing).
    template <class F> void updateSource(AudioSourceKind kind, F&& change)
    {
        auto it = sources_.find(kind);
        if (it == sources_.end())
            return;
        SourceStatus changed = *it;
        change(changed);
        if (changed == *it)
            return;
        emit willChange();
        *it = std::move(changed);
        emit sourcesChanged(sources_);
    }

    void setPhase(ListeningPhase phase);
    void setTranscript(QList<TranscriptLine> transcript);
    void setQuestions(QList<DetectedQuestion> questions);
    void setIssues(QList<PipelineIssue> issues);
    void setNotice(QString notice);

    AppConfig config_;
    const InterviewPipelineTiming timing_;
    AnswerRunner* answer_;
    const std::shared_ptr<SessionStore> store_;
    const AudioSources audio_;
    TranscriptionFactory makeTranscription_;
    LanguageTranscriptionFactory makeLanguageTranscription_;
    std::optional<Services> pendingServices_;
    std::shared_ptr<QuestionPipeline> questionPipeline_;
    // Replaced whole on the main thread, read by the source gate from wherever detection runs.
    const std::shared_ptr<async::LockedBox<QSet<AudioSourceKind>>> activeSources_;
    ImageProvider images_;
    StartGate startGate_;
    QHash<AudioSourceKind, async::TaskHandle<>> sourceTasks_;
    QHash<AudioSourceKind, std::shared_ptr<TranscriptionService>> services_;
    // The run whose loop started each source; only that run's loop may stop it again.
    QHash<AudioSourceKind, int> sourceOwners_;
    QHash<QUuid, async::TaskHandle<>> detectionTasks_;
    int run_ = 0;
    std::shared_ptr<InterviewSessionControl> sessionControl_;
    std::optional<async::TaskHandle<>> sessionStartTask_;
    std::optional<async::TaskHandle<>> sessionStopTask_;
    std::function<void()> imagesConsumed_ = [] {};
    std::function<bool()> hasUnsentImages_ = [] { return false; };
    qint64 detectionSequence_ = 0;
    qint64 lastBegunSequence_ = 0;
    std::optional<QString> requestedLanguage_;
    std::optional<QString> appliedExplicitLanguage_;
    std::optional<qint64> answeringKey_;
    bool lastIsGenerating_ = false;

    ListeningPhase phase_ = ListeningPhase::idle;
    QList<TranscriptLine> transcript_;
    QList<DetectedQuestion> questions_;
    QMap<AudioSourceKind, SourceStatus> sources_;
    QList<PipelineIssue> issues_;
    QString notice_;
};

} // namespace tessary
