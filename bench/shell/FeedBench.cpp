// The feed's work for one streamed token with a full feed: 200 transcript lines and 150 extra items (50
// screenshot notes, 50 status lines, 50 answer cards, the newest one streaming).
//
// The main model is built through TessaryModel::make with the real pipeline; its answer generator is an
// in-process stand-in whose stream the bench feeds. One iteration pushes one token into that stream and
// runs the event loop until the model has mirrored it into the answer card (the runner's coroutine resumes,
// publishes the token, and the model's queued syncAnswer() writes the card back), then merges the feed once,
// as a redraw does.
//
//  BM_TokenToFeed:        both, per token: the figure the goal (under 200 µs) is about.
//  BM_SyncAnswerPerToken: the token through the runner and syncAnswer() alone.
//  BM_MergeFullFeed:      ChatFeed::merge alone on the model's lists (their items are anchored to no line:
//                         the model here has no transcript of its own).
//  BM_MergeAnchoredFeed:  ChatFeed::merge alone with every extra item anchored to one of the 200 lines.

#include "Async/Async.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "ScreenshotOCR/Screenshot.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Model/ChatFeed.h"
#include "TessaryUI/Model/TessaryModel.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 200;
constexpr int kTokensPerAnswer = 400; // a long answer, then a fresh one

// Hands out streams that the bench feeds.
class BenchGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        latest = async::AsyncStream<AnswerEvent>::make();
        ++made;
        return latest;
    }

    std::shared_ptr<async::AsyncStream<AnswerEvent>> latest;
    int made = 0;
};

