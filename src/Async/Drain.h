#pragma once

#include "Async/OneShot.h"
#include "Async/Sleep.h"
#include "Async/TaskHandle.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace tessary::async {

// Waits until every task has ended or the limit has passed, whichever comes first; cancels nothing.
// Gives true when every task ended in time.
template<class H>
QCoro::Task<bool> drain(std::vector<H> tasks, std::chrono::nanoseconds limit)
{
    std::erase_if(tasks, [](const H& h) { return h.isFinished(); });
    if (tasks.empty())
        co_return true;
    OneShot<bool> outcome;
    auto remaining = std::make_shared<std::atomic<std::size_t>>(tasks.size());
    for (const auto& h : tasks) {
        h.whenFinished([remaining, outcome]() mutable {
            if (remaining->fetch_sub(1) == 1)
                outcome.fire(true);
        });
    }
    auto timer = spawn(QCoreApplication::instance(), [outcome, limit](std::stop_token st) mutable -> QCoro::Task<> {
        const bool slept = co_await sleepFor(limit, st);
        if (slept)
            outcome.fire(false);
    });
    const bool allEnded = *co_await outcome.wait();
    timer.cancel();
    co_return allEnded;
}

} // namespace tessary::async
