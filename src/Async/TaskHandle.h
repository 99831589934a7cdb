#pragma once

#include "Async/Cancelled.h"
#include "Async/Post.h"
#include "Async/Waiter.h"

#include <QCoro/QCoroTask>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary::async {

namespace detail {

// What every task shares with its handles: the stop source, the outcome and who waits for the end.
class TaskStateBase {
public:
    TaskStateBase();
    virtual ~TaskStateBase();
    TaskStateBase(const TaskStateBase&) = delete;
    TaskStateBase& operator=(const TaskStateBase&) = delete;

    std::stop_source stop;

    bool finished() const;
    // Registers f to run once when the task ends; false (and f dropped) when it has already ended.
    bool onFinish(std::uint64_t& id, std::function<void()> f);
    void removeOnFinish(std::uint64_t id);
    // Marks the end with an optional error and runs the registered callbacks outside the lock.
    void complete(std::exception_ptr error);
    // The error, marked as seen by a joiner (so it is not reported as lost).
    std::exception_ptr takeErrorForJoin();

    static long liveCount();

protected:
    mutable std::mutex mutex_;

private:
    bool finished_ = false;
    std::exception_ptr error_;
    bool errorSeen_ = false;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

template<class T>
class TaskState : public TaskStateBase {
public:
    void setValue(T v)
    {
        std::lock_guard lock(mutex_);
        value_.emplace(std::move(v));
    }
    // A copy for every joiner; a move-only result goes to the first joiner only.
    T value()
    {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_copy_constructible_v<T>)
            return *value_;
        else
            return std::move(*value_);
    }

private:
    std::optional<T> value_;
};

template<>
class TaskState<void> : public TaskStateBase { };

// Suspends until the task ends or, when st is given, until st stops. Gives true when the task ended.
class FinishAwaiter {
public:
    FinishAwaiter(std::shared_ptr<TaskStateBase> state, std::stop_token st)
        : state_(std::move(state)), stop_(std::move(st))
    {
    }
    // Moved only before it is awaited.
    FinishAwaiter(FinishAwaiter&& o) noexcept : state_(std::move(o.state_)), stop_(std::move(o.stop_)) { }
    FinishAwaiter& operator=(FinishAwaiter&&) = delete;

    bool await_ready() const { return state_->finished() || stop_.stop_requested(); }
    bool await_suspend(std::coroutine_handle<> h);
    bool await_resume();

private:
    std::shared_ptr<TaskStateBase> state_;
    std::stop_token stop_;
    std::shared_ptr<Waiter> waiter_;
    std::uint64_t id_ = 0;
    StopWake stopWake_;
};

// Keeps the body until it is started; a body that is never started (its context died first) ends its
// task as cancelled, so that joiners do not wait forever.
template<class T, class Call>
class Starter {
public:
    Starter(std::shared_ptr<TaskState<T>> s, Call c) : state_(std::move(s)), call_(std::move(c)) { }
    ~Starter()
    {
        if (call_)
            state_->complete(std::make_exception_ptr(Cancelled {}));
    }
    void start()
    {
        auto call = std::move(*call_);
        call_.reset();
        drive(state_, std::move(call));
    }

private:
    static QCoro::Task<> drive(std::shared_ptr<TaskState<T>> s, Call call)
    {
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await call(s->stop.get_token());
            } else {
                s->setValue(co_await call(s->stop.get_token()));
            }
        } catch (...) {
            error = std::current_exception();
        }
        s->complete(error);
    }

    std::shared_ptr<TaskState<T>> state_;
    std::optional<Call> call_;
};

template<class X>
struct TaskValue;
template<class X>
struct TaskValue<QCoro::Task<X>> {
    using type = X;
};

} // namespace detail

// A spawned unit of work. Copies share one task.
template<class T = void>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) { }

    bool isValid() const { return state_ != nullptr; }
    // Requests the stop; every wake-up this causes is posted, none runs inside this call.
    void cancel() const
    {
        if (state_)
            state_->stop.request_stop();
    }
    bool isCancelled() const { return state_ && state_->stop.stop_requested(); }
    bool isFinished() const { return !state_ || state_->finished(); }
    std::stop_token token() const { return state_ ? state_->stop.get_token() : std::stop_token {}; }

    // Waits for the end and gives the body's result or rethrows its exception. The waiter's own
    // cancellation does not shorten it. On an empty handle it throws Cancelled.
    QCoro::Task<T> join() const
    {
        auto s = state_;
        if (!s)
            throw Cancelled {}; // an empty handle names no task: there is nothing to wait for
        co_await detail::FinishAwaiter(s, {});
        if (auto e = s->takeErrorForJoin())
            std::rethrow_exception(e);
        if constexpr (!std::is_void_v<T>)
            co_return s->value();
    }

    // As join(), but gives nothing when st stops before the task ends. For a void task the result is
    // true when the task ended.
    using JoinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    QCoro::Task<JoinResult> joinOrCancel(std::stop_token st) const
    {
        auto s = state_;
        if (!s)
            throw Cancelled {};
        const bool ended = co_await detail::FinishAwaiter(s, std::move(st));
        if (!ended)
            co_return JoinResult {};
        if (auto e = s->takeErrorForJoin())
            std::rethrow_exception(e);
        if constexpr (std::is_void_v<T>)
            co_return true;
        else
            co_return s->value();
    }

    // Runs f once when the task ends (at once, inline, when it has already ended or the handle is empty).
    void whenFinished(std::function<void()> f) const
    {
        std::uint64_t id = 0;
        if (!state_ || !state_->onFinish(id, f))
            f();
    }

    bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts body on ctx's thread on a later event-loop turn (FIFO), never inline, and returns its handle at
// once. The callable and the arguments are stored for the life of the task, so capturing lambdas are
// safe. A body that takes a std::stop_token first gets the task's token. An exception escaping the body
// is kept for join(); if no joiner ever sees it, it is logged when the last handle goes.
template<class F, class... A>
auto spawn(QObject* ctx, F&& body, A&&... args)
{
    using Fn = std::decay_t<F>;
    constexpr bool takesToken = std::is_invocable_v<Fn&, std::stop_token, std::decay_t<A>&&...>;
    using Result = std::conditional_t<takesToken, std::invoke_result<Fn&, std::stop_token, std::decay_t<A>&&...>,
                                      std::invoke_result<Fn&, std::decay_t<A>&&...>>;
    using T = typename detail::TaskValue<typename Result::type>::type;

    auto state = std::make_shared<detail::TaskState<T>>();
    auto call = [fn = Fn(std::forward<F>(body)), ... args = std::decay_t<A>(std::forward<A>(args))](
                    std::stop_token st) mutable {
        if constexpr (takesToken)
            return std::invoke(fn, std::move(st), std::move(args)...);
        else
            return std::invoke(fn, std::move(args)...);
    };
    using Start = detail::Starter<T, decltype(call)>;
    auto starter = std::make_shared<Start>(state, std::move(call));
    detail::post(ctx, [starter] { starter->start(); });
    return TaskHandle<T>(std::move(state));
}

} // namespace tessary::async
