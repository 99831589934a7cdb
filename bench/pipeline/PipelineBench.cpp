// The pipeline's own latency from a final transcript line arriving to the first answer token it publishes.
//
// Each run starts a real listening pipeline (the composite detector in its rule-based mode, the in-memory
// session store) whose one audio source is a silent stand-in and whose speech-to-text service is a
// stand-in that we push final lines into, exactly where a real service hands them over. The clock starts
// as a line is pushed into the service's event stream and stops when the answer runner publishes a non-empty
// answer. Every line is a distinct question (templates × subjects × numbers), so none is suppressed as a
// repeat, and each is measured alone: the next one is pushed once the previous answer has finished.
//
//  BM_PipelineInstantModel: the answer generator is an in-process stand-in whose stream holds its first token
//                           at once: the figure is the pipeline's own share.
//  BM_PipelineLoopbackHTTP: the real streaming client against a loopback server (its own threads, plain
//                           sockets) that answers every request at once with a server-sent-event stream: the
//                           same path with Qt's network stack and the client's parsing added. `to_request_*`
//                           is the part up to the server holding the whole request, `from_request_*` the
//                           rest.

#include "Async/Async.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Core/AudioSource.h"
#include "Core/TranscriptionService.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "InterviewPipeline/PipelineFactories.h"
#include "QuestionDetection/HeuristicQuestionDetector.h"
#include "Session/InMemorySessionStore.h"
#include "support/InterviewScript.h"
#include "support/Loopback.h"
#include "support/PipelineStandIns.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tessary;
using tessary::bench::nowNs;
using tessary::bench::percentile;
using tessary::bench::PushedTranscription;
using tessary::bench::question;
using tessary::bench::SilentSource;
using tessary::bench::writeAll;
using namespace std::chrono_literals;

namespace {

constexpr int kWarmup = 20; // distinct questions answered before the measured ones, not counted
constexpr int kMeasured = 1000;
constexpr double kSpacing = 12; // seconds between the starts of two lines on the transcript's timeline

// --- the questions ------------------------------------------------------------------------------------

TranscriptEvent finalLine(int i)
{
    TranscriptEvent e;
    e.id = QStringLiteral("line-%1").arg(i);
    e.kind = TranscriptEvent::Kind::final;
    e.text = question(i);
    e.source = AudioSourceKind::system;
    e.startTime = kSpacing * i;
    e.endTime = e.startTime + 4;
    return e;
}

// --- stand-ins ------------------------------------------------------------------------------------------

// The model stand-in inside the process: the first token is in the stream before it is handed out.
class InstantGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        auto stream = async::AsyncStream<AnswerEvent>::make();
        stream->yield(AnswerEvent::token(QStringLiteral("I would start by ")));
        stream->yield(AnswerEvent::token(QStringLiteral("measuring it.")));
        stream->yield(AnswerEvent::done(QStringLiteral("stop"), false));
        stream->finish();
        return stream;
    }
};

// --- the loopback model server -------------------------------------------------------------------------

std::string chunk(const std::string& body)
{
    char size[16];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size, static_cast<std::size_t>(n)) + body + "\r\n";
}

