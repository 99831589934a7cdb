#pragma once

#include "Async/Sleep.h"
#include "Async/TaskHandle.h"
#include "Async/Waiter.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessary::async {

namespace detail {

// Every finish() on any gate, successful or not; tests read it before and after a wait to see who
// touched the gate (the timer of a wait whose operation returned first must not).
inline std::atomic<long> timeoutGateFinishes { 0 };

// The one-shot meeting point of a single time-bounded wait: the first finish() decides what the waiter
// gets; the waiter is resumed exactly once, after the lock has been released.
template<class T>
class TimeoutGate {
public:
    using Outcome = std::optional<T>;

    // Stores the waiter, or hands over the outcome of a finish() that came first (the waiter then does
    // not suspend). Gives true when an outcome was handed over.
    bool install(std::shared_ptr<Waiter> waiter)
    {
        std::lock_guard guard(lock_);
        if (early_) {
            delivered_ = std::move(*early_);
            early_.reset();
            return true;
        }
        continuation_ = std::move(waiter);
        return false;
    }

    // Gives true when this call ended the wait. The outcome is moved from only then, so that a caller
    // whose finish came second still has its result (for onLate).
    bool finish(Outcome&& outcome)
    {
        timeoutGateFinishes.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard guard(lock_);
            if (done_)
                return false;
            done_ = true;
            if (continuation_) {
                waiter = std::move(continuation_);
                delivered_ = std::move(outcome);
            } else {
                early_.emplace(std::move(outcome));
            }
        }
        if (waiter)
            waiter->wake(Waiter::Ready);
        return true;
    }

    // What the resumed waiter returns.
    Outcome take()
    {
        std::lock_guard guard(lock_);
        return std::move(delivered_);
    }

private:
    std::mutex lock_;
    std::shared_ptr<Waiter> continuation_;
    bool done_ = false;
    std::optional<Outcome> early_;
    Outcome delivered_;
};

template<class T>
class GateAwaiter {
public:
    GateAwaiter(std::shared_ptr<TimeoutGate<T>> gate, std::chrono::nanoseconds limit,
                std::function<void(T)> onLate, std::function<QCoro::Task<T>()> op)
        : gate_(std::move(gate)), limit_(limit), onLate_(std::move(onLate)), op_(std::move(op))
    {
    }

    bool await_ready() const { return false; }

    bool await_suspend(std::coroutine_handle<> h)
    {
        const bool handedOver = gate_->install(std::make_shared<Waiter>(h));

        auto* pool = QCoreApplication::instance();
        auto timer = spawn(pool, [gate = gate_, limit = limit_](std::stop_token st) -> QCoro::Task<> {
            const bool slept = co_await sleepFor(limit, st);
            if (slept)
                gate->finish(std::nullopt);
        });
        spawn(pool, [gate = gate_, timer, onLate = std::move(onLate_), op = std::move(op_)]() -> QCoro::Task<> {
            std::optional<T> result;
            try {
                result.emplace(co_await op());
            } catch (const std::exception& e) {
                qWarning("[async] a time-bounded operation failed: %s", e.what());
            } catch (...) {
                qWarning("[async] a time-bounded operation failed");
            }
            timer.cancel();
            if (!result) {
                gate->finish(std::nullopt);
                co_return;
            }
            if (!gate->finish(std::move(result)) && onLate)
                onLate(std::move(*result)); // finish() left it in place: it came second
        });
        return !handedOver;
    }

    std::optional<T> await_resume() { return gate_->take(); }

private:
    std::shared_ptr<TimeoutGate<T>> gate_;
    std::chrono::nanoseconds limit_;
    std::function<void(T)> onLate_;
    std::function<QCoro::Task<T>()> op_;
};

} // namespace detail

// Runs op in a task of its own against a time limit on the continuous clock. Gives op's result, or
// nothing when the limit ran out first or, when `cancellable`, when the caller's token stopped (at once,
// even when it had stopped before the call). Nothing ever cancels op: a result that comes after the wait
// ended goes to onLate (once, on the worker task, never under a lock), or is dropped when onLate is empty.
template<class T>
QCoro::Task<std::optional<T>> awaitWithTimeout(std::chrono::nanoseconds limit, bool cancellable,
                                               std::stop_token caller, std::function<void(T)> onLate,
                                               std::function<QCoro::Task<T>()> op)
{
    auto gate = std::make_shared<detail::TimeoutGate<T>>();
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    if (cancellable)
        onCancel.emplace(caller, std::function<void()>([gate] { gate->finish(std::nullopt); }));
    auto outcome = co_await detail::GateAwaiter<T>(gate, limit, std::move(onLate), std::move(op));
    onCancel.reset();
    co_return outcome;
}

} // namespace tessary::async