template <class F> void spinUntil(F done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QCoro::Task<> runInto(
    QCoro::Task<std::unique_ptr<TessaryModel>> task, std::unique_ptr<TessaryModel>* out, bool* done)
{
    *out = co_await std::move(task);
    *done = true;
}

QList<TranscriptLine> benchLines()
{
    QList<TranscriptLine> lines;
    for (int i = 0; i < kLines; ++i)
        lines.append({ QStringLiteral("line-%1").arg(i),
            QStringLiteral("Interviewer line %1 with a few words of text").arg(i), AudioSourceKind::system,
            true, i * 2.5 });
    return lines;
}

// One model with a full feed, shared by the benchmarks.
struct Feed {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::shared_ptr<BenchGenerator> generator = std::make_shared<BenchGenerator>();
    std::unique_ptr<TessaryModel> model;
    QList<TranscriptLine> lines = benchLines();
    int tokensInAnswer = 0;
    qint64 mirrored = 0; // card updates seen

    Feed()
    {
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
        AppConfig config;
        config.llm.supportsImages = true;
        config.context.maxImages = 8;
        config.context.maxHistoryChars = 0;
        std::function<bool()> allowed = [] { return true; };
        bool built = false;
        auto task = runInto(TessaryModel::make(config, generator, std::make_shared<InMemorySessionStore>(),
                                InterviewPipeline::AudioSources {}, nullptr, allowed, nullptr, defaults.get(),
                                language.get()),
            &model, &built);
        spinUntil([&] { return built; });

        QImage image(640, 400, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const Screenshot shot = Screenshot::fromImage(image, QStringLiteral("Selected area"));
        model->setRegionCapturer([shot]() -> QCoro::Task<std::optional<Screenshot>> {
            Screenshot copy = shot;
            copy.id = QUuid::createUuid();
            co_return copy;
        });
        // Seven rounds of eight shots, each sent with an answer: more than 50 notes, statuses and cards.
        for (int round = 0; round < 7; ++round) {
            for (int i = 0; i < 8; ++i) {
                bool captured = false;
                auto capture = [](TessaryModel* m, bool* done) -> QCoro::Task<> {
                    co_await m->captureScreenshot();
                    *done = true;
                };
                auto running = capture(model.get(), &captured);
                spinUntil([&] { return captured; });
            }
            const int before = generator->made;
            model->answerLastUtterance();
            spinUntil([&] { return generator->made > before; });
        }
        while (model->answerEntries().size() < TessaryModel::feedLimit)
            newAnswer();
        newAnswer(); // the streaming one
        QObject::connect(
            model.get(), &TessaryModel::answerEntriesChanged, model.get(), [this] { ++mirrored; });
    }

    // Starts a new answer and waits until its stream is open and its card exists.
    void newAnswer()
    {
        const int before = generator->made;
        model->pipeline()->ask(QStringLiteral("Question %1?").arg(before), {}, false, {});
        spinUntil([&] { return generator->made > before; });
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        tokensInAnswer = 0;
    }

    // One token through the runner into the card.
    void token()
    {
        const qint64 before = mirrored;
        generator->latest->yield(AnswerEvent::token(QStringLiteral("word ")));
        spinUntil([&] { return mirrored > before; });
        ++tokensInAnswer;
    }

    // Kept to the end of the process: the application object goes before static objects would.
    static Feed& shared()
    {
        static Feed* feed = new Feed;
        return *feed;
    }
};

void restartIfLong(benchmark::State& state, Feed& feed)
{
    if (feed.tokensInAnswer < kTokensPerAnswer)
        return;
    state.PauseTiming();
    feed.newAnswer();
    state.ResumeTiming();
}

void reportSizes(benchmark::State& state, const Feed& feed)
{
    state.counters["lines"] = static_cast<double>(feed.lines.size());
    state.counters["extra_items"] = static_cast<double>(feed.model->screenshotNotes().size()
        + feed.model->chatStatuses().size() + feed.model->answerEntries().size());
}

void BM_TokenToFeed(benchmark::State& state)
{
    Feed& feed = Feed::shared();
    for (auto _ : state) {
        restartIfLong(state, feed);
        feed.token();
        QList<ChatItem> items = ChatFeed::merge(feed.lines, feed.model->screenshotNotes(),
            feed.model->chatStatuses(), feed.model->answerEntries());
        benchmark::DoNotOptimize(items);
    }
    reportSizes(state, feed);
}

void BM_SyncAnswerPerToken(benchmark::State& state)
{
    Feed& feed = Feed::shared();
    for (auto _ : state) {
        restartIfLong(state, feed);
        feed.token();
    }
    reportSizes(state, feed);
}

void BM_MergeFullFeed(benchmark::State& state)
{
    Feed& feed = Feed::shared();
    for (auto _ : state) {
        QList<ChatItem> items = ChatFeed::merge(feed.lines, feed.model->screenshotNotes(),
            feed.model->chatStatuses(), feed.model->answerEntries());
        benchmark::DoNotOptimize(items);
    }
    reportSizes(state, feed);
}

void BM_MergeAnchoredFeed(benchmark::State& state)
{
    Feed& feed = Feed::shared();
    QList<ScreenshotNote> notes = feed.model->screenshotNotes();
    QList<ChatStatus> statuses = feed.model->chatStatuses();
    QList<AnswerEntry> answers = feed.model->answerEntries();
    for (qsizetype i = 0; i < notes.size(); ++i)
        notes[i].afterLineID = feed.lines[(i * 4) % kLines].id;
    for (qsizetype i = 0; i < statuses.size(); ++i)
        statuses[i].afterLineID = feed.lines[(i * 4 + 1) % kLines].id;
    for (qsizetype i = 0; i < answers.size(); ++i)
        answers[i].afterLineID = feed.lines[(i * 4 + 2) % kLines].id;
    for (auto _ : state) {
        QList<ChatItem> items = ChatFeed::merge(feed.lines, notes, statuses, answers);
        benchmark::DoNotOptimize(items);
    }
    reportSizes(state, feed);
}

} // namespace

BENCHMARK(BM_TokenToFeed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncAnswerPerToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeFullFeed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeAnchoredFeed)->Unit(benchmark::kMicrosecond);
