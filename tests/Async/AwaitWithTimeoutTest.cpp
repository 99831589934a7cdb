// The time-bounded wait: the rows of its table of outcomes as one table-driven test, then
// its edge cases.
#include "AsyncTestSupport.h"

#include <random>
#include <thread>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

constexpr auto slack = 250ms; // how late "about the time limit" may be on a loaded sanitizer build

// What the test does, in order, while the wait runs.
struct Step {
    enum Kind { Pause, OpStarted, Cancel, Release, AwaitWait } kind;
    std::chrono::milliseconds pause {};
};
Step pause(std::chrono::milliseconds d) { return { Step::Pause, d }; }
constexpr Step opStarted { Step::OpStarted, {} }; // spins until the operation has started (so the wait is on)
constexpr Step cancel { Step::Cancel, {} };
constexpr Step release { Step::Release, {} };
constexpr Step awaitWait { Step::AwaitWait, {} };

struct Row {
    std::string name;
    std::chrono::milliseconds limit;
    bool cancellable;
    bool cancelledBeforeTheCall; // the waiting task is cancelled before its body runs
    bool opReturnsAtOnce; // otherwise the operation returns when the test releases it
    std::vector<Step> script;
    Log expected; // "cancel" is the test's step; the rest is logged by the wait, op and onLate
    std::chrono::milliseconds minWait; // how long the wait took, measured inside the waiting task
    std::chrono::milliseconds maxWait;
    long gateFinishes; // finish() calls on the gate: the waiter's cancellation, the timer, the worker
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

const std::vector<Row>& outcomeRows()
{
    static const std::vector<Row> rows {
        { "OperationFirst", 10s, true, false, false, { opStarted, pause(20ms), release, awaitWait },
          { "op-start", "op-finish", "returned:7" }, 20ms, 5s,
          1 }, // the timer is cancelled and never touches the gate
        { "TimeLimitFirst", 60ms, true, false, false, { awaitWait, release },
          { "op-start", "returned:none", "op-finish", "late:7" }, 60ms, 60ms + slack, 2 },
        { "CancelledCancellable", 10s, true, false, false, { opStarted, pause(20ms), cancel, awaitWait, release },
          { "op-start", "cancel", "returned:none", "op-finish", "late:7" }, 20ms, 20ms + slack, 2 },
        // The cancellation stops neither task: the timer sleeps on and finishes the gate in vain.
        { "CancelledCancellableTimerSleepsOn", 120ms, true, false, false,
          { opStarted, cancel, awaitWait, pause(250ms), release },
          { "op-start", "cancel", "returned:none", "op-finish", "late:7" }, 0ms, 100ms, 3 },
        { "CancelledNotCancellableGivesTheResult", 10s, false, false, false,
          { opStarted, cancel, pause(30ms), release, awaitWait },
          { "op-start", "cancel", "op-finish", "returned:7" }, 30ms, 5s, 1 },
        { "CancelledNotCancellableRunsToTheLimit", 100ms, false, false, false,
          { opStarted, cancel, awaitWait, release },
          { "op-start", "cancel", "returned:none", "op-finish", "late:7" }, 100ms, 100ms + slack, 2 },
        // Nothing, without waiting; the operation is still started (on a later turn) and runs to its end.
        { "AlreadyCancelledCancellable", 10s, true, true, false, { awaitWait, opStarted, release },
          { "cancel", "returned:none", "op-start", "op-finish", "late:7" }, 0ms, 50ms, 2 },
        // The result and the timer together: a zero limit and an operation that returns at once. Both
        // tasks start on the next turn, timer first; its zero sleep still yields a turn, in which the
        // worker's finish comes first. The timer's own finish then gives false.
        { "ResultAndTimerTogether", 0ms, true, false, true, { awaitWait },
          { "op-start", "op-finish", "returned:7" }, 0ms, slack, 2 },
    };
    return rows;
}

class TimeBoundedWaitOutcome : public AsyncTest, public ::testing::WithParamInterface<Row> { };

QCoro::Task<int> operation(std::shared_ptr<EventLog> log, OneShot<> release, bool atOnce)
{
    log->add("op-start");
    if (!atOnce)
        co_await release.wait();
    log->add("op-finish");
    co_return 7;
}

} // namespace

