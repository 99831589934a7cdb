#pragma once

#include "Async/ContinuousClock.h"
#include "Async/OneShot.h"
#include "Config/AppConfig.h"
#include "Transcription/AudioTimeline.h"
#include "Transcription/ConnectionTranscript.h"
#include "Transcription/ProviderWire.h"
#include "Transcription/STTConnectionPolicy.h"
#include "Transcription/TranscriptionInput.h"
#include "Transcription/WebSocketTransport.h"

#include <QCoro/QCoroTask>
#include <QNetworkRequest>

#include <functional>
#include <memory>
#include <stop_token>

namespace tessary {

using TransportFactory = std::function<std::shared_ptr<WebSocketTransport>(const QNetworkRequest&)>;

// One WebSocket connection to one provider, from the handshake to the closing frame: uploads the run's
// input, turns received messages into transcript events, watches for silence, bounds the wait for the
// final transcript and keeps the connection alive in pauses. Runs once. Main thread only; the transport
// may be closed from anywhere.
class TranscriptionSocket : public std::enable_shared_from_this<TranscriptionSocket> {
    struct Private { };

public:
    enum class Progress {
        waitingForFinals, // this child is done; the end of stream is not yet confirmed
        finished, // the provider confirmed the end of stream
    };

    // Throws the wire's STTFailure when the request cannot be built; nothing is connected then.
    static std::shared_ptr<TranscriptionSocket> make(STTConfig config, STTConnectionPolicy policy,
                                                     std::shared_ptr<ConnectionTranscript> transcript,
                                                     const TransportFactory& connect);
    TranscriptionSocket(Private, STTConfig config, STTConnectionPolicy policy,
                        std::shared_ptr<ConnectionTranscript> transcript, const TransportFactory& connect);

    // Returns once the provider confirmed the end of stream after the input ended; throws the
    // STTFailure (or async::Cancelled) that ended the connection otherwise.
    QCoro::Task<void> run(std::shared_ptr<TranscriptionInput> input, std::function<void()> onConnected,
                          std::stop_token stop);

    bool inputEnded() const { return inputEnded_; }
    // Any thread.
    const std::shared_ptr<WebSocketTransport>& connection() const { return connection_; }
    const AudioTimeline& timeline() const { return timeline_; }

    static QString caseName(Progress progress);

private:
    using Clock = async::ContinuousClock;

    QCoro::Task<void> prepare(std::stop_token stop);
    QCoro::Task<void> openAndConfigure(std::stop_token stop);
    QCoro::Task<Progress> upload(std::shared_ptr<TranscriptionInput> input, std::stop_token stop);
    QCoro::Task<Progress> download(std::stop_token stop);
    QCoro::Task<Progress> monitorIdle(std::stop_token stop);
    QCoro::Task<Progress> monitorDrain(std::stop_token stop);
    QCoro::Task<Progress> keepAlive(WebSocketMessage message, std::stop_token stop);
    QCoro::Task<void> send(QList<WebSocketMessage> messages, std::stop_token stop);

    ProviderWire wire_;
    std::shared_ptr<WebSocketTransport> connection_;
    STTConnectionPolicy policy_;
    std::shared_ptr<ConnectionTranscript> transcript_;
    Clock::time_point lastReceive_;
    Clock::time_point lastUpload_;
    AudioTimeline timeline_;
    async::OneShot<> didEndInput_;
    bool inputEnded_ = false;
};

} // namespace tessary
