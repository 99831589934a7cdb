#include "Fakes.h"

#include "Core/BackendFailure.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "InterviewPipeline/PermissionHints.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::FakeAudioSource;
using test::FakeDetector;
using test::FakeGenerator;
using test::FakeSessionControl;
using test::FakeStore;
using test::FakeTranscriptionService;
using test::waitFor;

AudioFrame frame(AudioSourceKind kind, int index, qint16 amplitude)
{
    QByteArray bytes(640, '\0');
    for (int i = 0; i < 320; ++i)
        qToLittleEndian<qint16>(static_cast<qint16>(i % 2 ? amplitude : -amplitude), bytes.data() + 2 * i);
    return { kind, PCMSampleFormat::int16, bytes, index * 0.02 };
}

TranscriptEvent event(const char* id, TranscriptEvent::Kind kind, const char* text, AudioSourceKind source)
{
    return { QString::fromUtf8(id), kind, QString::fromUtf8(text), source, 0, 1, std::nullopt };
}

QCoro::Task<> stopPipeline(QPointer<InterviewPipeline> pipeline)
{
    if (pipeline)
        co_await pipeline->stopListening();
}

class InterviewPipelineTest : public ::testing::Test {
protected:
    InterviewPipelineTest()
    {
        config.stt = STTConfig {};
        config.audio.system = true;
        config.audio.microphone = false;
        config.turnDetection = { .pauseSeconds = 0.1, .minSpeechSeconds = 0.05, .maxTurnSeconds = 30 };
        timing.componentStopTimeout = 1s;
        timing.hungSourceServiceStopTimeout = 100ms;
        timing.flushTimeout = 200ms;
        timing.cancelledFlushTimeout = 200ms;
        timing.detectionFlushTimeout = 500ms;
        timing.levelPublicationInterval = 0ms;
        system->log = log;
        microphone->log = log;
        store->log = log;
        control->log = log;
    }

    void make(InterviewPipeline::AudioSources audio)
    {
        pipeline = std::make_unique<InterviewPipeline>(
            config, std::move(audio),
            [this](AudioSourceKind kind) {
                auto service = std::make_shared<FakeTranscriptionService>();
                service->log = log;
                service->name = rawValue(kind);
                services.append(service);
                return std::shared_ptr<TranscriptionService>(service);
            },
            generator, detector, store, [] { return QList<ImageAttachment> {}; }, nullptr, timing);
        QObject::connect(pipeline.get(), &InterviewPipeline::sourcesChanged,
            [this](const QMap<AudioSourceKind, SourceStatus>& s) {
                statusLog.append(s.value(AudioSourceKind::system));
            });
        QObject::connect(
            pipeline.get(), &InterviewPipeline::phaseChanged, [this](ListeningPhase p) { phases.append(p); });
    }
    void make() { make({ { AudioSourceKind::system, system } }); }

    void releaseAll()
    {
        system->releaseAll();
        microphone->releaseAll();
        for (auto& s : services)
            s->releaseAll();
        control->startStall.open();
        control->stopStall.open();
        generator->releaseAll();
        detector->releaseAll();
    }

    void TearDown() override
    {
        releaseAll();
        if (pipeline) {
            EXPECT_TRUE(test::runUntilDone(stopPipeline(pipeline.get()), 10s));
            waitFor([this] {
                releaseAll();
                return pipeline->phase() == ListeningPhase::idle;
            });
        }
        releaseAll();
        test::spinFor(100ms);
        pipeline.reset();
        releaseAll();
        test::spinFor(50ms);
    }

    const SourceStatus& status(AudioSourceKind kind = AudioSourceKind::system) const
    {
        return pipeline->sources().find(kind).value();
    }
    bool running()
    {
        return waitFor([this] { return status().state == SourceState::running(); });
    }

    AppConfig config;
    InterviewPipelineTiming timing;
    std::shared_ptr<FakeAudioSource> system = std::make_shared<FakeAudioSource>(AudioSourceKind::system);
    std::shared_ptr<FakeAudioSource> microphone
        = std::make_shared<FakeAudioSource>(AudioSourceKind::microphone);
    QList<std::shared_ptr<FakeTranscriptionService>> services;
    std::shared_ptr<FakeGenerator> generator = std::make_shared<FakeGenerator>();
    std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<FakeSessionControl> control = std::make_shared<FakeSessionControl>();
    std::unique_ptr<InterviewPipeline> pipeline;
    QList<SourceStatus> statusLog;
    QList<ListeningPhase> phases;
    test::CallLog log = std::make_shared<QStringList>();
};

// MARK: - Refused starts

const QString noSTT
    = QStringLiteral("The config has no stt section: only manual mode is available (type a question or use "
                     "the last utterance). "
                     "Add stt, for example provider \"deepgram\" or \"mock\", and restart the app.");
const QString noSources = QStringLiteral("All audio sources are off: enable audio.system in the config.");

struct RefusalCase {
    const char* name;
    bool gate;
    bool stt;
    bool supplySystem;
    QString reason;
};

class RefusedStartTest : public InterviewPipelineTest, public ::testing::WithParamInterface<RefusalCase> { };

