#pragma once

#include "Account/AccountController.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Core/SessionStore.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "InterviewPipeline/InterviewPipelineTiming.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Persistence/SessionWriteState.h"
#include "ScreenshotOCR/Screenshot.h"
#include "TessaryUI/Model/CaptureSupport.h"
#include "TessaryUI/Model/ChatFeed.h"
#include "TessaryUI/Model/HintsCommands.h"
#include "TessaryUI/Model/PermissionMonitor.h"
#include "TessaryUI/Model/ToastCenter.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

// The one object every view observes: it drives the interview pipeline, keeps the screenshot queue, mirrors
// the streamed answer into the chat feed and turns pipeline issues into toasts. Main thread only.
// `changed()` follows every published value of the model itself and of the objects it owns or holds.
class TessaryModel : public QObject {
    Q_OBJECT

public:
    // How long a full-screen capture waits for the hidden windows to leave the screen.
    struct CaptureWaitTiming {
        std::chrono::nanoseconds limit = std::chrono::milliseconds(500);
        std::chrono::nanoseconds poll = std::chrono::milliseconds(20);
        std::chrono::nanoseconds settle = std::chrono::milliseconds(30);

        bool operator==(const CaptureWaitTiming&) const = default;
    };

    using RegionCapturer = std::function<QCoro::Task<std::optional<Screenshot>>()>;
    using FullScreenCapturer = std::function<QCoro::Task<std::optional<Screenshot>>()>;
    using OverlayPreparer = std::function<CaptureHide()>;
    using OnScreenQuery = std::function<QSet<qint64>()>;

    static constexpr qsizetype maxQueuedScreenshots = 8;
    static constexpr qsizetype feedLimit = 50;
    static constexpr int thumbnailPixels = 96;
    static constexpr double toastDismissSeconds = 10;

    static QCoro::Task<std::unique_ptr<TessaryModel>> make(AppConfig config,
        std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<SessionStore> store,
        std::optional<InterviewPipeline::AudioSources> audio, std::unique_ptr<AccountController> account,
        std::function<bool()> screenAccessPreflight, std::unique_ptr<ToastCenter> toasts,
        UserDefaults* defaults, LanguageSettings* languageSettings,
        InterviewPipelineTiming pipelineTiming = {});

    // The pipeline's own copy of a configuration: the microphone is never captured, and only the other
    // party's speech is examined for questions.
    static AppConfig pipelineConfig(AppConfig config);

    // No speech-to-text: nothing; the mock provider: the mock sources; else the system audio only.
    static InterviewPipeline::AudioSources defaultAudio(const AppConfig& config);

    ~TessaryModel() override;

    const AppConfig& config() const { return config_; }
    InterviewPipeline* pipeline() const { return pipeline_.get(); }
    const std::optional<QString>& storeWarning() const { return storeWarning_; }
    AccountController* account() const { return account_.get(); }
    // Running on the user's own services: no account is asked for anywhere, only the interview language
    // before a start.
    bool isOnOwnServices() const { return ownServices_; }
    void useOwnServices();
    // The services of `config` from the next start on (a run under way keeps its own). A model that ran on
    // the account and is now on the user's own services lets the account go: nothing asks for it again.
    void replaceServices(AppConfig config);
    LanguageSettings* languageSettings() const { return languageSettings_; }
    ToastCenter* toasts() const { return toasts_.get(); }
    PermissionMonitor* permissions() const { return permissions_.get(); }
    HintsCommands* hintsCommands() const { return hintsCommands_.get(); }
    UserDefaults* defaults() const { return defaults_; }

