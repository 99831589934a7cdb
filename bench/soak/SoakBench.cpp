// A long interview at high speed: does anything grow or slow down over an hour's worth of transcript?
//
// A real listening pipeline (the detector and the SQLite session store from the factories, persistence on)
// whose audio source is silent and whose speech-to-text service is a stand-in that we push final lines into.
// 4,000 final lines, one in ten a question; the answer generator is an in-process stand-in whose whole answer
// (about 1,500 characters in 50 tokens) is in its stream before it is handed out. Each line is pushed once
// the previous one has shown in the transcript (and, for a question, once its answer has finished), so every
// figure is the pipeline's own share.
//
// Counters:
//   rss_warm_mib / rss_end_mib / rss_growth_mib  resident memory after the warm-up lines and at the end
//   first100_p50_us / first100_p95_us          final line pushed to first answer token, first 100 questions
//   last100_p50_us / last100_p95_us            the same for the last 100 questions
//   last_to_first_p95                          last100_p95_us / first100_p95_us
//   db_mib                                     the database with its write-ahead log at the end
//   stop_ms                                    stopListening() until the pipeline and the answer are idle
//   write_failures                             the store's failed writes (must be 0)

#include "Async/Async.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Core/AudioSource.h"
#include "Core/TranscriptionService.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "InterviewPipeline/PipelineFactories.h"
#include "Persistence/PersistentSessionStore.h"
#include "QuestionDetection/HeuristicQuestionDetector.h"
#include "support/InterviewScript.h"
#include "support/Loopback.h"
#include "support/PipelineStandIns.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace tessary;
using tessary::bench::nowNs;
using tessary::bench::percentile;
using tessary::bench::PushedTranscription;
using tessary::bench::question;
using tessary::bench::SilentSource;
using tessary::bench::subject;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 4000;
constexpr int kQuestionEvery = 10; // line 9, 19, 29, ... is a question
constexpr int kWarmupLines = 200; // memory is taken after these; their questions are not timed
constexpr int kAnswerTokens = 50;
constexpr double kSpacing = 4; // seconds between the starts of two lines on the transcript's timeline

// --- the script -------------------------------------------------------------------------------------------

// What the interviewer says between questions: plain statements, none of them a question by the rules.
QString statement(int i)
{
    static const QStringList templates {
        QStringLiteral("Our team spent %2 weeks on %1 last quarter."),
        QStringLiteral("We moved %1 to the new cluster in %2 steps."),
        QStringLiteral("Thanks, that makes sense for %1 at %2 percent load."),
        QStringLiteral("Right, we had a similar outage with %1 about %2 days ago."),
        QStringLiteral("Okay, so %1 was owned by %2 people back then."),
        QStringLiteral("Let me note that down about %1 and the %2 alerts."),
        QStringLiteral("I see, the old version of %1 ran on %2 machines."),
    };
    return templates[i % templates.size()].arg(subject(i)).arg(5 + i);
}

bool isQuestionLine(int line)
{
    return line % kQuestionEvery == kQuestionEvery - 1;
}

TranscriptEvent finalLine(int line)
{
    TranscriptEvent e;
    e.id = QStringLiteral("line-%1").arg(line);
    e.kind = TranscriptEvent::Kind::final;
    e.text = isQuestionLine(line) ? question(line / kQuestionEvery) : statement(line);
    e.source = AudioSourceKind::system;
    e.startTime = kSpacing * line;
    e.endTime = e.startTime + 3;
    return e;
}

// --- stand-ins -------------------------------------------------------------------------------------------

// The whole answer is in the stream before it is handed out: about 1,500 characters in 50 tokens.
class InstantGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        static const QString token = QStringLiteral("I would measure it first, then ");
        auto stream = async::AsyncStream<AnswerEvent>::make();
        for (int i = 0; i < kAnswerTokens; ++i)
            stream->yield(AnswerEvent::token(token));
        stream->yield(AnswerEvent::done(QStringLiteral("stop"), false));
        stream->finish();
        return stream;
    }
};

// --- the run ---------------------------------------------------------------------------------------------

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

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long total = 0;
    long resident = 0;
    statm >> total >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double fileMiB(const QString& path)
{
    return static_cast<double>(QFileInfo(path).size()) / (1024.0 * 1024.0);
}

template <class T> std::optional<T> await(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    std::optional<T> out;
    auto wrapper
        = [](QCoro::Task<T> t, std::optional<T>* into) -> QCoro::Task<> { *into = co_await std::move(t); };
    auto running = wrapper(std::move(task), &out);
    spinUntil([&] { return out.has_value(); }, limit);
    return out;
}

QCoro::Task<> stopRun(InterviewPipeline* pipeline, bool* stopped)
{
    co_await pipeline->stopListening();
    co_await pipeline->answer()->waitUntilIdle();
    *stopped = true;
}

struct Figures {
    std::vector<double> firstTokenUs; // one per timed question, in order
    double rssWarm = 0;
    double rssEnd = 0;
    double dbMiB = 0;
    double stopMs = 0;
    qint64 writeFailures = 0;
    int questionsAnswered = 0;
    int missed = 0;
    QString failure;
};

AppConfig configFor(const QString& directory)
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
    config.persistence.enabled = true;
    config.persistence.directory = directory;
    return config;
}

