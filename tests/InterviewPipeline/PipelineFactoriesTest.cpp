/*
 * Checks how an application configuration is turned into the parts of an interview pipeline, then
 * runs a pipeline built that way from end to end. The first tests call the factories directly and
 * inspect the concrete types, order, languages and secrets they return; the store tests add a
 * temporary folder. The offline run joins it all: mock transcription feeds a demo script to the
 * pipeline, a local HTTP server streams the model's reply, and an in-memory store records the
 * session. Asynchronous work is driven from ordinary test code by runUntilDone, waitFor and
 * spinFor, each called with a result, condition or delay to wait for.
 */
#include "InterviewPipeline/PipelineFactories.h"

#include "Core/MockAudioSource.h"
#include "Core/MockTranscriptionService.h"
#include "Persistence/PersistentSessionStore.h"
#include "Session/InMemorySessionStore.h"
#include "Transcription/FailoverTranscriptionService.h"
#include "Transcription/TranscriptionServiceFactory.h"
#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"
#include "support/TempDir.h"
#include "Fakes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::StandinHttpServer;
using test::waitFor;

// Each entry carries the same key, so a test that collects keys sees "stt-key" once per entry.
// Without a language argument the field stays nullopt.
STTConfig entry(STTProvider provider, std::optional<QString> language = std::nullopt)
{
    STTConfig c;
    c.provider = provider;
    c.language = std::move(language);
    c.apiKey = Secret(QStringLiteral("stt-key"));
    return c;
}

// A service that is not a StreamingService yields the text "not a provider" instead of nullopt,
// because nullopt is a legitimate result for a provider with no language set.
std::optional<QString> languageOf(const std::shared_ptr<TranscriptionService>& service)
{
    auto streaming = std::dynamic_pointer_cast<StreamingService>(service);
    return streaming ? streaming->service()->config().language : std::optional<QString>(QStringLiteral("not a provider"));
}

TEST(PipelineFactories, OneEntryIsTheProvidersServiceItself)
{
    AppConfig config;
    config.stt = entry(STTProvider::deepgram);
    auto service = PipelineFactories::transcriptionFactory(config, nullptr)(AudioSourceKind::system);
    EXPECT_NE(std::dynamic_pointer_cast<DeepgramService>(service), nullptr);
    // With no primary entry the factory itself can still be called, but the service it returns is
    // null.
    config.stt.reset();
    EXPECT_EQ(PipelineFactories::transcriptionFactory(config, nullptr)(AudioSourceKind::system), nullptr);
}

