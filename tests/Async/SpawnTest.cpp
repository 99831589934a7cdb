// spawn and TaskHandle: deferred FIFO start (rule 1), join's contract, exceptions kept or logged.
#include "AsyncTestSupport.h"

#include <QObject>
#include <QString>
#include <stdexcept>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

class Spawn : public AsyncTest { };

// Collects the warnings Qt logs while it lives.
class WarningCatcher {
public:
    // Qt's message handler is a plain function pointer with no room for an object, so the catcher
    // is reached through a static pointer. It is set before the handler is installed, so the first
    // message already finds it. Only one catcher may live at a time, as a second would take over
    // the pointer.
    WarningCatcher()
    {
        instance_ = this;
        previous_ = qInstallMessageHandler(&WarningCatcher::handle);
    }
    ~WarningCatcher()
    {
        // The old handler goes back first, so later messages no longer come here once the pointer
        // is cleared.
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    std::vector<std::string> warnings;

private:
    // Keeps warnings only, and passes nothing on to the previous handler: while a catcher lives,
    // messages of other levels are dropped.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg && instance_)
            instance_->warnings.push_back(message.toStdString());
    }
    static inline WarningCatcher* instance_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

} // namespace

TEST_F(Spawn, NeverRunsTheBodyInlineAndStartsBodiesInFifoOrder)
{
    auto log = makeLog();
    std::vector<TaskHandle<>> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(spawn(qApp, [log, i]() -> QCoro::Task<> {
            log->add(tag("start:", i));
            co_return;
        }));
        // Logged right after each spawn; a body run inline would put its "start:" entry ahead of
        // this one.
        log->add(tag("spawned:", i));
    }
    // Starts are ordinary posted events: they keep their place among other posts.
    postToMain([log] { log->add("posted"); });
    // Spawned after the plain post, so its start has to come behind "posted" in the final log.
    handles.push_back(spawn(qApp, [log]() -> QCoro::Task<> {
        log->add("start:3");
        co_return;
    }));

    // The loop hasn't turned since the first spawn, so no body has started and no handle may
    // report its task as finished.
    EXPECT_EQ(log->events(), (Log { "spawned:0", "spawned:1", "spawned:2" }));
    for (const auto& h : handles)
        EXPECT_FALSE(h.isFinished());

    ASSERT_TRUE(spinUntil([&] { return std::ranges::all_of(handles, [](auto& h) { return h.isFinished(); }); }));
    EXPECT_EQ(log->events(),
              (Log { "spawned:0", "spawned:1", "spawned:2", "start:0", "start:1", "start:2", "posted", "start:3" }));
}

TEST_F(Spawn, TheHandleIsStoredBeforeTheBodyRuns)
{
    // The Parts' pattern: store the handle, and the body (even one that ends at once) finds it.
    auto log = makeLog();
    // The body captures slot and slot holds the handle of that body's task, so each can keep the
    // other alive. The empty handle assigned at the end breaks the circle.
    auto slot = std::make_shared<TaskHandle<int>>();
    *slot = spawn(qApp, [slot, log]() -> QCoro::Task<int> {
        log->add(slot->isValid() ? "start:handle-stored" : "start:handle-missing");
        co_return 5;
    });
    log->add("stored");
    // The body is ready to end in its first step, but that step needs a turn of the loop, which
    // join() below provides.
    EXPECT_FALSE(slot->isFinished());
    auto v = runUntilDone(slot->join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 5);
    EXPECT_EQ(log->events(), (Log { "stored", "start:handle-stored" }));
    slot->cancel(); // cancelling a finished task changes nothing
    EXPECT_TRUE(slot->isFinished());
    *slot = {};
}

TEST_F(Spawn, ABodyCancelledBeforeItStartedStillStartsWithAStoppedToken)
{
    auto log = makeLog();
    auto h = spawn(qApp, [log](std::stop_token st) -> QCoro::Task<> {
        log->add(st.stop_requested() ? "start:stopped" : "start:running");
        co_return;
    });
    // No turn has passed since spawn, so the start is still queued. The cancel doesn't remove it:
    // the body runs and sees the stop in its token, which leaves it the chance to do its own
    // cleanup.
    h.cancel();
    log->add("cancel");
    EXPECT_TRUE(h.isCancelled());
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_EQ(log->events(), (Log { "cancel", "start:stopped" }));
}

TEST_F(Spawn, JoinGivesTheResultToEveryJoiner)
{
    auto h = spawn(qApp, [](std::stop_token st) -> QCoro::Task<std::string> {
        co_await sleepFor(2ms, st);
        co_return std::string(40, 'x');
    });
    auto a = runUntilDone(h.join());
    // This join begins after the task has ended and the first joiner has its result. It must still
    // get the full 40 characters, so a copyable result can't be moved away by the first join.
    auto b = runUntilDone(h.join());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, std::string(40, 'x'));
    EXPECT_EQ(*b, *a);
    EXPECT_TRUE(h.isFinished());
}

