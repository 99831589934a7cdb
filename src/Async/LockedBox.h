#pragma once

#include <mutex>
#include <utility>

namespace tessary::async {

// A small value shared between threads, guarded by its own lock.
template<class T>
class LockedBox {
public:
    LockedBox() = default;
    explicit LockedBox(T initial) : value_(std::move(initial)) { }

    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    // Runs f(value&) under the lock and gives its result. f must not block or call back in.
    template<class F>
    auto withLock(F&& f)
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_ {};
};

} // namespace tessary::async
