/*
 * Turns an AppConfig into the parts an InterviewPipeline runs on: speech-to-text factories, an
 * answer generator, a question detector and a session store. makePipeline builds a whole pipeline,
 * while services builds just the replaceable set for a runner that already exists; both go through
 * the same smaller factories, so a given configuration yields the same kinds of parts either way.
 * The speech-to-text factories do their work later, each time they are called. The generator comes
 * before its runner in makePipeline, so the two are linked through a shared FallbackNotifier whose
 * runner is filled in last.
 */
#include "InterviewPipeline/PipelineFactories.h"

#include "Async/TaskHandle.h"
#include "Core/MockAudioSource.h"
#include "InterviewPipeline/ErrorDescription.h"
#include "LLM/FallbackAnswerGenerator.h"
#include "LLM/OpenAICompatibleClient.h"
#include "Localization/Localizer.h"
#include "Persistence/PersistentSessionStore.h"
#include "QuestionDetection/CompositeQuestionDetector.h"
#include "Session/InMemorySessionStore.h"
#include "Transcription/FailoverTranscriptionService.h"
#include "Transcription/TranscriptionServiceFactory.h"

#include <QCoreApplication>
#include <QPointer>

using namespace std::chrono_literals;

namespace tessary::PipelineFactories {

namespace {

// Tells the runner about a switch to the fallback model on the main thread. Holds the runner weakly,
// so the generator holding this notifier makes no cycle.
struct FallbackNotifier : std::enable_shared_from_this<FallbackNotifier> {
    // Null until a factory sets it, and null again once the runner is destroyed; fire() then has
    // no effect.
    QPointer<AnswerRunner> runner;