TEST_P(TimeBoundedWaitOutcome, FollowsTheTableOfOutcomes)
{
    const Row& row = GetParam();
    auto log = makeLog();
    OneShot<> released;
    auto waited = std::make_shared<std::chrono::nanoseconds>(-1);
    const long finishesBefore = detail::timeoutGateFinishes.load();

    auto waiter = spawn(qApp, [row, log, released, waited](std::stop_token st) -> QCoro::Task<> {
        // Named, not written inside the co_await: GCC 12 destroys a closure temporary there twice.
        auto onLate = [log](int late) { log->add(tag("late:", late)); };
        auto op = [log, released, atOnce = row.opReturnsAtOnce] { return operation(log, released, atOnce); };
        const auto start = ContinuousClock::now();
        auto v = co_await awaitWithTimeout<int>(row.limit, row.cancellable, st, onLate, op);
        *waited = ContinuousClock::now() - start;
        log->add(v ? tag("returned:", *v) : std::string("returned:none"));
    });
    if (row.cancelledBeforeTheCall) {
        log->add("cancel");
        waiter.cancel();
    }
    for (const Step& step : row.script) {
        switch (step.kind) {
        case Step::Pause:
            tessary::test::spinFor(step.pause);
            break;
        case Step::OpStarted:
            ASSERT_TRUE(spinUntil([&] { return log->count("op-start") == 1; }));
            break;
        case Step::Cancel:
            log->add("cancel");
            waiter.cancel();
            break;
        case Step::Release:
            released.fire();
            break;
        case Step::AwaitWait:
            ASSERT_TRUE(runUntilDone(waiter.join(), row.limit + 5s));
            break;
        }
    }
    ASSERT_TRUE(runUntilDone(waiter.join(), 5s));
    waiter = {};
    // Every task of the wait ends: the worker after op (and onLate), the timer at its limit or when cancelled.
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == baseline_; }, 5s)) << "a task of the wait is still alive";

    EXPECT_EQ(log->events(), row.expected);
    EXPECT_EQ(log->count("returned:7") + log->count("late:7"), 1u) << "the result must arrive exactly once";
    EXPECT_GE(*waited, row.minWait);
    EXPECT_LT(*waited, row.maxWait);
    EXPECT_EQ(detail::timeoutGateFinishes.load() - finishesBefore, row.gateFinishes);
}

INSTANTIATE_TEST_SUITE_P(Rows, TimeBoundedWaitOutcome, ::testing::ValuesIn(outcomeRows()),
                         [](const auto& info) { return info.param.name; });

namespace {
class TimeBoundedWait : public AsyncTest { };

std::function<void(int)> lateTo(std::shared_ptr<EventLog> log)
{
    return [log](int late) { log->add(tag("late:", late)); };
}
} // namespace

TEST_F(TimeBoundedWait, AnOperationThatNeverReturnsGivesNothingAtTheLimitAndKeepsItsWorker)
{
    auto log = makeLog();
    OneShot<> released; // "never", until the end of the test
    const long finishesBefore = detail::timeoutGateFinishes.load();
    auto waiter = spawn(qApp, [log, released](std::stop_token st) -> QCoro::Task<> {
        auto op = [log, released] { return operation(log, released, false); };
        auto v = co_await awaitWithTimeout<int>(30ms, true, st, lateTo(log), op);
        log->add(v ? tag("returned:", *v) : std::string("returned:none"));
    });
    ASSERT_TRUE(runUntilDone(waiter.join(), 2s));
    waiter = {};
    tessary::test::spinFor(100ms);
    EXPECT_EQ(log->events(), (Log { "op-start", "returned:none" }));
    EXPECT_GT(liveTasks(), baseline_) << "the worker stays while the operation runs";
    EXPECT_EQ(detail::timeoutGateFinishes.load() - finishesBefore, 1) << "only the timer, at the limit";

    released.fire(); // so nothing leaks: its result comes late
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == baseline_; }));
    EXPECT_EQ(log->events(), (Log { "op-start", "returned:none", "op-finish", "late:7" }));
}

TEST_F(TimeBoundedWait, AZeroLimitGivesNothingAtOnceAndTheResultGoesToOnLate)
{
    auto log = makeLog();
    OneShot<> released;
    auto waiter = spawn(qApp, [log, released](std::stop_token st) -> QCoro::Task<> {
        auto op = [log, released] { return operation(log, released, false); };
        auto v = co_await awaitWithTimeout<int>(0ms, false, st, lateTo(log), op);
        log->add(v ? tag("returned:", *v) : std::string("returned:none"));
    });
    ASSERT_TRUE(runUntilDone(waiter.join(), 1s));
    EXPECT_EQ(log->events(), (Log { "op-start", "returned:none" }));
    released.fire();
    ASSERT_TRUE(spinUntil([&] { return log->size() == 4; }));
    EXPECT_EQ(log->events(), (Log { "op-start", "returned:none", "op-finish", "late:7" }));
}

TEST_F(TimeBoundedWait, ALateResultWithNoOnLateIsDropped)
{
    auto log = makeLog();
    OneShot<> released;
    auto waiter = spawn(qApp, [log, released](std::stop_token st) -> QCoro::Task<> {
        auto op = [log, released] { return operation(log, released, false); };
        auto v = co_await awaitWithTimeout<int>(20ms, true, st, {}, op);
        log->add(v ? tag("returned:", *v) : std::string("returned:none"));
    });
    ASSERT_TRUE(runUntilDone(waiter.join(), 2s));
    released.fire();
    waiter = {};
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == baseline_; })); // the worker ended, quietly
    EXPECT_EQ(log->events(), (Log { "op-start", "returned:none", "op-finish" }));
}

TEST_F(TimeBoundedWait, TheTimerIsCancelledWhenTheOperationReturnsFirstAndNeverTouchesTheGate)
{
    auto log = makeLog();
    const long before = detail::timeoutGateFinishes.load();
    const auto start = ContinuousClock::now();
    auto v = runBody([log](std::stop_token st) -> QCoro::Task<std::optional<int>> {
        auto op = [log] { return operation(log, {}, true); };
        co_return co_await awaitWithTimeout<int>(std::chrono::hours(1), true, st, lateTo(log), op);
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::optional<int>(7));
    // An hour-long timer that was not cancelled would keep its task alive.
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == baseline_; }, 2s));
    EXPECT_LT(ContinuousClock::now() - start, 2s);
    EXPECT_EQ(detail::timeoutGateFinishes.load() - before, 1) << "only the worker finishes the gate";
    EXPECT_EQ(log->events(), (Log { "op-start", "op-finish" }));
}

