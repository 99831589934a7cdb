#include "Config/ConfigParser.h"
#include "ConfigDocumentFixture.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <gtest/gtest.h>

#include <limits>

namespace tessary {
namespace {

using test::document;
using test::expectNoSentinel;
using test::parseCapturing;

struct DecodingCase {
    const char* name;
    const char* json;
    ConfigError expected;
};

void PrintTo(const DecodingCase& c, std::ostream* out)
{
    *out << c.name;
}

class DecodingFailureTest : public ::testing::TestWithParam<DecodingCase> { };

TEST_P(DecodingFailureTest, failsWithThePathAndReason)
{
    const auto outcome = parseCapturing(document(GetParam().json));
    ASSERT_TRUE(outcome.error) << "the document was accepted";
    EXPECT_EQ(outcome.error->field().toStdString(), GetParam().expected.field().toStdString());
    EXPECT_EQ(outcome.error->errorDescription().toStdString(),
        GetParam().expected.errorDescription().toStdString());
    EXPECT_TRUE(*outcome.error == GetParam().expected);
    expectNoSentinel(outcome);
}

ConfigError wrongType(const char* field)
{
    return ConfigError::invalid(QString::fromUtf8(field), QStringLiteral("wrong value type"));
}

ConfigError invalidValue(const char* field)
{
    return ConfigError::invalid(QString::fromUtf8(field), QStringLiteral("invalid value"));
}

const ConfigError notJSON = ConfigError::invalidJSON(QStringLiteral("syntax error or invalid structure"));

INSTANTIATE_TEST_SUITE_P(Documents, DecodingFailureTest,
    ::testing::Values(
        // Broken bytes: the reader's own message never reaches the user.
        DecodingCase { "syntaxError", R"({"llm": {"api_key": "@KEY@",)", notJSON },
        DecodingCase { "emptyBytes", "", notJSON },
        DecodingCase { "twoValues", R"({"llm": {"api_key": "@KEY@"}} {})", notJSON },
        // Well-formed JSON whose top level is not an object.
        DecodingCase { "topLevelList", R"([{"llm": {"api_key": "@KEY@"}}])", wrongType("") },
        DecodingCase { "topLevelString", R"("@KEY@")", wrongType("") },
        DecodingCase { "topLevelNumber", "42", wrongType("") },
        DecodingCase { "topLevelNull", "null", wrongType("") },
        DecodingCase { "sectionNotObject", R"({"llm": ["@KEY@"]})", wrongType("llm") },
        DecodingCase { "textForNumber", R"({"llm": {"api_key": "@KEY@", "temperature": "0.5"}})",
            wrongType("llm.temperature") },
        DecodingCase {
            "numberForText", R"({"llm": {"api_key": "@KEY@", "model": 4}})", wrongType("llm.model") },
        DecodingCase { "numberForBoolean", R"({"llm": {"api_key": "@KEY@", "use_backend": 1}})",
            wrongType("llm.use_backend") },
        DecodingCase { "fractionForInteger", R"({"llm": {"api_key": "@KEY@", "max_tokens": 10.5}})",
            invalidValue("llm.max_tokens") },
        DecodingCase { "integerOutOfRange",
            R"({"llm": {"api_key": "@KEY@", "max_tokens": 9223372036854775808}})",
            invalidValue("llm.max_tokens") },
        DecodingCase { "integerBeyondRangeAsExponent",
            R"({"llm": {"api_key": "@KEY@"}, "context": {"max_images": 9.3e18}})",
            invalidValue("context.max_images") },
        DecodingCase { "fractionalRetention",
            R"({"llm": {"api_key": "@KEY@"}, "persistence": {"retention_days": 0.5}})",
            invalidValue("persistence.retention_days") },
        DecodingCase { "numberHeader", R"({"llm": {"api_key": "@KEY@", "extra_headers": {"X-Team": 7}}})",
            wrongType("llm.extra_headers.X-Team") },
        DecodingCase { "nullHeader", R"({"llm": {"api_key": "@KEY@", "extra_headers": {"X-Team": null}}})",
            ConfigError::invalid(
                QStringLiteral("llm.extra_headers.X-Team"), QStringLiteral("value is missing")) },
        DecodingCase { "headersNotObject", R"({"llm": {"api_key": "@KEY@", "extra_headers": ["X-Team"]}})",
            wrongType("llm.extra_headers") },
        // The unused key is still decoded, so it must be a number.
        DecodingCase { "firstTokenTimeoutInMainModel",
            R"({"llm": {"api_key": "@KEY@", "first_token_timeout_seconds": "8"}})",
            wrongType("llm.first_token_timeout_seconds") },
        DecodingCase { "classifierModelValue",
            R"({"llm": {"api_key": "@KEY@"}, "question_detection": {"llm": {"timeout_seconds": true}}})",
            wrongType("question_detection.llm.timeout_seconds") },
        // Decoding order: "llm" comes before "window" whatever the text's order.
        DecodingCase { "firstSectionInDecodingOrder",
            R"({"window": {"always_on_top": "yes"}, "llm": {"api_key": "@KEY@", "supports_images": "yes"}})",
            wrongType("llm.supports_images") },
        DecodingCase { "firstKeyInDecodingOrder", R"({"llm": {"timeout_seconds": "60", "api_key": 5}})",
            wrongType("llm.api_key") },
        // A bad item inside a list is reported at "stt" itself; a single object reports its key.
        DecodingCase { "listItemWithNumberProvider",
            R"({"llm": {"api_key": "@KEY@"}, "stt": [{"provider": "deepgram"}, {"provider": 3}]})",
            wrongType("stt") },
        DecodingCase { "listWithNonObject",
            R"({"llm": {"api_key": "@KEY@"}, "stt": [{"provider": "deepgram"}, "soniox"]})",
            wrongType("stt") },
        DecodingCase { "singleItemWithNumberProvider",
            R"({"llm": {"api_key": "@KEY@"}, "stt": {"provider": 3}})", wrongType("stt.provider") },
        DecodingCase { "sttText", R"({"llm": {"api_key": "@KEY@"}, "stt": "deepgram"})", wrongType("stt") }),
    [](const auto& info) { return std::string(info.param.name); });

// The rows the format itself never produces, but the mapping must still give.
TEST(DecodingFailureMapTest, missingKeyAndOtherFailures)
{
    EXPECT_TRUE(ConfigParser::map(ConfigDecodingError(ConfigDecodingError::Kind::keyNotFound,
                    { QStringLiteral("llm") }, QStringLiteral("model")))
        == ConfigError::invalid(QStringLiteral("llm.model"), QStringLiteral("required field is missing")));
    EXPECT_TRUE(ConfigParser::map(ConfigDecodingError(ConfigDecodingError::Kind::other,
                    { QStringLiteral("llm") }, {}, QStringLiteral("reader gave up")))
        == ConfigError::invalidJSON(QStringLiteral("reader gave up")));
}

TEST(DecodingTest, nullReadsAsAbsentAndIntegralNumbersAreIntegers)
{
    const auto outcome = parseCapturing(document(R"({
        "llm": {"base_url": "https://models.example.com", "model": "m", "api_key": "@KEY@",
                "max_tokens": 1e2, "temperature": null, "extra_headers": null},
        "context": {"max_history_chars": 500.0, "max_images": null},
        "window": null
    })"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    EXPECT_EQ(outcome.config->llm.maxTokens, 100);
    EXPECT_EQ(outcome.config->llm.temperature, std::nullopt);
    EXPECT_TRUE(outcome.config->llm.extraHeaders.isEmpty());
    EXPECT_EQ(outcome.config->context.maxHistoryChars, 500);
    EXPECT_EQ(outcome.config->context.maxImages, 3);
    EXPECT_TRUE(outcome.config->window.alwaysOnTop);
    expectNoSentinel(outcome);
}

TEST(DecodingTest, nullMainModelIsAMissingSection)
{
    const auto outcome = parseCapturing(document(R"({"llm": null, "llm_fallback": {"api_key": "@KEY@"}})"));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->errorDescription().toStdString(),
        "Configuration: field \"llm\" - required section is missing");
    expectNoSentinel(outcome);
}

TEST(DecodingTest, largestIntegerIsKeptExactly)
{
    const RawConfig raw = ConfigParser::decode(R"({"llm": {"max_tokens": 9223372036854775807}})");
    ASSERT_TRUE(raw.llm);
    EXPECT_EQ(raw.llm->maxTokens, std::numeric_limits<qint64>::max());
}

TEST(SpeechListTest, singleObjectAndListOfOneResolveAlike)
{
    const char* single = R"({"llm": {"base_url": "https://m.example.com", "model": "m"},
        "stt": {"provider": "deepgram", "api_key": "@KEY@", "language": "de"}})";
    const char* list = R"({"llm": {"base_url": "https://m.example.com", "model": "m"},
        "stt": [{"provider": "deepgram", "api_key": "@KEY@", "language": "de"}]})";
    const auto a = parseCapturing(document(single));
    const auto b = parseCapturing(document(list));
    ASSERT_TRUE(a.config);
    ASSERT_TRUE(b.config);
    EXPECT_TRUE(*a.config == *b.config);
    ASSERT_TRUE(a.config->stt);
    EXPECT_EQ(a.config->stt->apiKey, Secret(test::sentinelKey));
    EXPECT_TRUE(a.config->sttFallbacks.isEmpty());
    expectNoSentinel(a);
    expectNoSentinel(b);
}

