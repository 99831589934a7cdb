// TaskGroup, drain and SerialExecutor.
#include "AsyncTestSupport.h"

#include <set>
#include <stdexcept>
#include <thread>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

class Group : public AsyncTest { };
class Drain : public AsyncTest { };
class Executor : public AsyncTest { };

// A child that waits for its own release (or its token) and gives its name.
auto releasedChild(OneShot<> release, int name, std::shared_ptr<EventLog> log)
{
    return [release, name, log](std::stop_token st) -> QCoro::Task<int> {
        log->add(tag("start:", name));
        auto r = co_await release.wait(st);
        log->add((r ? "finish:" : "cancelled:") + std::to_string(name));
        co_return name;
    };
}

} // namespace

TEST_F(Group, NextGivesTheChildrensResultsInCompletionOrder)
{
    auto log = makeLog();
    std::vector<OneShot<>> releases(3);
    auto order = runBody([releases, log]() -> QCoro::Task<std::vector<int>> {
        TaskGroup<int> group;
        for (int i = 0; i < 3; ++i)
            group.spawn(releasedChild(releases[static_cast<std::size_t>(i)], i, log));
        EXPECT_EQ(group.pending(), 3u);
        // Release them in the order 1, 2, 0, each from a task of its own.
        auto releaser = spawn(qApp, [releases]() mutable -> QCoro::Task<> {
            for (int i : { 1, 2, 0 }) {
                co_await sleepFor(2ms, {});
                releases[static_cast<std::size_t>(i)].fire();
            }
        });
        std::vector<int> got;
        while (auto v = co_await group.next())
            got.push_back(*v);
        EXPECT_EQ(group.pending(), 0u);
        co_await releaser.join();
        co_return got;
    });
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<int> { 1, 2, 0 }));
    EXPECT_EQ(log->events(), (Log { "start:0", "start:1", "start:2", "finish:1", "finish:2", "finish:0" }));
}

TEST_F(Group, StoppingTheParentTokenCancelsEveryChild)
{
    auto log = makeLog();
    std::stop_source parent;
    OneShot<> never;
    auto h = spawn(qApp, [log, never, st = parent.get_token()]() -> QCoro::Task<int> {
        TaskGroup<int> group(st);
        for (int i = 0; i < 3; ++i)
            group.spawn(releasedChild(never, i, log));
        int n = 0;
        while (auto v = co_await group.next()) // a declaration: GCC 12 breaks a bare co_await condition
            ++n;
        log->add(group.isCancelled() ? "group:cancelled" : "group:running");
        co_return n;
    });
    ASSERT_TRUE(spinUntil([&] { return log->size() == 3; }));
    drainPosted();
    parent.request_stop();
    EXPECT_EQ(log->size(), 3u); // the children are woken by posts, not inside request_stop()
    auto n = runUntilDone(h.join(), 2s);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3);
    // Stop callbacks run in no promised order, so the children's wake-ups come in any order.
    auto events = log->events();
    ASSERT_EQ(events.size(), 7u);
    std::sort(events.begin() + 3, events.begin() + 6);
    EXPECT_EQ(events,
        (Log { "start:0", "start:1", "start:2", "cancelled:0", "cancelled:1", "cancelled:2",
            "group:cancelled" }));
}

