// The hints window's cost per streamed token and per width step, with a full feed.
//
// The window is the real floating panel hosting HintsView on a main model built through TessaryModel::make
// with the real pipeline, on the offscreen platform at 360 x 600, following on. The feed is filled first:
// 200 transcript lines that a stand-in speech-to-text server (Deepgram's wire on loopback) sends on
// connect, then screenshot notes, status lines and answer cards of about 2,000 characters each (49 before
// the measured answer, the feed holding 50). The answer generator is an in-process stand-in whose stream
// the bench feeds.
//
// What is measured, per token (4 characters of an answer with headings, bullets, paragraphs and code blocks
// with long lines): from the runner's answerChanged (stamped inside the emission) to the end of the window's
// next paint. After the token is yielded the event loop runs in passes until the model's queued
// syncAnswer() has written the card, the view's next-turn update has run, and two passes in a row painted
// nothing and laid out nothing; the figure ends at the end of the last pass in which a widget of the window
// was painted (the paint events, the layout that settles the scroll range and the follow scroll included).
//
//  tokenToPaint/4000, /16000: p50_ms and p99_ms of every token of an answer growing to that length.
//  cpu_p50_ms, cpu_p99_ms:    the same spans in the main thread's processor time, which a busy or throttled
//                             machine does not stretch.
//  feedShots:                 only with TESSARY_VIEW_SHOTS naming a folder: PNGs of the window in the states
//                             a change of its painting must leave as they were (mid-stream at the end of the
//                             feed, a code block streaming, the feed scrolled up, the answer done), each as
//                             the window's backing store holds it after the token-by-token repaints and as
//                             one whole repaint; two builds' files compare byte for byte.
//  widthStep:                 a 10-pixel width change of the window with 50 answers of 2,000 characters,
//                             each step to a width not seen before (370, 380, ...), from the resize to the
//                             end of the last paint, p50_ms and p99_ms.

#include "Async/Async.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Core/MockAudioSource.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayPreferences.h"
#include "Overlay/OverlayWindowController.h"
#include "ScreenshotOCR/Screenshot.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Hints/HintsView.h"
#include "TessaryUI/Hints/TranscriptList.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"

#include "support/Loopback.h"
#include "support/StandinWebSocketServer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 200;
constexpr int kTokenChars = 4;
constexpr qsizetype kOlderAnswerChars = 2000;

// The main thread's own processor time: what the window cost, whatever else the machine was doing.
std::int64_t threadCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

template <class F> bool spinUntil(F done, std::chrono::milliseconds limit = 60s)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QCoro::Task<> runInto(
    QCoro::Task<std::unique_ptr<TessaryModel>> task, std::unique_ptr<TessaryModel>* out, bool* done)
{
    *out = co_await std::move(task);
    *done = true;
}

// An answer as a model writes one: headings, paragraphs, bullets and fenced code with long lines.
QString answerText(qsizetype size)
{
    static const QStringList sections {
        QStringLiteral(
            "## Approach\nI would start by asking how large the input can grow and whether it fits "
            "in memory, because that decides **everything** that follows.\n\n"),
        QStringLiteral("- read the input once\n- keep the counts in a `hash map`\n- sort only the top k "
                       "entries\n\n"),
        QStringLiteral("```python\ndef top_k(items, k):\n    counts = Counter(items)\n    return "
                       "heapq.nlargest(k, counts.items(), key=lambda kv: kv[1]) if counts and k > 0 else "
                       "[]  # a long line that scrolls sideways\n```\n\n"),
        QStringLiteral(
            "### Trade-offs\nIf the data arrives as a stream, I would keep a bounded heap of the top "
            "entries instead and accept a small error; in my last project we did exactly that "
            "with the event pipeline.\n\n"),
    };
    QString text;
    for (int i = 0; text.size() < size; ++i)
        text += sections[i % sections.size()];
    return text.left(size);
}

// Stamps the runner's answerChanged and notes whether a widget of the window was painted or laid out.
class Watch : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint || event->type() == QEvent::LayoutRequest) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && window && widget->window() == window)
                busy = true;
        }
        return false;
    }

    QPointer<QWidget> window;
    bool busy = false;
};

