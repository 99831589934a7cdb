#pragma once

#include "Async/AsyncStream.h"
#include "Core/AudioSource.h"
#include "Core/TranscriptEvent.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace tessary {

// The state of one speech-to-text service.
struct TranscriptionStatus {
    enum class Kind {
        idle, // not started
        connecting, // opening the connection
        connected, // streaming audio and receiving text
        reconnecting, // the connection was lost; `attempt` is being made
        failed, // stopped with an error; `message` is for the user
        finished, // ended normally
    };

    Kind kind = Kind::idle;
    int attempt = 0; // only `reconnecting`
    QString message; // only `failed`

    static TranscriptionStatus idle() { return {Kind::idle, 0, {}}; }
    static TranscriptionStatus connecting() { return {Kind::connecting, 0, {}}; }
    static TranscriptionStatus connected() { return {Kind::connected, 0, {}}; }
    static TranscriptionStatus reconnecting(int attempt) { return {Kind::reconnecting, attempt, {}}; }
    static TranscriptionStatus failed(QString message) { return {Kind::failed, 0, std::move(message)}; }
    static TranscriptionStatus finished() { return {Kind::finished, 0, {}}; }

    bool operator==(const TranscriptionStatus&) const = default;
};

using TranscriptEventStream = std::shared_ptr<async::AsyncStream<TranscriptEvent>>;
using TranscriptionStatusStream = std::shared_ptr<async::AsyncStream<TranscriptionStatus>>;

// A speech-to-text service for one audio source. None of the operations throws.
class TranscriptionService {
public:
    virtual ~TranscriptionService() = default;

    // The events recognised from the frames. The stream finishes when transcription ends: the frames ended
    // and what was recognised is delivered, stop() was called, or the service gave up (status `failed`).
    virtual QCoro::Task<TranscriptEventStream> transcribe(AudioFrameStream frames) = 0;
    // A new unbounded stream per call: the current status first, then every change in order. The service
    // forgets it once its consumer stops listening.
    virtual QCoro::Task<TranscriptionStatusStream> statusUpdates() = 0;
    // Ends transcription and finishes the event stream.
    virtual QCoro::Task<void> stop() = 0;
};

} // namespace tessary