TEST_P(RefusedStartTest, StartIsRefusedWithTheFirstReason)
{
    const RefusalCase& c = GetParam();
    if (!c.stt)
        config.stt.reset();
    make(c.supplySystem ? InterviewPipeline::AudioSources { { AudioSourceKind::system, system } }
                        : InterviewPipeline::AudioSources {});
    if (c.gate)
        pipeline->setStartGate([] { return std::optional<QString>(QStringLiteral("Sign in first.")); });

    EXPECT_EQ(pipeline->listeningUnavailableReason(), c.reason);
    EXPECT_FALSE(pipeline->canStartListening());
    pipeline->startListening();
    test::spinFor(50ms);
    EXPECT_EQ(pipeline->phase(), ListeningPhase::idle);
    EXPECT_TRUE(phases.isEmpty());
    EXPECT_EQ(system->startCalls, 0);
    EXPECT_TRUE(services.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Reasons, RefusedStartTest,
    ::testing::Values(
        RefusalCase { "GateWinsOverEverything", true, false, false, QStringLiteral("Sign in first.") },
        RefusalCase { "NoSpeechToTextBeforeNoSources", false, false, false, noSTT },
        RefusalCase { "WantedButNotSuppliedSourceIsOff", false, true, false, noSources }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterviewPipelineTest, EverySourceHasAnEntryAndUnenabledOnesAreOff)
{
    config.audio.microphone = true;
    make({ { AudioSourceKind::microphone, microphone } }); // system wanted but not supplied
    EXPECT_EQ(status(AudioSourceKind::system).state, SourceState::off());
    EXPECT_EQ(status(AudioSourceKind::microphone).state, SourceState::idle());
    EXPECT_TRUE(pipeline->canStartListening());
}

TEST(EffectiveQuestionSources, FollowsTheModeAndTheActiveSources)
{
    using K = AudioSourceKind;
    using M = QuestionSourcesMode;
    using S = QSet<AudioSourceKind>;
    EXPECT_EQ(
        InterviewPipeline::effectiveQuestionSources(M::microphone, S { K::system }), S { K::microphone });
    EXPECT_EQ(
        InterviewPipeline::effectiveQuestionSources(M::system, S { K::microphone }), S { K::microphone });
    EXPECT_EQ(InterviewPipeline::effectiveQuestionSources(M::system, S {}), S { K::system });
    EXPECT_EQ(InterviewPipeline::effectiveQuestionSources(M::system, (S { K::system, K::microphone })),
        S { K::system });
    EXPECT_EQ(InterviewPipeline::effectiveQuestionSources(M::both, S { K::microphone }), S { K::microphone });
    EXPECT_EQ(InterviewPipeline::effectiveQuestionSources(M::both, S {}), (S { K::system, K::microphone }));
}

// MARK: - A run

TEST_F(InterviewPipelineTest, FramesReachSpeechAndTurnsAndTheRunEndsWhenTheSourceEnds)
{
    make();
    pipeline->startListening();
    EXPECT_EQ(pipeline->phase(), ListeningPhase::starting);
    EXPECT_EQ(status().state, SourceState::starting());
    EXPECT_EQ(pipeline->activeSources(), QSet<AudioSourceKind> { AudioSourceKind::system });
    ASSERT_TRUE(running());
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
    ASSERT_EQ(services.size(), 1);
    auto service = services[0];

    // Silence, speech, silence: the turn detector reports a turn that starts and ends.
    int index = 0;
    for (; index < 10; ++index)
        system->frames->yield(frame(AudioSourceKind::system, index, 0));
    for (; index < 30; ++index)
        system->frames->yield(frame(AudioSourceKind::system, index, 16000));
    for (; index < 50; ++index)
        system->frames->yield(frame(AudioSourceKind::system, index, 0));
    ASSERT_TRUE(waitFor([&] { return service->received->size() == 50; }));
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(statusLog.begin(), statusLog.end(), [](const SourceStatus& s) {
            return s.speaking;
        }) && !status().speaking;
    }));
    EXPECT_TRUE(
        std::any_of(statusLog.begin(), statusLog.end(), [](const SourceStatus& s) { return s.level > 0.4; }));

    // Stitched events reach transcript handling as the loop's own source.
    service->events->yield(
        event("p1", TranscriptEvent::Kind::final, "Tell me about Go.", AudioSourceKind::microphone));
    ASSERT_TRUE(waitFor([&] { return pipeline->transcript().size() == 1; }));
    EXPECT_EQ(pipeline->transcript()[0].text, QStringLiteral("Tell me about Go."));
    EXPECT_EQ(pipeline->transcript()[0].source, AudioSourceKind::system);

    // The source ends by itself: the service and the source are stopped and the run ends.
    system->frames->finish();
    ASSERT_TRUE(waitFor([&] { return pipeline->phase() == ListeningPhase::idle; }));
    EXPECT_EQ(service->stopCalls, 1);
    EXPECT_EQ(system->stopCalls, 1);
    EXPECT_EQ(status().state, SourceState::stopped());
    EXPECT_EQ(status().level, 0);
    EXPECT_EQ(pipeline->notice(), QStringLiteral("The audio sources have finished."));
    EXPECT_TRUE(pipeline->activeSources().isEmpty());
    EXPECT_EQ(phases,
        (QList<ListeningPhase> {
            ListeningPhase::starting, ListeningPhase::listening, ListeningPhase::idle }));
}