    // Published values.
    const QString& message() const { return message_; }
    // Whether the message says why a capture failed (the panel shows it in its primary text colour).
    bool isMessageAnError() const { return messageIsError_; }
    bool followTranscript() const { return followTranscript_; }
    void setFollowTranscript(bool follow);
    bool hideHotkeysHint() const { return hideHotkeysHint_; }
    void setHideHotkeysHint(bool hide);
    bool hotkeysHintVisible() const { return hotkeysHintVisible_; }
    void setHotkeysHintVisible(bool visible);
    const std::optional<QString>& overlayError() const { return overlayError_; }
    void setOverlayError(std::optional<QString> error);
    // A line of the panel's own about where it is (it stepped aside for a window of the desktop's).
    const std::optional<QString>& panelNotice() const { return panelNotice_; }
    void setPanelNotice(std::optional<QString> notice);
    const std::optional<QString>& screenRecordingWarning() const { return screenRecordingWarning_; }
    // While session events wait to be saved: why, for the main window's warnings.
    const std::optional<QString>& storageProblem() const { return storageProblem_; }
    const QList<Screenshot>& screenshots() const { return screenshots_; }
    const QList<ScreenshotNote>& screenshotNotes() const { return screenshotNotes_; }
    const QList<ChatStatus>& chatStatuses() const { return chatStatuses_; }
    const QList<AnswerEntry>& answerEntries() const { return answerEntries_; }
    bool isCapturingFullScreen() const { return isCapturingFullScreen_; }

    // The message when there is one, else the answer runner's status line.
    QString status() const;
    QList<ChatItem> chatItems() const;
    // How many queued screenshots the next answer carries.
    qsizetype attachedCount() const;
    bool sendImages() const { return sendImages_; }

    // Capture hooks; the defaults are the application's.
    void setScreenCaptureAllowed(std::function<bool()> allowed)
    {
        screenCaptureAllowed_ = std::move(allowed);
    }
    void setRegionCapturer(RegionCapturer capturer) { regionCapturer_ = std::move(capturer); }
    const RegionCapturer& regionCapturer() const { return regionCapturer_; }
    void setFullScreenCapturer(FullScreenCapturer capturer) { fullScreenCapturer_ = std::move(capturer); }
    // Hides the hints panel for a full-screen shot; unset: nothing is hidden.
    void setPrepareOverlayForCapture(OverlayPreparer prepare)
    {
        prepareOverlayForCapture_ = std::move(prepare);
    }
    void setOnScreenQuery(OnScreenQuery query) { onScreen_ = std::move(query); }
    const OnScreenQuery& onScreenQuery() const { return onScreen_; }
    void setCaptureWaitTiming(CaptureWaitTiming timing) { captureWaitTiming_ = timing; }
    const CaptureWaitTiming& captureWaitTiming() const { return captureWaitTiming_; }
    // Polls `onScreen` until the hidden windows have left the screen or the limit has passed, then lets
    // the compositor settle. Nothing cancels it: the limit bounds it.
    static QCoro::Task<> waitForWindowsToLeave(
        QList<qint64> numbers, OnScreenQuery onScreen, CaptureWaitTiming timing);

    // Listening.
    void startListening();
    void stopListening();
    void toggleListening();
    void answerLastUtterance();
    void stopAnswer();
    // Forgets the queued shots, the feed's own items and the pipeline's transcript, questions and session.
    QCoro::Task<> resetContext();
    void hintsShownByUser(bool isTestMode);

    // Screenshots.
    QCoro::Task<> captureScreenshot();
    QCoro::Task<> captureFullScreen(bool hidingMainWindow);
    void removeLastScreenshot();

    // Feed.
    void postStatus(const QString& text, ChatStatus::Kind kind);
    // Mirrors the answer runner into the current answer entry; runs for every streamed token.
    void syncAnswer();
    void clearAnswers();
    void generationFinished();
    void showToasts(const QList<PipelineIssue>& issues);
    // The session store turned from saved to unsaved or back: said once in the feed each way, and in the
    // storage problem while it lasts.
    void sessionWriteStateChanged(const SessionWriteState& state);
    void accountStateChanged(bool isSignedIn);

signals:
    // After any published value of the model or of what it observes changed.
    void changed();
    void messageChanged(const QString& message);
    void followTranscriptChanged(bool follow);
    void hideHotkeysHintChanged(bool hide);
    void hotkeysHintVisibleChanged(bool visible);
    void overlayErrorChanged(const std::optional<QString>& error);
    void panelNoticeChanged(const std::optional<QString>& notice);
    void screenRecordingWarningChanged(const std::optional<QString>& warning);
    void storageProblemChanged(const std::optional<QString>& problem);
    void screenshotsChanged(const QList<Screenshot>& screenshots);
    void screenshotNotesChanged(const QList<ScreenshotNote>& notes);
    void chatStatusesChanged(const QList<ChatStatus>& statuses);
    void answerEntriesChanged(const QList<AnswerEntry>& entries);
    void isCapturingFullScreenChanged(bool capturing);

private:
    TessaryModel(AppConfig config, std::function<bool()> screenAccessPreflight,
        std::unique_ptr<ToastCenter> toasts, UserDefaults* defaults, LanguageSettings* languageSettings,
        std::unique_ptr<AccountController> account);

