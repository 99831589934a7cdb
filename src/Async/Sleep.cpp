/*
 * Suspends a coroutine until a duration has passed or a stop is requested. The awaiter arms a
 * kernel timer watched by the event loop, or a QTimer if that fails, and either one wakes the same
 * shared waiter that the stop callback is given. On resumption it drops the stop callback and the
 * timer, then reports whether the time ran out.
 */
#include "Async/Sleep.h"

#include "Async/Waiter.h"

#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tessary::async {

namespace {

// A one-shot CLOCK_BOOTTIME timer file watched by the current thread's event loop, so that a sleep goes
// on counting while the machine is suspended (a QTimer would not).
class SleepAwaiter {
public:
    SleepAwaiter(std::chrono::nanoseconds d, std::stop_token st) : duration_(d), stop_(std::move(st)) { }
    // Moved only before it is awaited (the compiler may move it into the frame).
    SleepAwaiter(SleepAwaiter&& o) noexcept : duration_(o.duration_), stop_(std::move(o.stop_)) { }
    SleepAwaiter& operator=(SleepAwaiter&&) = delete;
    ~SleepAwaiter() { release(); }

    bool await_ready() const { return stop_.stop_requested(); }

    void await_suspend(std::coroutine_handle<> h)
    {
        waiter_ = std::make_shared<detail::Waiter>(h);
        auto w = waiter_;
        // Nothing is armed on this path, not even the stop callback.
        if (duration_.count() <= 0) {
            w->wake(detail::Waiter::Ready);
            return;
        }
        fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ >= 0) {
            itimerspec spec {};
            // Splits the duration into whole seconds and the rest: 1,500,000,000 ns gives 1 s and
            // 500,000,000 ns.
            spec.it_value.tv_sec = static_cast<time_t>(duration_.count() / 1'000'000'000);
            spec.it_value.tv_nsec = static_cast<long>(duration_.count() % 1'000'000'000);
            if (timerfd_settime(fd_, 0, &spec, nullptr) == 0) {
                notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
                auto* n = notifier_.get();
                QObject::connect(n, &QSocketNotifier::activated, n, [n, w] {
                    // The expired timer is never read, so its descriptor stays readable and an
                    // enabled notifier would fire again on later loop turns.
                    n->setEnabled(false);
                    w->wake(detail::Waiter::Ready);
                });
            } else {
                ::close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0) {
            // No timer file: fall back to the monotonic clock.
            timer_ = std::make_unique<QTimer>();
            timer_->setSingleShot(true);
            timer_->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer_.get(), &QTimer::timeout, [w] { w->wake(detail::Waiter::Ready); });
            // Rounds up so the sleep is not cut short: 1.2 ms becomes 2 ms.
            timer_->start(std::chrono::ceil<std::chrono::milliseconds>(duration_));
        }
        detail::wakeOnStop(stopWake_, stop_, waiter_);
    }

    bool await_resume()
    {
        stopWake_.reset();
        release();
        // Without a waiter the coroutine never suspended, because stop was already requested, and
        // the result is false.
        return waiter_ && waiter_->reason() == detail::Waiter::Ready;
    }

private:
    void release()
    {
        // The notifier must go before the descriptor it watches is closed.
        notifier_.reset();
        timer_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::chrono::nanoseconds duration_;
    std::stop_token stop_;
    std::shared_ptr<detail::Waiter> waiter_;
    detail::StopWake stopWake_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> timer_;
};

} // namespace

QCoro::Task<bool> sleepFor(std::chrono::nanoseconds d, std::stop_token st)
{
    co_return co_await SleepAwaiter(d, std::move(st));
}

} // namespace tessary::async
