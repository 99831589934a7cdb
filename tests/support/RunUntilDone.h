#pragma once

// Runs a coroutine to its end on the main thread's event loop, with a watchdog: at the deadline the test
// fails and the call returns, instead of hanging the run.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <exception>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <source_location>

namespace tessary::test {

namespace detail {

template<class T>
struct RunState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QPointer<QEventLoop> loop;
};

template<>
struct RunState<void> {
    std::exception_ptr error;
    bool done = false;
    QPointer<QEventLoop> loop;
};

template<class T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            state->value.emplace(co_await task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

// Spins the loop until the state is done or the deadline passes; false on the deadline.
template<class T>
bool spin(const std::shared_ptr<RunState<T>>& state, std::chrono::milliseconds deadline,
          const std::source_location& where)
{
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        watchdog.setTimerType(Qt::PreciseTimer);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
        watchdog.start(deadline);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "coroutine did not finish within " << deadline.count() << " ms";
        return false;
    }
    if (state->error)
        std::rethrow_exception(state->error);
    return true;
}

} // namespace detail

// Gives the task's result, or nothing (and a test failure) at the deadline. An exception from the task is
// rethrown here, so EXPECT_THROW works on it.
template<class T>
std::optional<T> runUntilDone(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                              std::source_location where = std::source_location::current())
{
    auto state = std::make_shared<detail::RunState<T>>();
    detail::drive<T>(std::move(task), state);
    if (!detail::spin(state, deadline, where))
        return std::nullopt;
    return std::move(state->value);
}

// The void form: true when the task finished in time.
inline bool runUntilDone(QCoro::Task<void> task, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                         std::source_location where = std::source_location::current())
{
    auto state = std::make_shared<detail::RunState<void>>();
    detail::drive<void>(std::move(task), state);
    return detail::spin(state, deadline, where);
}

// Processes events for `d` (for tests that must let posted work run without awaiting anything).
inline void spinFor(std::chrono::milliseconds d)
{
    QEventLoop loop;
    QTimer::singleShot(d, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace tessary::test