TEST_F(Group, AParentAlreadyStoppedStartsEveryChildCancelled)
{
    auto log = makeLog();
    std::stop_source parent;
    parent.request_stop();
    OneShot<> never;
    auto n = runBody([log, never, st = parent.get_token()]() -> QCoro::Task<int> {
        TaskGroup<int> group(st);
        EXPECT_TRUE(group.isCancelled());
        group.spawn(releasedChild(never, 0, log));
        int n = 0;
        while (auto v = co_await group.next())
            ++n;
        co_return n;
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(log->events(), (Log { "start:0", "cancelled:0" }));
}

TEST_F(Group, AChildsExceptionIsRethrownFromNext)
{
    auto log = makeLog();
    auto out = runBody([log]() -> QCoro::Task<std::string> {
        TaskGroup<int> group;
        group.spawn([](std::stop_token st) -> QCoro::Task<int> {
            co_await sleepFor(10ms, st);
            co_return 1;
        });
        group.spawn([](std::stop_token) -> QCoro::Task<int> {
            throw std::runtime_error("child failed");
            co_return 0;
        });
        std::string seen;
        for (;;) {
            std::optional<int> v;
            bool failed = false;
            try {
                v = co_await group.next();
            } catch (const std::runtime_error& e) {
                seen += std::string("[") + e.what() + "]";
                failed = true;
            }
            if (failed)
                continue;
            if (!v)
                break;
            seen += std::to_string(*v);
        }
        co_return seen;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[child failed]1");
}

TEST_F(Group, CancelAllStopsTheChildrenAndWaitAllWaitsForThem)
{
    auto log = makeLog();
    OneShot<> never;
    ASSERT_TRUE(runBody([log, never]() -> QCoro::Task<> {
        TaskGroup<> group;
        for (int i = 0; i < 2; ++i)
            group.spawn([never, i, log](std::stop_token st) -> QCoro::Task<> {
                co_await never.wait(st);
                log->add(tag("ended:", i));
            });
        co_await sleepFor(5ms, {});
        group.cancelAll();
        co_await group.waitAll();
        log->add("all");
    }));
    auto events = log->events();
    ASSERT_EQ(events.size(), 3u);
    std::sort(events.begin(), events.begin() + 2); // stop callbacks run in no promised order
    EXPECT_EQ(events, (Log { "ended:0", "ended:1", "all" }));
}

TEST_F(Drain, GivesTrueWhenEveryTaskHasEnded)
{
    std::vector<TaskHandle<int>> tasks;
    for (int ms : { 5, 15, 10 })
        tasks.push_back(spawn(qApp, [ms](std::stop_token st) -> QCoro::Task<int> {
            co_await sleepFor(std::chrono::milliseconds(ms), st);
            co_return ms;
        }));
    tasks.push_back({}); // an empty handle counts as ended
    const auto start = ContinuousClock::now();
    auto all = runUntilDone(drain(tasks, 5s));
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all);
    EXPECT_LT(ContinuousClock::now() - start, 2s); // it did not wait for the limit
    for (const auto& t : tasks)
        EXPECT_TRUE(t.isFinished());
    EXPECT_TRUE(runUntilDone(drain(std::vector<TaskHandle<int>> {}, 0ms)).value_or(false));
}

TEST_F(Drain, GivesFalseAtTheLimitAndCancelsNothing)
{
    OneShot<> release;
    auto quick = spawn(qApp, []() -> QCoro::Task<> { co_return; });
    auto stuck = spawn(qApp, [release](std::stop_token st) -> QCoro::Task<std::string> {
        co_await release.wait(); // deliberately deaf to st
        co_return st.stop_requested() ? "cancelled" : "not cancelled";
    });
    auto all = runUntilDone(drain(std::vector { quick, TaskHandle<>() }, 1s));
    ASSERT_TRUE(all && *all);
    const auto start = ContinuousClock::now();
    auto some = runUntilDone(drain(std::vector { stuck }, 60ms));
    const auto waited = ContinuousClock::now() - start;
    ASSERT_TRUE(some);
    EXPECT_FALSE(*some);
    EXPECT_GE(waited, 60ms);
    EXPECT_LT(waited, 60ms + 250ms);
    EXPECT_FALSE(stuck.isCancelled());
    EXPECT_FALSE(stuck.isFinished());
    release.fire();
    auto v = runUntilDone(stuck.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "not cancelled");
}

TEST_F(Executor, RunsJobsOneAtATimeInOrderOnOneWorkerThread)
{
    auto order = std::make_shared<LockedBox<std::vector<int>>>();
    auto threads = std::make_shared<LockedBox<std::set<std::thread::id>>>();
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto overlap = std::make_shared<std::atomic<bool>>(false);
    SerialExecutor executor;
    auto results = runBody([&executor, order, threads, busy, overlap]() -> QCoro::Task<std::vector<int>> {
        std::vector<QCoro::Task<int>> running;
        for (int i = 0; i < 20; ++i) {
            running.push_back(executor.run([i, order, threads, busy, overlap] {
                if (busy->fetch_add(1) != 0)
                    *overlap = true;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                order->withLock([i](auto& v) { v.push_back(i); });
                threads->withLock([](auto& s) { s.insert(std::this_thread::get_id()); });
                busy->fetch_sub(1);
                return i * i;
            }));
        }
        std::vector<int> out;
        for (auto& t : running) {
            out.push_back(co_await t);
            EXPECT_TRUE(onMainThread()); // every result comes back to the awaiting coroutine's thread
        }
        co_return out;
    });
    ASSERT_TRUE(results);
    std::vector<int> expectedOrder(20), expectedResults(20);
    for (int i = 0; i < 20; ++i) {
        expectedOrder[static_cast<std::size_t>(i)] = i;
        expectedResults[static_cast<std::size_t>(i)] = i * i;
    }
    EXPECT_EQ(*results, expectedResults);
    EXPECT_EQ(order->get(), expectedOrder);
    EXPECT_FALSE(*overlap);
    const auto ids = threads->get();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(*ids.begin(), std::this_thread::get_id());
}

TEST_F(Executor, AJobsExceptionComesBackToTheAwaiterOnItsThread)
{
    SerialExecutor executor;
    auto out = runBody([&executor]() -> QCoro::Task<std::string> {
        std::string seen;
        auto failing = []() -> int { throw std::runtime_error("disk full"); };
        auto nothing = [] {};
        auto where = [&executor] { return executor.isWorkerThread(); };
        try {
            co_await executor.run(failing);
        } catch (const std::runtime_error& e) {
            seen = std::string(e.what()) + (onMainThread() ? ":main" : ":elsewhere");
        }
        // The executor goes on after a failed job.
        co_await executor.run(nothing);
        const bool onWorker = co_await executor.run(where);
        co_return seen + (onWorker ? ":worker" : ":not-worker") + (executor.isWorkerThread() ? ":bad" : "");
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "disk full:main:worker");
}

TEST_F(Executor, AMoveOnlyResultComesBack)
{
    SerialExecutor executor;
    auto v = runBody([&executor]() -> QCoro::Task<int> {
        auto make = [] { return std::make_unique<int>(41); };
        auto p = co_await executor.run(make);
        co_return *p + 1;
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
}

TEST_F(Executor, DestructionRunsTheJobsAlreadyQueued)
{
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        SerialExecutor executor;
        executor.post([] { std::this_thread::sleep_for(20ms); });
        executor.post([] { throw std::runtime_error("a posted job failed"); }); // logged, not fatal
        for (int i = 0; i < 50; ++i)
            executor.post([ran] { ++*ran; });
    }
    EXPECT_EQ(*ran, 50);
}

// A delayed job waits its time without holding up the jobs posted after it, runs in the order of its time,
// and is dropped when the executor goes before it is due.
TEST_F(Executor, ADelayedJobRunsOnceDueAndIsDroppedWhenTheExecutorGoesFirst)
{
    auto order = std::make_shared<LockedBox<std::vector<std::string>>>();
    auto note = [order](std::string what) {
        return [order, what] { order->withLock([&](auto& v) { v.push_back(what); }); };
    };
    {
        SerialExecutor executor;
        executor.postAfter(60ms, note("later"));
        executor.postAfter(30ms, note("sooner"));
        executor.postAfter(std::chrono::hours(1), note("never"));
        executor.post(note("now"));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (
            order->withLock([](auto& v) { return v.size(); }) < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        executor.post(note("after"));
    }
    order->withLock([](auto& v) {
        EXPECT_EQ(v, (std::vector<std::string> { "now", "sooner", "later", "after" }));
    });
}
