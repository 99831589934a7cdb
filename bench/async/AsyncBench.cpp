// Throughput of the async toolkit: frames through an AsyncStream from a producer thread to a consumer on
// the main thread (Unbounded, and Newest(50) with its drops), and spawn + join.
#include "Async/Async.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <thread>

using namespace tessary::async;

namespace {

// The shape of the audio path's 20 ms frame: 640 bytes of its own (16 kHz, 16-bit mono) and a number.
struct Frame {
    QByteArray pcm;
    std::int64_t seq = 0;
};

// Spins the main event loop until h has ended.
template<class T>
void runToEnd(const TaskHandle<T>& h)
{
    QEventLoop loop;
    h.whenFinished([&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    loop.exec();
}

struct StreamRun {
    std::int64_t delivered = 0;
    std::size_t dropped = 0;
};

// One producer std::thread pushes `frames` frames, then finishes; the consumer runs on the main thread.
StreamRun pushFrames(Buffering buffering, std::size_t limit, std::int64_t frames, bool ownBuffers)
{
    auto stream = AsyncStream<Frame>::make(buffering, limit);
    auto delivered = std::make_shared<std::int64_t>(0);
    auto consumer = spawn(qApp, [stream, delivered](std::stop_token st) -> QCoro::Task<> {
        while (auto f = co_await stream->next(st)) {
            benchmark::DoNotOptimize(f->pcm.constData());
            ++*delivered;
        }
    });
    QCoreApplication::processEvents(); // the consumer starts and waits
    std::thread producer([stream, frames, ownBuffers] {
        const QByteArray shared(640, '\0');
        for (std::int64_t i = 0; i < frames; ++i)
            stream->yield(Frame { ownBuffers ? QByteArray(640, static_cast<char>(i)) : shared, i });
        stream->finish();
    });
    runToEnd(consumer);
    producer.join();
    return { *delivered, stream->dropped() };
}

void streamBench(benchmark::State& state, Buffering buffering, std::size_t limit)
{
    const std::int64_t frames = state.range(0);
    const bool ownBuffers = state.range(1) != 0;
    std::int64_t delivered = 0;
    double dropped = 0;
    for (auto _ : state) {
        const auto run = pushFrames(buffering, limit, frames, ownBuffers);
        delivered += run.delivered;
        dropped += static_cast<double>(run.dropped);
    }
    state.SetItemsProcessed(delivered);
    state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["pushed/s"] = benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["dropped"] = benchmark::Counter(dropped, benchmark::Counter::kAvgIterations);
}

void BM_StreamUnbounded(benchmark::State& state) { streamBench(state, Buffering::Unbounded, 0); }
void BM_StreamNewest50(benchmark::State& state) { streamBench(state, Buffering::Newest, 50); }

// Spawns n tasks that each give a number, then joins them all from one coroutine.
void BM_SpawnJoin(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::int64_t total = 0;
    for (auto _ : state) {
        std::vector<TaskHandle<int>> tasks;
        tasks.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            tasks.push_back(spawn(qApp, [i]() -> QCoro::Task<int> { co_return i; }));
        auto joiner = spawn(qApp, [tasks = std::move(tasks)]() -> QCoro::Task<std::int64_t> {
            std::int64_t sum = 0;
            for (const auto& t : tasks)
                sum += co_await t.join();
            co_return sum;
        });
        runToEnd(joiner);
        benchmark::DoNotOptimize(joiner.isFinished());
        total += n;
    }
    state.SetItemsProcessed(total);
}

} // namespace

// Args: frames per run, and whether every frame gets a 640-byte buffer of its own (1) or shares one (0).
BENCHMARK(BM_StreamUnbounded)->Args({ 1'000'000, 1 })->Args({ 1'000'000, 0 })->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamNewest50)->Args({ 1'000'000, 1 })->Args({ 1'000'000, 0 })->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnJoin)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond);
