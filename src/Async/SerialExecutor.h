#pragma once

#include "Async/OneShot.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

namespace tessary::async {

// A serial queue of blocking jobs on one worker thread of its own (SQLite, OCR, fsync): jobs run one at
// a time in the order given; the awaiting coroutine resumes on its own thread. Destruction runs the jobs
// already queued (a delayed job only once it is due), then joins the thread.
class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Runs job() on the worker and gives its result, or rethrows its exception.
    template <class F> auto run(F job) -> QCoro::Task<std::invoke_result_t<F&>>
    {
        using R = std::invoke_result_t<F&>;
        using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        using Outcome = std::variant<Value, std::exception_ptr>;
        OneShot<Outcome> done;
        post([job = std::move(job), done]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    done.fire(Outcome(std::monostate {}));
                } else {
                    done.fire(Outcome(job()));
                }
            } catch (...) {
                done.fire(Outcome(std::current_exception()));
            }
        });
        auto outcome = co_await done.wait();
        if (auto* e = std::get_if<std::exception_ptr>(&*outcome))
            std::rethrow_exception(*e);
        if constexpr (!std::is_void_v<R>)
            co_return std::get<Value>(std::move(*outcome));
    }

    // Queues job without waiting for it; an exception escaping it is logged.
    void post(std::function<void()> job);
    // Queues job once delay has passed, behind the jobs queued by then. Dropped when the executor goes
    // first.
    void postAfter(std::chrono::steady_clock::duration delay, std::function<void()> job);

    // True when called from this executor's worker thread.
    bool isWorkerThread() const;

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace tessary::async
