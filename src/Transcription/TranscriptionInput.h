#pragma once

#include "Async/OneShot.h"
#include "Core/AudioFrame.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// The single-slot rendezvous between a run's frame pump (one producer) and the upload loop of the
// connection that is open (one consumer at a time). The pump is never more than one frame ahead of the
// sender, and successive connections of a run read one continuing input. Main thread only; parked
// parties are resumed from here, each exactly once.
class TranscriptionInput : public std::enable_shared_from_this<TranscriptionInput> {
    struct Private { };

public:
    explicit TranscriptionInput(Private) { }
    static std::shared_ptr<TranscriptionInput> make() { return std::make_shared<TranscriptionInput>(Private {}); }

    // Returns once a consumer took the frame, finish() released it, or at once when the input is finished
    // or `stop` has already stopped (the frame is dropped then). Stopping while parked finishes the input.
    QCoro::Task<void> offer(AudioFrame frame, std::stop_token stop);
    // The next frame; nothing once the input has ended. Throws async::Cancelled when `stop` stops, and
    // STTFailure::mixedSources for a frame of another source than the first one taken.
    QCoro::Task<std::optional<AudioFrame>> next(std::stop_token stop);
    // Idempotent. Releases a parked producer (its frame is dropped) and a parked consumer (with nothing).
    void finish();

    bool isFinished() const { return finished_; }
    std::optional<AudioSourceKind> source() const { return source_; }

private:
    struct Offer {
        AudioFrame frame;
        async::OneShot<> producer;
    };
    struct Receiver {
        std::uint64_t id = 0;
        async::OneShot<std::optional<AudioFrame>> consumer;
    };

    AudioFrame checkedSource(AudioFrame frame);

    std::optional<Offer> offer_;
    std::optional<Receiver> receiver_;
    std::uint64_t receiverID_ = 0;
    bool finished_ = false;
    std::optional<AudioSourceKind> source_;
};

} // namespace tessary
