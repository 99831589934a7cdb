#include "Async/SerialExecutor.h"

#include <QtGlobal>

namespace tessary::async {

SerialExecutor::SerialExecutor() : worker_([this] { loop(); }) { }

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

bool SerialExecutor::isWorkerThread() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialExecutor::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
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