// Levels are published on every frame here (no interval): silence repeats the shown level and publishes
// nothing, so that a quiet hour does not re-run every view ten times a second; a sound does.
TEST_F(InterviewPipelineTest, SilencePublishesNoSourceChangeAndASoundDoes)
{
    make();
    pipeline->startListening();
    ASSERT_TRUE(running());
    ASSERT_EQ(services.size(), 1);
    auto service = services[0];
    int index = 0;
    system->frames->yield(frame(AudioSourceKind::system, index++, 0));
    ASSERT_TRUE(waitFor([&] { return service->received->size() == 1; }));
    const qsizetype published = statusLog.size();
    for (; index < 40; ++index)
        system->frames->yield(frame(AudioSourceKind::system, index, 0));
    ASSERT_TRUE(waitFor([&] { return service->received->size() == 40; }));
    EXPECT_EQ(statusLog.size(), published);
    system->frames->yield(frame(AudioSourceKind::system, index++, 16000));
    ASSERT_TRUE(waitFor([&] { return status().level > 0.4; }));
    EXPECT_GT(statusLog.size(), published);
}

TEST_F(InterviewPipelineTest, SpeechToTextStatusesBecomeTheSourceStatusAndTheRecognitionIssue)
{
    make();
    pipeline->startListening();
    ASSERT_TRUE(running());
    auto service = services[0];
    const QString component = QStringLiteral("Recognition (system audio)");

    service->statuses->yield(TranscriptionStatus::connecting());
    ASSERT_TRUE(waitFor([&] { return status().sttStatus == QStringLiteral("connecting…"); }));
    service->statuses->yield(TranscriptionStatus::failed(QStringLiteral("x")));
    ASSERT_TRUE(waitFor([&] { return status().sttStatus == QStringLiteral("error"); }));
    ASSERT_EQ(pipeline->issues().size(), 1);
    EXPECT_EQ(pipeline->issues()[0],
        (PipelineIssue { component, QStringLiteral("x"),
            QStringLiteral("Check stt.api_key, the address and the network. Manual mode keeps working."),
            false }));
    service->statuses->yield(TranscriptionStatus::reconnecting(2));
    ASSERT_TRUE(waitFor([&] { return status().sttStatus == QStringLiteral("reconnecting (2)…"); }));
    EXPECT_EQ(pipeline->issues().size(), 1);
    service->statuses->yield(TranscriptionStatus::connected());
    ASSERT_TRUE(waitFor([&] { return status().sttStatus == QStringLiteral("connected"); }));
    EXPECT_TRUE(pipeline->issues().isEmpty());
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening); // a speech-to-text failure does not end the run
}

struct StartFailureCase {
    const char* name;
    AudioSourceError error;
    bool permission;
};

class SourceStartFailureTest : public InterviewPipelineTest,
                               public ::testing::WithParamInterface<StartFailureCase> { };

