// Appends to the SQLite session store, one event per transaction (every append commits on its own), and
// to the in-memory store. "appends/s" is the throughput of awaited appends; "main_us_per_append" is the
// main thread's CPU time per append (the store's worker does the database work).
#include "Persistence/PersistentSessionStore.h"
#include "Session/InMemorySessionStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <ctime>

using namespace tessary;

namespace {

// Counts only time the calling thread spends running, so time blocked in the event loop adds
// nothing.
double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Drives a task to completion from non-coroutine code by spinning a local event loop. T can't be
// void, since the result is held in a std::optional.
template<class T>
T runOnLoop(QCoro::Task<T> task)
{
    std::optional<T> result;
    QEventLoop loop;
    auto drive = [&]() -> QCoro::Task<> {
        result.emplace(co_await task);
        loop.quit();
    };
    auto running = drive();
    // The task may finish before drive() first suspends. Its quit() then came before exec() and
    // has no effect, so entering the loop would hang.
    if (!result)
        loop.exec();
    return std::move(*result);
}

// Each append is awaited before the next starts, so appends never overlap. The by-value shared_ptr
// keeps the store alive across suspensions.
QCoro::Task<int> appendMany(std::shared_ptr<SessionStore> store, int count)
{
    for (int i = 0; i < count; ++i)
        co_await store->append(SessionEvent::Payload::question(QStringLiteral("Tell me about a hard bug you fixed, number %1").arg(i)));
    co_return count;
}

QCoro::Task<std::shared_ptr<PersistentSessionStore>> openStore(QString dir)
{
    const QStringList secrets { QStringLiteral("bench-secret-key") };
    co_return co_await PersistentSessionStore::open(dir, true, std::nullopt, secrets);
}

void measure(benchmark::State& state, std::shared_ptr<SessionStore> store)
{
    constexpr int batch = 200;
    double cpu = 0;
    std::int64_t appends = 0;
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        benchmark::DoNotOptimize(runOnLoop(appendMany(store, batch)));
        cpu += threadCpuSeconds() - before;
        appends += batch;
    }
    state.SetItemsProcessed(appends);
    state.counters["appends/s"] = benchmark::Counter(static_cast<double>(appends), benchmark::Counter::kIsRate);
    // Seconds to microseconds, per append: 0.003 s of CPU over one batch of 200 gives 15.
    state.counters["main_us_per_append"] = cpu * 1e6 / static_cast<double>(appends);
}

void BM_PersistentAppend(benchmark::State& state)
{
    // Declared before the store, so the directory is removed after this function's store reference
    // is released.
    QTemporaryDir dir(QString::fromUtf8(BENCH_DIR) + QStringLiteral("/bench-sessions-XXXXXX"));
    auto store = runOnLoop(openStore(dir.path()));
    measure(state, store);
}
// Real time makes the rate include waits for the worker, which main-thread CPU time would miss.
BENCHMARK(BM_PersistentAppend)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InMemoryAppend(benchmark::State& state) { measure(state, std::make_shared<InMemorySessionStore>()); }
BENCHMARK(BM_InMemoryAppend)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
