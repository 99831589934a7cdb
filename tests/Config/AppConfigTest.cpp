#include "Config/AppConfig.h"
#include "SentinelKey.h"

#include <QDir>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using test::SentinelGuard;
using test::sentinelKey;

LLMConfig directModel()
{
    return LLMConfig {
        .baseURL = QUrl(QStringLiteral("https://models.example.com/v1")),
        .apiKey = Secret(sentinelKey),
        .model = QStringLiteral("gpt-test"),
        .api = LLMAPI::chatCompletions,
        .extraHeaders = { { QStringLiteral("X-Team"), QStringLiteral("a") } },
        .temperature = std::nullopt,
        .maxTokens = std::nullopt,
        .supportsImages = true,
        .timeoutSeconds = 60,
        .useBackend = false,
    };
}

STTConfig directSpeech(STTProvider provider = STTProvider::deepgram)
{
    return STTConfig { .provider = provider,
        .url = std::nullopt,
        .apiKey = Secret(sentinelKey),
        .model = std::nullopt,
        .language = QStringLiteral("en"),
        .useBackend = false };
}

AppConfig directConfig()
{
    return AppConfig(directModel(), directSpeech(),
        QuestionDetectionConfig {
            QuestionDetectionMode::heuristic, 0.5, std::nullopt, QuestionSourcesMode::system },
        ContextConfig { QStringLiteral("CV"), QStringLiteral("Engineer"), QStringLiteral("en"),
            QStringLiteral("concise"), 12000, 3 },
        WindowConfig { true, true });
}

TEST(AppConfigTest, FiveFieldInitialiserGivesTheRestTheirInitialValues)
{
    SentinelGuard guard;
    const AppConfig config = directConfig();
    EXPECT_EQ(config.llmFallback, std::nullopt);
    EXPECT_EQ(config.llmFallbackFirstTokenTimeout, 8);
    EXPECT_TRUE(config.sttFallbacks.isEmpty());
    EXPECT_EQ(config.audio,
        (AudioConfig { .system = true, .microphone = false, .microphoneDevice = std::nullopt }));
    EXPECT_EQ(config.persistence, (PersistenceConfig { false, std::nullopt, std::nullopt }));
    EXPECT_EQ(config.turnDetection, (TurnDetectionConfig { 0.7, 0.25, 30 }));
    EXPECT_EQ(config.backend, std::nullopt);
    EXPECT_TRUE(config.warnings.isEmpty());
    EXPECT_EQ(config.llm, directModel());
    EXPECT_EQ(config.stt, directSpeech());
}

TEST(AppConfigTest, EqualityCoversWarningsAndSecrets)
{
    SentinelGuard guard;
    const AppConfig config = directConfig();
    EXPECT_EQ(config, directConfig());

    AppConfig warned = config;
    warned.warnings.append(QStringLiteral("Unknown key \"x\" is ignored."));
    EXPECT_NE(config, warned);

    // Two keys with one masked form are still different keys.
    AppConfig otherKey = config;
    otherKey.llm.apiKey = Secret(QStringLiteral("sk-tessary-sentinel-000000007d"));
    EXPECT_NE(config, otherKey);

    AppConfig noSpeech = config;
    noSpeech.stt.reset();
    EXPECT_NE(config, noSpeech);
}

TEST(AppConfigTest, AnswerContextCopiesTheFieldsAndKeepsHistoryOrder)
{
    const ContextConfig context { QStringLiteral("  CV  "), QStringLiteral("Role"), QStringLiteral("ru"),
        QStringLiteral("detailed"), 42, 0 };
    const QStringList history { QStringLiteral("Interviewer: b"), QStringLiteral("Interviewer: a"),
        QString() };
    EXPECT_EQ(context.answerContext(history),
        (AnswerContext { QStringLiteral("  CV  "), QStringLiteral("Role"), QStringLiteral("ru"),
            QStringLiteral("detailed"), history, 42, 0 }));
}

// --- usesBackend ---------------------------------------------------------------------------------

struct BackendUseCase {
    const char* name;
    void (*change)(AppConfig&);
    bool expected;
};

class UsesBackendTest : public ::testing::TestWithParam<BackendUseCase> { };

TEST_P(UsesBackendTest, AnyProxiedServiceCounts)
{
    SentinelGuard guard;
    AppConfig config = directConfig();
    GetParam().change(config);
    EXPECT_EQ(config.usesBackend(), GetParam().expected);
}

