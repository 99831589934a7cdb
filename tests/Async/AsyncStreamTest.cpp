// AsyncStream: buffering policies, termination exactly once, yield after termination, and rule 7 (a
// producer on another thread never resumes the consumer inline).
#include "AsyncTestSupport.h"

#include <thread>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

class Stream : public AsyncTest { };

// Takes values until the stream ends; each value goes to the log as "got:<v>", the end as "end".
QCoro::Task<int> consumeAll(std::stop_token st, std::shared_ptr<AsyncStream<int>> stream,
                            std::shared_ptr<EventLog> log)
{
    int n = 0;
    while (auto v = co_await stream->next(st)) {
        log->add(tag("got:", *v));
        ++n;
    }
    log->add("end");
    co_return n;
}

} // namespace

TEST_F(Stream, UnboundedKeepsEveryValueInOrderAndDeliversTheBufferAfterFinish)
{
    auto log = makeLog();
    auto stream = AsyncStream<int>::make(Buffering::Unbounded);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(stream->yield(i));
    stream->finish();
    EXPECT_EQ(stream->buffered(), 5u);
    auto h = spawn(qApp, consumeAll, stream, log);
    auto n = runUntilDone(h.join());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5);
    EXPECT_EQ(log->events(), (Log { "got:1", "got:2", "got:3", "got:4", "got:5", "end" }));
    EXPECT_EQ(stream->dropped(), 0u);
}

TEST_F(Stream, NewestDropsTheOldestWhenFull)
{
    auto log = makeLog();
    auto stream = AsyncStream<int>::make(Buffering::Newest, 3);
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(stream->yield(i)); // a drop is not a termination: yield still gives true
    stream->finish();
    EXPECT_EQ(stream->dropped(), 3u);
    auto h = spawn(qApp, consumeAll, stream, log);
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_EQ(log->events(), (Log { "got:4", "got:5", "got:6", "end" }));
}

TEST_F(Stream, AValueHandedToAWaitingConsumerIsNeverDroppedForANewerOne)
{
    auto log = makeLog();
    auto stream = AsyncStream<int>::make(Buffering::Newest, 1);
    auto h = spawn(qApp, consumeAll, stream, log);
    drainPosted(); // the consumer waits in next()
    // One step: the first value goes to the waiting consumer, the next two compete for the one slot.
    stream->yield(1);
    stream->yield(2);
    stream->yield(3);
    EXPECT_TRUE(log->events().empty()); // and the consumer did not run inside yield()
    stream->finish();
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_EQ(log->events(), (Log { "got:1", "got:3", "end" }));
    EXPECT_EQ(stream->dropped(), 1u);
}

TEST_F(Stream, NewestWithNoRoomStillHandsAValueToAWaitingConsumer)
{
    auto log = makeLog();
    auto stream = AsyncStream<int>::make(Buffering::Newest, 0);
    EXPECT_TRUE(stream->yield(1)); // nobody waits: dropped
    auto h = spawn(qApp, consumeAll, stream, log);
    drainPosted();
    stream->yield(2);
    stream->yield(3); // nobody waits again until the consumer has run
    stream->finish();
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_EQ(log->events(), (Log { "got:2", "end" }));
    EXPECT_EQ(stream->dropped(), 2u);
}

TEST_F(Stream, FinishWakesAWaitingConsumerByAPost)
{
    auto log = makeLog();
    auto stream = AsyncStream<int>::make();
    auto h = spawn(qApp, consumeAll, stream, log);
    drainPosted();
    stream->finish();
    log->add("finish-returned");
    stream->finish(); // idempotent
    EXPECT_EQ(log->events(), (Log { "finish-returned" }));
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_EQ(log->events(), (Log { "finish-returned", "end" }));
}

TEST_F(Stream, YieldGivesFalseOnceTheStreamHasTerminated)
{
    auto finished = AsyncStream<int>::make();
    EXPECT_TRUE(finished->yield(1));
    finished->finish();
    EXPECT_FALSE(finished->yield(2));
    EXPECT_EQ(finished->buffered(), 1u);

    auto abandoned = AsyncStream<int>::make();
    EXPECT_TRUE(abandoned->yield(1));
    abandoned->cancelConsumer();
    EXPECT_FALSE(abandoned->yield(2));
    EXPECT_EQ(abandoned->buffered(), 0u); // the consumer gave up: what was buffered is dropped

    // The consumer's own next() being cancelled ends the stream for its producers too.
    auto cancelled = AsyncStream<int>::make();
    auto log = makeLog();
    auto h = spawn(qApp, consumeAll, cancelled, log);
    drainPosted();
    EXPECT_TRUE(cancelled->yield(1));
    ASSERT_TRUE(spinUntil([&] { return log->size() == 1; }));
    h.cancel();
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_TRUE(cancelled->isTerminated());
    EXPECT_FALSE(cancelled->yield(2));
    EXPECT_EQ(log->events(), (Log { "got:1", "end" }));
}

