#pragma once

#include "Async/Ring.h"
#include "Async/Waiter.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessary::async {

enum class Buffering {
    Unbounded, // keep every value
    Newest, // keep the newest `limit` values; a full buffer drops its oldest
};

// A push stream with one consumer and any number of producer threads. The consumer resumes on the thread
// it awaited on; producers never resume it inline. A consumer that keeps up costs one short lock per value
// on each side and one posted wake-up per burst (only a consumer that waits is woken); values the stream
// drops are destroyed after its lock is released.
//
// Termination happens once, on finish() or when the consumer goes (cancelConsumer(), or its next() being
// cancelled, or the stream being destroyed unterminated); onTermination runs then. After finish() the
// buffered values are still delivered; after the consumer went, yield() gives false.
template<class T>
class AsyncStream : public std::enable_shared_from_this<AsyncStream<T>> {
    struct Private { };

public:
    class NextAwaiter;

    static std::shared_ptr<AsyncStream> make(Buffering buffering = Buffering::Unbounded, std::size_t limit = 0)
    {
        return std::make_shared<AsyncStream>(Private {}, buffering, limit);
    }

    AsyncStream(Private, Buffering buffering, std::size_t limit) : buffering_(buffering), limit_(limit) { }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    // The last holder let go without finish() or cancelConsumer(): nobody can consume any more, so the
    // stream terminates here, keeping onTermination's "exactly once".
    ~AsyncStream()
    {
        std::function<void()> termination;
        {
            std::lock_guard lock(mutex_);
            termination = takeTerminationLocked();
        }
        if (termination)
            termination();
    }

    // Any thread. False once the stream has terminated (the value is dropped).
    bool yield(T value)
    {
        std::shared_ptr<detail::Waiter> wake;
        std::optional<T> oldest; // declared before the lock: a dropped value dies after it is released
        {
            std::lock_guard lock(mutex_);
            if (finished_ || consumerGone_)
                return false;
            if (waiter_ && !handed_) {
                // A waiting consumer gets the value itself; it is never dropped for a newer one.
                handed_.emplace(std::move(value));
                wake = std::move(waiter_);
            } else if (buffering_ == Buffering::Newest && buffer_.size() >= limit_) {
                ++dropped_;
                if (limit_ > 0) {
                    oldest.emplace(buffer_.popFront());
                    buffer_.pushBack(std::move(value));
                } // with no room at all the value itself is the one dropped
            } else {
                buffer_.pushBack(std::move(value));
            }
        }
        if (wake)
            wake->wake(detail::Waiter::Ready);
        return true;
    }

    // Any thread; idempotent. No more values come; those buffered are still delivered.
    void finish()
    {
        std::shared_ptr<detail::Waiter> wake;
        std::function<void()> termination;
        {
            std::lock_guard lock(mutex_);
            if (finished_)
                return;
            finished_ = true;
            wake = std::move(waiter_);
            termination = takeTerminationLocked();
        }
        if (wake)
            wake->wake(detail::Waiter::Ready);
        if (termination)
            termination();
    }

    // The consumer gives up: buffered values are dropped, termination runs, producers see false.
    void cancelConsumer()
    {
        std::shared_ptr<detail::Waiter> wake;
        std::function<void()> termination;
        detail::Ring<T> dropped; // destroyed after the lock is released
        std::optional<T> handed;
        {
            std::lock_guard lock(mutex_);
            if (consumerGone_)
                return;
            consumerGone_ = true;
            buffer_.swap(dropped);
            handed.swap(handed_);
            wake = std::move(waiter_);
            termination = takeTerminationLocked();
        }
        if (wake)
            wake->wake(detail::Waiter::Stopped);
        if (termination)
            termination();
    }

    // Runs f once at termination; at once when the stream has already terminated.
    void onTermination(std::function<void()> f)
    {
        {
            std::lock_guard lock(mutex_);
            if (!terminated_) {
                onTermination_ = std::move(f);
                return;
            }
        }
        if (f)
            f();
    }

    // co_await gives the next value, or nothing when the stream finished and is drained or when st
    // stopped (which ends the stream for its producers too).
    NextAwaiter next(std::stop_token st = {}) { return NextAwaiter(this->shared_from_this(), std::move(st)); }

    bool isTerminated() const
    {
        std::lock_guard lock(mutex_);
        return terminated_;
    }
    std::size_t dropped() const
    {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::size_t buffered() const
    {
        std::lock_guard lock(mutex_);
        return buffer_.size() + (handed_ ? 1 : 0);
    }

    class NextAwaiter {
    public:
        NextAwaiter(std::shared_ptr<AsyncStream> s, std::stop_token st) : stream_(std::move(s)), stop_(std::move(st)) { }
        // Moved only before it is awaited.
        NextAwaiter(NextAwaiter&& o) noexcept : stream_(std::move(o.stream_)), stop_(std::move(o.stop_)) { }
        NextAwaiter& operator=(NextAwaiter&&) = delete;

        // A value already there is taken here, under the one lock this next() needs.
        bool await_ready()
        {
            if (stop_.stop_requested())
                return true;
            std::lock_guard lock(stream_->mutex_);
            return stream_->takeLocked(taken_) || stream_->endedLocked();
        }

        bool await_suspend(std::coroutine_handle<> h)
        {
            auto w = std::make_shared<detail::Waiter>(h);
            {
                std::lock_guard lock(stream_->mutex_);
                if (stream_->takeLocked(taken_) || stream_->endedLocked())
                    return false;
                Q_ASSERT_X(!stream_->waiter_, "AsyncStream", "a stream has one consumer");
                stream_->waiter_ = w;
            }
            detail::wakeOnStop(stopWake_, stop_, w);
            return true;
        }

        std::optional<T> await_resume()
        {
            stopWake_.reset();
            if (taken_)
                return std::move(taken_);
            if (!stop_.stop_requested()) {
                std::lock_guard lock(stream_->mutex_);
                stream_->waiter_.reset();
                if (!stream_->consumerGone_) {
                    std::optional<T> v;
                    stream_->takeLocked(v);
                    return v; // a value, or nothing: finished and drained
                }
            }
            // Cancelled while waiting (or before), or given up: the consumer is gone.
            stream_->cancelConsumer();
            return std::nullopt;
        }

    private:
        std::shared_ptr<AsyncStream> stream_;
        std::stop_token stop_;
        detail::StopWake stopWake_;
        std::optional<T> taken_;
    };

private:
    // The next value in order: the one handed to a waiting consumer comes before anything buffered.
    bool takeLocked(std::optional<T>& out)
    {
        if (handed_) {
            out = std::move(handed_);
            handed_.reset();
            return true;
        }
        if (!buffer_.empty()) {
            out.emplace(buffer_.popFront());
            return true;
        }
        return false;
    }
    bool endedLocked() const { return finished_ || consumerGone_; }

    std::function<void()> takeTerminationLocked()
    {
        if (terminated_)
            return {};
        terminated_ = true;
        return std::move(onTermination_);
    }

    mutable std::mutex mutex_;
    const Buffering buffering_;
    const std::size_t limit_;
    detail::Ring<T> buffer_;
    std::optional<T> handed_;
    std::shared_ptr<detail::Waiter> waiter_;
    std::function<void()> onTermination_;
    bool finished_ = false;
    bool consumerGone_ = false;
    bool terminated_ = false;
    std::size_t dropped_ = 0;
};

} // namespace tessary::async
