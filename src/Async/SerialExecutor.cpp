/*
 * Runs queued jobs one at a time on a single worker thread, which takes them from the front of one
 * queue. Delayed jobs wait in a map sorted by due time and move to that queue once due. One mutex
 * guards both containers and the stop flag, and it is released while a job runs.
 */
#include "Async/SerialExecutor.h"

#include <QtGlobal>

namespace tessary::async {

SerialExecutor::SerialExecutor()
    : worker_([this] { loop(); })
{
}

SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SerialExecutor::post(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialExecutor::postAfter(std::chrono::steady_clock::duration delay, std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    // Wakes the worker even if nothing is due, so that it recomputes its wait when this job is
    // earlier than the one it waits for.
    wake_.notify_one();
}

bool SerialExecutor::isWorkerThread() const
{
    return std::this_thread::get_id() == worker_.get_id();
}

void SerialExecutor::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // Due delayed jobs join the queue in the order of their times.
                const auto now = std::chrono::steady_clock::now();
                while (!delayed_.empty() && delayed_.begin()->first <= now) {
                    jobs_.push_back(std::move(delayed_.begin()->second));
                    delayed_.erase(delayed_.begin());
                }
                if (!jobs_.empty())
                    break;
                // Checked only once the queue is empty, so jobs already queued still run at
                // shutdown, while delayed ones not yet due are dropped.
                if (stopping_)
                    return;
                if (delayed_.empty())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, delayed_.begin()->first);
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // run() catches for its awaiter; a job given to post() has nobody to hand an exception to.
        try {
            job();
        } catch (const std::exception& e) {
            qWarning("[async] a serial job failed: %s", e.what());
        } catch (...) {
            qWarning("[async] a serial job failed");
        }
    }
}

} // namespace tessary::async
