// OneShot, LockedBox and the posting helpers.
#include "AsyncTestSupport.h"

#include <thread>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

class OneShotEvent : public AsyncTest { };

} // namespace

TEST_F(OneShotEvent, FireWakesEveryWaiterByAPostAndTheFirstFireWins)
{
    auto log = makeLog();
    OneShot<int> shot;
    std::vector<TaskHandle<>> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each body captures its own copy of shot, and the fire below on the outer one reaches
        // them all: copies share one event.
        waiters.push_back(spawn(qApp, [shot, log, i]() -> QCoro::Task<> {
            auto v = co_await shot.wait();
            log->add(tag("w", i) + tag(":", v.value_or(-1)));
        }));
    }
    // Lets the three bodies start and suspend in wait(). Without it the fire would come first and
    // the test would cover the already-fired path instead.
    drainPosted();
    EXPECT_FALSE(shot.isFired());
    EXPECT_TRUE(shot.fire(5));
    EXPECT_FALSE(shot.fire(6));
    log->add("fired");
    // All three waiters are due by now, yet only "fired" is logged, so none of them resumed inside
    // fire().
    EXPECT_EQ(log->events(), (Log { "fired" }));
    ASSERT_TRUE(runUntilDone(drain(waiters, 2s)).value_or(false));
    EXPECT_EQ(log->events(), (Log { "fired", "w0:5", "w1:5", "w2:5" }));
    EXPECT_TRUE(shot.isFired());
}

TEST_F(OneShotEvent, AWaitOnAFiredEventGoesOnWithoutYielding)
{
    auto log = makeLog();
    OneShot<int> shot;
    shot.fire(3);
    ASSERT_TRUE(runBody([shot, log]() -> QCoro::Task<> {
        // Queued before the wait, so a wait that gave the loop even one turn would put "posted"
        // ahead of "got:3".
        postToMain([log] { log->add("posted"); });
        auto v = co_await shot.wait();
        log->add(tag("got:", v.value_or(-1)));
    }));
    EXPECT_EQ(log->events(), (Log { "got:3", "posted" }));
    drainPosted();
}

TEST_F(OneShotEvent, AFireFromAnotherThreadResumesTheWaiterOnItsOwnThread)
{
    OneShot<std::string> shot;
    auto h = spawn(qApp, [shot]() -> QCoro::Task<std::string> {
        auto v = co_await shot.wait();
        co_return *v + (onMainThread() ? ":main" : ":elsewhere");
    });
    drainPosted();
    std::thread firer([shot]() mutable { shot.fire("fired"); });
    // The fire is complete before the main loop turns again, so the waiter can resume only through
    // what was posted to that loop.
    firer.join();
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "fired:main");
}

TEST_F(OneShotEvent, AMoveOnlyValueGoesToItsWaiter)
{
    OneShot<std::unique_ptr<int>> shot;
    auto h = spawn(qApp, [shot]() -> QCoro::Task<int> {
        auto v = co_await shot.wait();
        // Two checks, because the wait may give no value and the pointer inside a given value may
        // be null; either one yields -1.
        co_return (v && *v) ? **v : -1;
    });
    drainPosted();
    shot.fire(std::make_unique<int>(12));
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 12);
}

TEST(LockedBox, GuardsItsValueAcrossThreads)
{
    LockedBox<int> box(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&box] {
            // Four threads add 10000 each, so one lost update would leave the total below the
            // 40000 expected after the joins.
            for (int i = 0; i < 10000; ++i)
                box.withLock([](int& v) { ++v; });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(box.get(), 40000);
    box.set(7);
    // withLock passes on what the callable returns: 7 * 2 = 14, while the boxed value stays 7.
    EXPECT_EQ(box.withLock([](int& v) { return v * 2; }), 14);
}

TEST(Post, PostToMainRunsOnTheMainThreadOnALaterTurn)
{
    auto log = makeLog();
    postToMain([log] { log->add(onMainThread() ? "a:main" : "a:elsewhere"); });
    log->add("posted");
    std::thread other([log] { postToMain([log] { log->add(onMainThread() ? "b:main" : "b:elsewhere"); }); });
    // Joined before the loop turns, so b is queued behind a and both are still pending at the next
    // check; this makes the order of the log certain.
    other.join();
    EXPECT_EQ(log->events(), (Log { "posted" }));
    ASSERT_TRUE(spinUntil([&] { return log->size() == 3; }));
    EXPECT_EQ(log->events(), (Log { "posted", "a:main", "b:main" }));
}