TEST(SpeechListTest, emptyListLeavesSpeechUnconfigured)
{
    const auto outcome = parseCapturing(document(
        R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "@KEY@"}, "stt": []})"));
    ASSERT_TRUE(outcome.config);
    EXPECT_EQ(outcome.config->stt, std::nullopt);
    EXPECT_TRUE(outcome.config->sttFallbacks.isEmpty());
}

// Every kind of unknown key in one document: the order is the top level, then the sections in the
// order of the known-key table, then question_detection.llm; within an object by code point.
TEST(UnknownKeyWarningTest, warningsComeInTheirOrderBeforeTheInsecureURLWarning)
{
    const auto outcome = parseCapturing(document(R"({
        "zeta": 1,
        "alpha": {"api_key": "@KEY@"},
        "\uFF21": true,
        "\uD83D\uDE00": true,
        "window": {"always_on_top": true, "opacity": 0.5},
        "question_detection": {"llm": {"base_url": "https://c.example.com", "model": "c", "temprature": 1}, "lang": "en"},
        "stt": [{"provider": "deepgram"}, {"provider": "soniox", "region": "eu", "api_key": "@KEY@"}],
        "llm_fallback": {"base_url": "https://f.example.com", "model": "f", "first_token_timeout_seconds": 5},
        "llm": {"base_url": "http://models.example.com", "model": "m", "api_key": "@KEY@",
                "first_token_timeout_seconds": 5, "extra_headers": {"unknown_inside": "kept"}}
    })"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    const QStringList expected {
        QStringLiteral("Unknown key \"alpha\" is ignored."),
        QStringLiteral("Unknown key \"zeta\" is ignored."),
        QStringLiteral("Unknown key \"\uFF21\" is ignored."),
        QString::fromUtf8("Unknown key \"\xF0\x9F\x98\x80\" is ignored."),
        QStringLiteral("Unknown key \"llm.first_token_timeout_seconds\" is ignored."),
        QStringLiteral("Unknown key \"stt[1].region\" is ignored."),
        QStringLiteral("Unknown key \"question_detection.lang\" is ignored."),
        QStringLiteral("Unknown key \"window.opacity\" is ignored."),
        QStringLiteral("Unknown key \"question_detection.llm.temprature\" is ignored."),
        QStringLiteral(
            "llm.base_url uses http on host \"models.example.com\" and api_key is set: the key would be "
            "sent in plaintext. Use https."),
    };
    EXPECT_EQ(outcome.config->warnings, expected);
    EXPECT_EQ(outcome.config->llmFallbackFirstTokenTimeout, 5);
    expectNoSentinel(outcome);
}

