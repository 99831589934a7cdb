/*
 * Hands audio frames from a producer to a consumer through one slot, whichever side comes first.
 * If next() is already waiting, offer() passes the frame straight over; otherwise the frame is
 * parked and offer() suspends until next() takes it. finish() ends the input for good and wakes
 * whoever is parked.
 */
#include "Transcription/TranscriptionInput.h"

#include "Async/Cancelled.h"
#include "Async/Post.h"
#include "Transcription/STTFailure.h"

#include <functional>

namespace tessary {

QCoro::Task<void> TranscriptionInput::offer(AudioFrame frame, std::stop_token stop)
{
    auto self = shared_from_this();
    if (finished_ || stop.stop_requested())
        co_return;
    if (receiver_) {
        // The slot is emptied before firing, so code resumed by the wake finds no stale receiver
        // and may register a new one.
        auto consumer = std::move(receiver_->consumer);
        receiver_.reset();
        consumer.fire(std::move(frame));
        co_return;
    }
    async::OneShot<> producer;
    offer_.emplace(Offer {std::move(frame), producer});
    // A cancelled producer ends the whole input; the handler only posts, it never touches state itself.
    std::weak_ptr<TranscriptionInput> weak = self;
    std::stop_callback<std::function<void()>> onStop(stop, std::function<void()>([weak] {
        async::postToMain([weak] {
            if (auto input = weak.lock())
                input->finish();
        });
    }));
    co_await producer.wait();
}

QCoro::Task<std::optional<AudioFrame>> TranscriptionInput::next(std::stop_token stop)
{
    auto self = shared_from_this();
    if (stop.stop_requested())
        throw async::Cancelled();
    if (offer_) {
        Offer parked = std::move(*offer_);
        offer_.reset();
        parked.producer.fire();
        co_return checkedSource(std::move(parked.frame));
    }
    if (finished_)
        co_return std::nullopt;
    const std::uint64_t id = ++receiverID_;
    async::OneShot<std::optional<AudioFrame>> consumer;
    receiver_.emplace(Receiver {id, consumer});
    std::optional<std::optional<AudioFrame>> woken = co_await consumer.wait(stop);
    // The id makes sure that only this call's own registration is cleared, not one that a later
    // next() has put in the slot.
    if (receiver_ && receiver_->id == id)
        receiver_.reset();
    if (stop.stop_requested())
        throw async::Cancelled(); // a frame delivered in the same moment is dropped
    // Two levels of empty: the outer one means the wait ended without a value, the inner one that
    // finish() woke the consumer with nothing.
    if (!woken || !*woken)
        co_return std::nullopt;
    co_return checkedSource(std::move(**woken));
}

void TranscriptionInput::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (offer_) {
        auto producer = std::move(offer_->producer);
        offer_.reset();
        producer.fire();
    }
    if (receiver_) {
        auto consumer = std::move(receiver_->consumer);
        receiver_.reset();
        consumer.fire(std::nullopt);
    }
}

AudioFrame TranscriptionInput::checkedSource(AudioFrame frame)
{
    // The first frame taken fixes the source for the life of the input, across all connections
    // that read from it.
    if (source_ && *source_ != frame.source)
        throw STTFailure::mixedSources();
    source_ = frame.source;
    return frame;
}

} // namespace tessary