TEST_F(Stream, OnTerminationRunsExactlyOnce)
{
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<AsyncStream<int>>&)> end;
    };
    const std::vector<Case> cases {
        { "finish twice", [](const auto& s) { s->finish(); s->finish(); } },
        { "finish, then the consumer gives up", [](const auto& s) { s->finish(); s->cancelConsumer(); } },
        { "the consumer gives up twice, then finish", [](const auto& s) { s->cancelConsumer(); s->cancelConsumer(); s->finish(); } },
        { "dropped unterminated", [](const auto&) { } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        {
            auto stream = AsyncStream<int>::make();
            stream->onTermination([&runs] { ++runs; });
            stream->yield(1);
            c.end(stream);
        }
        EXPECT_EQ(runs, 1);
    }

    // Set after termination: it runs at once, once.
    int late = 0;
    auto stream = AsyncStream<int>::make();
    stream->finish();
    stream->onTermination([&late] { ++late; });
    EXPECT_EQ(late, 1);
    stream.reset();
    EXPECT_EQ(late, 1);
}

TEST_F(Stream, OnTerminationRunsOnceWhenTheConsumersNextIsCancelled)
{
    auto log = makeLog();
    auto stream = AsyncStream<int>::make();
    auto runs = std::make_shared<std::atomic<int>>(0);
    stream->onTermination([runs] { ++*runs; });
    auto h = spawn(qApp, consumeAll, stream, log);
    drainPosted();
    h.cancel();
    EXPECT_EQ(*runs, 0); // the consumer is woken by a post; it gives up when it runs
    ASSERT_TRUE(runUntilDone(h.join()));
    EXPECT_EQ(*runs, 1);
    stream->finish();
    stream.reset();
    EXPECT_EQ(*runs, 1);
}

TEST_F(Stream, AProducerOnAnotherThreadNeverResumesTheConsumerInline)
{
    constexpr int count = 200;
    auto stream = AsyncStream<int>::make();
    auto offMain = std::make_shared<std::atomic<int>>(0);
    auto received = std::make_shared<std::vector<int>>();
    auto h = spawn(qApp, [stream, offMain, received](std::stop_token st) -> QCoro::Task<> {
        while (auto v = co_await stream->next(st)) {
            if (!onMainThread())
                ++*offMain;
            received->push_back(*v);
        }
        if (!onMainThread())
            ++*offMain;
    });
    drainPosted();
    std::thread producer([stream] {
        for (int i = 0; i < count; ++i) {
            stream->yield(i);
            if (i % 10 == 0) // let the consumer catch up and wait, so wake-ups cross threads
                std::this_thread::sleep_for(200us);
        }
        stream->finish();
    });
    ASSERT_TRUE(runUntilDone(h.join()));
    producer.join();
    EXPECT_EQ(*offMain, 0);
    ASSERT_EQ(received->size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ((*received)[static_cast<std::size_t>(i)], i);
}

TEST_F(Stream, AConsumerOnAWorkerThreadResumesOnThatThread)
{
    QThread thread;
    thread.start();
    auto* ctx = new QObject;
    ctx->moveToThread(&thread);

    auto stream = AsyncStream<int>::make();
    auto h = spawn(ctx, [stream, worker = &thread](std::stop_token st) -> QCoro::Task<int> {
        int sum = 0;
        while (auto v = co_await stream->next(st)) {
            if (QThread::currentThread() != worker)
                co_return -1;
            sum += *v;
        }
        co_return sum;
    });
    for (int i = 1; i <= 100; ++i) {
        stream->yield(i); // from the main thread
        if (i % 25 == 0)
            spinUntil([&] { return stream->buffered() == 0; }, 1s);
    }
    stream->finish();
    auto sum = runUntilDone(h.join());
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, 5050);

    h = {};
    QMetaObject::invokeMethod(ctx, [ctx] { delete ctx; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}
