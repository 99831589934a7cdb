/*
 * Keeps the end state of a task: whether it finished, its error, and the callbacks to run then.
 * The first complete() records the outcome and runs the callbacks; FinishAwaiter registers one of
 * them to wake its coroutine, and links the same waiter to its stop token. A mutex guards this
 * state, while a separate atomic counts the live states.
 */
#include "Async/TaskHandle.h"

#include <QtGlobal>
#include <algorithm>

namespace tessary::async::detail {

namespace {
std::atomic<long> liveStates { 0 };
}

TaskStateBase::TaskStateBase() { liveStates.fetch_add(1, std::memory_order_relaxed); }

TaskStateBase::~TaskStateBase()
{
    liveStates.fetch_sub(1, std::memory_order_relaxed);
    if (error_ && !errorSeen_) {
        try {
            std::rethrow_exception(error_);
        } catch (const Cancelled&) {
            // Ending by cancellation is the ordinary way out.
        } catch (const std::exception& e) {
            qWarning("[async] a task ended with an exception nobody awaited: %s", e.what());
        } catch (...) {
            qWarning("[async] a task ended with an exception nobody awaited");
        }
    }
}

long TaskStateBase::liveCount() { return liveStates.load(std::memory_order_relaxed); }

bool TaskStateBase::finished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

bool TaskStateBase::onFinish(std::uint64_t& id, std::function<void()> f)
{
    std::lock_guard lock(mutex_);
    // After the end f is discarded, not called, so the caller must act on false itself.
    if (finished_)
        return false;
    id = nextId_++;
    callbacks_.emplace_back(id, std::move(f));
    return true;
}

void TaskStateBase::removeOnFinish(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

void TaskStateBase::complete(std::exception_ptr error)
{
    decltype(callbacks_) callbacks;
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        error_ = std::move(error);
        // Taken out under the lock but run after it, so a callback can call back into this state
        // without deadlock.
        callbacks.swap(callbacks_);
    }
    for (auto& entry : callbacks)
        entry.second();
}

std::exception_ptr TaskStateBase::takeErrorForJoin()
{
    std::lock_guard lock(mutex_);
    // Keeps the destructor from logging an error that has been handed to a joiner.
    errorSeen_ = true;
    return error_;
}

bool FinishAwaiter::await_suspend(std::coroutine_handle<> h)
{
    waiter_ = std::make_shared<Waiter>(h);
    auto w = waiter_;
    // If the task has already finished, false lets the coroutine go on without suspending.
    if (!state_->onFinish(id_, [w] { w->wake(Waiter::Ready); }))
        return false;
    wakeOnStop(stopWake_, stop_, waiter_);
    return true;
}

bool FinishAwaiter::await_resume()
{
    stopWake_.reset();
    // A finished task gives true even if the stop came first.
    if (state_->finished())
        return true;
    if (id_ != 0)
        state_->removeOnFinish(id_);
    return false;
}

} // namespace tessary::async::detail