// Answers every chat request on a kept-alive connection at once with one write: the headers, a chunk with
// the first token, a chunk with the finish and [DONE], and the last chunk. Thread per connection.
class SSEServer {
public:
    SSEServer()
    {
        listener_ = bench::listenOnLoopback(16, port);
        if (listener_ < 0)
            return;
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SSEServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        {
            const std::lock_guard lock(mutex_);
            for (int fd : connections_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_)
            t.join();
        ::close(listener_);
    }

    int port = 0;
    std::atomic<std::int64_t> lastRequestNs { 0 }; // when the last request was read whole
    std::atomic<int> requests { 0 };

private:
    void acceptLoop()
    {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        static const std::string reply = [] {
            std::string r
                = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n";
            r += chunk(R"(data: {"choices":[{"index":0,"delta":{"content":"I would start by "}}]})"
                       "\n\n");
            r += chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                       "\n\ndata: [DONE]\n\n");
            r += "0\r\n\r\n";
            return r;
        }();
        std::string pending;
        char buf[16384];
        for (;;) {
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                std::string head = pending.substr(0, end);
                std::transform(
                    head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                if (const auto at = head.find("content-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 15));
                if (pending.size() >= end + 4 + length) {
                    pending.erase(0, end + 4 + length);
                    lastRequestNs.store(nowNs());
                    requests.fetch_add(1);
                    if (!writeAll(fd, reply.data(), reply.size()))
                        break;
                    continue;
                }
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const std::lock_guard lock(mutex_);
        std::erase(connections_, fd);
    }

    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

// --- the run ----------------------------------------------------------------------------------------------

// Runs the event loop, sleeping in it as the application does, until `done` holds or `limit` passes.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    bool late = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&late] { late = true; });
    watchdog.start(limit);
    while (!done() && !late)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

QCoro::Task<> stopRun(InterviewPipeline* pipeline, bool* stopped)
{
    co_await pipeline->stopListening();
    co_await pipeline->answer()->waitUntilIdle();
    *stopped = true;
}

struct Figures {
    std::vector<double> firstTokenUs;
    std::vector<double> toRequestUs; // only with the server: line pushed to request read whole
    std::vector<double> fromRequestUs; // request read whole to first token published
    int missed = 0;
    QString failure;
};

AppConfig configFor(std::optional<int> port)
{
    AppConfig config;
    config.stt = STTConfig {};
    config.stt->provider = STTProvider::mock; // listening needs an entry; the service itself is ours
    config.audio.system = true;
    config.audio.microphone = false;
    config.questionDetection.mode = QuestionDetectionMode::heuristic;
    config.questionDetection.sensitivity = 0.5;
    config.context.maxHistoryChars = 4000;
    config.context.language = QStringLiteral("en");
    if (port) {
        config.llm.baseURL = QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(*port));
        config.llm.model = QStringLiteral("stand-in");
        config.llm.timeoutSeconds = 10;
    }
    return config;
}

Figures measure(std::shared_ptr<AnswerGenerator> generator, const AppConfig& config, SSEServer* server)
{
    Figures out;
    auto service = std::make_shared<PushedTranscription>();
    InterviewPipeline::AudioSources audio { { AudioSourceKind::system, std::make_shared<SilentSource>() } };
    auto makeTranscription
        = [service](AudioSourceKind) -> std::shared_ptr<TranscriptionService> { return service; };
    auto store = std::make_shared<InMemorySessionStore>(Session::makeNew());
    auto images = [] { return QList<ImageAttachment> {}; };
    InterviewPipeline pipeline(config, std::move(audio), makeTranscription, std::move(generator),
        PipelineFactories::makeDetector(config, nullptr), store, images);

    std::int64_t pushedAt = 0;
    std::optional<std::int64_t> firstAt;
    QObject::connect(pipeline.answer(), &AnswerRunner::answerChanged, [&](const QString& answer) {
        if (!firstAt && !answer.isEmpty())
            firstAt = nowNs();
    });

    pipeline.startListening();
    if (!spinUntil([&] { return pipeline.phase() == ListeningPhase::listening && service->events; }, 5s)) {
        out.failure = QStringLiteral("the pipeline did not start listening");
        return out;
    }

    for (int i = 0; i < kWarmup + kMeasured; ++i) {
        // Anything left over from the previous answer runs before the clock starts.
        QCoreApplication::processEvents();
        firstAt.reset();
        TranscriptEvent line = finalLine(i);
        pushedAt = nowNs();
        service->events->yield(std::move(line));
        const bool answered = spinUntil([&] { return firstAt && !pipeline.answer()->isGenerating(); }, 3s);
        if (!answered) {
            ++out.missed;
            continue;
        }
        if (i < kWarmup)
            continue;
        out.firstTokenUs.push_back(static_cast<double>(*firstAt - pushedAt) / 1000.0);
        if (server) {
            const std::int64_t requestAt = server->lastRequestNs.load();
            out.toRequestUs.push_back(static_cast<double>(requestAt - pushedAt) / 1000.0);
            out.fromRequestUs.push_back(static_cast<double>(*firstAt - requestAt) / 1000.0);
        }
    }

    bool stopped = false;
    auto stopping = stopRun(&pipeline, &stopped);
    if (!spinUntil([&] { return stopped; }, 20s))
        out.failure = QStringLiteral("the run did not stop");
    // Let the cancelled timers and the followers wind down before the pipeline goes.
    spinUntil([] { return false; }, 100ms);
    return out;
}

void report(benchmark::State& state, const Figures& f)
{
    state.counters["questions"] = static_cast<double>(f.firstTokenUs.size());
    state.counters["missed"] = f.missed;
    state.counters["p50_us"] = percentile(f.firstTokenUs, 0.50);
    state.counters["p95_us"] = percentile(f.firstTokenUs, 0.95);
    state.counters["p99_us"] = percentile(f.firstTokenUs, 0.99);
    state.counters["max_us"] = percentile(f.firstTokenUs, 1.0);
    // The trend over the run: the session grows by three events per question.
    if (f.firstTokenUs.size() >= 200) {
        const std::vector<double> head(f.firstTokenUs.begin(), f.firstTokenUs.begin() + 100);
        const std::vector<double> tail(f.firstTokenUs.end() - 100, f.firstTokenUs.end());
        state.counters["first100_p50_us"] = percentile(head, 0.50);
        state.counters["last100_p50_us"] = percentile(tail, 0.50);
    }
    if (!f.toRequestUs.empty()) {
        state.counters["to_request_p50_us"] = percentile(f.toRequestUs, 0.50);
        state.counters["to_request_p95_us"] = percentile(f.toRequestUs, 0.95);
        state.counters["from_request_p50_us"] = percentile(f.fromRequestUs, 0.50);
        state.counters["from_request_p95_us"] = percentile(f.fromRequestUs, 0.95);
    }
    if (!f.failure.isEmpty())
        state.SkipWithError(f.failure.toStdString().c_str());
    else if (f.missed > 0)
        state.SkipWithError("some questions were not answered");
}

void BM_PipelineInstantModel(benchmark::State& state)
{
    for (auto _ : state)
        report(state, measure(std::make_shared<InstantGenerator>(), configFor(std::nullopt), nullptr));
}
BENCHMARK(BM_PipelineInstantModel)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PipelineLoopbackHTTP(benchmark::State& state)
{
    for (auto _ : state) {
        SSEServer server;
        const AppConfig config = configFor(server.port);
        Figures figures = measure(PipelineFactories::makeGenerator(config, nullptr, {}), config, &server);
        state.counters["requests"] = server.requests.load();
        report(state, figures);
    }
}
BENCHMARK(BM_PipelineLoopbackHTTP)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every line is recognised as a question by the rules the pipeline uses; a miss would only show as a timeout.
void BM_QuestionsAreRecognised(benchmark::State& state)
{
    const HeuristicQuestionDetector rules(0.5);
    int recognised = 0;
    for (auto _ : state) {
        recognised = 0;
        for (int i = 0; i < kWarmup + kMeasured; ++i)
            recognised += rules.analyze(question(i)).isQuestion ? 1 : 0;
    }
    state.counters["recognised"] = recognised;
    state.counters["lines"] = kWarmup + kMeasured;
}
BENCHMARK(BM_QuestionsAreRecognised)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
