#pragma once

#include "Async/AsyncStream.h"
#include "Async/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

namespace tessary::async {

// Child tasks that share one stop source, linked to a parent token: stopping the parent (or cancelAll)
// stops every child. next() gives the children's results in completion order and rethrows a child's
// exception. Used from one thread; children run on that thread's event loop.
template<class T = void>
class TaskGroup {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TaskGroup(std::stop_token parent = {})
        : outcomes_(AsyncStream<Outcome>::make()),
          parentLink_(std::move(parent), std::function<void()>([s = stop_] () mutable { s.request_stop(); }))
    {
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Children still running are cancelled; they end on their own.
    ~TaskGroup() { cancelAll(); }

    // body(std::stop_token) -> QCoro::Task<T>, started on a later event-loop turn of this thread.
    template<class F>
    void spawn(F body)
    {
        ++pending_;
        async::spawn(detail::threadContext(),
                     [body = std::move(body), out = outcomes_, st = stop_.get_token()]() mutable -> QCoro::Task<> {
                         try {
                             if constexpr (std::is_void_v<T>) {
                                 co_await body(st);
                                 out->yield(Outcome(std::monostate {}));
                             } else {
                                 out->yield(Outcome(co_await body(st)));
                             }
                         } catch (...) {
                             out->yield(Outcome(std::current_exception()));
                         }
                     });
    }

    // The next child's result in completion order; nothing once no child is left.
    QCoro::Task<std::optional<Value>> next()
    {
        if (pending_ == 0)
            co_return std::nullopt;
        auto out = outcomes_;
        auto outcome = co_await out->next();
        --pending_;
        if (auto* e = std::get_if<std::exception_ptr>(&*outcome))
            std::rethrow_exception(*e);
        co_return std::get<Value>(std::move(*outcome));
    }

    // Waits for every child, dropping results and errors.
    QCoro::Task<void> waitAll()
    {
        auto out = outcomes_;
        while (pending_ > 0) {
            co_await out->next();
            --pending_;
        }
    }

    void cancelAll() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::size_t pending() const { return pending_; }
    std::stop_token token() const { return stop_.get_token(); }

private:
    using Outcome = std::variant<Value, std::exception_ptr>;

    std::stop_source stop_;
    std::shared_ptr<AsyncStream<Outcome>> outcomes_;
    std::stop_callback<std::function<void()>> parentLink_;
    std::size_t pending_ = 0;
};

} // namespace tessary::async
