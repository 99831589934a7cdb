// Peers that never stop sending: each case runs until the bound on what such a peer may send ends the
// exchange, and reports the peak resident memory of that run (VmHWM, reset before it) against the bound.
// The HTTP stand-in runs on a thread of its own, as a server apart would, so that its writing does not hold
// up the reader; the servers write only as fast as the client reads.
//
// Run it from a build without sanitizers: their shadow memory and quarantine are resident too.

#include "Core/SameOriginSession.h"
#include "LLM/OpenAICompatibleClient.h"
#include "LLM/SSEAssembler.h"
#include "Transcription/WebSocketConnection.h"

#include "Async/Async.h"
#include "support/StandinHttpServer.h"
#include "support/StandinWebSocketServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace tessary;
using test::StandinHttpServer;
using test::StandinWebSocketServer;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kAllowanceMiB = 50; // above the bound, for everything else a run holds

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// Starts the peak anew at what is resident now.
void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// Runs `body` (which ends by quitting the loop) and reports its peak against `boundBytes`.
template <class Body> void measure(benchmark::State& state, const char* name, double boundBytes, Body body)
{
    for (auto _ : state) {
        resetPeak();
        const double before = statusMiB("VmRSS");
        const QString outcome = body();
        const double peak = statusMiB("VmHWM");
        const double bound = boundBytes / kMiB;
        const double growth = peak - before;
        state.counters["before_MiB"] = before;
        state.counters["peak_MiB"] = peak;
        state.counters["growth_MiB"] = growth;
        state.counters["bound_MiB"] = bound;
        state.counters["within"] = growth < bound + kAllowanceMiB ? 1 : 0;
        std::printf(
            "%-22s ended with %-18s peak %7.1f MiB, %6.1f MiB above the start; bound %5.1f MiB + %.0f\n",
            name, qPrintable(outcome), peak, growth, bound, kAllowanceMiB);
        if (growth >= bound + kAllowanceMiB)
            state.SkipWithError("resident memory passed the bound plus its allowance");
    }
}

// A stand-in HTTP server on its own thread, serving `path` with `response` until destroyed.
class ServerThread : public QThread {
public:
    ServerThread(QByteArray method, QString path, StandinHttpServer::Response response)
        : method_(std::move(method))
        , path_(std::move(path))
        , response_(std::move(response))
    {
        start();
        ready_.acquire();
    }
    ~ServerThread() override
    {
        quit();
        wait();
    }
    QUrl url(const QString& path) const { return base_.resolved(QUrl(path)); }

protected:
    void run() override
    {
        StandinHttpServer server;
        server.listen();
        server.on(method_, path_, response_);
        base_ = server.url(QStringLiteral("/"));
        ready_.release();
        exec();
    }

private:
    QByteArray method_;
    QString path_;
    StandinHttpServer::Response response_;
    QUrl base_;
    QSemaphore ready_;
};

QByteArray chatEvent(const QByteArray& content)
{
    const QJsonObject delta { { "content", QString::fromLatin1(content) } };
    const QJsonObject chunk { { "choices", QJsonArray { QJsonObject { { "delta", delta } } } } };
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

QCoro::Task<void> answerOutcome(
    std::shared_ptr<async::AsyncStream<AnswerEvent>> stream, QString* outcome, QEventLoop* loop)
{
    QString text; // what a reader of the answer keeps
    *outcome = QStringLiteral("no error");
    while (auto event = co_await stream->next()) {
        if (const auto* token = event->asToken())
            text += token->text;
        else if (const auto* error = event->asError())
            *outcome = rawValue(error->error.kind());
    }
    loop->quit();
}

// One answer from a server that sends `first` and then `endless` for ever.
QString endlessAnswer(const QByteArray& first, const QByteArray& endless)
{
    StandinHttpServer::Response r = StandinHttpServer::Response::sse({ first }, std::chrono::milliseconds(0));
    r.endless = endless;
    const ServerThread server("POST", QStringLiteral("/v1/chat/completions"), r);
    LLMConfig config;
    config.baseURL = server.url(QStringLiteral("/v1"));
    config.model = QStringLiteral("bench");
    config.timeoutSeconds = 30;
    OpenAICompatibleClient client(config);
    AnswerRequest request;
    request.id = QUuid::createUuid();
    request.question = QStringLiteral("What is a mutex?");
    QEventLoop loop;
    QString outcome = QStringLiteral("unfinished");
    auto task = answerOutcome(client.generate(request), &outcome, &loop);
    loop.exec();
    return outcome;
}

void sseLine(benchmark::State& state)
{
    measure(state, "endless SSE line", SSELineSplitter::maxLineBytes,
        [] { return endlessAnswer(chatEvent("A") + "data: ", QByteArray(64 * 1024, 'a')); });
}
BENCHMARK(sseLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void sseEvent(benchmark::State& state)
{
    measure(state, "endless SSE event", SSEFramer::maxEventChars * sizeof(QChar),
        [] { return endlessAnswer(chatEvent("A") + "data: {", QByteArray("data: [\n").repeated(8192)); });
}
BENCHMARK(sseEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void answerText(benchmark::State& state)
{
    measure(state, "endless answer", 1024 * 1024 * sizeof(QChar),
        [] { return endlessAnswer(chatEvent("A"), chatEvent(QByteArray(16 * 1024, 'x'))); });
}
BENCHMARK(answerText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

QCoro::Task<void> bodyOutcome(SameOriginSession* session, QUrl url, QString* outcome, QEventLoop* loop)
{
    const HttpResponse response = co_await session->send(QNetworkRequest(url), "GET", {}, {});
    *outcome = response.bodyTooLarge ? QStringLiteral("bodyTooLarge") : QStringLiteral("whole body");
    loop->quit();
}

void httpBody(benchmark::State& state)
{
    measure(state, "endless HTTP body", SameOriginSession::maxBodyBytes, [] {
        StandinHttpServer::Response r = StandinHttpServer::Response::json(200, "{\"a\":\"");
        r.endless = QByteArray(64 * 1024, 'x');
        const ServerThread server("GET", QStringLiteral("/me"), r);
        auto session = SameOriginSession::make();
        QEventLoop loop;
        QString outcome = QStringLiteral("unfinished");
        auto task = bodyOutcome(session.get(), server.url(QStringLiteral("/me")), &outcome, &loop);
        loop.exec();
        return outcome;
    });
}
BENCHMARK(httpBody)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

QCoro::Task<void> messageOutcome(std::shared_ptr<WebSocketConnection> connection,
    StandinWebSocketServer* server, qint64 frameSize, QString* outcome, QEventLoop* loop)
{
    *outcome = QStringLiteral("message");
    try {
        co_await connection->open({});
        while (server->connectionCount() == 0)
            co_await async::sleepFor(std::chrono::milliseconds(5), {});
        server->connection(0)->streamText(100 * 1024 * 1024, frameSize);
        co_await connection->receive({});
    } catch (const STTFailure& failure) {
        *outcome = describeSTTError(failure);
    }
    loop->quit();
}

QString hundredMegabytes(qint64 frameSize)
{
    StandinWebSocketServer server;
    server.listen();
    auto connection = std::make_shared<WebSocketConnection>(QNetworkRequest(server.url("/v1/listen")), false);
    QEventLoop loop;
    QString outcome = QStringLiteral("unfinished");
    auto task = messageOutcome(connection, &server, frameSize, &outcome, &loop);
    loop.exec();
    connection->close(QWebSocketProtocol::CloseCodeNormal);
    return outcome;
}

void wsOneFrame(benchmark::State& state)
{
    measure(state, "100 MB WS frame", 1024 * 1024, [] { return hundredMegabytes(100 * 1024 * 1024); });
}
BENCHMARK(wsOneFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void wsSmallFrames(benchmark::State& state)
{
    measure(state, "100 MB WS in 64K frames", 1024 * 1024, [] { return hundredMegabytes(64 * 1024); });
}
BENCHMARK(wsSmallFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