TEST_F(Spawn, JoinIsNotShortenedByTheWaitersOwnCancellation)
{
    auto log = makeLog();
    OneShot<> release;
    auto worker = spawn(qApp, [release, log]() -> QCoro::Task<int> {
        log->add("worker:start");
        co_await release.wait();
        log->add("worker:finish");
        co_return 7;
    });
    auto waiter = spawn(qApp, [worker, log](std::stop_token st) -> QCoro::Task<int> {
        log->add("waiter:start");
        const int v = co_await worker.join();
        // Logs the joined value together with the waiter's own token: "waiter:resume:7:cancelled"
        // shows in one entry that the cancel had arrived and the join still gave the worker's
        // result.
        log->add(std::string("waiter:resume:") + std::to_string(v) + (st.stop_requested() ? ":cancelled" : ""));
        co_return v;
    });
    // Two entries mean both bodies have started. The waiter goes from its entry to the join in the
    // same step, so the cancel below meets it while it is joining.
    ASSERT_TRUE(spinUntil([&] { return log->size() == 2; }));
    log->add("cancel");
    waiter.cancel();
    tessary::test::spinFor(20ms); // a join shortened by the cancel would resume the waiter here
    log->add("release");
    release.fire();
    auto v = runUntilDone(waiter.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
    EXPECT_EQ(log->events(), (Log { "worker:start", "waiter:start", "cancel", "release", "worker:finish",
                                    "waiter:resume:7:cancelled" }));
}

TEST_F(Spawn, JoinWaitsForTheEndOfACancelledTaskNotForItsCancel)
{
    auto log = makeLog();
    OneShot<> release;
    auto worker = spawn(qApp, [release, log](std::stop_token st) -> QCoro::Task<int> {
        // This form of wait takes no token, so the cancel can't wake it; only release can.
        co_await release.wait(); // finishes its step before it looks at the token
        log->add(st.stop_requested() ? "worker:finish:cancelled" : "worker:finish");
        co_return 8;
    });
    auto waiter = spawn(qApp, [worker, log]() -> QCoro::Task<int> {
        const int v = co_await worker.join();
        log->add(tag("joined:", v));
        co_return v;
    });
    // Lets the worker reach its wait and the waiter its join, so the cancel hits a running task
    // and not one still waiting to start.
    drainPosted();
    log->add("cancel");
    worker.cancel();
    // Time for a join that wrongly ended on the cancel to log "joined:", which would then stand
    // before "release".
    tessary::test::spinFor(20ms);
    log->add("release");
    release.fire();
    auto v = runUntilDone(waiter.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 8);
    EXPECT_EQ(log->events(), (Log { "cancel", "release", "worker:finish:cancelled", "joined:8" }));
}

TEST_F(Spawn, TheCallableAndItsArgumentsLiveAsLongAsTheTask)
{
    const std::string captured(64, 'c'); // long enough to live on the heap, so ASan sees a stale read
    auto h = spawn(
        qApp,
        [captured](std::stop_token st, std::string arg, int n) -> QCoro::Task<std::string> {
            // Forces a suspension, so the capture and the arguments are read only after the spawn
            // statement and its temporaries are gone.
            co_await sleepFor(3ms, st);
            co_return captured.substr(0, 2) + arg + std::to_string(n);
        },
        std::string(64, 'a'), 3);
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v);
    // Two characters of the capture, the 64-character argument, then the number: each part comes
    // from a different place that has to outlive the sleep.
    EXPECT_EQ(*v, std::string("cc") + std::string(64, 'a') + "3");
}

TEST_F(Spawn, AMoveOnlyResultGoesToTheJoiner)
{
    auto h = spawn(qApp, []() -> QCoro::Task<std::unique_ptr<int>> { co_return std::make_unique<int>(9); });
    // A unique_ptr can't be copied, so the result is moved out to this one joiner.
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 9);
}

TEST_F(Spawn, JoinRethrowsTheBodysExceptionAndNothingIsLogged)
{
    WarningCatcher catcher;
    {
        auto h = spawn(qApp, [](std::stop_token st) -> QCoro::Task<int> {
            // The throw comes after a suspension, so the exception arises in a later turn of the
            // loop and has to be kept for the joiner.
            co_await sleepFor(1ms, st);
            throw std::runtime_error("boom");
        });
        EXPECT_THROW(runUntilDone(h.join()), std::runtime_error);
        EXPECT_TRUE(h.isFinished());
    }
    // Checked outside the block, after the handle is gone, because that is the moment an unjoined
    // exception would be logged.
    EXPECT_TRUE(catcher.warnings.empty());
}

