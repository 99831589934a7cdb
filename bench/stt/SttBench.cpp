// Frames per second through the transcription input hand-off, and through a socket to a loopback
// server that only reads.

#include "Transcription/TranscriptionInput.h"
#include "Transcription/WebSocketConnection.h"

#include "Async/Async.h"
#include "support/StandinWebSocketServer.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

namespace {

using namespace tessary;

AudioFrame sampleFrame(int i)
{
    return AudioFrame {AudioSourceKind::system, PCMSampleFormat::int16, QByteArray(640, '\1'), i * 0.02};
}

QCoro::Task<void> produce(std::shared_ptr<TranscriptionInput> input, int count)
{
    for (int i = 0; i < count; ++i)
        co_await input->offer(sampleFrame(i), {});
    input->finish();
}

QCoro::Task<void> consume(std::shared_ptr<TranscriptionInput> input, QEventLoop* loop)
{
    while (true) {
        std::optional<AudioFrame> frame = co_await input->next({});
        if (!frame)
            break;
        benchmark::DoNotOptimize(frame->samples.size());
    }
    loop->quit();
}

void handOff(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto input = TranscriptionInput::make();
        QEventLoop loop;
        auto consumer = consume(input, &loop);
        auto producer = produce(input, count);
        loop.exec();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(handOff)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

QCoro::Task<void> upload(std::shared_ptr<WebSocketConnection> connection, int count, QEventLoop* loop)
{
    co_await connection->open({});
    for (int i = 0; i < count; ++i)
        co_await connection->send(WebSocketMessage::makeData(sampleFrame(i).samples), {});
    loop->quit();
}

void socketToReadingServer(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    test::StandinWebSocketServer server;
    server.listen();
    for (auto _ : state) {
        QNetworkRequest request(server.url("/v1/listen"));
        auto connection = std::make_shared<WebSocketConnection>(request, false);
        QEventLoop loop;
        auto task = upload(connection, count, &loop);
        loop.exec();
        connection->close(QWebSocketProtocol::CloseCodeNormal);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(socketToReadingServer)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
