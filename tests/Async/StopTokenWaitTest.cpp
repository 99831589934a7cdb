// Rules 2 and 4: every wait a cancellable loop uses has a stop-token form that wakes on cancel(), and
// cancel() only posts that wake-up: the waiter never resumes inside the caller's own step.
#include "AsyncTestSupport.h"

#include <thread>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

// A new kind needs a branch in waitOnce, a name in kindName and a place in the list of test
// values. Without a branch it would silently take the time-bounded wait, the last case in
// waitOnce.
enum class WaitKind { StreamNext, SleepFor, JoinOrCancel, OneShotWait, CancellableTimeBoundedWait };

std::string kindName(WaitKind k)
{
    switch (k) {
    case WaitKind::StreamNext:
        return "StreamNext";
    case WaitKind::SleepFor:
        return "SleepFor";
    case WaitKind::JoinOrCancel:
        return "JoinOrCancel";
    case WaitKind::OneShotWait:
        return "OneShotWait";
    case WaitKind::CancellableTimeBoundedWait:
        return "CancellableTimeBoundedWait";
    }
    // Reached only by a value outside the enum; it is no usable test name, as those allow only
    // letters, digits and underscores.
    return "?";
}

// What the waits wait on: nothing of it ever comes by itself, so only the stop can end a wait.
struct Subjects {
    std::shared_ptr<AsyncStream<int>> stream = AsyncStream<int>::make();
    OneShot<int> shot;
    OneShot<> release; // ends `other` and the time-bounded operation at the end of the test
    // Its body waits on release, so a join on it stays pending until the teardown fires that
    // event.
    TaskHandle<int> other;
    std::shared_ptr<EventLog> log;
};

// One wait of the given kind; gives what it woke with.
QCoro::Task<std::string> waitOnce(WaitKind kind, std::shared_ptr<Subjects> s, std::stop_token st)
{
    // In each branch "value" or "full" would mean that the wait ended by something other than the
    // stop, which the tests see as a wrong "resume:" entry.
    if (kind == WaitKind::StreamNext) {
        auto v = co_await s->stream->next(st);
        co_return v ? "value" : "none";
    }
    if (kind == WaitKind::SleepFor) {
        // An hour is far beyond the 2 s the tests allow for the join, so a sleep that misses the
        // cancel fails the test and can't pass by running out.
        const bool full = co_await sleepFor(std::chrono::hours(1), st);
        co_return full ? "full" : "cut-short";
    }
    if (kind == WaitKind::JoinOrCancel) {
        auto v = co_await s->other.joinOrCancel(st);
        co_return v ? "value" : "none";
    }
    if (kind == WaitKind::OneShotWait) {
        auto v = co_await s->shot.wait(st);
        co_return v ? "value" : "none";
    }
    // The lambdas below capture these copies and not s, so an operation still pending after its
    // wait was stopped doesn't keep the whole Subjects alive.
    auto release = s->release;
    auto log = s->log;
    // Takes the result of an operation that ends after its wait gave up: here 4, logged as
    // "late:4". The operation ends only once release is fired in the teardown, after the tests
    // have compared their logs.
    auto onLate = [log](int late) { log->add(tag("late:", late)); };
    auto op = [release]() -> QCoro::Task<int> {
        co_await release.wait();
        co_return 4;
    };
    auto v = co_await awaitWithTimeout<int>(std::chrono::hours(1), true, st, onLate, op);
    co_return v ? "value" : "none";
}

// A stopped sleep gives false, while the other waits give an empty result, hence the two words.
std::string stoppedValue(WaitKind k) { return k == WaitKind::SleepFor ? "cut-short" : "none"; }

class StopTokenWait : public AsyncTest, public ::testing::WithParamInterface<WaitKind> {
protected:
    void SetUp() override
    {
        AsyncTest::SetUp();
        s = std::make_shared<Subjects>();
        // Subjects and fixture share one log, so late results and the waiter's steps land in the
        // same order of events.
        s->log = log;
        s->other = spawn(qApp, [release = s->release]() -> QCoro::Task<int> {
            co_await release.wait();
            co_return 1;
        });
    }
    void TearDown() override
    {
        // Order matters: release lets the other task end, its handle goes with s, and only then
        // does the base class run its own teardown, with no task of this fixture left waiting.
        s->release.fire();
        ASSERT_TRUE(spinUntil([this] { return s->other.isFinished(); }));
        s.reset();
        AsyncTest::TearDown();
    }

    TaskHandle<> spawnWaiter()
    {
        // Captures copies of the kind, the subjects and the log, not the fixture, so the body
        // never reaches through this.
        return spawn(qApp, [kind = GetParam(), s = s, log = log](std::stop_token st) -> QCoro::Task<> {
            log->add("start");
            const std::string got = co_await waitOnce(kind, s, st);
            // The suffix appears only on a wrong thread, so the plain expected entry also checks
            // where the waiter resumed.
            log->add(std::string("resume:") + got + (onMainThread() ? "" : ":off-main"));
            log->add("finish");
        });
    }

    std::shared_ptr<EventLog> log = makeLog();
    std::shared_ptr<Subjects> s;
};

} // namespace