TEST_F(TimeBoundedWait, AFailingOperationEndsTheWaitWithNothingAndNoLateCall)
{
    auto log = makeLog();
    auto v = runBody([log](std::stop_token st) -> QCoro::Task<std::optional<int>> {
        auto op = []() -> QCoro::Task<int> {
            co_await sleepFor(1ms, {});
            throw std::runtime_error("the operation broke its promise");
        };
        co_return co_await awaitWithTimeout<int>(10s, true, st, lateTo(log), op);
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::nullopt);
    EXPECT_TRUE(log->events().empty());
}

TEST_F(TimeBoundedWait, AMoveOnlyResultReachesTheWaiterOrOnLate)
{
    auto late = std::make_shared<int>(0);
    OneShot<> released;
    auto v = runBody([late, released](std::stop_token st) -> QCoro::Task<int> {
        auto ignore = [](std::unique_ptr<int>) { };
        auto quick = []() -> QCoro::Task<std::unique_ptr<int>> { co_return std::make_unique<int>(1); };
        auto first = co_await awaitWithTimeout<std::unique_ptr<int>>(10s, true, st, ignore, quick);
        auto keep = [late](std::unique_ptr<int> p) { *late = *p; };
        auto slow = [released]() -> QCoro::Task<std::unique_ptr<int>> {
            co_await released.wait();
            co_return std::make_unique<int>(2);
        };
        auto second = co_await awaitWithTimeout<std::unique_ptr<int>>(5ms, true, st, keep, slow);
        co_return (first && *first ? **first : -1) * 10 + (second ? -1 : 0);
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 10);
    released.fire();
    ASSERT_TRUE(spinUntil([&] { return *late == 2; }));
}

// Many waits whose operations, timers and cancellations (some from another thread) race for the gate:
// each result arrives exactly once, to the waiter or to onLate, and every waiter resumes exactly once.
// Every eighth wait is sure to be won by its operation and the one four further on by its limit, by a
// margin no stall of a busy machine reaches, so that both ways out are taken in every run; the others race.
TEST_F(TimeBoundedWait, RacingFinishesDeliverEachResultExactlyOnce)
{
    constexpr int waits = 400;
    const auto sureFirst = [](int i) { return i % 8 == 0; };
    const auto sureLate = [](int i) { return i % 8 == 4; };
    auto returned = std::make_shared<std::vector<int>>(waits, 0);
    auto late = std::make_shared<std::vector<std::atomic<int>>>(waits);
    auto resumed = std::make_shared<std::vector<int>>(waits, 0);
    std::mt19937 rng(1234);
    std::vector<TaskHandle<>> waiters;
    for (int i = 0; i < waits; ++i) {
        auto limit = std::chrono::microseconds(rng() % 3000);
        auto work = std::chrono::microseconds(rng() % 3000);
        bool cancellable = rng() % 2 == 0;
        if (sureFirst(i) || sureLate(i)) {
            limit = sureFirst(i) ? 20s : 0s;
            work = sureFirst(i) ? 0s : 1s;
            cancellable = false;
        }
        waiters.push_back(spawn(qApp, [=](std::stop_token st) -> QCoro::Task<> {
            auto onLate = [late](int r) { (*late)[static_cast<std::size_t>(r)] += 1; };
            auto op = [i, work]() -> QCoro::Task<int> {
                co_await sleepFor(work, {});
                co_return i;
            };
            auto v = co_await awaitWithTimeout<int>(limit, cancellable, st, onLate, op);
            ++(*resumed)[static_cast<std::size_t>(i)];
            if (v)
                ++(*returned)[static_cast<std::size_t>(*v)];
        }));
    }
    std::thread canceller([waiters, seed = rng()] {
        std::mt19937 r(seed);
        for (std::size_t i = 0; i < waiters.size(); i += 1 + r() % 3) {
            std::this_thread::sleep_for(std::chrono::microseconds(r() % 20));
            waiters[i].cancel();
        }
    });
    ASSERT_TRUE(runUntilDone(drain(waiters, 20s), 25s).value_or(false));
    canceller.join();
    waiters.clear();
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == baseline_; }, 10s));
    for (int i = 0; i < waits; ++i) {
        const auto k = static_cast<std::size_t>(i);
        EXPECT_EQ((*resumed)[k], 1) << i;
        EXPECT_EQ((*returned)[k] + (*late)[k].load(), 1) << i;
        if (sureFirst(i)) {
            EXPECT_EQ((*returned)[k], 1) << i;
        }
        if (sureLate(i)) {
            EXPECT_EQ((*late)[k].load(), 1) << i;
        }
    }
}
