/*
 * Checks that AppConfig::product turns a server address into a complete configuration whose model
 * and speech sections both go through that backend. The expected value is built by hand in
 * expectedProduct and compared section by section, then as a whole. The remaining tests vary the
 * address: blanks around it, a plain http one on this machine, and refused ones, where the
 * resolver's error must come out unchanged.
 */
#include "Config/AppConfig.h"
#include "Config/ConfigError.h"
#include "SentinelKey.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using test::SentinelGuard;
using test::sentinelKey;

const QString address = QStringLiteral("https://api.example.com/tessary");

// What the fixed document resolves to, written out field by field.
AppConfig expectedProduct()
{
    const BackendConfig backend { QUrl(address, QUrl::StrictMode) };
    // Both proxy addresses are the server address with a fixed path added: "/tessary" stays and
    // "/llm/v1" follows it, and for speech https becomes wss. Neither section has a key of its
    // own, because the two use the backend.
    const LLMConfig llm {
        .baseURL = QUrl(QStringLiteral("https://api.example.com/tessary/llm/v1")),
        .apiKey = std::nullopt,
        .model = QStringLiteral("default"),
        .api = LLMAPI::chatCompletions,
        .extraHeaders = {},
        .temperature = 0.3,
        .maxTokens = 1024,
        .supportsImages = true,
        .timeoutSeconds = 60,
        .useBackend = true,
    };
    const STTConfig stt {
        .provider = STTProvider::deepgram,
        .url = QUrl(QStringLiteral("wss://api.example.com/tessary/stt/v1/listen")),
        .apiKey = std::nullopt,
        .model = std::nullopt,
        .language = QStringLiteral("en"),
        .useBackend = true,
    };
    AppConfig config(llm, stt,
        QuestionDetectionConfig {
            QuestionDetectionMode::heuristic, 0.5, std::nullopt, QuestionSourcesMode::system },
        ContextConfig { QString(), QString(), QStringLiteral("en"), QStringLiteral("concise"), 12000, 3 },
        WindowConfig { .alwaysOnTop = true, .hideFromScreenShare = true });
    // The constructor call passes no backend, so it is set afterwards; without this the final
    // comparison of whole values would fail. Sections not passed here keep their defaults.
    config.backend = backend;
    return config;
}

TEST(ProductConfigurationTest, ResolvesToTheFixedDescription)
{
    SentinelGuard guard;
    const AppConfig product = AppConfig::product(address);
    const AppConfig expected = expectedProduct();

    // Compared one section at a time first, so that a mismatch shows where it is. The whole-value
    // check at the end would only say that something differs.
    EXPECT_EQ(product.backend, expected.backend);
    EXPECT_EQ(product.llm, expected.llm);
    EXPECT_EQ(product.llmFallback, std::nullopt);
    EXPECT_EQ(product.llmFallbackFirstTokenTimeout, 8);
    EXPECT_EQ(product.stt, expected.stt);
    EXPECT_TRUE(product.sttFallbacks.isEmpty());
    EXPECT_EQ(product.audio, (AudioConfig { true, false, std::nullopt }));
    EXPECT_EQ(product.persistence, (PersistenceConfig { false, std::nullopt, std::nullopt }));
    EXPECT_EQ(product.turnDetection, (TurnDetectionConfig { 0.7, 0.25, 30 }));
    EXPECT_EQ(product.questionDetection, expected.questionDetection);
    EXPECT_EQ(product.context, expected.context);
    EXPECT_EQ(product.window, expected.window);
    EXPECT_TRUE(product.warnings.isEmpty());
    EXPECT_TRUE(product.usesBackend());
    // Nothing above left out.
    EXPECT_EQ(product, expected);
}

TEST(ProductConfigurationTest, TwoBuildsFromOneAddressAreEqual)
{
    EXPECT_EQ(AppConfig::product(address), AppConfig::product(address));
    EXPECT_NE(AppConfig::product(address), AppConfig::product(QStringLiteral("https://other.example.com")));
    // The text goes into the document as given; the resolver drops the blanks around it.
    EXPECT_EQ(AppConfig::product(QStringLiteral(" \t") + address + QStringLiteral("  ")),
        AppConfig::product(address));
}

TEST(ProductConfigurationTest, ProxiesFollowTheBackendScheme)
{
    // Plain http is accepted for a private host and gives a ws speech proxy on the same port.
    const AppConfig local = AppConfig::product(QStringLiteral("http://127.0.0.1:8787/"));
    EXPECT_EQ(local.llm.baseURL, QUrl(QStringLiteral("http://127.0.0.1:8787/llm/v1")));
    ASSERT_TRUE(local.stt.has_value());
    EXPECT_EQ(local.stt->url, QUrl(QStringLiteral("ws://127.0.0.1:8787/stt/v1/listen")));
}

TEST(ProductConfigurationTest, ReadsNothingFromTheProcessEnvironment)
{
    SentinelGuard guard;
    // Planted for the build only and removed before the checks, so the variable does not reach
    // later tests.
    qputenv("TESSARY_PRODUCT_PROBE", sentinelKey.toUtf8());
    const AppConfig product = AppConfig::product(address);
    qunsetenv("TESSARY_PRODUCT_PROBE");
    EXPECT_EQ(product.llm.apiKey, std::nullopt);
    EXPECT_EQ(product.stt->apiKey, std::nullopt);
}

struct RefusedCase {
    const char* name;
    QString address;
    QString reason;
};

class ProductRefusedTest : public ::testing::TestWithParam<RefusedCase> { };

TEST_P(ProductRefusedTest, PassesTheResolverErrorOn)
{
    try {
        AppConfig::product(GetParam().address);
        FAIL() << "built";
    } catch (const ConfigError& error) {
        // Compares the whole error, not just its reason: each row fails at backend.base_url,
        // whichever rule refuses the address.
        EXPECT_EQ(error, ConfigError::invalid(QStringLiteral("backend.base_url"), GetParam().reason));
    }
}

// A bare "?" with nothing after it already counts as a query. An empty address is reported as a
// missing field, not as a malformed URL, so the emptiness check comes first.
INSTANTIATE_TEST_SUITE_P(Cases, ProductRefusedTest,
    ::testing::Values(
        RefusedCase { "publicHttp", QStringLiteral("http://api.example.com"),
            QStringLiteral(
                "http is allowed only for localhost and private networks: the sign-in code and tokens would "
                "be sent in plaintext. Use https.") },
        RefusedCase { "query", QStringLiteral("https://api.example.com/?"),
            QStringLiteral("server address without query parameters") },
        RefusedCase { "empty", QString(), QStringLiteral("required field is missing") },
        RefusedCase { "otherScheme", QStringLiteral("ftp://api.example.com"),
            QStringLiteral("a URL with scheme http/https and a host is expected") }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