TEST_P(StopTokenWait, CancelPostsTheWakeUpAndTheWaitGivesItsStoppedValue)
{
    auto h = spawnWaiter();
    ASSERT_TRUE(spinUntil([&] { return log->size() == 1; }));
    drainPosted(); // the waiter is suspended now, with nothing left to wake it
    EXPECT_EQ(log->events(), (Log { "start" }));

    log->add("cancel");
    // Called from the main thread, the waiter's own, where an inline resume would be possible; it
    // would show between "cancel" and "cancel-returned".
    h.cancel();
    log->add("cancel-returned");
    // Nothing of the waiter ran inside cancel():
    EXPECT_EQ(log->events(), (Log { "start", "cancel", "cancel-returned" }));

    ASSERT_TRUE(runUntilDone(h.join(), 2s));
    const Log expected { "start", "cancel", "cancel-returned", "resume:" + stoppedValue(GetParam()), "finish" };
    EXPECT_EQ(log->events(), expected);
}

TEST_P(StopTokenWait, AnAlreadyStoppedTokenEndsTheWaitWithoutWaiting)
{
    auto h = spawnWaiter();
    log->add("cancel");
    // The log expects "start" after "cancel": the body still starts, and its wait meets a token
    // that is already stopped.
    h.cancel(); // before the body has even started
    ASSERT_TRUE(runUntilDone(h.join(), 2s));
    const Log expected { "cancel", "start", "resume:" + stoppedValue(GetParam()), "finish" };
    EXPECT_EQ(log->events(), expected);
}

TEST_P(StopTokenWait, ACancelFromAnotherThreadResumesTheWaiterOnItsOwnThread)
{
    auto h = spawnWaiter();
    ASSERT_TRUE(spinUntil([&] { return log->size() == 1; }));
    drainPosted();
    // The handle is captured by copy, so the thread cancels the same task as h names.
    std::thread canceller([h, log = log] {
        log->add("cancel");
        h.cancel();
        log->add("cancel-returned");
    });
    // The main thread is blocked here, so its loop can't resume the waiter before
    // "cancel-returned". A "resume:" entry in the check below could only come from the cancelling
    // thread.
    canceller.join();
    EXPECT_EQ(log->events(), (Log { "start", "cancel", "cancel-returned" }));
    ASSERT_TRUE(runUntilDone(h.join(), 2s));
    const Log expected { "start", "cancel", "cancel-returned", "resume:" + stoppedValue(GetParam()), "finish" };
    EXPECT_EQ(log->events(), expected);
}

INSTANTIATE_TEST_SUITE_P(Waits, StopTokenWait,
                         ::testing::Values(WaitKind::StreamNext, WaitKind::SleepFor, WaitKind::JoinOrCancel,
                                           WaitKind::OneShotWait, WaitKind::CancellableTimeBoundedWait),
                         [](const auto& info) { return kindName(info.param); });

// The stop-token forms still give what they wait for when it comes first.
TEST_F(AsyncTest, StopTokenFormsGiveTheirValueWhenItComesFirst)
{
    // Never asked to stop, but its token has a real stop state, so the waits take their stoppable
    // form, unlike with an empty token.
    std::stop_source never;
    auto stream = AsyncStream<int>::make();
    OneShot<int> shot;
    auto other = spawn(qApp, []() -> QCoro::Task<int> { co_return 8; });
    auto h = spawn(qApp, [stream, shot, other, st = never.get_token()]() -> QCoro::Task<std::string> {
        std::string out;
        auto a = co_await stream->next(st);
        out += a ? std::to_string(*a) : "none";
        auto b = co_await shot.wait(st);
        out += "," + (b ? std::to_string(*b) : "none");
        auto c = co_await other.joinOrCancel(st);
        out += "," + (c ? std::to_string(*c) : "none");
        out += co_await sleepFor(1ms, st) ? ",full" : ",cut-short";
        co_return out;
    });
    // Both values are there before h starts, so its first two waits find them ready. The other
    // task was spawned earlier and starts first, so its 8 is ready for the third.
    stream->yield(6);
    shot.fire(7);
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "6,7,8,full");
}

TEST_F(AsyncTest, JoinOrCancelOfAVoidTaskSaysWhetherItEnded)
{
    OneShot<> release;
    auto worker = spawn(qApp, [release]() -> QCoro::Task<> { co_await release.wait(); });
    std::stop_source stop;
    auto waiter = spawn(qApp, [worker, st = stop.get_token()]() -> QCoro::Task<std::string> {
        // With no result to carry, the join gives a bool: true when the task ended, false when the
        // stop came first.
        const bool first = co_await worker.joinOrCancel(st);
        co_return first ? "ended" : "stopped";
    });
    // Brings the waiter to its join before the stop, so the stop has to wake it.
    drainPosted();
    stop.request_stop();
    auto v = runUntilDone(waiter.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "stopped");
    EXPECT_FALSE(worker.isFinished()); // joinOrCancel cancels nothing
    EXPECT_FALSE(worker.isCancelled());

    release.fire();
    // The outer result says whether the body completed in time, the inner bool whether the worker
    // ended; both are checked. The empty token can't stop the join, so only the worker's end can
    // finish it.
    auto ended = runBody([worker]() -> QCoro::Task<bool> { co_return co_await worker.joinOrCancel({}); });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}
