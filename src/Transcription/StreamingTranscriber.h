#pragma once

#include "Async/ObserverTable.h"
#include "Async/TaskHandle.h"
#include "Config/AppConfig.h"
#include "Core/AccessTokenSource.h"
#include "Core/TranscriptionService.h"
#include "Transcription/STTConnectionPolicy.h"
#include "Transcription/STTFailure.h"
#include "Transcription/TranscriptionInput.h"
#include "Transcription/TranscriptionSocket.h"

#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// The engine behind every provider service: turns one stream of frames into one stream of transcript
// events per run, keeps the run connected (reconnecting with back-off, refreshing the backend token
// once after a 401), publishes its status to any number of observers and stops within a bound. Stale
// work is told apart by the run's id. Main thread only.
class StreamingTranscriber : public std::enable_shared_from_this<StreamingTranscriber> {
    struct Private { };

public:
    // `provider` replaces the configuration's provider. Without `connect`, each attempt gets a new
    // WebSocketConnection, in backend mode exactly when the configuration is.
    static std::shared_ptr<StreamingTranscriber> make(STTConfig config, STTProvider provider,
                                                      STTConnectionPolicy policy = {},
                                                      std::shared_ptr<AccessTokenSource> tokens = nullptr,
                                                      TransportFactory connect = {});
    StreamingTranscriber(Private, STTConfig config, STTProvider provider, STTConnectionPolicy policy,
                         std::shared_ptr<AccessTokenSource> tokens, TransportFactory connect);

    // Starts a run (cancelling the previous one) and returns its transcript stream at once.
    TranscriptEventStream transcribe(AudioFrameStream frames);
    // The current status first, then every later one.
    TranscriptionStatusStream statusUpdates();
    // Cancels the current run and waits for it at most the policy's stop limit.
    QCoro::Task<void> stop();

    // Why the last run that ended as current failed; nothing after a normal end.
    std::optional<STTFailure> terminalFailure() const { return failure_; }
    TranscriptionStatus status() const { return current_; }
    const STTConfig& config() const { return config_; }
    bool hasTokenSource() const { return tokens_ != nullptr; }

    // The address with its one "session_id" query item set to `sessionID`.
    static QUrl url(const QUrl& url, const QString& sessionID);

private:
    void cancel(const QUuid& run);
    void set(TranscriptionStatus status);
    QCoro::Task<void> runTask(std::optional<async::TaskHandle<>> previous, AudioFrameStream frames,
                              TranscriptEventStream output, QUuid run, std::stop_token stop);
    QCoro::Task<std::optional<STTFailure>> execute(AudioFrameStream frames, TranscriptEventStream output, QUuid run,
                                                   std::stop_token stop);
    QCoro::Task<std::optional<STTFailure>> connect(std::shared_ptr<TranscriptionInput> input,
                                                   TranscriptEventStream output, QUuid run, std::stop_token stop);
    void didConnect(const QUuid& run, const std::stop_token& stop);
    QCoro::Task<QString> backendToken();

    STTConfig config_;
    STTConnectionPolicy policy_;
    TransportFactory makeTransport_;
    TranscriptionStatus current_ = TranscriptionStatus::idle();
    async::ObserverTable<TranscriptionStatus> observers_;
    std::optional<async::TaskHandle<>> task_;
    std::optional<QUuid> activeRun_;
    TranscriptEventStream activeOutput_;
    std::shared_ptr<TranscriptionSocket> activeSocket_;
    std::optional<STTFailure> failure_;
    std::shared_ptr<AccessTokenSource> tokens_;
    bool refreshedAfterUnauthorized_ = false;
};

// "connecting", "reconnecting(attempt: 2)", "failed(<message>)", ...
QString describeStatus(const TranscriptionStatus& status);

} // namespace tessary