TEST(PipelineFactories, SeveralEntriesFailOverInConfigurationOrderAndTheMockPlaysTheDemo)
{
    AppConfig config;
    config.stt = entry(STTProvider::soniox);
    // The mock sits between two real providers, so the checks below would notice if it were
    // dropped or moved to either end.
    config.sttFallbacks = { entry(STTProvider::mock), entry(STTProvider::deepgram) };
    auto combined = PipelineFactories::transcriptionFactory(config, nullptr)(AudioSourceKind::microphone);
    EXPECT_NE(std::dynamic_pointer_cast<FailoverTranscriptionService>(combined), nullptr);

    // The combined service is only checked for its type; the order is read from the plain list,
    // built from the same entries.
    const auto services = PipelineFactories::transcriptionServices(config.stt, config.sttFallbacks,
                                                                   AudioSourceKind::microphone, std::nullopt, nullptr);
    ASSERT_EQ(services.size(), 3);
    EXPECT_NE(std::dynamic_pointer_cast<SonioxService>(services[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockTranscriptionService>(services[1]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<DeepgramService>(services[2]), nullptr);
}

TEST(PipelineFactories, TheLanguageOverrideReplacesEveryProvidersLanguage)
{
    AppConfig config;
    config.stt = entry(STTProvider::deepgram, QStringLiteral("ru"));
    config.sttFallbacks = { entry(STTProvider::soniox, QStringLiteral("de")) };
    auto services = PipelineFactories::transcriptionServices(config.stt, config.sttFallbacks, AudioSourceKind::system,
                                                             QStringLiteral("en"), nullptr);
    ASSERT_EQ(services.size(), 2);
    EXPECT_EQ(languageOf(services[0]), QStringLiteral("en"));
    EXPECT_EQ(languageOf(services[1]), QStringLiteral("en"));
    // The same entries without an override: "ru" and "de" come back, so the earlier call replaced
    // the languages in the services and not in the configuration.
    services = PipelineFactories::transcriptionServices(config.stt, config.sttFallbacks, AudioSourceKind::system,
                                                        std::nullopt, nullptr);
    EXPECT_EQ(languageOf(services[0]), QStringLiteral("ru"));
    EXPECT_EQ(languageOf(services[1]), QStringLiteral("de"));
    EXPECT_NE(PipelineFactories::languageTranscriptionFactory(config, nullptr)(AudioSourceKind::system, "en"), nullptr);
}

TEST(PipelineFactories, TheDemoScriptGreetsThenAsksAndRepeatsTheQuestion)
{
    const auto script = PipelineFactories::demoScript(AudioSourceKind::microphone);
    ASSERT_EQ(script.size(), 4);
    EXPECT_EQ(script[1].event.kind, TranscriptEvent::Kind::partial);
    EXPECT_TRUE(script[2].event.text.startsWith(script[1].event.text));
    EXPECT_TRUE(script[2].event.text.endsWith(QLatin1Char('?')));
    // The repeat has the same text under a new id, so it counts as a separate utterance. The
    // offline run relies on this to show that a question asked twice is answered once.
    EXPECT_EQ(script[3].event.text, script[2].event.text);
    EXPECT_NE(script[3].event.id, script[2].event.id);
    for (const auto& step : script)
        EXPECT_EQ(step.event.source, AudioSourceKind::microphone);
    EXPECT_EQ(PipelineFactories::mockAudio({}).keys(),
              (QList<AudioSourceKind> { AudioSourceKind::system, AudioSourceKind::microphone }));
}

TEST(PipelineFactories, KnownSecretsAreTheConfiguredKeysInOrder)
{
    AppConfig config;
    EXPECT_TRUE(PipelineFactories::knownSecrets(config).isEmpty());
    config.llm.apiKey = Secret(QStringLiteral("llm"));
    EXPECT_EQ(PipelineFactories::knownSecrets(config), QStringList { QStringLiteral("llm") });
    config.llmFallback = LLMConfig {};
    config.llmFallback->apiKey = Secret(QStringLiteral("fallback"));
    config.questionDetection.llm = LLMConfig {};
    config.questionDetection.llm->apiKey = Secret(QStringLiteral("classifier"));
    config.stt = entry(STTProvider::deepgram);
    // The last entry has no key and adds nothing to the list, while the two equal keys before it
    // are both kept: five strings come from six configurations.
    config.sttFallbacks = { entry(STTProvider::soniox), STTConfig {} };
    EXPECT_EQ(PipelineFactories::knownSecrets(config),
              (QStringList { "llm", "fallback", "classifier", "stt-key", "stt-key" }));
}

class StoreFactoryTest : public test::TempDirTest { };

TEST_F(StoreFactoryTest, DisabledPersistenceKeepsTheSessionInMemoryWithoutAWarning)
{
    // Relies on persistence being off in a default configuration.
    AppConfig config;
    auto result = test::runUntilDone(PipelineFactories::makeStore(config), 10s);
    ASSERT_TRUE(result);
    EXPECT_NE(std::dynamic_pointer_cast<InMemorySessionStore>(result->store), nullptr);
    EXPECT_EQ(result->persistent, nullptr);
    EXPECT_EQ(result->warning, std::nullopt);
}

TEST_F(StoreFactoryTest, AStoreThatCannotBeOpenedFallsBackToMemoryWithAWarning)
{
    // A plain file where the folder should be.
    const QString blocked = path(QStringLiteral("blocked"));
    // Opening for writing creates the file, and a folder cannot then be made at the same path.
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    AppConfig config;
    config.persistence.enabled = true;
    config.persistence.directory = blocked;
    auto result = test::runUntilDone(PipelineFactories::makeStore(config), 10s);
    ASSERT_TRUE(result);
    EXPECT_NE(std::dynamic_pointer_cast<InMemorySessionStore>(result->store), nullptr);
    EXPECT_EQ(result->persistent, nullptr);
    ASSERT_TRUE(result->warning);
    EXPECT_TRUE(result->warning->startsWith(QStringLiteral("Session storage is enabled but could not be opened (")));
    EXPECT_TRUE(result->warning->endsWith(QStringLiteral("). The session is kept in memory only.")));
    // The reason between the parentheses depends on the system, so only the text around it is
    // compared; this line makes sure that no raw placeholder remains.
    EXPECT_FALSE(result->warning->contains(QStringLiteral("%1$@")));
}

TEST_F(StoreFactoryTest, AnOpenedStoreIsTheDatabase)
{
    AppConfig config;
    config.persistence.enabled = true;
    config.persistence.directory = path(QStringLiteral("sessions"));
    auto result = test::runUntilDone(PipelineFactories::makeStore(config), 10s);
    ASSERT_TRUE(result);
    EXPECT_NE(result->persistent, nullptr);
    // Both fields point to one object: the general store interface and the database type.
    EXPECT_EQ(result->store, result->persistent);
    EXPECT_EQ(result->warning, std::nullopt);
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
QCoro::Task<std::unique_ptr<InterviewPipeline>> build(AppConfig config, std::shared_ptr<AnswerGenerator> generator,
                                                      std::shared_ptr<SessionStore> store)
{
    // Must come before the call below, which moves the configuration away.
    auto audio = PipelineFactories::mockAudio(config);
    auto images = [] { return QList<ImageAttachment> {}; };
    co_return co_await PipelineFactories::makePipeline(std::move(config), std::move(audio), std::move(generator),
                                                       std::move(store), images, nullptr);
}

TEST(PipelineFactories, AGivenStoreIsUsedAsIs)
{
    auto store = std::make_shared<test::FakeStore>();
    auto generator = std::make_shared<test::FakeGenerator>();
    auto pipeline = test::runUntilDone(build(AppConfig {}, generator, store), 10s);
    // Two checks in one: the task delivered a result, and the pointer inside it is not null.
    ASSERT_TRUE(pipeline && *pipeline);
    EXPECT_EQ((*pipeline)->store(), store);
}

// MARK: - The offline run

QByteArray chat(const char* content)
{
    return StandinHttpServer::Response::event(
        QJsonDocument(QJsonObject { { "choices", QJsonArray { QJsonObject { { "delta", QJsonObject { { "content", content } } } } } } })
            .toJson(QJsonDocument::Compact));
}

// Listening stops first, so that no newly heard question can start another answer once the wait is
// over. The pipeline is held by raw pointer and must outlive the task.
QCoro::Task<> stopAndWait(InterviewPipeline* pipeline)
{
    co_await pipeline->stopListening();
    co_await pipeline->answer()->waitUntilIdle();
}

TEST(OfflineRun, TheDemoQuestionIsAnsweredOnceAndRecordedInOrder)
{
    StandinHttpServer server;
    ASSERT_TRUE(server.listen());
    server.on("POST", "/v1/chat/completions",
              StandinHttpServer::Response::sse({ chat("I have "), chat("used goroutines."), StandinHttpServer::Response::event("[DONE]") }, 5ms));

    AppConfig config;
    config.stt = entry(STTProvider::mock);
    config.audio.system = true;
    config.audio.microphone = false;
    // The base URL already ends in /v1, and the client adds /chat/completions to reach the route
    // registered above.
    config.llm.baseURL = server.url(QStringLiteral("/v1"));
    config.llm.model = QStringLiteral("stand-in");
    config.llm.timeoutSeconds = 10;
    config.questionDetection.mode = QuestionDetectionMode::heuristic;
    config.questionDetection.sensitivity = 0.5;
    config.context.maxHistoryChars = 4000;
    auto store = std::make_shared<InMemorySessionStore>(Session::makeNew());

    // No generator is passed, so the pipeline has to make its own from config.llm; the request
    // counted at the server shows that it did.
    auto built = test::runUntilDone(build(config, nullptr, store), 10s);
    ASSERT_TRUE(built && *built);
    InterviewPipeline& pipeline = **built;
    pipeline.startListening();
    ASSERT_TRUE(waitFor([&] { return pipeline.transcript().size() == 3; }));
    // Both conditions are needed: before the answer starts nothing is being generated either, and
    // after the first piece the text is already non-empty though unfinished.
    ASSERT_TRUE(waitFor([&] { return !pipeline.answer()->isGenerating() && !pipeline.answer()->answer().isEmpty(); }));
    // The next checks expect that nothing more happened, which gives no condition to wait for,
    // hence a fixed delay.
    test::spinFor(300ms); // the repeat's detection has run
    EXPECT_EQ(pipeline.questions().size(), 1);
    EXPECT_EQ(pipeline.answer()->answer(), QStringLiteral("I have used goroutines."));
    EXPECT_EQ(server.requests().size(), 1);

    EXPECT_TRUE(test::runUntilDone(stopAndWait(&pipeline), 20s));
    EXPECT_EQ(pipeline.phase(), ListeningPhase::idle);
    EXPECT_TRUE(pipeline.issues().isEmpty());

    auto session = test::runUntilDone(store->snapshot(), 5s);
    ASSERT_TRUE(session);
    QStringList kinds;
    for (const SessionEvent& e : session->events) {
        // An answer that was cut short gets its own label, so the count of "answer" below covers
        // completed ones only.
        if (e.payload.asTranscript())
            kinds.append(QStringLiteral("transcript"));
        else if (e.payload.asQuestion())
            kinds.append(QStringLiteral("question"));
        else if (const auto* a = e.payload.asAnswer())
            kinds.append(a->completed ? QStringLiteral("answer") : QStringLiteral("partial answer"));
        else
            kinds.append(QStringLiteral("other"));
    }
    // Greeting and question stored before the answer is recorded; the repeat may land on either side.
    ASSERT_GE(kinds.size(), 5);
    EXPECT_EQ(kinds.mid(0, 2), (QStringList { "transcript", "transcript" }));
    EXPECT_EQ(kinds.count("transcript"), 3);
    EXPECT_EQ(kinds.count("question"), 1);
    EXPECT_EQ(kinds.count("answer"), 1);
    // indexOf gives -1 for a missing entry, which would satisfy this comparison if the question
    // were absent; the counts above rule that out.
    EXPECT_LT(kinds.indexOf("question"), kinds.indexOf("answer"));

    // Let the cancelled timers and the mock tasks wind down before the test ends.
    built->reset();
    // The pipeline is destroyed by now and the reference to it must not be used, while the server
    // and the store stay alive until the loop has run.
    test::spinFor(300ms);
}

} // namespace
} // namespace tessary