struct Scene {
    QTemporaryDir dir;
    test::StandinWebSocketServer stt;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::shared_ptr<BenchGenerator> generator = std::make_shared<BenchGenerator>();
    std::unique_ptr<TessaryModel> model;
    std::unique_ptr<OverlayWindowController> controller;
    HintsView* view = nullptr;
    QWidget* window = nullptr;
    Watch watch;
    std::optional<std::int64_t> changedAt;
    std::optional<std::int64_t> changedCpuAt;
    std::optional<std::int64_t> lastPaintCpu;

    Scene()
    {
        stt.listen();
        for (int i = 0; i < kLines; ++i) {
            const QJsonObject alternative { { QStringLiteral("transcript"),
                QStringLiteral("Interviewer line %1 with a few words of text about the last project")
                    .arg(i) } };
            const QJsonObject results { { QStringLiteral("type"), QStringLiteral("Results") },
                { QStringLiteral("channel"),
                    QJsonObject { { QStringLiteral("alternatives"), QJsonArray { alternative } } } },
                { QStringLiteral("start"), i * 2.5 }, { QStringLiteral("duration"), 2.0 },
                { QStringLiteral("is_final"), true }, { QStringLiteral("speech_final"), true } };
            stt.queueOnConnect(test::StandinWebSocketServer::Action::text(
                QString::fromUtf8(QJsonDocument(results).toJson(QJsonDocument::Compact))));
        }
        // The closing summary once the client asks to close, so that stopping takes no time.
        stt.script(
            [](test::StandinWebSocketServer::Connection& c, const test::StandinWebSocketServer::Message& m) {
                if (!m.binary && m.text().contains(QStringLiteral("CloseStream"))) {
                    c.sendText(QStringLiteral("{\"type\":\"Metadata\"}"));
                    c.close();
                }
            });

        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
        AppConfig config;
        STTConfig speech;
        speech.provider = STTProvider::deepgram;
        speech.url = stt.url(QStringLiteral("/v1/listen"));
        speech.apiKey = Secret(QStringLiteral("bench"));
        config.stt = speech;
        config.audio.system = true;
        config.questionDetection.mode = QuestionDetectionMode::heuristic;
        config.questionDetection.sensitivity = 0;
        config.context.language = QStringLiteral("en");
        config.context.maxImages = 8;
        config.context.maxHistoryChars = 0;
        config.llm.supportsImages = true;
        InterviewPipeline::AudioSources audio;
        QList<AudioFrame> frames;
        for (int i = 0; i < 3000; ++i)
            frames.append(
                { AudioSourceKind::system, PCMSampleFormat::int16, QByteArray(640, '\0'), i * 0.02 });
        audio.insert(AudioSourceKind::system,
            std::make_shared<MockAudioSource>(AudioSourceKind::system, std::move(frames), 20ms));
        auto toasts = std::make_unique<ToastCenter>(
            1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
        bool built = false;
        auto task = runInto(TessaryModel::make(
                                config, generator, std::make_shared<InMemorySessionStore>(), audio, nullptr,
                                [] { return true; }, std::move(toasts), defaults.get(), language.get()),
            &model, &built);
        spinUntil([&] { return built; });

        WindowConfig windowConfig;
        OverlayPreferences(windowConfig, *defaults).setFrame(QRectF(60, 60, 360, 600));
        controller = std::make_unique<OverlayWindowController>(windowConfig, *defaults);
        OverlayWindowController* c = controller.get();
        auto content = std::make_unique<HintsView>(
            model.get(), [c] { c->toggleCollapsed(); }, [c] { c->hide(); }, c->collapseState(),
            c->clickThroughState(),
            [](OverlayHotkeyAction) -> std::optional<QString> { return std::nullopt; }, [] {},
            [c] { c->setClickThrough(!c->isClickThrough()); }, HintsViewTiming { 0ms, {} });
        view = content.get();
        controller->useTransparentBackground();
        controller->setContent(std::move(content));
        controller->show();
        window = controller->panel();
        window->resize(360, 600);
        settle();

        fillTranscript();
        fillExtras();

        watch.window = window;
        qApp->installEventFilter(&watch);
        QObject::connect(model->pipeline()->answer(), &AnswerRunner::answerChanged, &watch, [this] {
            if (!changedAt) {
                changedAt = bench::nowNs();
                changedCpuAt = threadCpuNs();
            }
        });
    }

    ~Scene()
    {
        qApp->removeEventFilter(&watch);
        if (generator->latest)
            generator->latest->finish();
        controller.reset();
        model.reset();
        settle();
    }

    static void settle()
    {
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    void fillTranscript()
    {
        model->startListening();
        if (!spinUntil([&] { return model->pipeline()->transcript().size() >= kLines; }))
            std::fprintf(stderr, "hints bench: only %lld transcript lines arrived\n",
                static_cast<long long>(model->pipeline()->transcript().size()));
        bool stopped = false;
        auto stop = [](TessaryModel* m, bool* done) -> QCoro::Task<> {
            co_await m->pipeline()->stopListening();
            *done = true;
        };
        auto stopping = stop(model.get(), &stopped);
        spinUntil([&] { return stopped; });
        settle();
    }

    // Notes, statuses and answers of about 2,000 characters, as FeedBench fills its feed.
    void fillExtras()
    {
        QImage image(640, 400, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const Screenshot shot = Screenshot::fromImage(image, QStringLiteral("Selected area"));
        model->setRegionCapturer([shot]() -> QCoro::Task<std::optional<Screenshot>> {
            Screenshot copy = shot;
            copy.id = QUuid::createUuid();
            co_return copy;
        });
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
            finishAnswer(answerText(kOlderAnswerChars));
        }
        while (model->answerEntries().size() < TessaryModel::feedLimit - 1) {
            startAnswer();
            finishAnswer(answerText(kOlderAnswerChars));
        }
    }

    void startAnswer()
    {
        const int before = generator->made;
        model->pipeline()->ask(QStringLiteral("Question %1?").arg(before), {}, false, {});
        spinUntil([&] { return generator->made > before; });
        settle();
    }

    void finishAnswer(const QString& text)
    {
        generator->latest->yield(AnswerEvent::token(text));
        generator->latest->finish();
        spinUntil([&] { return !model->pipeline()->answer()->isGenerating(); });
        settle();
    }

    // Runs the loop until the window has done its work; the end of the last pass that painted, or nullopt.
    std::optional<std::int64_t> untilPainted(const std::function<bool()>& done)
    {
        std::optional<std::int64_t> lastPaint;
        lastPaintCpu.reset();
        int quiet = 0;
        while (quiet < 2) {
            watch.busy = false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const std::int64_t now = bench::nowNs();
            if (watch.busy) {
                lastPaint = now;
                lastPaintCpu = threadCpuNs();
            }
            quiet = (!watch.busy && done() && !view->isStale()) ? quiet + 1 : 0;
        }
        return lastPaint;
    }

    qsizetype extraItems() const
    {
        return model->screenshotNotes().size() + model->chatStatuses().size() + model->answerEntries().size();
    }
};

Scene& scene()
{
    // Kept to the end of the process: the application object goes before static objects would.
    static Scene* shared = new Scene;
    return *shared;
}

bool lastCardEndsWith(Scene& s, const QString& text)
{
    const QList<AnswerEntry>& entries = s.model->answerEntries();
    return !entries.isEmpty() && entries.last().text.endsWith(text);
}

void tokenToPaint(benchmark::State& state)
{
    Scene& s = scene();
    const QString text = answerText(state.range(0));
    std::vector<double> millis;
    std::vector<double> cpuMillis;
    qsizetype extrasBefore = 0;
    for (auto _ : state) {
        s.startAnswer();
        extrasBefore = s.extraItems() - 1;
        for (qsizetype at = 0; at < text.size(); at += kTokenChars) {
            const QString token = text.mid(at, kTokenChars);
            s.changedAt.reset();
            s.changedCpuAt.reset();
            s.generator->latest->yield(AnswerEvent::token(token));
            const QString expected = text.left(at + token.size());
            const std::optional<std::int64_t> painted
                = s.untilPainted([&] { return lastCardEndsWith(s, expected); });
            if (s.changedAt && painted) {
                millis.push_back(static_cast<double>(*painted - *s.changedAt) / 1e6);
                cpuMillis.push_back(static_cast<double>(*s.lastPaintCpu - *s.changedCpuAt) / 1e6);
            }
        }
        s.finishAnswer({});
    }
    QScrollBar* bar = s.view->feed()->verticalScrollBar();
    state.counters["tokens"] = static_cast<double>(millis.size());
    state.counters["lines"] = static_cast<double>(s.model->pipeline()->transcript().size());
    state.counters["extra_items"] = static_cast<double>(extrasBefore);
    state.counters["at_end"] = bar->value() == bar->maximum() ? 1 : 0;
    state.counters["p50_ms"] = bench::percentile(millis, 0.50);
    state.counters["p99_ms"] = bench::percentile(millis, 0.99);
    state.counters["max_ms"] = bench::percentile(millis, 1.0);
    state.counters["cpu_p50_ms"] = bench::percentile(cpuMillis, 0.50);
    state.counters["cpu_p99_ms"] = bench::percentile(cpuMillis, 0.99);
}

void widthStep(benchmark::State& state)
{
    Scene& s = scene();
    // Fifty answers of 2,000 characters: the newest replaces whatever the token bench left last.
    while (s.model->answerEntries().size() < TessaryModel::feedLimit
        || s.model->answerEntries().last().text.size() != kOlderAnswerChars) {
        s.startAnswer();
        s.finishAnswer(answerText(kOlderAnswerChars));
    }
    std::vector<double> millis;
    std::vector<double> cpuMillis;
    int step = 0;
    for (auto _ : state) {
        // A drag of the edge: every step a width not laid out before, so no wrapped height is reused.
        const int width = 370 + 10 * step++;
        const std::int64_t start = bench::nowNs();
        const std::int64_t startCpu = threadCpuNs();
        s.window->resize(width, 600);
        const std::optional<std::int64_t> painted
            = s.untilPainted([&] { return s.window->width() == width; });
        if (painted) {
            millis.push_back(static_cast<double>(*painted - start) / 1e6);
            cpuMillis.push_back(static_cast<double>(*s.lastPaintCpu - startCpu) / 1e6);
        }
    }
    s.window->resize(360, 600);
    s.untilPainted([] { return true; });
    state.counters["answers"] = static_cast<double>(s.model->answerEntries().size());
    state.counters["steps"] = static_cast<double>(millis.size());
    state.counters["p50_ms"] = bench::percentile(millis, 0.50);
    state.counters["p99_ms"] = bench::percentile(millis, 0.99);
    state.counters["max_ms"] = bench::percentile(millis, 1.0);
    state.counters["cpu_p50_ms"] = bench::percentile(cpuMillis, 0.50);
    state.counters["cpu_p99_ms"] = bench::percentile(cpuMillis, 0.99);
}

// The window as the screen shows it (the backing store, after the repaints so far) and as one full repaint.
void shoot(Scene& s, const QString& folder, const QString& name)
{
    s.untilPainted([] { return true; });
    s.window->screen()->grabWindow(s.window->winId()).save(folder + u'/' + name + QStringLiteral(".png"));
    s.window->grab().save(folder + u'/' + name + QStringLiteral("-full.png"));
}

void feedShots(benchmark::State& state)
{
    const QString folder = qEnvironmentVariable("TESSARY_VIEW_SHOTS");
    Scene& s = scene();
    const QString text = answerText(4000);
    auto streamTo = [&](qsizetype from, qsizetype to) {
        for (qsizetype at = from; at < to; at += kTokenChars) {
            s.generator->latest->yield(AnswerEvent::token(text.mid(at, kTokenChars)));
            const QString expected = text.left(at + kTokenChars);
            s.untilPainted([&] { return lastCardEndsWith(s, expected); });
        }
    };
    for (auto _ : state) {
        s.startAnswer();
        // 2,398 characters: the fourth code block has its first lines.
        streamTo(0, 2400);
        shoot(s, folder, QStringLiteral("hints-mid-stream-code"));
        streamTo(2400, 2892);
        shoot(s, folder, QStringLiteral("hints-mid-stream-paragraph"));
        QScrollBar* bar = s.view->feed()->verticalScrollBar();
        const int end = bar->value();
        bar->setValue(end - 700);
        shoot(s, folder, QStringLiteral("hints-scrolled-up"));
        bar->setValue(end);
        streamTo(2892, text.size());
        s.finishAnswer({});
        shoot(s, folder, QStringLiteral("hints-answer-done"));
    }
}

[[maybe_unused]] const bool shotsRegistered = qEnvironmentVariableIsSet("TESSARY_VIEW_SHOTS")
    && benchmark::RegisterBenchmark("feedShots", feedShots)->Iterations(1) != nullptr;

BENCHMARK(tokenToPaint)->Arg(4000)->Arg(16000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(widthStep)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace
