#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tessary {

// One worker thread that runs blocking jobs in order. Nobody waits for it: when the queue is closed the
// thread runs what is left (a hung job keeps only itself and the jobs behind it) and ends by itself.
class StepQueue {
public:
    StepQueue();
    ~StepQueue();
    StepQueue(const StepQueue&) = delete;
    StepQueue& operator=(const StepQueue&) = delete;

    void post(std::function<void()> job);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace tessary