    void wire();
    void applyInterviewLanguage();
    std::optional<QString> startGate() const;
    void refreshScreenRecordingWarning();

    void didCapture(Screenshot shot);
    void registerCaptured(const Screenshot& shot);
    void add(Screenshot shot);
    void consumeScreenshots(bool announce);
    QList<ImageAttachment> images() const;
    bool hasUnsentImages() const;

    void setMessage(QString message);
    void setErrorMessage(QString message);
    void setScreenRecordingWarning(std::optional<QString> warning);
    void setStorageProblem(std::optional<QString> problem);
    void setScreenshots(QList<Screenshot> screenshots);
    void setScreenshotNotes(QList<ScreenshotNote> notes);
    void setChatStatuses(QList<ChatStatus> statuses);
    void setAnswerEntries(QList<AnswerEntry> entries);
    void setCapturingFullScreen(bool capturing);
    // Stores a published value, then emits its own signal and `changed()`.
    template <class T, class Arg> void publish(T& field, T value, void (TessaryModel::*signal)(Arg))
    {
        field = std::move(value);
        emit(this->*signal)(field);
        emit changed();
    }

    AppConfig config_;
    bool ownServices_ = false;
    // An account no longer used, kept for the views built around it until the model goes.
    std::unique_ptr<AccountController> retiredAccount_;
    std::unique_ptr<InterviewPipeline> pipeline_;
    std::optional<QString> storeWarning_;
    std::unique_ptr<AccountController> account_;
    QPointer<LanguageSettings> languageSettings_;
    UserDefaults* const defaults_;
    const std::function<bool()> screenAccessPreflight_;
    std::unique_ptr<HintsCommands> hintsCommands_;
    std::unique_ptr<PermissionMonitor> permissions_;
    std::unique_ptr<ToastCenter> toasts_;

    QString message_;
    bool messageIsError_ = false;
    bool followTranscript_ = true;
    bool hideHotkeysHint_ = false;
    bool hotkeysHintVisible_ = false;
    std::optional<QString> overlayError_;
    std::optional<QString> panelNotice_;
    std::optional<QString> screenRecordingWarning_;
    std::optional<QString> storageProblem_;

    // Screenshot queue.
    QList<Screenshot> screenshots_;
    QList<ScreenshotNote> screenshotNotes_;
    QHash<QUuid, QByteArray> capturedThumbnails_;
    bool sendImages_ = false;
    bool isCapturingFullScreen_ = false;
    std::function<bool()> screenCaptureAllowed_;
    RegionCapturer regionCapturer_;
    FullScreenCapturer fullScreenCapturer_;
    OverlayPreparer prepareOverlayForCapture_;
    OnScreenQuery onScreen_;
    CaptureWaitTiming captureWaitTiming_;

    // Feed.
    QSet<QString> toastedIssues_;
    QList<ChatStatus> chatStatuses_;
    qint64 chatSeq_ = 0;
    bool awaitingShotResult_ = false;
    QList<AnswerEntry> answerEntries_;
    qint64 seenGeneration_ = 0;
    std::optional<QUuid> currentAnswerID_;
    // Absent, or the anchor (possibly none) of the answer about to begin.
    std::optional<std::optional<QString>> pendingAnchor_;
    std::function<std::optional<QString>()> lastLineID_ = [] { return std::optional<QString>(); };
    // The runner's generating flag as last seen, so that its repeats are dropped.
    bool lastIsGenerating_ = false;
};

} // namespace tessary
