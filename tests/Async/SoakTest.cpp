// Soaks, run under ASan/UBSan/LSan like every test: many tasks spawned and cancelled, a million frames
// through a Newest(50) stream across threads. Afterwards nothing of them may be alive.
#include "AsyncTestSupport.h"

#include <QByteArray>
#include <thread>

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

class Soak : public AsyncTest { };

// A 20 ms audio frame's shape: a small buffer of its own and a sequence number; counts its live copies.
struct Frame {
    static inline std::atomic<long> live { 0 };

    Frame(std::int64_t s) : data(24, static_cast<char>(s & 0x7f)), seq(s) { ++live; }
    Frame(const Frame& o) : data(o.data), seq(o.seq) { ++live; }
    Frame(Frame&& o) noexcept : data(std::move(o.data)), seq(o.seq) { ++live; }
    Frame& operator=(const Frame&) = default;
    Frame& operator=(Frame&&) noexcept = default;
    ~Frame() { --live; }

    QByteArray data;
    std::int64_t seq;
};

enum class Wait { Sleep, Shot, Stream, Join, TimeBounded };

// A body that waits until cancelled, in one of the ways a cancellable loop waits.
QCoro::Task<int> waitUntilCancelled(std::stop_token st, Wait how, OneShot<> never, TaskHandle<> longLived,
                                    std::shared_ptr<std::atomic<long>> ended)
{
    if (how == Wait::Sleep) {
        co_await sleepFor(std::chrono::hours(1), st);
    } else if (how == Wait::Shot) {
        co_await never.wait(st);
    } else if (how == Wait::Stream) {
        auto stream = AsyncStream<int>::make(Buffering::Newest, 2);
        co_await stream->next(st);
    } else if (how == Wait::Join) {
        co_await longLived.joinOrCancel(st);
    } else {
        auto op = []() -> QCoro::Task<int> { co_return 1; };
        co_await awaitWithTimeout<int>(std::chrono::hours(1), true, st, {}, op);
    }
    ++*ended;
    co_return st.stop_requested() ? 1 : 0;
}

} // namespace

TEST_F(Soak, HundredThousandTasksSpawnedAndCancelledLeaveNothingBehind)
{
    constexpr int total = 100'000;
    constexpr int batch = 1'000;
    OneShot<> never;
    auto longLived = spawn(qApp, [never]() -> QCoro::Task<> { co_await never.wait(); });
    auto ended = std::make_shared<std::atomic<long>>(0);
    long stopped = 0;

    for (int first = 0; first < total; first += batch) {
        std::vector<TaskHandle<int>> tasks;
        tasks.reserve(batch);
        for (int i = first; i < first + batch; ++i) {
            const auto how = static_cast<Wait>(i % 5);
            tasks.push_back(spawn(qApp, waitUntilCancelled, how, never, longLived, ended));
            if (i % 2 == 0)
                tasks.back().cancel(); // before it starts
        }
        drainPosted(2); // the rest start and suspend
        for (std::size_t i = 1; i < tasks.size(); i += 2)
            tasks[i].cancel();
        auto all = runUntilDone(drain(tasks, 10s), 15s);
        ASSERT_TRUE(all && *all) << "batch from " << first;
        for (auto& t : tasks) {
            auto r = runUntilDone(t.join(), 1s);
            ASSERT_TRUE(r);
            stopped += *r;
        }
    }
    EXPECT_EQ(ended->load(), total);
    EXPECT_EQ(stopped, total);

    never.fire();
    ASSERT_TRUE(runUntilDone(longLived.join()));
    longLived = {};
    // The fixture's TearDown checks that every task state is gone; check it here as well, by name.
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == baseline_; }, 10s));
    EXPECT_EQ(liveTasks(), baseline_);
}

TEST_F(Soak, AMillionFramesThroughANewestStreamFromAnotherThread)
{
    constexpr std::int64_t total = 1'000'000;
    const long framesBefore = Frame::live.load();
    auto received = std::make_shared<std::int64_t>(0);
    auto lastSeq = std::make_shared<std::int64_t>(-1);
    auto outOfOrder = std::make_shared<std::int64_t>(0);
    auto offMain = std::make_shared<std::int64_t>(0);
    auto terminated = std::make_shared<std::atomic<int>>(0);
    std::size_t dropped = 0;
    {
        auto stream = AsyncStream<Frame>::make(Buffering::Newest, 50);
        stream->onTermination([terminated] { ++*terminated; });
        auto consumer = spawn(qApp, [stream, received, lastSeq, outOfOrder, offMain](std::stop_token st) -> QCoro::Task<> {
            while (auto f = co_await stream->next(st)) {
                if (f->seq <= *lastSeq || f->data.size() != 24)
                    ++*outOfOrder;
                if (!onMainThread())
                    ++*offMain;
                *lastSeq = f->seq;
                ++*received;
            }
        });
        drainPosted();
        std::thread producer([stream] {
            for (std::int64_t i = 0; i < total; ++i) {
                stream->yield(Frame(i));
                if (i % 50'000 == 0) // now and then let the consumer catch up and wait
                    std::this_thread::sleep_for(1ms);
            }
            stream->finish();
        });
        const bool done = tessary::test::runUntilDone(consumer.join(), 60s);
        producer.join();
        ASSERT_TRUE(done);
        dropped = stream->dropped();
    }
    EXPECT_EQ(*terminated, 1);
    EXPECT_EQ(*outOfOrder, 0);
    EXPECT_EQ(*offMain, 0);
    EXPECT_EQ(*received + static_cast<std::int64_t>(dropped), total);
    EXPECT_EQ(*lastSeq, total - 1) << "the newest frame is never the one dropped";
    EXPECT_GT(*received, 50);
    EXPECT_EQ(Frame::live.load(), framesBefore) << "frames still alive after the stream is gone";
    std::printf("[ soak     ] %lld frames delivered, %zu dropped\n", static_cast<long long>(*received), dropped);
}
