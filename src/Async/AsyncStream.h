#pragma once

#include "Async/Waiter.h"

#include <cstddef>
#include <deque>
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
// it awaited on; producers never resume it inline.
//
// Termination happens once, on finish() or when the consumer goes (cancelConsumer(), or its next() being
// cancelled); onTermination runs then. After finish() the buffered values are still delivered; after the
// consumer went, yield() gives false.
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

    // Any thread. False once the stream has terminated (the value is dropped).
    bool yield(T value)
    {
        std::shared_ptr<detail::Waiter> wake;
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
                    buffer_.pop_front();
                    buffer_.push_back(std::move(value));
                }
            } else {
                buffer_.push_back(std::move(value));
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
        {
            std::lock_guard lock(mutex_);
            if (consumerGone_)
                return;
            consumerGone_ = true;
            buffer_.clear();
            handed_.reset();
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

        bool await_ready() const
        {
            if (stop_.stop_requested())
                return true;
            std::lock_guard lock(stream_->mutex_);
            return stream_->readyLocked();
        }

        bool await_suspend(std::coroutine_handle<> h)
        {
            auto w = std::make_shared<detail::Waiter>(h);
            {
                std::lock_guard lock(stream_->mutex_);
                if (stream_->readyLocked())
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
            {
                std::lock_guard lock(stream_->mutex_);
                stream_->waiter_.reset();
                if (!stop_.stop_requested() && !stream_->consumerGone_) {
                    if (stream_->handed_) {
                        std::optional<T> v = std::move(stream_->handed_);
                        stream_->handed_.reset();
                        return v;
                    }
                    if (!stream_->buffer_.empty()) {
                        std::optional<T> v(std::move(stream_->buffer_.front()));
                        stream_->buffer_.pop_front();
                        return v;
                    }
                    return std::nullopt; // finished and drained
                }
            }
            // Cancelled while waiting (or before): the consumer is gone.
            stream_->cancelConsumer();
            return std::nullopt;
        }

    private:
        std::shared_ptr<AsyncStream> stream_;
        std::stop_token stop_;
        detail::StopWake stopWake_;
    };

private:
    bool readyLocked() const { return handed_ || !buffer_.empty() || finished_ || consumerGone_; }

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
    std::deque<T> buffer_;
    std::optional<T> handed_;
    std::shared_ptr<detail::Waiter> waiter_;
    std::function<void()> onTermination_;
    bool finished_ = false;
    bool consumerGone_ = false;
    bool terminated_ = false;
    std::size_t dropped_ = 0;
};

} // namespace tessary::async