    void fire()
    {
        // The notifier must be owned by a shared_ptr, or the weak pointer is empty and nothing is
        // reported. Both pointers are checked inside the task because the notifier or the runner
        // may be gone by the time it runs.
        async::spawn(qApp, [weak = weak_from_this()]() -> QCoro::Task<> {
            if (auto self = weak.lock(); self && self->runner)
                self->runner->noteFallback();
            co_return;
        });
    }
};

// An empty list gives null, which the pipeline takes as no speech-to-text for the source. A single
// service is returned as it is, so failover is involved only from two services on, in the order of
// the list.
std::shared_ptr<TranscriptionService> combine(QList<std::shared_ptr<TranscriptionService>> services)
{
    if (services.isEmpty())
        return nullptr;
    if (services.size() == 1)
        return services.first();
    return FailoverTranscriptionService::make(std::move(services));
}

} // namespace

// Builds one service per configured entry, the main one first and the fallbacks in their
// configured order: a main entry with two fallbacks gives three services. Without a main entry the
// fallbacks are ignored and the list is empty.
QList<std::shared_ptr<TranscriptionService>> transcriptionServices(const std::optional<STTConfig>& stt,
                                                                   const QList<STTConfig>& fallbacks,
                                                                   AudioSourceKind kind,
                                                                   const std::optional<QString>& language,
                                                                   const std::shared_ptr<AccessTokenSource>& tokens)
{
    QList<std::shared_ptr<TranscriptionService>> services;
    if (!stt)
        return services;
    QList<STTConfig> entries { *stt };
    entries.append(fallbacks);
    // Each entry is a copy, so the language can be overwritten below without touching the
    // configuration.
    for (STTConfig entry : entries) {
        if (entry.provider == STTProvider::mock) {
            services.append(std::make_shared<MockTranscriptionService>(demoScript(kind)));
            continue;
        }
        // A given language replaces that of the main entry and of the fallbacks alike; without
        // one, each entry keeps its own.
        if (language)
            entry.language = language;
        services.append(TranscriptionServiceFactory::make(entry, tokens));
    }
    return services;
}

InterviewPipeline::TranscriptionFactory transcriptionFactory(const AppConfig& config,
                                                             std::shared_ptr<AccessTokenSource> tokens)
{
    // The settings are captured by value, so the factory can outlive the configuration it was made
    // from. Each call builds new services.
    return [stt = config.stt, fallbacks = config.sttFallbacks, tokens](AudioSourceKind kind) {
        return combine(transcriptionServices(stt, fallbacks, kind, std::nullopt, tokens));
    };
}

InterviewPipeline::LanguageTranscriptionFactory languageTranscriptionFactory(const AppConfig& config,
                                                                             std::shared_ptr<AccessTokenSource> tokens)
{
    return [stt = config.stt, fallbacks = config.sttFallbacks, tokens](AudioSourceKind kind,
                                                                       std::optional<QString> language) {
        return combine(transcriptionServices(stt, fallbacks, kind, language, tokens));
    };
}

// Both sources get the same script, differing only in the source stamped on the events. The id m2
// arrives first as a partial ending at 3.2, then as the final ending at 5.0; m3 repeats the same
// question as a separate utterance from 6.0 to 8.5, so a run also meets a duplicate question.
QList<MockTranscriptionService::Step> demoScript(AudioSourceKind source)
{
    const QString question = QString::fromUtf8(
        "Расскажите про ваш опыт работы с горутинами и каналами в Go?");
    auto event = [source](const char* id, TranscriptEvent::Kind kind, const QString& text, double start, double end) {
        return TranscriptEvent { QString::fromUtf8(id), kind, text, source, start, end, std::nullopt };
    };
    return {
        { 200ms, event("m1", TranscriptEvent::Kind::final, QString::fromUtf8("Здравствуйте, спасибо, что нашли время."), 0.0, 2.0) },
        { 150ms, event("m2", TranscriptEvent::Kind::partial, QString::fromUtf8("Расскажите про ваш"), 2.5, 3.2) },
        { 150ms, event("m2", TranscriptEvent::Kind::final, question, 2.5, 5.0) },
        { 200ms, event("m3", TranscriptEvent::Kind::final, question, 6.0, 8.5) },
    };
}

InterviewPipeline::AudioSources mockAudio(const AppConfig&)
{
    InterviewPipeline::AudioSources audio;
    for (AudioSourceKind kind : allAudioSourceKinds) {
        QList<AudioFrame> frames;
        frames.reserve(3000);
        // Each frame is silence: 640 zero bytes are 320 int16 samples, and frames start 0.02 s
        // apart. The 3000 frames of a source therefore cover 60 seconds, the last one starting at
        // 59.98.
        for (int i = 0; i < 3000; ++i)
            frames.append({ kind, PCMSampleFormat::int16, QByteArray(640, '\0'), i * 0.02 });
        audio.insert(kind, std::make_shared<MockAudioSource>(kind, std::move(frames), 20ms));
    }
    return audio;
}

// Gathers the API keys that makeStore hands to the persistent store. Unset keys are skipped and
// repeated ones are kept. A configuration section that gains a key must be added here, or the
// store is not told of it.
QStringList knownSecrets(const AppConfig& config)
{
    QStringList secrets;
    auto add = [&secrets](const std::optional<Secret>& key) {
        if (key)
            secrets.append(key->value());
    };
    add(config.llm.apiKey);
    if (config.llmFallback)
        add(config.llmFallback->apiKey);
    if (config.questionDetection.llm)
        add(config.questionDetection.llm->apiKey);
    if (config.stt)
        add(config.stt->apiKey);
    for (const STTConfig& entry : config.sttFallbacks)
        add(entry.apiKey);
    return secrets;
}

// Falls back to memory both when persistence is off and when opening fails, but only a failure
// fills in the message. The configuration is taken by value because the coroutine may outlive the
// caller's copy while it waits.
QCoro::Task<StoreResult> makeStore(AppConfig config)
{
    if (!config.persistence.enabled) {
        StoreResult memory { std::make_shared<InMemorySessionStore>(Session::makeNew()), nullptr, std::nullopt };
        co_return memory;
    }
    std::shared_ptr<PersistentSessionStore> persistent;
    std::exception_ptr failure;
    // An exception from opening ends here and becomes the message below, so the caller still gets
    // a usable store.
    try {
        persistent = co_await PersistentSessionStore::open(config.persistence.directoryURL().toLocalFile(), true,
                                                           config.persistence.retentionDays, knownSecrets(config));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        StoreResult memory { std::make_shared<InMemorySessionStore>(Session::makeNew()), nullptr,
                             Localizer::string(QStringLiteral("Session storage is enabled but could not be opened "
                                                              "(%1$@). The session is kept in memory only."),
                                               { errorDescription(failure) }) };
        co_return memory;
    }
    // The same object fills both fields; the second is null in the in-memory results, which tells
    // the cases apart.
    StoreResult opened { persistent, persistent, std::nullopt };
    co_return opened;
}

std::shared_ptr<QuestionDetector> makeDetector(const AppConfig& config, std::shared_ptr<AccessTokenSource> tokens)
{
    return std::make_shared<CompositeQuestionDetector>(config.questionDetection, config.llm, nullptr, 6.0,
                                                       std::move(tokens));
}

// Without a configured fallback the main client is returned alone and onFallback is dropped.
// Otherwise both clients share one token source, and the first-token timeout and the callback go
// to the wrapper.
std::shared_ptr<AnswerGenerator> makeGenerator(const AppConfig& config, std::shared_ptr<AccessTokenSource> tokens,
                                               std::function<void()> onFallback)
{
    auto primary = std::make_shared<OpenAICompatibleClient>(config.llm, nullptr, tokens);
    if (!config.llmFallback)
        return primary;
    auto fallback = std::make_shared<OpenAICompatibleClient>(*config.llmFallback, nullptr, tokens);
    return std::make_shared<FallbackAnswerGenerator>(std::move(primary), std::move(fallback),
                                                     config.llmFallbackFirstTokenTimeout, std::move(onFallback));
}

// The runner exists already, so it is set before the generator is made. The generator's callback
// holds the notifier strongly and keeps it alive; the runner itself is not kept alive.
InterviewPipeline::Services services(
    const AppConfig& config, const std::shared_ptr<AccessTokenSource>& tokens, AnswerRunner* runner)
{
    auto notifier = std::make_shared<FallbackNotifier>();
    notifier->runner = runner;
    InterviewPipeline::Services made;
    made.config = config;
    made.makeTranscription = transcriptionFactory(config, tokens);
    made.makeLanguageTranscription = languageTranscriptionFactory(config, tokens);
    made.generator = makeGenerator(config, tokens, [notifier] { notifier->fire(); });
    made.detector = makeDetector(config, tokens);
    return made;
}

QCoro::Task<std::unique_ptr<InterviewPipeline>> makePipeline(AppConfig config, InterviewPipeline::AudioSources audio,
                                                             std::shared_ptr<AnswerGenerator> generator,
                                                             std::shared_ptr<SessionStore> store,
                                                             InterviewPipeline::ImageProvider images,
                                                             std::shared_ptr<AccessTokenSource> tokens,
                                                             InterviewPipelineTiming timing)
{
    auto notifier = std::make_shared<FallbackNotifier>();
    auto makeTranscription = transcriptionFactory(config, tokens);
    // A generator passed in is used unchanged and is not connected to the notifier.
    if (!generator)
        generator = makeGenerator(config, tokens, [notifier] { notifier->fire(); });
    auto detector = makeDetector(config, tokens);
    if (!store) {
        // Only the store is taken from the result. A caller that wants the failure message has to
        // call makeStore itself and pass the store in.
        StoreResult made = co_await makeStore(config);
        store = made.store;
    }
    auto makeLanguageTranscription = languageTranscriptionFactory(config, tokens);
    auto pipeline = std::make_unique<InterviewPipeline>(config, std::move(audio), std::move(makeTranscription),
                                                        std::move(generator), std::move(detector), std::move(store),
                                                        std::move(images), std::move(makeLanguageTranscription), timing);
    // The runner belongs to the pipeline, so it can be set only now; a fallback reported earlier
    // would find it null and be ignored.
    notifier->runner = pipeline->answer();
    co_return pipeline;
}

} // namespace tessary::PipelineFactories
