#pragma once

#include "Async/AsyncStream.h"
#include "Core/AudioFrame.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <memory>

namespace tessary {

// The state of one audio source.
struct AudioSourceState {
    enum class Kind {
        idle, // created, never started
        starting, // a start is in progress
        running, // frames are flowing
        stopped, // the run ended (stopped, or the frames ran out)
        failed, // the run ended with an error
    };

    Kind kind = Kind::idle;
    QString message; // for the user; only `failed` carries one

    static AudioSourceState idle() { return {Kind::idle, {}}; }
    static AudioSourceState starting() { return {Kind::starting, {}}; }
    static AudioSourceState running() { return {Kind::running, {}}; }
    static AudioSourceState stopped() { return {Kind::stopped, {}}; }
    static AudioSourceState failed(QString message) { return {Kind::failed, std::move(message)}; }

    bool operator==(const AudioSourceState&) const = default;
};

// What starting or running a source can raise.
class AudioSourceError : public std::exception {
public:
    enum class Kind {
        deviceUnavailable, // carries a detail
        failed, // carries a detail
        permissionDenied,
        alreadyRunning,
    };

    static AudioSourceError deviceUnavailable(QString detail) { return {Kind::deviceUnavailable, std::move(detail)}; }
    static AudioSourceError failed(QString detail) { return {Kind::failed, std::move(detail)}; }
    static AudioSourceError permissionDenied() { return {Kind::permissionDenied, {}}; }
    static AudioSourceError alreadyRunning() { return {Kind::alreadyRunning, {}}; }

    AudioSourceError(Kind kind, QString detail);

    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }
    // The user-facing text.
    QString message() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const AudioSourceError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    Kind kind_;
    QString detail_;
    QByteArray what_;
};

using AudioFrameStream = std::shared_ptr<async::AsyncStream<AudioFrame>>;
using AudioSourceStateStream = std::shared_ptr<async::AsyncStream<AudioSourceState>>;

// Every audio source: the capture sources and the mock. All but kind() are asynchronous because sources
// are shared between the pipeline's tasks.
class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Fixed for the source's lifetime.
    virtual AudioSourceKind kind() const = 0;
    virtual QCoro::Task<AudioSourceState> state() = 0;
    // A new unbounded stream per call: the current state first, then every change in order. The source
    // forgets it once its consumer stops listening.
    virtual QCoro::Task<AudioSourceStateStream> stateUpdates() = 0;
    // Begins a run and gives its frames, all of the source's kind; the stream finishes when the run ends.
    // Throws AudioSourceError (alreadyRunning while a run is in progress).
    virtual QCoro::Task<AudioFrameStream> start() = 0;
    // Ends the current run, if any; a starting or running source reports `stopped`.
    virtual QCoro::Task<void> stop() = 0;
};

} // namespace tessary