TEST(UnknownKeyWarningTest, knownDocumentsAndUnreadableBytesGiveNone)
{
    const auto outcome
        = parseCapturing(document(R"({"llm": {"base_url": "https://m.example.com", "model": "m",
        "api_key": "@KEY@"}, "llm_fallback": {"base_url": "https://f.example.com", "model": "f",
        "first_token_timeout_seconds": 5}, "stt": {"provider": "mock"}})"));
    ASSERT_TRUE(outcome.config);
    EXPECT_TRUE(outcome.config->warnings.isEmpty());

    EXPECT_TRUE(ConfigParser::unknownKeyWarnings("{\"broken\": ").isEmpty());
    EXPECT_TRUE(ConfigParser::unknownKeyWarnings("[{\"x\": 1}]").isEmpty());
    // A list that is not made of objects only is not examined.
    EXPECT_TRUE(ConfigParser::unknownKeyWarnings(R"({"stt": [{"odd": 1}, 2]})").isEmpty());
}

class LoadTest : public test::TempDirTest { };

TEST_F(LoadTest, missingFileIsNotFound)
{
    const QString path = this->path(QStringLiteral("absent.json"));
    try {
        AppConfig::load(path);
        FAIL() << "a missing file was loaded";
    } catch (const ConfigError& error) {
        EXPECT_TRUE(error == ConfigError::notFound(path));
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Configuration file not found: ") + path);
    }
}

TEST_F(LoadTest, unreadableFileCarriesPathAndReason)
{
    // A folder exists but cannot be read as a file.
    const QString path = this->path(QStringLiteral("config.json"));
    ASSERT_TRUE(QDir().mkdir(path));
    try {
        AppConfig::load(path);
        FAIL() << "a folder was loaded";
    } catch (const ConfigError& error) {
        ASSERT_EQ(error.kind(), ConfigError::Kind::unreadable);
        EXPECT_EQ(error.path(), path);
        EXPECT_FALSE(error.reason().isEmpty());
        EXPECT_EQ(error.errorDescription(),
            QStringLiteral("Could not read configuration %1: %2").arg(path, error.reason()));
    }
}

TEST_F(LoadTest, readsAndParsesWithTheEnvironment)
{
    const QString path = this->path(QStringLiteral("config.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "env:MODEL_KEY"}, "extra": 1})");
    file.close();

    const AppConfig config = AppConfig::load(path, { { QStringLiteral("MODEL_KEY"), test::sentinelKey } });
    EXPECT_EQ(config.llm.apiKey, Secret(test::sentinelKey));
    EXPECT_EQ(config.warnings, QStringList { QStringLiteral("Unknown key \"extra\" is ignored.") });
}

} // namespace
} // namespace tessary
