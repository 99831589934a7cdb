// A listening run in backend mode against the stand-in backend: the shipped configuration, the real speech
// client on its scripted stt/v1/listen, the real answer client on its llm/v1, and the account stack's
// interview session around the run.
#include "Account/AccountServices.h"
#include "Config/AppConfig.h"
#include "Core/MockAudioSource.h"
#include "InterviewPipeline/PipelineFactories.h"
#include "Session/InMemorySessionStore.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"
#include "../Account/AccountTestSupport.h"
#include "Fakes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

#include <cmath>
#include <optional>

namespace tessary {
namespace {

using namespace std::chrono_literals;

// No forwarding to real providers, whatever the shell running the tests has set: the stand-in plays both.
class ScriptedProxies {
public:
    ScriptedProxies()
    {
        for (const char* name : names_) {
            saved_.append(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            qunsetenv(name);
        }
    }
    ~ScriptedProxies()
    {
        for (qsizetype i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                qputenv(names_[i], *saved_[i]);
            else
                qunsetenv(names_[i]);
        }
    }
    ScriptedProxies(const ScriptedProxies&) = delete;
    ScriptedProxies& operator=(const ScriptedProxies&) = delete;

private:
    static constexpr const char* names_[] = { "STANDIN_LLM_BASE_URL", "STANDIN_LLM_API_KEY", "STANDIN_LLM_MODEL",
                                              "STANDIN_DEEPGRAM_API_KEY", "STANDIN_DEEPGRAM_URL" };
    QList<std::optional<QByteArray>> saved_;
};

// A quiet 200 Hz tone in 20 ms frames: enough audio for the scripted interviewer to finish its first line.
QList<AudioFrame> tone(std::chrono::milliseconds length)
{
    constexpr int samplesPerFrame = AudioFrame::sampleRate / 50;
    const int frameCount = static_cast<int>(length.count() / 20);
    QList<AudioFrame> frames;
    frames.reserve(frameCount);
    qint64 sample = 0;
    for (int f = 0; f < frameCount; ++f) {
        QByteArray bytes(samplesPerFrame * 2, '\0');
        auto* out = reinterpret_cast<qint16*>(bytes.data());
        for (int i = 0; i < samplesPerFrame; ++i, ++sample)
            out[i] = static_cast<qint16>(1500.0 * std::sin(2.0 * M_PI * 200.0 * static_cast<double>(sample) / AudioFrame::sampleRate));
        frames.append(AudioFrame { AudioSourceKind::system, PCMSampleFormat::int16, bytes, f * 0.02 });
    }
    return frames;
}

class BackendRunTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // This test's own token file and device identity.
        savedDataHome_ = qEnvironmentVariableIsSet("XDG_DATA_HOME") ? std::optional(qgetenv("XDG_DATA_HOME")) : std::nullopt;
        qputenv("XDG_DATA_HOME", QFile::encodeName(path()));
        standin.emplace();
        base = standin->waitForAddress();
        ASSERT_TRUE(base.isValid()) << standin->output().constData();
    }
    void TearDown() override
    {
        test::spinFor(30ms);
        if (savedDataHome_)
            qputenv("XDG_DATA_HOME", *savedDataHome_);
        else
            qunsetenv("XDG_DATA_HOME");
    }