LLMConfig proxied(LLMConfig model)
{
    model.useBackend = true;
    return model;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsesBackendTest,
    ::testing::Values(BackendUseCase { "allDirect",
                          [](AppConfig& c) {
                              c.llmFallback = directModel();
                              c.sttFallbacks = { directSpeech(STTProvider::soniox) };
                          },
                          false },
        BackendUseCase { "mainModel", [](AppConfig& c) { c.llm.useBackend = true; }, true },
        BackendUseCase {
            "fallbackModel", [](AppConfig& c) { c.llmFallback = proxied(directModel()); }, true },
        BackendUseCase {
            "classifierModel", [](AppConfig& c) { c.questionDetection.llm = proxied(directModel()); }, true },
        BackendUseCase { "primarySpeech", [](AppConfig& c) { c.stt->useBackend = true; }, true },
        BackendUseCase { "onlyASpeechFallback",
            [](AppConfig& c) {
                STTConfig viaBackend = directSpeech();
                viaBackend.useBackend = true;
                c.sttFallbacks = { directSpeech(STTProvider::soniox), viaBackend };
            },
            true },
        BackendUseCase { "speechFallbackWithoutPrimary",
            [](AppConfig& c) {
                c.stt.reset();
                STTConfig viaBackend = directSpeech();
                viaBackend.useBackend = true;
                c.sttFallbacks = { viaBackend };
            },
            true },
        // A backend section alone talks to nothing.
        BackendUseCase { "backendSectionOnly",
            [](AppConfig& c) {
                c.backend = BackendConfig { QUrl(QStringLiteral("https://api.example.com")) };
            },
            false }),
    [](const auto& info) { return std::string(info.param.name); });

// --- backend proxies -----------------------------------------------------------------------------

struct ProxyCase {
    const char* name;
    const char* base;
    const char* llm;
    const char* stt;
};

class BackendProxyTest : public ::testing::TestWithParam<ProxyCase> { };

TEST_P(BackendProxyTest, AppendsToTheBasePath)
{
    const BackendConfig backend { QUrl(QString::fromUtf8(GetParam().base), QUrl::StrictMode) };
    ASSERT_TRUE(backend.baseURL.isValid());
    EXPECT_EQ(backend.llmBaseURL().toEncoded().toStdString(), GetParam().llm);
    EXPECT_EQ(backend.sttURL().toEncoded().toStdString(), GetParam().stt);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackendProxyTest,
    ::testing::Values(ProxyCase { "emptyPath", "https://api.example.com", "https://api.example.com/llm/v1",
                          "wss://api.example.com/stt/v1/listen" },
        ProxyCase { "onlySlashes", "https://api.example.com///", "https://api.example.com/llm/v1",
            "wss://api.example.com/stt/v1/listen" },
        ProxyCase { "segmentWithTrailingSlash", "https://api.example.com/tessary/",
            "https://api.example.com/tessary/llm/v1", "wss://api.example.com/tessary/stt/v1/listen" },
        ProxyCase { "innerDoubleSlashStays", "https://api.example.com//a//b//",
            "https://api.example.com/a//b/llm/v1", "wss://api.example.com/a//b/stt/v1/listen" },
        ProxyCase { "httpKeepsHostAndPort", "http://192.168.0.5:8080/api",
            "http://192.168.0.5:8080/api/llm/v1", "ws://192.168.0.5:8080/api/stt/v1/listen" },
        ProxyCase { "httpInCapitals", "HTTP://localhost:9000", "http://localhost:9000/llm/v1",
            "ws://localhost:9000/stt/v1/listen" },
        ProxyCase { "httpsKeepsPort", "https://api.example.com:8443/", "https://api.example.com:8443/llm/v1",
            "wss://api.example.com:8443/stt/v1/listen" },
        ProxyCase { "encodedPathStaysEncoded", "https://api.example.com/my%20api/",
            "https://api.example.com/my%20api/llm/v1", "wss://api.example.com/my%20api/stt/v1/listen" },
        ProxyCase {
            "ipv6Host", "http://[::1]:7000", "http://[::1]:7000/llm/v1", "ws://[::1]:7000/stt/v1/listen" }),
    [](const auto& info) { return std::string(info.param.name); });

// --- session folder ------------------------------------------------------------------------------