TEST_F(Spawn, AnExceptionNobodyJoinsIsLoggedNotLost)
{
    WarningCatcher catcher;
    {
        auto h = spawn(qApp, []() -> QCoro::Task<> {
            throw std::runtime_error("nobody-joins-me");
            // Never reached, but needed: without a co_ keyword the lambda would be an ordinary
            // function that throws when called, not a coroutine that ends with an exception.
            co_return;
        });
        // Waits by polling the handle and not by join(), since a join would take the exception and
        // leave nothing to log.
        ASSERT_TRUE(spinUntil([&] { return h.isFinished(); }));
        EXPECT_TRUE(catcher.warnings.empty()); // a handle is still there: someone may join yet
    } // the last handle goes
    ASSERT_EQ(catcher.warnings.size(), 1u);
    EXPECT_NE(catcher.warnings[0].find("nobody-joins-me"), std::string::npos);
}

TEST_F(Spawn, EndingByCancelledIsTheOrdinaryWayOutAndIsNotLogged)
{
    WarningCatcher catcher;
    {
        auto h = spawn(qApp, [](std::stop_token st) -> QCoro::Task<> {
            const bool slept = co_await sleepFor(std::chrono::hours(1), st);
            // With the token stopped, the hour-long sleep gives false at once, and the body leaves
            // by the exception that stands for cancellation.
            if (!slept)
                throw Cancelled {};
        });
        h.cancel();
        ASSERT_TRUE(spinUntil([&] { return h.isFinished(); }));
    }
    // The handle has gone without a join, just as in the test before, but here no warning may
    // appear: Cancelled is exempt from the logging.
    EXPECT_TRUE(catcher.warnings.empty());
}

TEST_F(Spawn, ATaskWhoseContextDiesBeforeItStartsEndsAsCancelled)
{
    auto log = makeLog();
    auto* ctx = new QObject;
    auto h = spawn(ctx, [log]() -> QCoro::Task<> {
        log->add("start");
        co_return;
    });
    delete ctx; // drops the posted start
    // Holds straight after the delete, with no turn of the loop between: the task ends along with
    // its lost start, so a joiner isn't left waiting for a body that can't run.
    EXPECT_TRUE(h.isFinished());
    EXPECT_THROW(runUntilDone(h.join()), Cancelled);
    // Gives a start that had survived the delete its chance to run; without these turns the empty
    // log would prove nothing.
    drainPosted();
    EXPECT_TRUE(log->events().empty());
}

TEST_F(Spawn, WhenFinishedRunsOnceAtTheEndOrAtOnceWhenEnded)
{
    auto log = makeLog();
    OneShot<> release;
    auto h = spawn(qApp, [release]() -> QCoro::Task<> { co_await release.wait(); });
    h.whenFinished([log] { log->add("finished:1"); });
    // The body is suspended in its wait after this, so the empty log shows that the callback waits
    // for the end and not for the start.
    drainPosted();
    EXPECT_TRUE(log->events().empty());
    release.fire();
    ASSERT_TRUE(spinUntil([&] { return h.isFinished(); }));
    // The task has ended, so the callback runs inside this call: "finished:2" is expected below
    // without another turn of the loop. The single "finished:1" shows that the earlier callback
    // isn't run again.
    h.whenFinished([log] { log->add("finished:2"); });
    EXPECT_EQ(log->events(), (Log { "finished:1", "finished:2" }));
}

TEST_F(Spawn, AnEmptyHandleNamesNoTask)
{
    // A handle without a task counts as finished and not cancelled, so code that polls it doesn't
    // wait. Cancelling it does nothing, and joining it throws Cancelled, as there is no result to
    // give.
    TaskHandle<int> empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(empty.isFinished());
    EXPECT_FALSE(empty.isCancelled());
    empty.cancel();
    bool ran = false;
    // Capturing ran by reference works because the callback runs before whenFinished returns.
    empty.whenFinished([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(runUntilDone(empty.join()), Cancelled);
}

TEST_F(Spawn, ABodyOnAnotherThreadRunsThereAndItsJoinerResumesOnItsOwnThread)
{
    QThread thread;
    thread.start();
    auto* ctx = new QObject;
    // Done before spawn, as the context's thread decides where the body starts and where it
    // resumes after its sleep.
    ctx->moveToThread(&thread);

    auto log = makeLog();
    auto h = spawn(ctx, [log, worker = &thread](std::stop_token st) -> QCoro::Task<int> {
        log->add(QThread::currentThread() == worker ? "start:worker" : "start:elsewhere");
        co_await sleepFor(2ms, st);
        log->add(QThread::currentThread() == worker ? "resume:worker" : "resume:elsewhere");
        co_return 3;
    });
    // The joiner's context is qApp while the task it joins lives on the worker, so the end of the
    // task has to cross threads to resume it.
    auto joiner = spawn(qApp, [h, log]() -> QCoro::Task<int> {
        const int v = co_await h.join();
        log->add(onMainThread() ? "joined:main" : "joined:elsewhere");
        co_return v;
    });
    auto v = runUntilDone(joiner.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 3);
    EXPECT_EQ(log->events(), (Log { "start:worker", "resume:worker", "joined:main" }));

    h = {};
    // Deleted on the worker itself, and before quit(), since the blocking call would wait forever
    // on a loop that no longer runs.
    QMetaObject::invokeMethod(ctx, [ctx] { delete ctx; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}