Figures soak(const QString& directory)
{
    Figures out;
    const AppConfig config = configFor(directory);
    auto made = await(PipelineFactories::makeStore(config), 10s);
    if (!made || !made->persistent) {
        out.failure = QStringLiteral("the session database did not open");
        return out;
    }
    auto service = std::make_shared<PushedTranscription>();
    InterviewPipeline::AudioSources audio { { AudioSourceKind::system, std::make_shared<SilentSource>() } };
    auto makeTranscription
        = [service](AudioSourceKind) -> std::shared_ptr<TranscriptionService> { return service; };
    auto images = [] { return QList<ImageAttachment> {}; };
    InterviewPipeline pipeline(config, std::move(audio), makeTranscription,
        std::make_shared<InstantGenerator>(), PipelineFactories::makeDetector(config, nullptr), made->store,
        images);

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

    // The pipeline gives each utterance an id of its own: a line is recognised by its text.
    auto shown = [&](const QString& text) {
        const auto& lines = pipeline.transcript();
        return !lines.isEmpty() && lines.last().text == text && lines.last().isFinal;
    };
    const std::int64_t startedAt = nowNs();
    for (int line = 0; line < kLines; ++line) {
        if (line == kWarmupLines)
            out.rssWarm = residentMiB();
        if (line % 500 == 0)
            std::fprintf(stderr, "soak: line %d, %d missed, %.1f s\n", line, out.missed,
                static_cast<double>(nowNs() - startedAt) / 1e9);
        QCoreApplication::processEvents(); // leftovers of the previous line run before the clock starts
        firstAt.reset();
        TranscriptEvent event = finalLine(line);
        const QString text = event.text;
        const std::int64_t pushedAt = nowNs();
        service->events->yield(std::move(event));
        if (!isQuestionLine(line)) {
            if (!spinUntil([&] { return shown(text); }, 3s)) {
                ++out.missed;
                std::fprintf(stderr, "line %d not shown: %lld lines, last %s\n", line,
                    static_cast<long long>(pipeline.transcript().size()),
                    pipeline.transcript().isEmpty() ? "-" : qPrintable(pipeline.transcript().last().text));
            }
            continue;
        }
        const bool answered = spinUntil([&] { return firstAt && !pipeline.answer()->isGenerating(); }, 3s);
        if (!answered) {
            ++out.missed;
            std::fprintf(stderr, "line %d: the question was not answered\n", line);
            continue;
        }
        ++out.questionsAnswered;
        if (line >= kWarmupLines)
            out.firstTokenUs.push_back(static_cast<double>(*firstAt - pushedAt) / 1000.0);
    }

    // Let the last answer's record reach the store before memory and the file are taken.
    await(made->store->snapshot(), 10s);
    out.rssEnd = residentMiB();
    out.writeFailures = await(made->persistent->failedWriteCount(), 10s).value_or(-1);

    bool stopped = false;
    const std::int64_t stopAt = nowNs();
    auto stopping = stopRun(&pipeline, &stopped);
    if (!spinUntil([&] { return stopped; }, 20s))
        out.failure = QStringLiteral("the run did not stop");
    out.stopMs = static_cast<double>(nowNs() - stopAt) / 1e6;
    const QString database = directory + QLatin1Char('/') + PersistentSessionStore::databaseFileName;
    out.dbMiB = fileMiB(database) + fileMiB(database + QStringLiteral("-wal"));
    // Let the cancelled timers and the followers wind down before the pipeline goes.
    spinUntil([] { return false; }, 100ms);
    return out;
}

void BM_Soak(benchmark::State& state)
{
    for (auto _ : state) {
        const QString directory = QStringLiteral(BENCH_DIR "/soak-store");
        QDir(directory).removeRecursively();
        const Figures f = soak(directory);
        const std::vector<double> head(
            f.firstTokenUs.begin(), f.firstTokenUs.begin() + std::min<qsizetype>(100, f.firstTokenUs.size()));
        const std::vector<double> tail(
            f.firstTokenUs.end() - std::min<qsizetype>(100, f.firstTokenUs.size()), f.firstTokenUs.end());
        state.counters["lines"] = kLines;
        state.counters["questions"] = f.questionsAnswered;
        state.counters["missed"] = f.missed;
        state.counters["rss_warm_mib"] = f.rssWarm;
        state.counters["rss_end_mib"] = f.rssEnd;
        state.counters["rss_growth_mib"] = f.rssEnd - f.rssWarm;
        state.counters["first100_p50_us"] = percentile(head, 0.50);
        state.counters["first100_p95_us"] = percentile(head, 0.95);
        state.counters["last100_p50_us"] = percentile(tail, 0.50);
        state.counters["last100_p95_us"] = percentile(tail, 0.95);
        const double headP95 = percentile(head, 0.95);
        state.counters["last_to_first_p95"] = headP95 > 0 ? percentile(tail, 0.95) / headP95 : 0;
        state.counters["db_mib"] = f.dbMiB;
        state.counters["stop_ms"] = f.stopMs;
        state.counters["write_failures"] = static_cast<double>(f.writeFailures);
        if (!f.failure.isEmpty())
            state.SkipWithError(f.failure.toStdString().c_str());
        else if (f.missed > 0)
            state.SkipWithError("some lines were not shown or some questions not answered");
        QDir(directory).removeRecursively();
    }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kMillisecond);

// The script is what it claims: exactly the question lines are questions by the rules the pipeline uses.
void BM_ScriptIsRecognised(benchmark::State& state)
{
    const HeuristicQuestionDetector rules(0.5);
    int wrong = 0;
    for (auto _ : state) {
        wrong = 0;
        for (int line = 0; line < kLines; ++line)
            wrong += rules.analyze(finalLine(line).text).isQuestion != isQuestionLine(line) ? 1 : 0;
    }
    state.counters["misclassified"] = wrong;
    if (wrong > 0)
        state.SkipWithError("the script's lines are not classified as intended");
}
BENCHMARK(BM_ScriptIsRecognised)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
