#pragma once

#include "Async/Waiter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>
#include <vector>

namespace tessary::async {

// A one-shot event carrying a value (the platform's continuation). fire() from any thread; the first one
// wins. Copies share one event. Waiters resume on their own thread, never inside fire(). A move-only T
// is for one waiter (it is moved out to it).
template<class T = std::monostate>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::vector<std::shared_ptr<detail::Waiter>> waiters;
    };

public:
    OneShot() : state_(std::make_shared<State>()) { }

    bool fire(T value = T {})
    {
        std::vector<std::shared_ptr<detail::Waiter>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value)
                return false;
            state_->value.emplace(std::move(value));
            waiters.swap(state_->waiters);
        }
        for (auto& w : waiters)
            w->wake(detail::Waiter::Ready);
        return true;
    }

    bool isFired() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> s, std::stop_token st) : state_(std::move(s)), stop_(std::move(st)) { }
        // Moved only before it is awaited.
        Awaiter(Awaiter&& o) noexcept : state_(std::move(o.state_)), stop_(std::move(o.stop_)) { }
        Awaiter& operator=(Awaiter&&) = delete;

        bool await_ready() const
        {
            std::lock_guard lock(state_->mutex);
            return state_->value.has_value() || stop_.stop_requested();
        }
        bool await_suspend(std::coroutine_handle<> h)
        {
            waiter_ = std::make_shared<detail::Waiter>(h);
            {
                std::lock_guard lock(state_->mutex);
                if (state_->value)
                    return false;
                state_->waiters.push_back(waiter_);
            }
            detail::wakeOnStop(stopWake_, stop_, waiter_);
            return true;
        }
        // The value, or nothing when st stopped first.
        std::optional<T> await_resume()
        {
            stopWake_.reset();
            std::lock_guard lock(state_->mutex);
            if (state_->value) {
                // A move-only value (a job's unique_ptr) can be handed over once: to its single waiter.
                if constexpr (std::is_copy_constructible_v<T>)
                    return state_->value;
                else
                    return std::move(state_->value);
            }
            std::erase(state_->waiters, waiter_);
            return std::nullopt;
        }

    private:
        std::shared_ptr<State> state_;
        std::stop_token stop_;
        std::shared_ptr<detail::Waiter> waiter_;
        detail::StopWake stopWake_;
    };

    // co_await gives the value, or nothing when st stops before the event fires.
    Awaiter wait(std::stop_token st = {}) const { return Awaiter(state_, std::move(st)); }

private:
    std::shared_ptr<State> state_;
};

} // namespace tessary::async
