#pragma once

// The main model as the application builds it, with the real pipeline: the mock speech-to-text and its
// demo script, rule-based question detection, a scripted answer generator and a session store in memory.
// Toasts run on a recorded scheduler, so no real timer outlives a test.

#include "Account/AccountClient.h"
#include "Account/AccountController.h"
#include "Account/TokenStore.h"
#include "Async/Async.h"
#include "InterviewPipeline/Fakes.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Model/CaptureSupport.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "support/RunUntilDone.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tessary::test {

using namespace std::chrono_literals;

// The offline configuration: the demo script on the system source, no persistence, no backend.
inline AppConfig offlineConfig()
{
    AppConfig config;
    STTConfig stt;
    stt.provider = STTProvider::mock;
    config.stt = stt;
    config.audio.system = true;
    config.audio.microphone = false;
    config.questionDetection.mode = QuestionDetectionMode::heuristic;
    config.questionDetection.sensitivity = 0.5;
    config.context.maxHistoryChars = 4000;
    config.context.language = QStringLiteral("en");
    config.context.maxImages = 4;
    config.llm.supportsImages = true;
    return config;
}

// Short stops, so that a test never waits for a stuck source for long.
inline InterviewPipelineTiming shortPipelineTiming()
{
    InterviewPipelineTiming timing;
    timing.componentStopTimeout = 500ms;
    timing.hungSourceServiceStopTimeout = 200ms;
    timing.flushTimeout = 300ms;
    timing.cancelledFlushTimeout = 200ms;
    timing.detectionFlushTimeout = 500ms;
    return timing;
}

// Keeps every scheduled dismissal; tests run or inspect them.
struct RecordedScheduler {
    struct Entry {
        std::function<void()> action;
        double delay = 0;
        bool cancelled = false;
    };
    std::shared_ptr<QList<Entry>> entries = std::make_shared<QList<Entry>>();

    ToastCenter::Scheduler scheduler() const
    {
        return [entries = entries](std::function<void()> action, double delay) -> ToastCenter::Cancel {
            entries->append({ std::move(action), delay, false });
            const qsizetype index = entries->size() - 1;
            return [entries, index] { (*entries)[index].cancelled = true; };
        };
    }
};

// A small real JPEG, as a capture gives it.
inline Screenshot shotNamed(const QString& name, int width = 300, int height = 200)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return Screenshot::fromImage(image, name);
}

class TessaryModelTest : public ::testing::Test {
protected:
    struct Options {
        AppConfig config = offlineConfig();
        std::optional<InterviewPipeline::AudioSources> audio;
        std::unique_ptr<AccountController> account;
        std::function<bool()> preflight = [] { return true; };
        bool ownToasts = false; // true: the model makes its own centre
        bool withStore = true;
        std::shared_ptr<SessionStore> givenStore; // in place of the fixture's store in memory
    };

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
    }

    void TearDown() override
    {
        if (model) {
            generator->releaseAll();
            auto stop = [](QPointer<TessaryModel> m) -> QCoro::Task<> {
                if (!m)
                    co_return;
                InterviewPipeline* pipeline = m->pipeline();
                co_await pipeline->stopListening();
                if (!m)
                    co_return;
                // An answer whose stream was not open yet when the streams were released.
                AnswerRunner* runner = m->pipeline()->answer();
                runner->stop();
                co_await runner->waitUntilIdle();
            };
            runUntilDone(stop(model.get()), 10s);
        }
        model.reset();
        spinFor(50ms); // cancelled timers and mock tasks wind down
    }

    void build() { build(Options()); }
    // Builds the model through `make`, as the application does.
    void build(Options options)
    {
        std::unique_ptr<ToastCenter> toasts;
        if (!options.ownToasts)
            toasts = std::make_unique<ToastCenter>(TessaryModel::toastDismissSeconds, scheduler.scheduler());
        std::shared_ptr<SessionStore> givenStore = options.givenStore;
        if (options.withStore && !givenStore)
            givenStore = store;
        auto made = runUntilDone(
            TessaryModel::make(std::move(options.config), generator, givenStore, std::move(options.audio),
                std::move(options.account), std::move(options.preflight), std::move(toasts), defaults.get(),
                language.get(), shortPipelineTiming()),
            10s);
        ASSERT_TRUE(made && *made);
        model = std::move(*made);
    }

    InterviewPipeline& pipeline() const { return *model->pipeline(); }

    // The texts of the feed's status rows, oldest first.
    QStringList statusTexts() const
    {
        QStringList texts;
        for (const ChatStatus& s : model->chatStatuses())
            texts.append(s.text);
        return texts;
    }
    AnswerRunner& runner() const { return *model->pipeline()->answer(); }

    // The newest answer stream of the generator, once the runner has asked for it.
    std::shared_ptr<async::AsyncStream<AnswerEvent>> awaitStream(qsizetype count)
    {
        if (!waitFor([&] { return generator->streams.size() >= count; }))
            return nullptr;
        return generator->streams[count - 1];
    }

    // Starts listening and waits for the demo script's three lines and the answer to its question.
    void listenThroughDemo()
    {
        model->startListening();
        ASSERT_TRUE(waitFor([&] { return pipeline().transcript().size() == 3; }));
        ASSERT_TRUE(waitFor([&] { return !generator->streams.isEmpty(); }));
    }

    // Ends the answer that is streaming now and lets the model see it.
    void finishAnswer(const std::shared_ptr<async::AsyncStream<AnswerEvent>>& stream)
    {
        stream->yield(AnswerEvent::done(QStringLiteral("stop"), false));
        stream->finish();
        ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
        spinFor(5ms);
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::shared_ptr<FakeGenerator> generator = std::make_shared<FakeGenerator>();
    std::shared_ptr<InMemorySessionStore> store = std::make_shared<InMemorySessionStore>();
    RecordedScheduler scheduler;
    std::unique_ptr<TessaryModel> model;
};

} // namespace tessary::test
