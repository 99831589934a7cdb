// Server-sent-event parsing throughput, and the answer client's latency per token: a server thread writes
// one token every millisecond, each stamped on the continuous clock as it is written, and the consumer of
// the answer stream measures from that stamp to the moment it holds the token (Qt's network thread, the
// reply's signals and both stream hand-overs included). Beside it, what the machine's loopback and Qt's
// own reply path cost without the client, and the client's own share: from Qt's hand-over of the bytes to
// the main thread to the consumer.

#include "Async/Async.h"
#include "Core/SameOriginSession.h"
#include "LLM/OpenAICompatibleClient.h"
#include "LLM/SSEAssembler.h"
#include "LLM/StreamParser.h"
#include "support/Loopback.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace tessary;
using tessary::bench::nowNs;
using tessary::bench::percentile;
using tessary::bench::writeAll;

namespace {

// --- parsing throughput -------------------------------------------------------------------------------

QByteArray chatStream(int chunks)
{
    QByteArray out;
    for (int i = 0; i < chunks; ++i) {
        out += R"(data: {"id":"chatcmpl-9f2c","object":"chat.completion.chunk","created":1718000000,"model":"m",)"
               R"("choices":[{"index":0,"delta":{"content":" word)" + QByteArray::number(i % 97)
            + R"("},"finish_reason":null}]})" + "\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
}

QByteArray responsesStream(int chunks)
{
    QByteArray out;
    for (int i = 0; i < chunks; ++i) {
        out += "event: response.output_text.delta\n"
               R"(data: {"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":" word)"
            + QByteArray::number(i % 97) + R"("})" + "\n\n";
    }
    out += "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";
    return out;
}

// Splitter, framer and parser over the stream in 4 KiB reads, as the reading loop meets it.
void parseAll(benchmark::State& state, const QByteArray& wire, LLMAPIKind api)
{
    std::size_t tokens = 0;
    for (auto _ : state) {
        SSELineSplitter splitter;
        SSEFramer framer;
        const auto onLine = [&](QByteArrayView line) {
            if (auto payload = framer.line(QString::fromUtf8(line))) {
                const StreamUpdate u = payload->object ? StreamParser::parseObject(*payload->object, api)
                                                       : StreamParser::parse(payload->text, api);
                if (u.asToken())
                    ++tokens;
            }
            return true;
        };
        for (qsizetype at = 0; at < wire.size(); at += 4096)
            splitter.feed(QByteArrayView(wire.constData() + at, std::min<qsizetype>(4096, wire.size() - at)), onLine);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
}

void BM_ParseChatCompletions(benchmark::State& state)
{
    parseAll(state, chatStream(2000), LLMAPIKind::chatCompletions);
}
BENCHMARK(BM_ParseChatCompletions)->Unit(benchmark::kMillisecond);

void BM_ParseResponses(benchmark::State& state)
{
    parseAll(state, responsesStream(2000), LLMAPIKind::responses);
}
BENCHMARK(BM_ParseResponses)->Unit(benchmark::kMillisecond);

// --- latency per token --------------------------------------------------------------------------------

constexpr int kWarmup = 200;
constexpr int kMeasured = 5000;

// One chunked SSE reply, one token per millisecond; each chunk's text is the stamp of its write.
void serveTokens(int listener, int count)
{
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[4096];
    // Headers, then the body by its Content-Length.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        request.append(buf, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        std::size_t length = 0;
        if (const auto at = request.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(request.substr(at + 16));
        if (request.size() >= end + 4 + length)
            break;
    }
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    writeAll(fd, head, sizeof head - 1);

    timespec next {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    char event[160];
    char chunk[200];
    for (int i = 0; i < count; ++i) {
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const std::int64_t stamp = nowNs();
        const int e = std::snprintf(event, sizeof event, "data: {\"choices\":[{\"delta\":{\"content\":\"%lld\"}}]}\n\n",
                                    static_cast<long long>(stamp));
        const int c = std::snprintf(chunk, sizeof chunk, "%x\r\n%s\r\n", e, event);
        if (!writeAll(fd, chunk, static_cast<std::size_t>(c)))
            break;
    }
    const char done[] = "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
    writeAll(fd, done, sizeof done - 1);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) { }
    ::close(fd);
}

// When Qt's network thread handed the reply's news to the main thread: the start of the first posted
// event for the reply since the consumer took its last token, seen by an event filter before any of the
// reply's own slots run. Tokens come a millisecond apart, so that event is the one that brought the next.
struct HandOverClock : QObject {
    std::int64_t last = 0;
    bool armed = true;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall && armed) {
            last = nowNs();
            armed = false;
        } else if (event->type() == QEvent::ChildAdded) {
            static_cast<QChildEvent*>(event)->child()->installEventFilter(this); // a new reply
        }
        return QObject::eventFilter(watched, event);
    }
};

struct Latencies {
    std::vector<double> total; // from the server's write
    std::vector<double> own; // from Qt's hand-over to the main thread
};

QCoro::Task<void> consume(std::shared_ptr<async::AsyncStream<AnswerEvent>> stream, Latencies* out,
                          HandOverClock* handOver)
{
    int seen = 0;
    while (auto event = co_await stream->next()) {
        const auto* token = event->asToken();
        if (!token)
            continue;
        const std::int64_t received = nowNs();
        const std::int64_t stamp = token->text.toLongLong();
        if (seen++ >= kWarmup) {
            out->total.push_back(static_cast<double>(received - stamp) / 1000.0);
            out->own.push_back(static_cast<double>(received - handOver->last) / 1000.0);
        }
        handOver->armed = true;
    }
}

QCoro::Task<void> consumeAndQuit(std::shared_ptr<async::AsyncStream<AnswerEvent>> stream, Latencies* out,
                                 HandOverClock* handOver, QEventLoop* loop)
{
    co_await consume(std::move(stream), out, handOver);
    loop->quit();
}

struct TokenServer {
    int listener = -1;
    int port = 0;
    std::thread thread;

    explicit TokenServer(int count)
    {
        listener = bench::listenOnLoopback(1, port);
        thread = std::thread(serveTokens, listener, count);
    }
    ~TokenServer()
    {
        thread.join();
        ::close(listener);
    }
};

void report(benchmark::State& state, const std::vector<double>& latencies)
{
    state.counters["tokens"] = static_cast<double>(latencies.size());
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p90_us"] = percentile(latencies, 0.90);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["max_us"] = percentile(latencies, 1.0);
}

// Finds the stamps in the raw reply bytes, without parsing them as events.
struct StampScanner {
    std::vector<double> latencies;
    QByteArray pending;
    int seen = 0;

    StampScanner() { latencies.reserve(kMeasured); }

    void feed(QByteArrayView bytes, std::int64_t received)
    {
        pending.append(bytes);
        static constexpr QByteArrayView key = "\"content\":\"";
        qsizetype at;
        while ((at = pending.indexOf(key)) >= 0) {
            const qsizetype end = pending.indexOf('"', at + key.size());
            if (end < 0)
                break;
            const std::int64_t stamp = pending.mid(at + key.size(), end - at - key.size()).toLongLong();
            pending.remove(0, end);
            if (seen++ >= kWarmup)
                latencies.push_back(static_cast<double>(received - stamp) / 1000.0);
        }
    }
};

// What the machine alone costs: a thread blocked in recv() on the same loopback stream, no event loop.
// No client on this machine can be faster than this.
void BM_SocketFloor(benchmark::State& state)
{
    for (auto _ : state) {
        TokenServer server(kWarmup + kMeasured);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server.port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            state.SkipWithError("connect failed");
            return;
        }
        const char request[] = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
        writeAll(fd, request, sizeof request - 1);
        StampScanner scanner;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            scanner.feed(QByteArrayView(buf, n), nowNs());
        }
        ::close(fd);
        report(state, scanner.latencies);
    }
}
BENCHMARK(BM_SocketFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// What Qt alone costs on the same path: the reply's readyRead on the main thread, no parsing beyond
// finding the stamps. With argument 1 the request carries Qt's own transfer time-out, whose timer Qt
// restarts through a posted call on every piece of data (the reason the client bounds silence itself).
void BM_QtReplyBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        TokenServer server(kWarmup + kMeasured);
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(server.port)));
        request.setRawHeader("Content-Type", "application/json");
        if (state.range(0) == 1)
            request.setTransferTimeout(30'000);
        QNetworkReply* reply = manager.post(request, QByteArray("{}"));
        StampScanner scanner;
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
            const std::int64_t received = nowNs();
            scanner.feed(reply->readAll(), received);
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        report(state, scanner.latencies);
    }
}
BENCHMARK(BM_QtReplyBaseline)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole path from the server's write, and the client's own share of it: from the moment Qt's
// network thread hands the bytes to the main thread to the consumer holding the token.
void BM_TokenLatency(benchmark::State& state)
{
    for (auto _ : state) {
        TokenServer server(kWarmup + kMeasured);
        LLMConfig config;
        config.baseURL = QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(server.port));
        config.model = QStringLiteral("bench");
        config.timeoutSeconds = 30;
        std::shared_ptr<SameOriginSession> session = SameOriginSession::make(); // as the client makes its own
        HandOverClock handOver;
        for (QObject* manager : session->children())
            manager->installEventFilter(&handOver); // and through it every reply the manager makes
        OpenAICompatibleClient client(config, session);
        AnswerRequest request;
        request.id = QUuid::createUuid();
        request.question = QStringLiteral("Tell me about yourself.");
        request.context.language = QStringLiteral("en");

        Latencies latencies;
        latencies.total.reserve(kMeasured);
        latencies.own.reserve(kMeasured);
        QEventLoop loop;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
        watchdog.start(std::chrono::seconds(60));
        auto task = consumeAndQuit(client.generate(request), &latencies, &handOver, &loop);
        loop.exec();
        report(state, latencies.total);
        state.counters["own_p50_us"] = percentile(latencies.own, 0.50);
        state.counters["own_p90_us"] = percentile(latencies.own, 0.90);
        state.counters["own_p99_us"] = percentile(latencies.own, 0.99);
        state.counters["own_max_us"] = percentile(latencies.own, 1.0);
    }
}
BENCHMARK(BM_TokenLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