    ScriptedProxies env_;
    std::optional<test::StandinBackendProcess> standin;
    QUrl base;
    std::optional<QByteArray> savedDataHome_;
};

QCoro::Task<bool> signIn(QPointer<AccountController> controller, QUrl base)
{
    const bool sent = co_await controller->requestCode(test::kEmail);
    if (!sent)
        co_return false;
    co_await controller->verify(test::otpFor(base, test::kEmail));
    co_return controller->isSignedIn();
}

QCoro::Task<std::unique_ptr<InterviewPipeline>> build(AppConfig config, InterviewPipeline::AudioSources audio,
                                                      std::shared_ptr<SessionStore> store,
                                                      std::shared_ptr<AccessTokenSource> tokens)
{
    auto images = [] { return QList<ImageAttachment> {}; };
    co_return co_await PipelineFactories::makePipeline(std::move(config), std::move(audio), nullptr, std::move(store),
                                                       images, std::move(tokens));
}

QCoro::Task<> stopAndWait(InterviewPipeline* pipeline)
{
    co_await pipeline->stopListening();
    co_await pipeline->answer()->waitUntilIdle();
}

TEST_F(BackendRunTest, AQuestionIsDetectedAndAnsweredInsideOneSessionThatClosesAtTheStop)
{
    auto controller = AccountServices::makeController(base);
    const auto signedIn = test::runUntilDone(signIn(controller.get(), base), 20s);
    ASSERT_TRUE(signedIn && *signedIn) << standin->output().constData();

    const AppConfig config = AppConfig::product(base.toString());
    ASSERT_TRUE(config.usesBackend());
    // Far more audio than the run needs: the run ends at the stop, not when the audio runs out.
    InterviewPipeline::AudioSources audio {
        { AudioSourceKind::system, std::make_shared<MockAudioSource>(AudioSourceKind::system, tone(60s), 20ms) },
    };
    auto store = std::make_shared<InMemorySessionStore>(Session::makeNew());
    auto built = test::runUntilDone(build(config, audio, store, controller->credentials()), 10s);
    ASSERT_TRUE(built && *built);
    InterviewPipeline& pipeline = **built;
    pipeline.setSessionControl(controller->sessions());

    pipeline.startListening();
    // The interviewer's first line ends with a question some five seconds of audio in.
    ASSERT_TRUE(test::waitFor([&] { return !pipeline.questions().isEmpty(); }, 20s)) << standin->output().constData();
    ASSERT_TRUE(test::waitFor([&] { return !pipeline.answer()->isGenerating() && !pipeline.answer()->answer().isEmpty(); }, 20s));
    EXPECT_TRUE(pipeline.questions().first().text.contains(QStringLiteral("tell me a little about yourself")))
        << pipeline.questions().first().text.toStdString();
    // The scripted model answers in the first person, naming the question it was asked.
    const QString answer = pipeline.answer()->answer();
    EXPECT_TRUE(answer.contains(QStringLiteral("about yourself"))) << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("in my last role"))) << answer.toStdString();
    EXPECT_TRUE(controller->sessions()->isActive());

    EXPECT_TRUE(test::runUntilDone(stopAndWait(&pipeline), 20s));
    EXPECT_EQ(pipeline.phase(), ListeningPhase::idle);
    EXPECT_FALSE(controller->sessions()->isActive());
    EXPECT_TRUE(pipeline.issues().isEmpty());

    // One server-side session carried both the speech connection and the answer, and was stopped.
    const QJsonArray opened = test::requestLog(base, QStringLiteral("sessions"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(test::statusOf(opened[0]), 200);

    const QJsonArray listens = test::requestLog(base, QStringLiteral("stt/v1/listen"));
    ASSERT_FALSE(listens.isEmpty());
    const QString listenSession = QUrlQuery(listens[0].toObject().value(QStringLiteral("query")).toString())
                                      .queryItemValue(QStringLiteral("session_id"));
    ASSERT_FALSE(listenSession.isEmpty());
    for (const QJsonValue& listen : listens) {
        EXPECT_EQ(test::statusOf(listen), 101);
        EXPECT_EQ(QUrlQuery(listen.toObject().value(QStringLiteral("query")).toString())
                      .queryItemValue(QStringLiteral("session_id")),
                  listenSession);
    }

    const QJsonArray chats = test::requestLog(base, QStringLiteral("llm/v1/chat/completions"));
    ASSERT_FALSE(chats.isEmpty());
    for (const QJsonValue& chat : chats) {
        EXPECT_EQ(test::statusOf(chat), 200);
        EXPECT_EQ(test::headerOf(chat, "x-session-id"), listenSession);
    }

    const QJsonArray stops = test::requestLog(base, QStringLiteral("sessions/") + listenSession + QStringLiteral("/stop"));
    ASSERT_EQ(stops.size(), 1);
    EXPECT_EQ(test::statusOf(stops[0]), 200);

    // Let the cancelled timers and the closed connections wind down before the test ends.
    built->reset();
    test::spinFor(300ms);
}

} // namespace
} // namespace tessary