class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        m_dataHome = qgetenv("XDG_DATA_HOME");
        qunsetenv("XDG_DATA_HOME");
    }
    void TearDown() override
    {
        if (m_hadDataHome)
            qputenv("XDG_DATA_HOME", m_dataHome);
        else
            qunsetenv("XDG_DATA_HOME");
    }

    static QString localFolder(const PersistenceConfig& persistence)
    {
        return persistence.directoryURL().toLocalFile();
    }

private:
    bool m_hadDataHome = false;
    QByteArray m_dataHome;
};

TEST_F(DirectoryTest, DefaultFolderIsUnderTheUserDataFolder)
{
    EXPECT_TRUE(
        PersistenceConfig::defaultDirectoryPath() == QStringLiteral("~/.local/share/Interview Tessary"));
    const PersistenceConfig persistence;
    EXPECT_TRUE(persistence.directoryURL().isLocalFile());
    EXPECT_TRUE(
        localFolder(persistence) == QDir::homePath() + QStringLiteral("/.local/share/Interview Tessary/"));

    qputenv("XDG_DATA_HOME", "/srv/data");
    EXPECT_TRUE(PersistenceConfig::defaultDirectoryPath() == QStringLiteral("/srv/data/Interview Tessary"));
    EXPECT_TRUE(localFolder(persistence) == QStringLiteral("/srv/data/Interview Tessary/"));

    // A relative XDG_DATA_HOME is invalid and ignored.
    qputenv("XDG_DATA_HOME", "relative/data");
    EXPECT_TRUE(
        PersistenceConfig::defaultDirectoryPath() == QStringLiteral("~/.local/share/Interview Tessary"));
}

TEST_F(DirectoryTest, ConfiguredFolderIsExpandedAndMadeAbsolute)
{
    auto folderFor = [](const QString& directory) {
        return localFolder(PersistenceConfig { true, std::nullopt, directory });
    };
    EXPECT_TRUE(folderFor(QStringLiteral("/var/tmp/sessions")) == QStringLiteral("/var/tmp/sessions/"));
    EXPECT_TRUE(folderFor(QStringLiteral("/var/tmp/sessions/")) == QStringLiteral("/var/tmp/sessions/"));
    EXPECT_TRUE(
        folderFor(QStringLiteral("~/my sessions")) == QDir::homePath() + QStringLiteral("/my sessions/"));
    EXPECT_TRUE(folderFor(QStringLiteral("~")) == QDir::homePath() + u'/');
    EXPECT_TRUE(folderFor(QStringLiteral("sessions")) == QDir::currentPath() + QStringLiteral("/sessions/"));
    // Only a leading "~" is the home folder.
    EXPECT_TRUE(folderFor(QStringLiteral("/data/~/x")) == QStringLiteral("/data/~/x/"));
}

// --- enumerations --------------------------------------------------------------------------------

template <class E> void expectRoundTrip(std::initializer_list<const char*> raws)
{
    ASSERT_EQ(EnumCases<E>::values.size(), raws.size());
    auto raw = raws.begin();
    for (E value : EnumCases<E>::values) {
        EXPECT_EQ(rawValue(value).toStdString(), *raw);
        EXPECT_EQ(fromRawValue<E>(QString::fromUtf8(*raw)), value);
        ++raw;
    }
}

TEST(ConfigEnumsTest, RawTextsInDeclarationOrder)
{
    expectRoundTrip<LLMAPI>({ "chat_completions", "responses" });
    expectRoundTrip<STTProvider>({ "deepgram", "soniox", "openai_realtime", "mock" });
    expectRoundTrip<QuestionSourcesMode>({ "system", "microphone", "both" });
    expectRoundTrip<QuestionDetectionMode>({ "llm", "heuristic" });
}

TEST(ConfigEnumsTest, OnlyExactRawTextsAreAccepted)
{
    for (const char* text :
        { "Chat_completions", "CHAT_COMPLETIONS", "chat-completions", " responses", "responses ", "" })
        EXPECT_EQ(fromRawValue<LLMAPI>(QString::fromUtf8(text)), std::nullopt) << text;
    EXPECT_EQ(fromRawValue<STTProvider>(QStringLiteral("openai-realtime")), std::nullopt);
    EXPECT_EQ(fromRawValue<QuestionSourcesMode>(QStringLiteral("System")), std::nullopt);
}

} // namespace
} // namespace tessary
