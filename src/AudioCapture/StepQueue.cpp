#include "AudioCapture/StepQueue.h"

#include <QtGlobal>
#include <thread>

namespace tessary {

StepQueue::StepQueue() : state_(std::make_shared<State>())
{
    std::thread([state = state_] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
                if (state->jobs.empty())
                    return;
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                qWarning("[system-pulse] a background step failed");
            }
        }
    }).detach();
}

StepQueue::~StepQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->wake.notify_one();
}

void StepQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

} // namespace tessary