TEST_P(SourceStartFailureTest, AFailedStartFailsTheSourceAndEndsTheRun)
{
    const StartFailureCase& c = GetParam();
    make();
    system->startError = std::make_exception_ptr(c.error);
    pipeline->startListening();
    ASSERT_TRUE(waitFor([&] { return pipeline->phase() == ListeningPhase::idle; }));

    EXPECT_EQ(status().state, SourceState::failed(c.error.message(), c.permission));
    ASSERT_EQ(pipeline->issues().size(), 1);
    const PipelineIssue& issue = pipeline->issues()[0];
    EXPECT_EQ(issue.component, QStringLiteral("System audio"));
    EXPECT_EQ(issue.message, c.error.message());
    EXPECT_EQ(issue.isPermission, c.permission);
    EXPECT_EQ(issue.hint,
        c.permission ? std::optional<QString>(PermissionHints::hint(AudioSourceKind::system)) : std::nullopt);
    EXPECT_TRUE(pipeline->notice().isEmpty()); // a failed source: no "finished" notice
    EXPECT_EQ(services.size(), 1); // the service was made (and recorded) before the start
    EXPECT_EQ(services[0]->transcribeCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, SourceStartFailureTest,
    ::testing::Values(StartFailureCase { "PermissionDenied", AudioSourceError::permissionDenied(), true },
        StartFailureCase {
            "DeviceUnavailable", AudioSourceError::deviceUnavailable(QStringLiteral("no monitor")), false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterviewPipelineTest, AFailureReportedByARunningSourceIsFiledUnderItsTitle)
{
    make();
    pipeline->startListening();
    ASSERT_TRUE(running());
    system->pushState(AudioSourceState::failed(AudioSourceError::permissionDenied().message()));
    ASSERT_TRUE(waitFor([&] { return status().state.isFailed(); }));
    EXPECT_TRUE(status().state.permissionDenied);
    ASSERT_EQ(pipeline->issues().size(), 1);
    EXPECT_EQ(pipeline->issues()[0].component, QStringLiteral("System audio"));
    EXPECT_TRUE(pipeline->issues()[0].isPermission);
    EXPECT_TRUE(pipeline->activeSources().isEmpty());
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
}

TEST_F(InterviewPipelineTest, ARunWithTwoSourcesEndsOnlyWhenBothHaveEnded)
{
    config.audio.microphone = true;
    make({ { AudioSourceKind::system, system }, { AudioSourceKind::microphone, microphone } });
    pipeline->startListening();
    ASSERT_TRUE(waitFor([&] { return system->frames && microphone->frames; }));
    microphone->frames->finish();
    ASSERT_TRUE(waitFor([&] { return status(AudioSourceKind::microphone).state == SourceState::stopped(); }));
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
    system->frames->finish();
    ASSERT_TRUE(waitFor([&] { return pipeline->phase() == ListeningPhase::idle; }));
}

// MARK: - The interview session

class SessionPipelineTest : public InterviewPipelineTest {
protected:
    SessionPipelineTest() { config.llm.useBackend = true; }
    void makeWithSession()
    {
        make();
        pipeline->setSessionControl(control);
    }
};

TEST_F(SessionPipelineTest, TheSessionOpensBeforeAnySourceStarts)
{
    makeWithSession();
    control->startStall.closed = true;
    pipeline->startListening();
    ASSERT_TRUE(waitFor([&] { return control->startCalls == 1; }));
    test::spinFor(50ms);
    EXPECT_EQ(pipeline->phase(), ListeningPhase::starting);
    EXPECT_EQ(status().state, SourceState::idle());
    EXPECT_EQ(system->startCalls, 0);

    control->startStall.open();
    ASSERT_TRUE(running());
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
}

TEST_F(SessionPipelineTest, AFailedSessionStartEndsTheRunWithTheSessionsMessage)
{
    makeWithSession();
    control->startError = std::make_exception_ptr(test::FakeSessionError {});
    pipeline->startListening();
    ASSERT_TRUE(waitFor([&] { return pipeline->phase() == ListeningPhase::idle; }));
    ASSERT_EQ(pipeline->issues().size(), 1);
    EXPECT_EQ(pipeline->issues()[0],
        (PipelineIssue { QStringLiteral("Interview session"),
            QStringLiteral("The server refused the interview session."), std::nullopt, false }));
    EXPECT_EQ(system->startCalls, 0);
    EXPECT_TRUE(pipeline->canStartListening());

    // The next accepted start empties the issues.
    control->startError = nullptr;
    pipeline->startListening();
    EXPECT_TRUE(pipeline->issues().isEmpty());
    ASSERT_TRUE(running());
}

TEST_F(SessionPipelineTest, TheEndOfTheSessionEndsTheRun)
{
    makeWithSession();
    pipeline->startListening();
    ASSERT_TRUE(running());
    control->onEvent(InterviewSessionEvent::ended(InterviewSessionEnd::sessionLost));
    ASSERT_TRUE(waitFor([&] { return pipeline->phase() == ListeningPhase::idle; }));
    ASSERT_EQ(pipeline->issues().size(), 1);
    EXPECT_EQ(pipeline->issues()[0].component, QStringLiteral("Interview session"));
    EXPECT_EQ(pipeline->issues()[0].message, message(InterviewSessionEnd::sessionLost));
    EXPECT_EQ(control->stopCalls, 1);
    EXPECT_GE(system->stopCalls, 1);
}

TEST_F(SessionPipelineTest, AnEndEventOfAnOlderRunIsDropped)
{
    makeWithSession();
    pipeline->startListening();
    ASSERT_TRUE(running());
    auto oldHandler = control->onEvent;
    ASSERT_TRUE(test::runUntilDone(stopPipeline(pipeline.get()), 10s));
    pipeline->startListening();
    ASSERT_TRUE(
        waitFor([&] { return control->startCalls == 2 && pipeline->phase() == ListeningPhase::listening; }));
    oldHandler(InterviewSessionEvent::ended(InterviewSessionEnd::connectionLost));
    test::spinFor(100ms);
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
    EXPECT_TRUE(pipeline->issues().isEmpty());
}

TEST_F(SessionPipelineTest, ASessionRequiredSpeechFailureEndsTheRunWhenASessionIsSet)
{
    makeWithSession();
    pipeline->startListening();
    ASSERT_TRUE(running());
    const QString required = BackendFailure::sessionRequired().message();
    services[0]->statuses->yield(TranscriptionStatus::failed(required));
    ASSERT_TRUE(waitFor([&] { return pipeline->phase() == ListeningPhase::idle; }));
    ASSERT_EQ(pipeline->issues().size(), 1);
    EXPECT_EQ(pipeline->issues()[0].component, QStringLiteral("Interview session"));
    EXPECT_EQ(pipeline->issues()[0].message, required);
}

TEST_F(InterviewPipelineTest, WithoutABackendNoSessionIsKeptAndTheSameFailureIsARecognitionIssue)
{
    make();
    pipeline->setSessionControl(control); // the configuration does not use the backend
    pipeline->startListening();
    ASSERT_TRUE(running());
    EXPECT_EQ(control->startCalls, 0);
    services[0]->statuses->yield(TranscriptionStatus::failed(BackendFailure::sessionRequired().message()));
    ASSERT_TRUE(waitFor([&] { return !pipeline->issues().isEmpty(); }));
    EXPECT_EQ(pipeline->issues()[0].component, QStringLiteral("Recognition (system audio)"));
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
}

// MARK: - Runs that overlap

TEST_F(InterviewPipelineTest, ALateLoopOfAnEndedRunDoesNotStopTheSourceOfTheNextRun)
{
    make();
    pipeline->startListening();
    ASSERT_TRUE(running());
    // The stop's own call to the service returns; the loop's call after it stalls.
    services[0]->stallStopsFrom = 2;
    ASSERT_TRUE(test::runUntilDone(stopPipeline(pipeline.get()), 10s));
    ASSERT_TRUE(waitFor([&] { return services[0]->stopCalls == 2; }));
    EXPECT_EQ(system->stopCalls, 1);

    pipeline->startListening();
    ASSERT_TRUE(waitFor([&] { return system->startCalls == 2 && status().state == SourceState::running(); }));
    auto newFrames = system->frames;

    services[0]->stopStall.open(); // the old loop goes on to its end
    test::spinFor(200ms);
    EXPECT_EQ(system->stopCalls, 1);
    EXPECT_FALSE(newFrames->isTerminated());
    EXPECT_EQ(pipeline->phase(), ListeningPhase::listening);
}

TEST_F(InterviewPipelineTest, TwoQuickStartsMakeOneRun)
{
    make();
    pipeline->startListening();
    pipeline->startListening();
    ASSERT_TRUE(running());
    test::spinFor(50ms);
    EXPECT_EQ(system->startCalls, 1);
    EXPECT_EQ(services.size(), 1);
}

TEST(InterviewPipelineLevel, IsTheRootMeanSquareCappedAtOne)
{
    EXPECT_EQ(InterviewPipeline::level(AudioFrame {}), 0);
    QByteArray loud(640, '\0');
    for (int i = 0; i < 320; ++i)
        qToLittleEndian<qint16>(-32768, loud.data() + 2 * i);
    EXPECT_DOUBLE_EQ(
        InterviewPipeline::level({ AudioSourceKind::system, PCMSampleFormat::int16, loud, 0 }), 1.0);

    QByteArray floats(16, '\0');
    const float values[4] = { std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 0.5f };
    std::memcpy(floats.data(), values, 16);
    EXPECT_DOUBLE_EQ(
        InterviewPipeline::level({ AudioSourceKind::system, PCMSampleFormat::float32, floats, 0 }),
        std::sqrt(0.75 / 4));

    // The last byte of a silent frame counts.
    QByteArray quiet(640, '\0');
    quiet[639] = 1;
    EXPECT_DOUBLE_EQ(InterviewPipeline::level({ AudioSourceKind::system, PCMSampleFormat::int16, quiet, 0 }),
        std::sqrt((256.0 / 32768) * (256.0 / 32768) / 320));
    quiet[639] = 0;
    quiet[0] = 1;
    EXPECT_DOUBLE_EQ(InterviewPipeline::level({ AudioSourceKind::microphone, PCMSampleFormat::int16, quiet, 0 }),
        std::sqrt((1.0 / 32768) * (1.0 / 32768) / 320));
}

// MARK: - Transcript handling

class TranscriptTest : public InterviewPipelineTest {
protected:
    // A listening run whose one service the test drives.
    std::shared_ptr<FakeTranscriptionService> listen()
    {
        make();
        pipeline->startListening();
        EXPECT_TRUE(running());
        return services.value(0);
    }
    void send(const char* id, TranscriptEvent::Kind kind, const char* text, double end = 1)
    {
        TranscriptEvent e = event(id, kind, text, AudioSourceKind::system);
        e.endTime = end;
        services[0]->events->yield(e);
    }
    QStringList storedTexts() const
    {
        QStringList out;
        for (const auto& p : store->appended)
            if (const auto* t = p.asTranscript())
                out.append(t->event.text);
        return out;
    }
    // A marker final sent last: once it is stored, every earlier event has been handled.
    void settle()
    {
        send("marker", TranscriptEvent::Kind::final, "marker");
        ASSERT_TRUE(waitFor([&] { return storedTexts().contains(QStringLiteral("marker")); }));
        test::spinFor(20ms);
    }
    // Text and finality of each line; the ids are the stitcher's own.
    QStringList linesBeforeMarker() const
    {
        QStringList lines;
        for (const TranscriptLine& line : pipeline->transcript())
            if (line.text != QStringLiteral("marker"))
                lines.append(
                    line.text + (line.isFinal ? QStringLiteral(" (final)") : QStringLiteral(" (partial)")));
        return lines;
    }
    qsizetype detectionsBeforeMarker() const
    {
        return std::count_if(detector->inputs.begin(), detector->inputs.end(),
            [](const QuestionDetectionInput& i) { return i.utterance != QStringLiteral("marker"); });
    }
};

using Kind = TranscriptEvent::Kind;

struct LineCase {
    const char* name;
    std::vector<std::tuple<const char*, Kind, const char*>> events;
    QStringList lines; // the transcript afterwards
    QStringList stored; // the transcript events stored, untrimmed
};

class TranscriptLineTest : public TranscriptTest, public ::testing::WithParamInterface<LineCase> { };

TEST_P(TranscriptLineTest, EventsBecomeLinesAndOnlyNonEmptyFinalsAreStoredAndDetected)
{
    const LineCase& c = GetParam();
    listen();
    for (const auto& [id, kind, text] : c.events)
        send(id, kind, text);
    settle();
    EXPECT_EQ(linesBeforeMarker(), c.lines);
    QStringList stored = storedTexts();
    stored.removeAll(QStringLiteral("marker"));
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(detectionsBeforeMarker(), c.stored.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscriptLineTest,
    ::testing::Values(LineCase { "PartialThenEmptyFinalRemovesTheLine",
                          { { "a", Kind::partial, "Tell me" }, { "a", Kind::final, "  " } }, {}, {} },
        LineCase { "BlankFinalOfANewIdIsIgnored", { { "a", Kind::final, "   \n" } }, {}, {} },
        LineCase { "PartialAfterFinalKeepsTheFinal",
            { { "a", Kind::final, "Why Go?" }, { "a", Kind::partial, "Why" } }, { "Why Go? (final)" },
            { "Why Go?" } },
        LineCase { "EmptyPartialKeepsAPartialLineWithEmptyText",
            { { "a", Kind::partial, "Tell" }, { "a", Kind::partial, " " } }, { " (partial)" }, {} },
        LineCase { "FinalIsShownTrimmedAndStoredAsReceived",
            { { "a", Kind::partial, "Why" }, { "a", Kind::final, "  Why Go?\n" } }, { "Why Go? (final)" },
            { "  Why Go?\n" } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscriptTest, TheTranscriptKeepsTheNewest200Lines)
{
    listen();
    for (int i = 0; i <= 200; ++i) {
        const QByteArray id = QByteArray::number(i);
        send(id.constData(), Kind::partial, id.constData());
    }
    ASSERT_TRUE(waitFor(
        [&] { return !pipeline->transcript().isEmpty() && pipeline->transcript().last().text == "200"; }));
    EXPECT_EQ(pipeline->transcript().size(), 200);
    EXPECT_EQ(pipeline->transcript().first().text, QStringLiteral("1"));
}

TEST_F(TranscriptTest, TheFinalIsStoredBeforeDetectionAndLeftOutOfItsHistory)
{
    detector->decision.reset();
    config.context.maxHistoryChars = 10000;
    QStringList storedAtDetection;
    detector->onDetect = [&](const QuestionDetectionInput& input) {
        storedAtDetection = storedTexts();
        EXPECT_FALSE(input.context.history.join(' ').contains(input.utterance))
            << input.utterance.toStdString();
    };
    listen();
    send("a", Kind::final, "How do you test concurrency?");
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    EXPECT_EQ(storedAtDetection, QStringList { QStringLiteral("How do you test concurrency?") });
    ASSERT_EQ(pipeline->questions().size(), 1);
    EXPECT_EQ(pipeline->questions()[0].text, QStringLiteral("How do you test concurrency?"));
    EXPECT_FALSE(pipeline->questions()[0].isManual);
    EXPECT_EQ(generator->requests[0].question, QStringLiteral("How do you test concurrency?"));
}

TEST_F(TranscriptTest, OnlyANewerDetectionStartsAnAnswer)
{
    detector->decision.reset();
    detector->holdEach = true;
    listen();
    send("a", Kind::final, "What is a goroutine?");
    send("b", Kind::final, "How would you design a rate limiter for an API?");
    ASSERT_TRUE(waitFor([&] { return detector->held.size() == 2; }));

    detector->held[1]->open(); // the later utterance finishes first
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    detector->held[0]->open();
    test::spinFor(150ms);
    ASSERT_EQ(generator->requests.size(), 1);
    EXPECT_EQ(
        generator->requests[0].question, QStringLiteral("How would you design a rate limiter for an API?"));
    EXPECT_EQ(pipeline->questions().size(), 1);
}

TEST_F(TranscriptTest, ADetectionErrorFilesAnIssueThatTheNextQuestionClears)
{
    detector->error = std::make_exception_ptr(test::FakeSessionError {});
    listen();
    send("a", Kind::final, "What is a channel?");
    ASSERT_TRUE(waitFor([&] { return !pipeline->issues().isEmpty(); }));
    EXPECT_EQ(pipeline->issues()[0],
        (PipelineIssue { "Question detection", "The server refused the interview session.",
            QStringLiteral("The utterance is saved; you can answer manually."), false }));
    EXPECT_EQ(storedTexts(), QStringList { QStringLiteral("What is a channel?") });

    detector->error = nullptr;
    detector->decision.reset();
    send("b", Kind::final, "Tell me about your last project in detail.");
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    EXPECT_TRUE(pipeline->issues().isEmpty());
}

// MARK: - Manual actions

struct ManualCase {
    const char* name;
    bool utterance;
    bool images;
    bool unsent;
    std::optional<QString> question; // the answer started, if any
    QString notice;
};

class ManualAnswerTest : public TranscriptTest, public ::testing::WithParamInterface<ManualCase> { };

TEST_P(ManualAnswerTest, AnswersTheLastUtteranceOrTheScreenshotsOrSaysWhyNot)
{
    const ManualCase& c = GetParam();
    const ImageAttachment shot { std::nullopt, QStringLiteral("image/jpeg"), QByteArray("jpeg") };
    int consumed = 0;
    listen();
    pipeline->setImages(
        [&] { return c.images ? QList<ImageAttachment> { shot } : QList<ImageAttachment> {}; });
    pipeline->setImagesConsumedHandler([&] { ++consumed; });
    pipeline->setUnsentImagesCheck([&] { return c.unsent; });
    if (c.utterance) {
        send("a", Kind::final, "  Why Rust?  ");
        ASSERT_TRUE(waitFor([&] { return detector->inputs.size() == 1; }));
        test::spinFor(20ms);
    }
    EXPECT_TRUE(test::runUntilDone(pipeline->answerLastUtterance(), 5s));
    EXPECT_EQ(pipeline->notice(), c.notice);
    if (!c.question) {
        EXPECT_TRUE(generator->requests.isEmpty());
        EXPECT_TRUE(pipeline->questions().isEmpty());
        return;
    }
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    EXPECT_EQ(generator->requests[0].question, *c.question);
    EXPECT_EQ(consumed, c.images ? 1 : 0);
    // Only an utterance makes a (manual) detected question.
    EXPECT_EQ(pipeline->questions().size(), c.utterance ? 1 : 0);
    if (c.utterance) {
        EXPECT_TRUE(pipeline->questions()[0].isManual);
    }
}

const QString unsentNotice
    = QStringLiteral("Screenshots exist but are not sent to the model: enable \"Send screenshots to the "
                     "model\" (the model must "
                     "support images) or send the question with OCR via the \"Answer\" button.");
const QString nothingNotice
    = QStringLiteral("No utterances or screenshots: start listening or capture a screen area.");

INSTANTIATE_TEST_SUITE_P(Cases, ManualAnswerTest,
    ::testing::Values(ManualCase { "LastUtterance", true, false, false, "Why Rust?", "" },
        ManualCase { "LastUtteranceWithScreenshots", true, true, false, "Why Rust?", "" },
        ManualCase { "OnlyScreenshots", false, true, false, "", "" },
        ManualCase { "UnsentScreenshots", false, false, true, std::nullopt, unsentNotice },
        ManualCase { "Nothing", false, false, false, std::nullopt, nothingNotice }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscriptTest, AskStartsAnAnswerWithoutADetectedQuestion)
{
    make();
    pipeline->ask(QStringLiteral("Typed question"), {}, false, {});
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    EXPECT_EQ(generator->requests[0].question, QStringLiteral("Typed question"));
    EXPECT_TRUE(pipeline->questions().isEmpty());
}

TEST_F(TranscriptTest, StopAnswerStopsOnlyARunningAnswer)
{
    make();
    pipeline->stopAnswer();
    EXPECT_EQ(pipeline->answer()->status(), QString());

    pipeline->ask(QStringLiteral("Typed question"), {}, false, {});
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    pipeline->stopAnswer();
    EXPECT_EQ(pipeline->answer()->status(), QStringLiteral("Stopping…"));
    EXPECT_TRUE(waitFor([&] { return !pipeline->answer()->isGenerating(); }));
}

TEST_F(TranscriptTest, ResetEmptiesTheViewsTheQuestionPipelineAndTheStore)
{
    detector->decision.reset();
    listen();
    send("a", Kind::final, "What is a mutex?");
    ASSERT_TRUE(waitFor([&] { return pipeline->questions().size() == 1; }));
    EXPECT_TRUE(test::runUntilDone(pipeline->resetSession(), 5s));
    EXPECT_TRUE(pipeline->transcript().isEmpty());
    EXPECT_TRUE(pipeline->questions().isEmpty());
    EXPECT_EQ(store->resets, 1);
    // The question pipeline forgot the utterance: there is nothing left to answer by hand.
    EXPECT_TRUE(test::runUntilDone(pipeline->answerLastUtterance(), 5s));
    EXPECT_EQ(pipeline->notice(), nothingNotice);
}

// MARK: - Stopping

class StopTest : public TranscriptTest {
protected:
    StopTest() { config.audio.microphone = true; }
    void listenToBoth(bool withSession = false)
    {
        make({ { AudioSourceKind::system, system }, { AudioSourceKind::microphone, microphone } });
        if (withSession)
            pipeline->setSessionControl(control);
        pipeline->startListening();
        ASSERT_TRUE(waitFor([&] {
            return status(AudioSourceKind::microphone).state == SourceState::running()
                && status().state == SourceState::running();
        }));
        // The test drives the system source's service.
        for (auto& s : services)
            if (s->name == QStringLiteral("system"))
                std::swap(s, services[0]);
    }
    // Stops and gives how long it took.
    std::chrono::milliseconds stop()
    {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(test::runUntilDone(pipeline->stopListening(), 20s));
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
    }
};

TEST_F(StopTest, WellBehavedComponentsStopQuicklyInOrderAndUnfinishedLinesBecomeFinal)
{
    listenToBoth();
    send("f", Kind::final, "Done line.");
    send("p", Kind::partial, "Half a sentence");
    send("b", Kind::partial, "Hm");
    send("b", Kind::partial, "   ");
    ASSERT_TRUE(waitFor(
        [&] { return pipeline->transcript().size() == 3 && pipeline->transcript()[2].text.isEmpty(); }));
    test::spinFor(20ms);
    log->clear();

    EXPECT_LT(stop(), 2s);
    EXPECT_EQ(pipeline->phase(), ListeningPhase::idle);
    // For each kind the source stops before its service; the flushed line comes after every component stop.
    const QStringList calls = *log;
    const auto flushed = calls.indexOf(QStringLiteral("store Half a sentence"));
    ASSERT_GE(flushed, 0) << calls.join(", ").toStdString();
    for (QString kind : { QStringLiteral("system"), QStringLiteral("microphone") }) {
        const auto source = calls.indexOf(QStringLiteral("source stop ") + kind);
        const auto sourceDone = calls.indexOf(QStringLiteral("source stopped ") + kind);
        const auto service = calls.indexOf(QStringLiteral("stt stop ") + kind);
        ASSERT_GE(source, 0) << kind.toStdString();
        EXPECT_LT(source, sourceDone);
        EXPECT_LT(sourceDone, service);
        EXPECT_LT(service, flushed);
    }
    EXPECT_EQ(
        calls.filter(QStringLiteral("store ")).size(), 1); // only the flushed line is stored by the stop

    // The partial line with text became final; the emptied one is left as it is.
    const QList<TranscriptLine> lines = pipeline->transcript();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].isFinal);
    EXPECT_EQ(lines[1].text, QStringLiteral("Half a sentence"));
    EXPECT_FALSE(lines[2].isFinal);
    EXPECT_TRUE(pipeline->issues().isEmpty());
    for (AudioSourceKind kind : allAudioSourceKinds) {
        EXPECT_EQ(status(kind).state, SourceState::stopped());
        EXPECT_EQ(status(kind).level, 0);
        EXPECT_FALSE(status(kind).speaking);
    }
    EXPECT_TRUE(pipeline->activeSources().isEmpty());
}

TEST_F(StopTest, AQuestionFoundInTheFlushedLineStillStartsAnAnswer)
{
    detector->decision.reset();
    listenToBoth();
    send("p", Kind::partial, "Could you explain how you would shard a database");
    ASSERT_TRUE(waitFor([&] { return pipeline->transcript().size() == 1; }));
    stop();
    ASSERT_TRUE(waitFor([&] { return generator->requests.size() == 1; }));
    EXPECT_EQ(
        generator->requests[0].question, QStringLiteral("Could you explain how you would shard a database"));
}

TEST_F(StopTest, ADetectionStillRunningAfterItsLimitIsCancelledAndBeginsNothing)
{
    detector->decision.reset();
    detector->holdEach = true;
    listenToBoth();
    send("a", Kind::final, "What is your favourite data structure and why?");
    ASSERT_TRUE(waitFor([&] { return detector->held.size() == 1; }));
    stop();
    detector->releaseAll();
    test::spinFor(100ms);
    EXPECT_TRUE(generator->requests.isEmpty());
}

struct HungCase {
    const char* name;
    bool sourceHangs;
    bool serviceHangs;
    QString message;
};

class HungStopTest : public StopTest, public ::testing::WithParamInterface<HungCase> { };

TEST_P(HungStopTest, TheStopEndsWithinItsBoundsAndNamesWhatDidNotFinish)
{
    const HungCase& c = GetParam();
    listenToBoth();
    // An earlier issue under the same title is replaced in place.
    system->pushState(AudioSourceState::failed(QStringLiteral("capture glitch")));
    ASSERT_TRUE(waitFor([&] { return pipeline->issues().size() == 1; }));
    system->stopStall.closed = c.sourceHangs;
    if (c.serviceHangs)
        services[0]->stallStopsFrom = 1;

    // 1 s source limit, then 1 s or 0.1 s for the service, 0.4 s of drains, 0.5 s for detections.
    EXPECT_LT(stop(), 4s);
    EXPECT_EQ(pipeline->phase(), ListeningPhase::idle);
    EXPECT_EQ(status().state, SourceState::failed(c.message, false));
    ASSERT_EQ(pipeline->issues().size(), 1);
    EXPECT_EQ(pipeline->issues()[0],
        (PipelineIssue { "System audio", c.message,
            QStringLiteral("You can retry the start; if it keeps happening, restart the app."), false }));
    EXPECT_EQ(status(AudioSourceKind::microphone).state, SourceState::stopped());
    releaseAll();
}

INSTANTIATE_TEST_SUITE_P(Cases, HungStopTest,
    ::testing::Values(
        HungCase { "Source", true, false,
            "Stopping took too long; not finished: stopping audio capture (system audio). Stopping continues "
            "in the background." },
        HungCase { "Service", false, true,
            "Stopping took too long; not finished: stopping speech recognition (system audio). Stopping "
            "continues in the background." },
        HungCase { "Both", true, true,
            "Stopping took too long; not finished: stopping audio capture (system audio) and stopping speech "
            "recognition (system audio). Stopping continues in the background." }),
    [](const auto& info) { return std::string(info.param.name); });

class SessionStopTest : public StopTest {
protected:
    SessionStopTest() { config.llm.useBackend = true; }
};

TEST_F(SessionStopTest, TheSessionIsClosedAfterTheComponentsAndTheStopWaitsForTheClose)
{
    listenToBoth(true);
    ASSERT_EQ(control->startCalls, 1);
    log->clear();
    control->stopStall.closed = true;
    auto stopping = stopPipeline(pipeline.get());
    ASSERT_TRUE(waitFor([&] { return control->stopCalls == 1; }));
    test::spinFor(50ms);
    EXPECT_EQ(pipeline->phase(), ListeningPhase::stopping); // still waiting for the close
    control->stopStall.open();
    EXPECT_TRUE(test::runUntilDone(std::move(stopping), 5s));
    EXPECT_EQ(pipeline->phase(), ListeningPhase::idle);
    EXPECT_EQ(log->last(), QStringLiteral("session stopped"));
    EXPECT_GT(log->indexOf(QStringLiteral("session stop")), log->indexOf(QStringLiteral("stt stop system")));
    EXPECT_GT(
        log->indexOf(QStringLiteral("session stop")), log->indexOf(QStringLiteral("stt stop microphone")));
}

TEST_F(SessionStopTest, AStopDuringTheSessionStartCancelsItAndLaunchesNothing)
{
    make();
    pipeline->setSessionControl(control);
    control->startStall.closed = true;
    pipeline->startListening();
    ASSERT_TRUE(waitFor([&] { return control->startCalls == 1; }));
    auto stopping = stopPipeline(pipeline.get());
    control->startStall.open();
    EXPECT_TRUE(test::runUntilDone(std::move(stopping), 5s));
    EXPECT_EQ(pipeline->phase(), ListeningPhase::idle);
    EXPECT_EQ(system->startCalls, 0);
    EXPECT_TRUE(pipeline->issues().isEmpty());
    EXPECT_EQ(control->stopCalls, 1);
}

} // namespace
} // namespace tessary
