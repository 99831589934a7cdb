#pragma once

#include "Async/Post.h"

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary::async::detail {

// One suspended coroutine that is resumed exactly once, always by a post to the thread it suspended on
// (never inline in the waker's step). Whoever wakes it first sets the reason.
class Waiter {
public:
    enum Reason { Ready = 1, Stopped = 2, TimedOut = 3 };

    explicit Waiter(std::coroutine_handle<> h) : handle_(h), context_(threadContext()) { }

    bool wake(Reason why)
    {
        bool expected = false;
        if (!fired_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            return false;
        reason_.store(why, std::memory_order_release);
        postResume(context_, handle_);
        return true;
    }

    bool fired() const { return fired_.load(std::memory_order_acquire); }
    Reason reason() const { return static_cast<Reason>(reason_.load(std::memory_order_acquire)); }

private:
    std::coroutine_handle<> handle_;
    QObject* context_;
    std::atomic<bool> fired_ { false };
    std::atomic<int> reason_ { 0 };
};

// A stop callback that wakes a waiter with Stopped; held in an awaiter for the length of one wait.
using StopWake = std::optional<std::stop_callback<std::function<void()>>>;

inline void wakeOnStop(StopWake& slot, const std::stop_token& st, const std::shared_ptr<Waiter>& w,
                       std::function<void()> before = {})
{
    if (!st.stop_possible())
        return;
    slot.emplace(st, [w, before = std::move(before)] {
        if (before)
            before();
        w->wake(Waiter::Stopped);
    });
}

} // namespace tessary::async::detail
