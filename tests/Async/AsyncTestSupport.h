#pragma once

// What the async toolkit's tests share: an ordered event log, a loop spinner with a deadline, and a
// fixture that checks every test leaves no task state behind.

#include "Async/Async.h"
#include "support/RunUntilDone.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

namespace tessary::async::test {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// An ordered log of what happened (start, resume, cancel, finish, late ...), safe from any thread.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    Log events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::size_t count(const std::string& event) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }

private:
    mutable std::mutex mutex_;
    Log events_;
};

inline std::shared_ptr<EventLog> makeLog() { return std::make_shared<EventLog>(); }

// "name" followed by a number, for log entries ("start:3"). Not `"start:" + std::to_string(3)`: that form
// trips a false -Wrestrict warning of GCC 12 at -O2.
inline std::string tag(std::string name, long long value)
{
    name += std::to_string(value);
    return name;
}

inline bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Spins the main event loop until pred() holds; false (and nothing else) at the deadline.
inline bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 5s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Lets every event already posted run (and those they post, a few turns deep).
inline void drainPosted(int turns = 8)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

inline long liveTasks() { return detail::TaskStateBase::liveCount(); }

// Spawns body on the main thread and runs it to its end (spawn keeps the lambda alive, so a capturing
// coroutine lambda is safe here, unlike one handed straight to runUntilDone).
template<class F>
auto runBody(F body, std::chrono::milliseconds deadline = 10s,
             std::source_location where = std::source_location::current())
{
    auto h = spawn(qApp, std::move(body));
    return tessary::test::runUntilDone(h.join(), deadline, where);
}

// Every test starts and ends with the same number of live task states: a test that leaves a task
// running (or a state referenced) fails here.
class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = liveTasks(); }
    void TearDown() override
    {
        const bool quiet = spinUntil([this] { return liveTasks() == baseline_; }, 5s);
        EXPECT_TRUE(quiet) << "task states still alive: " << liveTasks() - baseline_;
    }
    long baseline_ = 0;
};

} // namespace tessary::async::test
