// sleepFor and the continuous clock: rule 5 (a bounding timer is precise: a sleep ends close to its
// length, never before it), a zero sleep yields one turn, sleeps end in the order of their lengths.
#include "AsyncTestSupport.h"

#include <time.h>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

class Sleep : public AsyncTest { };
class SleepLength : public AsyncTest, public ::testing::WithParamInterface<std::chrono::milliseconds> { };

// Generous, for a loaded machine and a sanitizer build; a coarse timer (5 % early or late, or rounded to
// whole seconds) still falls outside [length, length + slack) for most lengths.
constexpr auto slack = 45ms;

// Gives the measured time, or -1 ns when the sleep reports that it was cut short, so the caller
// can tell that case from a sleep that merely ended early.
QCoro::Task<std::chrono::nanoseconds> timedSleep(std::chrono::nanoseconds d)
{
    const auto start = ContinuousClock::now();
    // A default-made stop token has no stop state, so no cancellation can shorten this sleep.
    const bool full = co_await sleepFor(d, {});
    const auto elapsed = ContinuousClock::now() - start;
    co_return full ? elapsed : std::chrono::nanoseconds(-1);
}

} // namespace

TEST_P(SleepLength, EndsCloseToItsLengthAndNeverBefore)
{
    const auto length = GetParam();
    // Of the lengths below, 21, 37, 101 and 233 ms run three rounds each; 3 ms runs one.
    const int rounds = length >= 20ms ? 3 : 1;
    for (int i = 0; i < rounds; ++i) {
        auto elapsed = runUntilDone(timedSleep(length), 5s);
        ASSERT_TRUE(elapsed);
        ASSERT_GE(elapsed->count(), 0) << "the sleep was cut short";
        const auto ms = std::chrono::duration<double, std::milli>(*elapsed).count();
        // The accepted window is half-open: a 21 ms sleep passes from 21 ms up to, but not
        // including, 66 ms.
        EXPECT_GE(*elapsed, length) << "ended early after " << ms << " ms";
        EXPECT_LT(*elapsed, length + slack) << "ended late after " << ms << " ms";
    }
}

// The suffix becomes part of the test's name, so it must be unique and hold only letters, digits
// or underscores: 3ms gives "3ms".
INSTANTIATE_TEST_SUITE_P(Lengths, SleepLength, ::testing::Values(3ms, 21ms, 37ms, 101ms, 233ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

TEST_F(Sleep, AZeroOrNegativeSleepYieldsOneTurnAndGivesTrue)
{
    auto log = makeLog();
    ASSERT_TRUE(runBody([log]() -> QCoro::Task<> {
        // This post is queued before the sleep, so it can be logged first only if the zero sleep
        // really gives the loop a turn. The second pair repeats the check with a negative length,
        // which must not count as cut short.
        postToMain([log] { log->add("posted:1"); });
        log->add(co_await sleepFor(0ns, {}) ? "slept:full" : "slept:cut-short");
        postToMain([log] { log->add("posted:2"); });
        log->add(co_await sleepFor(-5ms, {}) ? "slept:full" : "slept:cut-short");
    }));
    EXPECT_EQ(log->events(), (Log { "posted:1", "slept:full", "posted:2", "slept:full" }));
}

TEST_F(Sleep, SleepsEndInTheOrderOfTheirLengths)
{
    auto log = makeLog();
    std::vector<TaskHandle<>> sleepers;
    // Started in an order that is neither rising nor falling, so the expected 10, 25, 40 can't
    // come from the order of spawning or its reverse.
    for (int ms : { 40, 10, 25 }) {
        sleepers.push_back(spawn(qApp, [log, ms](std::stop_token st) -> QCoro::Task<> {
            const bool slept = co_await sleepFor(std::chrono::milliseconds(ms), st);
            // A sleeper cut short logs nothing, so it would show up as a missing entry in the log.
            if (slept)
                log->add(tag("woke:", ms));
        }));
    }
    ASSERT_TRUE(runUntilDone(drain(sleepers, 2s)).value_or(false));
    EXPECT_EQ(log->events(), (Log { "woke:10", "woke:25", "woke:40" }));
}

TEST_F(Sleep, ASleepOnAWorkerThreadRunsOnThatThreadsLoop)
{
    QThread thread;
    thread.start();
    auto* ctx = new QObject;
    // Must come before spawn: the body runs on the thread its context object lives in.
    ctx->moveToThread(&thread);
    auto h = spawn(ctx, [worker = &thread](std::stop_token st) -> QCoro::Task<std::string> {
        const auto start = ContinuousClock::now();
        const bool full = co_await sleepFor(15ms, st);
        const bool onWorker = QThread::currentThread() == worker;
        co_return std::string(full ? "full" : "cut-short") + (onWorker ? ":worker" : ":elsewhere") +
            (ContinuousClock::now() - start >= 15ms ? ":in-time" : ":early");
    });
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "full:worker:in-time");
    h = {};
    // The object is deleted on its own thread, and the blocking call needs that thread's loop
    // still running, so this comes before quit(). The wait() after it is needed because a QThread
    // must not be destroyed while it runs.
    QMetaObject::invokeMethod(ctx, [ctx] { delete ctx; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

TEST(ContinuousClock, ReadsTheBootTimeClock)
{
    static_assert(ContinuousClock::is_steady);
    timespec ts {};
    // Boot time also counts the time a machine spends suspended, which CLOCK_MONOTONIC leaves out
    // on Linux. It is read before the clock under test, so now can't be smaller than boot.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const auto boot = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    const auto now = ContinuousClock::now().time_since_epoch();
    EXPECT_GE(now, boot);
    EXPECT_LT(now - boot, 50ms);
    const auto a = ContinuousClock::now();
    const auto b = ContinuousClock::now();
    EXPECT_LE(a, b);
}
