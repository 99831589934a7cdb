/*
 * Checks how a JSON configuration document is resolved into an AppConfig, or refused with one
 * ConfigError. Tables of documents fix the exact text of refusals, which of several faults is
 * reported first, which hosts may use plain http and which addresses give a warning. The plain
 * tests cover defaults, range limits, trimming, backend proxies, speech fallbacks and secret
 * references. Documents go through parseCapturing, whose outcome carries either a config or an
 * error, and many of them hold a sentinel key for the leak check at the end of a test.
 */
#include "Config/Resolver.h"
#include "ConfigDocumentFixture.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using test::expectNoSentinel;
using test::parseCapturing;
using test::sentinelKey;

// A valid direct main model that carries the sentinel key.
#define MODEL R"("llm": {"base_url": "https://models.example.com/v1", "model": "m", "api_key": "@KEY@"})"
// MODEL and BACKEND are macros, not constants, so the compiler can join them with the string
// literals next to them. Each gives one member without braces or commas, and a row supplies those
// itself around the macro.
#define BACKEND R"("backend": {"base_url": "https://api.example.com"})"

const QString mockFallback = QStringLiteral("the \"mock\" provider cannot be a fallback for a real one (%1): "
                                            "after a failure it would emit canned text "
                                            "instead of recognizing speech. Mock is allowed only as the "
                                            "primary provider in a fully mock config; remove it "
                                            "from the stt list.");
// Expected by the rows where a proxied section also names its own address or key. Only a filled-in
// value is refused: an empty base_url or url passes, and the check moves on to api_key.
const char* notWithBackend
    = "not used together with use_backend: the address and token come from the backend (backend.base_url)";
const char* backendRequired = "a backend section with base_url (server address) is required";
// Used for a backend address over http to a host that is neither local nor private. A model or
// speech address over http to a public host is accepted, with a warning when a key is set.
const char* httpRefused
    = "http is allowed only for localhost and private networks: the sign-in code and tokens "
      "would be sent in plaintext. Use https.";
const char* httpOrHttps = "a URL with scheme http/https and a host is expected";
const char* login = "login and password in the URL are not supported, use api_key";

// Documents and texts may name the test's folder as "@DIR@" and the sentinel key as "@KEY@".
class ResolverDocumentTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        // The base class has to set up first, because path() names a place in its temporary
        // folder.
        TempDirTest::SetUp();
        // Holds white space alone, for the row where a key file that exists still counts as empty.
        // The QFile closes, and so writes its contents out, when SetUp returns.
        QFile blank(path(QStringLiteral("blank.key")));
        ASSERT_TRUE(blank.open(QIODevice::WriteOnly));
        blank.write(" \n\t\r\n ");
    }

    // Used for the document and for the expected reason alike, so a message that quotes the key
    // file's path can be compared exactly although the folder differs from run to run.
    QString expand(const char* text) const
    {
        return QString::fromUtf8(text)
            .replace(QStringLiteral("@DIR@"), path())
            .replace(QStringLiteral("@KEY@"), sentinelKey);
    }
};

struct FailureCase {
    const char* name;
    const char* json;
    const char* field;
    const char* reason; // empty for a missing environment variable
    // Chooses the branch of the test. Null expects an invalid-value error with the reason above;
    // any other pointer expects a missing variable, so the empty string in variableWithoutName
    // still takes that branch and stands for a reference with no name.
    const char* variable = nullptr; // the missing variable's name
    // The key is planted under a name no row refers to. Rows whose document has no key, such as
    // unsetVariable, thus still have something that could leak into the error.
    ConfigEnvironment environment = { { QStringLiteral("OTHER_KEY"), sentinelKey } };
};

// GoogleTest finds this through the type's namespace and prints the row's name; otherwise it would
// dump the bytes of the struct on a failure.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one that TempDirTest derives from.
class ResolverFailureTest : public ResolverDocumentTest,
                            public ::testing::WithParamInterface<FailureCase> { };

TEST_P(ResolverFailureTest, failsWithTheExactText)
{
    const FailureCase& c = GetParam();
    const auto outcome = parseCapturing(expand(c.json).toUtf8(), c.environment);
    // ASSERT rather than EXPECT, since the next line dereferences the error.
    ASSERT_TRUE(outcome.error) << "the document was accepted";
    const ConfigError& error = *outcome.error;
    const QString field = QString::fromUtf8(c.field);
    if (c.variable) {
        const QString name = QString::fromUtf8(c.variable);
        EXPECT_TRUE(error == ConfigError::missingEnvironmentVariable(name, field));
        // The two kinds of error have different openings, "Config:" here and "Configuration:"
        // below, so the full texts are written out rather than built by the code being tested.
        EXPECT_EQ(error.errorDescription(),
            QStringLiteral(
                "Config: field \"%1\" refers to environment variable %2, which is not set or empty.")
                .arg(field, name));
    } else {
        const QString reason = expand(c.reason);
        EXPECT_EQ(error.kind(), ConfigError::Kind::invalid);
        EXPECT_EQ(error.field().toStdString(), field.toStdString());
        EXPECT_EQ(error.reason().toStdString(), reason.toStdString());
        EXPECT_EQ(
            error.errorDescription(), QStringLiteral("Configuration: field \"%1\" - %2").arg(field, reason));
    }
    expectNoSentinel(outcome);
}

INSTANTIATE_TEST_SUITE_P(OneRowPerMessage, ResolverFailureTest,
    ::testing::Values(FailureCase { "missingSection",
                          R"({"backend": {"base_url": "ftp://x"}, "stt": {"api_key": "@KEY@"}})", "llm",
                          "required section is missing" },
        FailureCase { "blankBaseURL", R"({"llm": {"base_url": " \t ", "model": "m", "api_key": "@KEY@"}})",
            "llm.base_url", "required field is missing" },
        FailureCase { "blankModel",
            R"({"llm": {"base_url": "https://m.example.com", "model": "  ", "api_key": "@KEY@"}})",
            "llm.model", "required field is missing" },
        FailureCase { "emptyBackend", R"({"backend": {}, )" MODEL "}", "backend.base_url",
            "required field is missing" },
        FailureCase { "emptyFallback", R"({)" MODEL R"(, "llm_fallback": {}})", "llm_fallback.base_url",
            "required field is missing" },
        FailureCase { "sttWithoutProvider", R"({)" MODEL R"(, "stt": {"api_key": "@KEY@"}})", "stt.provider",
            "required field is missing" },
        FailureCase { "secondSttWithoutProvider",
            R"({)" MODEL R"(, "stt": [{"provider": "deepgram"}, {"language": "en"}]})", "stt[1].provider",
            "required field is missing" },

        FailureCase { "zeroMaxTokens",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "@KEY@", "max_tokens": 0}})",
            "llm.max_tokens", "must be positive" },
        FailureCase { "zeroTimeout",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "@KEY@", "timeout_seconds": 0}})",
            "llm.timeout_seconds", "must be positive" },
        FailureCase { "classifierTimeout",
            R"({)" MODEL
            R"(, "question_detection": {"llm": {"base_url": "https://c.example.com", "model": "c", "timeout_seconds": -5}}})",
            "question_detection.llm.timeout_seconds", "must be positive" },
        FailureCase { "zeroFirstToken",
            R"({)" MODEL
            R"(, "llm_fallback": {"base_url": "https://f.example.com", "model": "f", "first_token_timeout_seconds": 0}})",
            "llm_fallback.first_token_timeout_seconds", "must be positive" },
        FailureCase { "zeroRetention", R"({)" MODEL R"(, "persistence": {"retention_days": 0}})",
            "persistence.retention_days", "must be positive" },
        FailureCase { "zeroPause", R"({)" MODEL R"(, "turn_detection": {"pause_seconds": 0}})",
            "turn_detection.pause_seconds", "must be positive" },
        FailureCase { "negativeMaxTurn", R"({)" MODEL R"(, "turn_detection": {"max_turn_seconds": -1}})",
            "turn_detection.max_turn_seconds", "must be positive" },

        FailureCase { "negativeMinSpeech",
            R"({)" MODEL R"(, "turn_detection": {"min_speech_seconds": -0.01}})",
            "turn_detection.min_speech_seconds", "must not be negative" },
        FailureCase { "negativeHistory", R"({)" MODEL R"(, "context": {"max_history_chars": -1}})",
            "context.max_history_chars", "must not be negative" },
        FailureCase { "negativeImages", R"({)" MODEL R"(, "context": {"max_images": -1}})",
            "context.max_images", "must not be negative" },

        FailureCase { "sensitivityAbove", R"({)" MODEL R"(, "question_detection": {"sensitivity": 1.01}})",
            "question_detection.sensitivity", "a number from 0 to 1 is expected" },
        FailureCase { "sensitivityBelow", R"({)" MODEL R"(, "question_detection": {"sensitivity": -0.01}})",
            "question_detection.sensitivity", "a number from 0 to 1 is expected" },
        FailureCase { "temperatureAbove",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "@KEY@", "temperature": 2.5}})",
            "llm.temperature", "a number from 0 to 2 is expected" },
        FailureCase { "temperatureBelow",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "@KEY@", "temperature": -0.1}})",
            "llm.temperature", "a number from 0 to 2 is expected" },
        // Proxied sections are checked by the direct rules under their own paths.
        FailureCase { "proxiedTemperature",
            R"({)" BACKEND
            R"(, "llm": {"use_backend": true, "temperature": 3}, "stt": {"api_key": "@KEY@", "provider": "mock"}})",
            "llm.temperature", "a number from 0 to 2 is expected" },

        FailureCase { "backendQuery", R"({"backend": {"base_url": "https://api.example.com/?"}, )" MODEL "}",
            "backend.base_url", "server address without query parameters" },
        FailureCase { "backendHttpPublicName",
            R"({"backend": {"base_url": "http://api.example.com"}, )" MODEL "}", "backend.base_url",
            httpRefused },
        FailureCase { "backendHttpPublicAddress",
            R"({"backend": {"base_url": "http://172.32.0.1:8080"}, )" MODEL "}", "backend.base_url",
            httpRefused },
        FailureCase { "backendHttpPublicIPv6",
            R"({"backend": {"base_url": "http://[2001:db8::1]"}, )" MODEL "}", "backend.base_url",
            httpRefused },
        // QUrl reads "010" as octal, so this is 8.0.0.1, the address a request would actually reach.
        FailureCase { "backendHttpOctalAddress",
            R"({"backend": {"base_url": "http://010.0.0.1"}, )" MODEL "}", "backend.base_url", httpRefused },
        // Any machine on the network can answer for an mDNS name, and would get the code and the tokens.
        FailureCase { "backendHttpMulticastDNSName",
            R"({"backend": {"base_url": "http://printer.local:8080"}, )" MODEL "}", "backend.base_url",
            httpRefused },

        FailureCase { "backendFtp", R"({"backend": {"base_url": "ftp://api.example.com"}, )" MODEL "}",
            "backend.base_url", httpOrHttps },
        FailureCase { "backendWithoutHost", R"({"backend": {"base_url": "https://"}, )" MODEL "}",
            "backend.base_url", httpOrHttps },
        FailureCase { "modelNotAURL",
            R"({"llm": {"base_url": "models example", "model": "m", "api_key": "@KEY@"}})", "llm.base_url",
            httpOrHttps },
        FailureCase { "modelWebSocket",
            R"({"llm": {"base_url": "wss://m.example.com", "model": "m", "api_key": "@KEY@"}})",
            "llm.base_url", httpOrHttps },
        FailureCase { "modelBadPort",
            R"({"llm": {"base_url": "https://m.example.com:99999", "model": "m", "api_key": "@KEY@"}})",
            "llm.base_url", httpOrHttps },
        // Speech addresses are not trimmed.
        FailureCase { "sttLeadingSpace",
            R"({)" MODEL R"(, "stt": {"provider": "deepgram", "url": " wss://s.example.com"}})", "stt.url",
            "a URL with scheme http/https/ws/wss and a host is expected" },

        FailureCase { "backendLogin",
            R"({"backend": {"base_url": "https://user:pw@api.example.com"}, )" MODEL "}", "backend.base_url",
            login },
        FailureCase { "modelUser",
            R"({"llm": {"base_url": "https://user@m.example.com", "model": "m", "api_key": "@KEY@"}})",
            "llm.base_url", login },

        FailureCase { "modelProxyWithoutBackend", R"({"llm": {"use_backend": true, "api_key": "@KEY@"}})",
            "llm.use_backend", backendRequired },
        FailureCase { "fallbackProxyWithoutBackend",
            R"({)" MODEL R"(, "llm_fallback": {"use_backend": true}})", "llm_fallback.use_backend",
            backendRequired },
        FailureCase { "sttProxyWithoutBackend", R"({)" MODEL R"(, "stt": {"use_backend": true}})",
            "stt.use_backend", backendRequired },

        FailureCase { "proxiedModelBaseURL",
            R"({)" BACKEND
            R"(, "llm": {"use_backend": true, "base_url": "https://m.example.com", "api_key": "@KEY@"}})",
            "llm.base_url", notWithBackend },
        FailureCase { "proxiedModelKey",
            R"({)" BACKEND R"(, "llm": {"use_backend": true, "base_url": "", "api_key": "@KEY@"}})",
            "llm.api_key", notWithBackend },
        FailureCase { "proxiedSttURL",
            R"({)" BACKEND "," MODEL
            R"(, "stt": {"use_backend": true, "url": "wss://s.example.com", "api_key": "@KEY@"}})",
            "stt.url", notWithBackend },
        FailureCase { "proxiedSttKey",
            R"({)" BACKEND "," MODEL R"(, "stt": {"use_backend": true, "url": "", "api_key": "@KEY@"}})",
            "stt.api_key", notWithBackend },
        FailureCase { "proxiedResponses",
            R"({)" BACKEND "," MODEL R"(, "llm_fallback": {"use_backend": true, "api": "responses"}})",
            "llm_fallback.api", "the backend proxies only chat_completions" },
        FailureCase { "proxiedSoniox",
            R"({)" BACKEND "," MODEL R"(, "stt": {"use_backend": true, "provider": "soniox"}})",
            "stt.provider", "the backend proxies only deepgram" },

        FailureCase { "fileWithoutPath",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "file:"}, "stt": {"provider": "mock", "api_key": "@KEY@"}})",
            "llm.api_key", "no path after file:" },
        FailureCase { "fileWithBlankPath",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "file: \t"}, "stt": {"provider": "mock", "api_key": "@KEY@"}})",
            "llm.api_key", "no path after file:" },
        FailureCase { "keyFileMissing",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "file: @DIR@/absent.key"}, "stt": {"provider": "mock", "api_key": "@KEY@"}})",
            "llm.api_key", "key file not found or unavailable: @DIR@/absent.key" },
        FailureCase { "keyFileBlank",
            R"({)" MODEL R"(, "stt": {"provider": "deepgram", "api_key": "file:@DIR@/blank.key"}})",
            "stt.api_key", "key file is empty: @DIR@/blank.key" },

        FailureCase { "unknownAPI",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "@KEY@", "api": "Chat_Completions"}})",
            "llm.api", "value \"Chat_Completions\" is not supported (allowed: chat_completions, responses)" },
        FailureCase { "proxiedUnknownAPI",
            R"({)" BACKEND
            R"(, "llm": {"use_backend": true, "api": "chat-completions"}, "stt": {"provider": "mock", "api_key": "@KEY@"}})",
            "llm.api", "value \"chat-completions\" is not supported (allowed: chat_completions, responses)" },
        FailureCase { "unknownProvider", R"({)" MODEL R"(, "stt": {"provider": "Deepgram"}})", "stt.provider",
            "value \"Deepgram\" is not supported (allowed: deepgram, soniox, openai_realtime, mock)" },
        FailureCase { "unknownMode", R"({)" MODEL R"(, "question_detection": {"mode": "LLM"}})",
            "question_detection.mode", "value \"LLM\" is not supported (allowed: llm, heuristic)" },
        FailureCase { "unknownSources", R"({)" MODEL R"(, "question_detection": {"sources": "all"}})",
            "question_detection.sources",
            "value \"all\" is not supported (allowed: system, microphone, both)" },

        FailureCase { "mockBehindDeepgram",
            R"({)" MODEL R"(, "stt": [{"provider": "deepgram"}, {"provider": "mock"}]})", "stt[1].provider",
            "the \"mock\" provider cannot be a fallback for a real one (deepgram): after a failure it would "
            "emit canned text instead of recognizing speech. Mock is allowed only as the primary provider in "
            "a fully mock config; remove it from the stt list." },
        FailureCase { "mockBehindSoniox",
            R"({)" MODEL
            R"(, "stt": [{"provider": "soniox"}, {"provider": "deepgram"}, {"provider": "mock"}]})",
            "stt[2].provider",
            "the \"mock\" provider cannot be a fallback for a real one (soniox): after a failure it would "
            "emit canned text instead of recognizing speech. Mock is allowed only as the primary provider in "
            "a fully mock config; remove it from the stt list." },

        FailureCase { "unsetVariable",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "env:MODEL_KEY"}})",
            "llm.api_key", "", "MODEL_KEY" },
        FailureCase { "emptyVariable",
            R"({"llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "env: MODEL_KEY\t"}})",
            "llm.api_key", "", "MODEL_KEY",
            { { QStringLiteral("MODEL_KEY"), QString() }, { QStringLiteral("OTHER_KEY"), sentinelKey } } },
        FailureCase { "variableWithoutName",
            R"({)" MODEL R"(, "stt": {"provider": "soniox", "api_key": "env:  "}})", "stt.api_key", "", "" }),
    [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
    const char* name;
    const char* json;
    const char* field; // the problem reported first
};

void PrintTo(const OrderCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResolverOrderTest : public ::testing::TestWithParam<OrderCase> { };

TEST_P(ResolverOrderTest, earliestProblemIsReported)
{
    const auto outcome = parseCapturing(test::document(GetParam().json));
    ASSERT_TRUE(outcome.error) << "the document was accepted";
    // The texts belong to ResolverFailureTest; here only the field matters, since it tells which
    // check ran first.
    EXPECT_EQ(outcome.error->field().toStdString(), GetParam().field);
    expectNoSentinel(outcome);
}

// Together the rows pin one order: backend, llm, llm_fallback, stt, persistence, turn_detection,
// question_detection, context. It is the resolver's own and not the document's, as in
// persistenceFirst, where persistence is written last but reported first. Speech entries are all
// read before the mock rule is applied: with deepgram, mock, whisper the unknown provider at
// stt[2] is reported, not the mock at stt[1]. The direct rows take one document with seven faults
// and mend one field per row, so each next check comes to light.
INSTANTIATE_TEST_SUITE_P(Documents, ResolverOrderTest,
    ::testing::Values(OrderCase { "backendBeforeModel",
                          R"({"backend": {"base_url": "http://example.com"}, "llm": {"api_key": "@KEY@"}})",
                          "backend.base_url" },
        OrderCase { "backendHttpBeforeQuery",
            R"({"backend": {"base_url": "http://example.com/?a"}, )" MODEL "}", "backend.base_url" },
        OrderCase { "modelBeforeFallback",
            R"({"llm": {"base_url": "https://m.example.com", "api_key": "@KEY@"}, "llm_fallback": {}})",
            "llm.model" },
        OrderCase { "fallbackModelBeforeItsTimeout",
            R"({)" MODEL
            R"(, "llm_fallback": {"base_url": "https://f.example.com", "first_token_timeout_seconds": 0}})",
            "llm_fallback.model" },
        OrderCase { "fallbackBeforeSpeech",
            R"({)" MODEL
            R"(, "llm_fallback": {"base_url": "https://f.example.com", "model": "f", "first_token_timeout_seconds": -1}, "stt": {}})",
            "llm_fallback.first_token_timeout_seconds" },
        OrderCase { "speechItemsBeforeMockRule",
            R"({)" MODEL
            R"(, "stt": [{"provider": "deepgram"}, {"provider": "mock"}, {"provider": "whisper"}]})",
            "stt[2].provider" },
        OrderCase { "mockRuleBeforePersistence",
            R"({)" MODEL
            R"(, "stt": [{"provider": "deepgram"}, {"provider": "mock"}], "persistence": {"retention_days": 0}})",
            "stt[1].provider" },
        OrderCase { "persistenceFirst",
            R"({)" MODEL
            R"(, "context": {"max_images": -1}, "question_detection": {"sensitivity": 2}, "turn_detection": {"pause_seconds": 0}, "persistence": {"retention_days": 0}})",
            "persistence.retention_days" },
        OrderCase { "turnDetectionNext",
            R"({)" MODEL
            R"(, "context": {"max_images": -1}, "question_detection": {"sensitivity": 2}, "turn_detection": {"min_speech_seconds": -1, "pause_seconds": 0}})",
            "turn_detection.pause_seconds" },
        OrderCase { "questionDetectionBeforeContext",
            R"({)" MODEL
            R"(, "context": {"max_images": -1}, "question_detection": {"sources": "none", "sensitivity": 2}})",
            "question_detection.sensitivity" },
        OrderCase { "modeBeforeSensitivity",
            R"({)" MODEL R"(, "question_detection": {"mode": "rules", "sensitivity": 2}})",
            "question_detection.mode" },
        OrderCase { "classifierBeforeSources",
            R"({)" MODEL
            R"(, "question_detection": {"sources": "none", "llm": {"base_url": "https://c.example.com"}}})",
            "question_detection.llm.model" },
        OrderCase { "historyBeforeImages",
            R"({)" MODEL R"(, "context": {"max_images": -1, "max_history_chars": -1}})",
            "context.max_history_chars" },
        // Within a direct model section: base_url, model, api, temperature, max_tokens, timeout_seconds,
        // api_key.
        OrderCase { "directBaseURL",
            R"({"llm": {"api_key": "env:NOPE", "timeout_seconds": 0, "max_tokens": 0, "temperature": 9, "api": "x", "base_url": "", "extra": "@KEY@"}})",
            "llm.base_url" },
        OrderCase { "directModel",
            R"({"llm": {"api_key": "env:NOPE", "timeout_seconds": 0, "max_tokens": 0, "temperature": 9, "api": "x", "base_url": "https://m.example.com", "extra": "@KEY@"}})",
            "llm.model" },
        OrderCase { "directAPI",
            R"({"llm": {"api_key": "env:NOPE", "timeout_seconds": 0, "max_tokens": 0, "temperature": 9, "api": "x", "model": "m", "base_url": "https://m.example.com", "extra": "@KEY@"}})",
            "llm.api" },
        OrderCase { "directTemperature",
            R"({"llm": {"api_key": "env:NOPE", "timeout_seconds": 0, "max_tokens": 0, "temperature": 9, "model": "m", "base_url": "https://m.example.com", "extra": "@KEY@"}})",
            "llm.temperature" },
        OrderCase { "directMaxTokens",
            R"({"llm": {"api_key": "env:NOPE", "timeout_seconds": 0, "max_tokens": 0, "model": "m", "base_url": "https://m.example.com", "extra": "@KEY@"}})",
            "llm.max_tokens" },
        OrderCase { "directTimeout",
            R"({"llm": {"api_key": "env:NOPE", "timeout_seconds": 0, "model": "m", "base_url": "https://m.example.com", "extra": "@KEY@"}})",
            "llm.timeout_seconds" },
        OrderCase { "directKey",
            R"({"llm": {"api_key": "env:NOPE", "model": "m", "base_url": "https://m.example.com", "extra": "@KEY@"}})",
            "llm.api_key" },
        // A proxied section: the missing backend first, then base_url before api_key, then the dialect.
        OrderCase { "proxyNeedsBackendFirst",
            R"({"llm": {"use_backend": true, "base_url": "https://m.example.com", "api_key": "@KEY@"}})",
            "llm.use_backend" },
        OrderCase { "proxyBaseURLBeforeKey",
            R"({)" BACKEND
            R"(, "llm": {"use_backend": true, "base_url": "https://m.example.com", "api_key": "@KEY@", "api": "responses"}})",
            "llm.base_url" },
        OrderCase { "proxyKeyBeforeDialect",
            R"({)" BACKEND R"(, "llm": {"use_backend": true, "api_key": "@KEY@", "api": "responses"}})",
            "llm.api_key" },
        OrderCase { "proxySttURLBeforeKey",
            R"({)" BACKEND "," MODEL
            R"(, "stt": {"use_backend": true, "url": "wss://s.example.com", "api_key": "k", "provider": "soniox"}})",
            "stt.url" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolverDefaultsTest, minimalDocumentGetsEveryDefault)
{
    // Kept so the variable can be put back: the test changes the environment of the whole process,
    // and later tests would otherwise see it.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/var/tmp/tessary-data");
    const auto outcome = parseCapturing(test::document("{" MODEL "}"));
    // The message reads outcome.error, which is there when config is not; the streamed part runs
    // only on a failure.
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    const AppConfig& c = *outcome.config;

    EXPECT_EQ(c.llm.baseURL, QUrl(QStringLiteral("https://models.example.com/v1")));
    EXPECT_EQ(c.llm.apiKey, Secret(sentinelKey));
    EXPECT_EQ(c.llm.model, QStringLiteral("m"));
    EXPECT_EQ(c.llm.api, LLMAPI::chatCompletions);
    EXPECT_TRUE(c.llm.extraHeaders.isEmpty());
    // An unset temperature or token limit stays absent instead of getting a number, unlike
    // timeout_seconds, which becomes 60.
    EXPECT_EQ(c.llm.temperature, std::nullopt);
    EXPECT_EQ(c.llm.maxTokens, std::nullopt);
    EXPECT_TRUE(c.llm.supportsImages);
    EXPECT_EQ(c.llm.timeoutSeconds, 60);
    EXPECT_FALSE(c.llm.useBackend);

    EXPECT_EQ(c.llmFallback, std::nullopt);
    // The timeout for the fallback's first token has its default of 8 although there is no
    // fallback.
    EXPECT_EQ(c.llmFallbackFirstTokenTimeout, 8);
    EXPECT_EQ(c.stt, std::nullopt);
    EXPECT_TRUE(c.sttFallbacks.isEmpty());

    EXPECT_TRUE(c.audio.system);
    EXPECT_FALSE(c.audio.microphone);
    EXPECT_EQ(c.audio.microphoneDevice, std::nullopt);

    EXPECT_FALSE(c.persistence.enabled);
    EXPECT_EQ(c.persistence.retentionDays, std::nullopt);
    EXPECT_EQ(c.persistence.directory, std::nullopt);
    // directoryURL reads the environment when it is called, not when the document is parsed: the
    // same config gives /var/tmp/tessary-data here and the folder under the home directory once
    // the variable is gone. The closing slash is part of the expected URL.
    EXPECT_EQ(c.persistence.directoryURL(),
        QUrl::fromLocalFile(QStringLiteral("/var/tmp/tessary-data/Interview Tessary/")));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(c.persistence.directoryURL(),
        QUrl::fromLocalFile(QDir::homePath() + QStringLiteral("/.local/share/Interview Tessary/")));
    // A null array is what qgetenv gives for a variable that was not set, and then the variable
    // simply stays unset.
    if (!dataHome.isNull())
        qputenv("XDG_DATA_HOME", dataHome);

    EXPECT_EQ(c.turnDetection.pauseSeconds, 0.7);
    EXPECT_EQ(c.turnDetection.minSpeechSeconds, 0.25);
    EXPECT_EQ(c.turnDetection.maxTurnSeconds, 30);

    // With no section the mode is heuristic and there is no classifier model. The system's audio
    // is the one source, which agrees with the audio defaults above: system on, microphone off.
    EXPECT_EQ(c.questionDetection.mode, QuestionDetectionMode::heuristic);
    EXPECT_EQ(c.questionDetection.sensitivity, 0.5);
    EXPECT_EQ(c.questionDetection.llm, std::nullopt);
    EXPECT_EQ(c.questionDetection.sources, QuestionSourcesMode::system);

    EXPECT_EQ(c.context.resume, QString());
    EXPECT_EQ(c.context.role, QString());
    EXPECT_EQ(c.context.language, QStringLiteral("en"));
    EXPECT_EQ(c.context.answerStyle, QStringLiteral("concise"));
    EXPECT_EQ(c.context.maxHistoryChars, 12000);
    EXPECT_EQ(c.context.maxImages, 3);

    EXPECT_TRUE(c.window.alwaysOnTop);
    EXPECT_TRUE(c.window.hideFromScreenShare);
    EXPECT_EQ(c.backend, std::nullopt);
    EXPECT_TRUE(c.warnings.isEmpty());
    EXPECT_FALSE(c.usesBackend());
    expectNoSentinel(outcome);
}

TEST(ResolverDefaultsTest, emptySectionsMeanDefaults)
{
    // Parses the smallest valid document to compare against: an empty object must resolve exactly
    // like a section that is left out. That does not hold for backend and llm_fallback, where an
    // empty object fails for want of a required field.
    const auto minimal = parseCapturing(test::document("{" MODEL "}"));
    const auto empty
        = parseCapturing(test::document("{" MODEL R"(, "audio": {}, "persistence": {}, "turn_detection": {},
        "question_detection": {}, "context": {}, "window": {}})"));
    ASSERT_TRUE(minimal.config);
    ASSERT_TRUE(empty.config);
    EXPECT_TRUE(*minimal.config == *empty.config);
}

TEST(ResolverValuesTest, boundariesAndBlankTextsPass)
{
    // Puts numbers on the very edge of what is allowed: temperature 0 and 2, sensitivity 1,
    // max_tokens and retention_days 1, and 0 for max_history_chars, max_images and
    // min_speech_seconds. Values past those edges are refused in the failure table above.
    const auto outcome = parseCapturing(test::document(R"({
        "llm": {"base_url": "  https://models.example.com/v1\t", "model": " m ", "api_key": "@KEY@", "temperature": 0,
                "max_tokens": 1, "extra_headers": {"X-Team": " a "}, "supports_images": false, "api": "responses"},
        "llm_fallback": {"base_url": "https://f.example.com", "model": "f", "temperature": 2, "first_token_timeout_seconds": 2.5},
        "question_detection": {"sensitivity": 1, "mode": "llm", "sources": "both"},
        "context": {"max_history_chars": 0, "max_images": 0, "resume": " r ", "language": "de", "answer_style": "brief"},
        "persistence": {"enabled": true, "retention_days": 1, "directory": " \t "},
        "audio": {"system": false, "microphone": true, "microphone_device": ""},
        "turn_detection": {"min_speech_seconds": 0, "pause_seconds": 0.1, "max_turn_seconds": 5},
        "window": {"always_on_top": false, "hide_from_screen_share": false}
    })"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    const AppConfig& c = *outcome.config;
    EXPECT_EQ(c.llm.baseURL, QUrl(QStringLiteral("https://models.example.com/v1")));
    EXPECT_EQ(c.llm.model, QStringLiteral("m"));
    // Zero is a value of its own here and must not be taken for an unset temperature.
    EXPECT_EQ(c.llm.temperature, 0.0);
    EXPECT_EQ(c.llm.maxTokens, 1);
    EXPECT_EQ(c.llm.api, LLMAPI::responses);
    // The header value, like the resume text below, keeps its blanks, unlike the address and the
    // model name.
    EXPECT_EQ(c.llm.extraHeaders.value(QStringLiteral("X-Team")), QStringLiteral(" a "));
    EXPECT_FALSE(c.llm.supportsImages);
    ASSERT_TRUE(c.llmFallback);
    EXPECT_EQ(c.llmFallback->temperature, 2.0);
    EXPECT_EQ(c.llmFallbackFirstTokenTimeout, 2.5);
    EXPECT_EQ(c.questionDetection.sensitivity, 1);
    EXPECT_EQ(c.questionDetection.mode, QuestionDetectionMode::llm);
    EXPECT_EQ(c.questionDetection.sources, QuestionSourcesMode::both);
    EXPECT_EQ(c.context.maxHistoryChars, 0);
    EXPECT_EQ(c.context.maxImages, 0);
    EXPECT_EQ(c.context.resume, QStringLiteral(" r "));
    EXPECT_EQ(c.context.language, QStringLiteral("de"));
    EXPECT_EQ(c.context.answerStyle, QStringLiteral("brief"));
    EXPECT_TRUE(c.persistence.enabled);
    EXPECT_EQ(c.persistence.retentionDays, 1);
    // A directory made of blanks counts as not given, even with persistence enabled, so the
    // default location applies; the empty microphone_device is dropped likewise.
    EXPECT_EQ(c.persistence.directory, std::nullopt);
    EXPECT_FALSE(c.audio.system);
    EXPECT_TRUE(c.audio.microphone);
    EXPECT_EQ(c.audio.microphoneDevice, std::nullopt);
    EXPECT_EQ(c.turnDetection.minSpeechSeconds, 0);
    EXPECT_FALSE(c.window.alwaysOnTop);
    EXPECT_FALSE(c.window.hideFromScreenShare);
    expectNoSentinel(outcome);
}

TEST(ResolverValuesTest, textsAreKeptAsWritten)
{
    // Blank texts are dropped, but texts with something in them are stored with the blanks around
    // them. The resolver neither trims these values nor expands the tilde.
    const auto outcome = parseCapturing(test::document(R"({)" MODEL R"(,
        "persistence": {"directory": " ~/sessions "},
        "audio": {"microphone_device": " USB Mic "},
        "stt": {"provider": "soniox", "model": " stt-rt ", "language": " en ", "url": "wss://stt.example.com/x"}})"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    EXPECT_EQ(outcome.config->persistence.directory, QStringLiteral(" ~/sessions "));
    EXPECT_EQ(outcome.config->audio.microphoneDevice, QStringLiteral(" USB Mic "));
    ASSERT_TRUE(outcome.config->stt);
    // Unlike llm.model, which is trimmed, the speech model keeps its blanks; so does the speech
    // language.
    EXPECT_EQ(outcome.config->stt->model, QStringLiteral(" stt-rt "));
    EXPECT_EQ(outcome.config->stt->language, QStringLiteral(" en "));
    EXPECT_EQ(outcome.config->stt->url, QUrl(QStringLiteral("wss://stt.example.com/x")));
}

TEST(ResolverProxyTest, proxiedSectionsUseTheBackendAddresses)
{
    // Uses the fields that a proxied section may carry. An empty base_url, url or api_key counts
    // as absent and is accepted, so a document can keep the fields without using them. The second
    // speech entry goes straight to its provider, which shows that one list can hold both sorts.
    const auto outcome = parseCapturing(test::document(R"({
        "backend": {"base_url": " https://api.example.com/base/ "},
        "llm": {"use_backend": true, "base_url": "", "api_key": "", "model": "  ", "max_tokens": 1024, "temperature": 0.3},
        "question_detection": {"llm": {"use_backend": true, "model": "small", "api": "chat_completions"}},
        "stt": [{"use_backend": true, "model": "nova", "language": "en", "url": "", "api_key": ""},
                {"provider": "soniox", "api_key": "@KEY@"}]
    })"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    const AppConfig& c = *outcome.config;
    ASSERT_TRUE(c.backend);
    // Only the blanks go: the stored backend address keeps its closing slash, while the addresses
    // made from it join with a single one, as in "/base/" and "llm/v1" giving "/base/llm/v1".
    EXPECT_EQ(c.backend->baseURL, QUrl(QStringLiteral("https://api.example.com/base/")));

    EXPECT_EQ(c.llm.baseURL, QUrl(QStringLiteral("https://api.example.com/base/llm/v1")));
    // A blank model in a proxied section falls back to "default", whereas a direct section with a
    // blank model is refused. A name that is given is kept, like "small" below.
    EXPECT_EQ(c.llm.model, QStringLiteral("default"));
    EXPECT_EQ(c.llm.apiKey, std::nullopt);
    EXPECT_EQ(c.llm.api, LLMAPI::chatCompletions);
    EXPECT_EQ(c.llm.maxTokens, 1024);
    EXPECT_EQ(c.llm.temperature, 0.3);
    EXPECT_EQ(c.llm.timeoutSeconds, 60);
    EXPECT_TRUE(c.llm.useBackend);
    ASSERT_TRUE(c.questionDetection.llm);
    EXPECT_EQ(c.questionDetection.llm->model, QStringLiteral("small"));
    EXPECT_TRUE(c.questionDetection.llm->useBackend);

    ASSERT_TRUE(c.stt);
    // The entry names no provider. A proxied one gets deepgram, the one speech provider the
    // backend passes on, while a direct entry without a provider is an error.
    EXPECT_EQ(c.stt->provider, STTProvider::deepgram);
    EXPECT_EQ(c.stt->url, QUrl(QStringLiteral("wss://api.example.com/base/stt/v1/listen")));
    EXPECT_EQ(c.stt->apiKey, std::nullopt);
    // The document asks for "nova", yet a proxied speech section ends up with no model; the
    // language beside it is kept.
    EXPECT_EQ(c.stt->model, std::nullopt);
    EXPECT_EQ(c.stt->language, QStringLiteral("en"));
    EXPECT_TRUE(c.stt->useBackend);
    ASSERT_EQ(c.sttFallbacks.size(), 1);
    EXPECT_EQ(c.sttFallbacks.at(0).provider, STTProvider::soniox);
    // The direct entry keeps its own key, while the proxied sections have none.
    EXPECT_EQ(c.sttFallbacks.at(0).apiKey, Secret(sentinelKey));
    EXPECT_TRUE(c.usesBackend());
    EXPECT_TRUE(c.warnings.isEmpty());
    expectNoSentinel(outcome);
}

TEST(ResolverProxyTest, localHttpBackendGivesAPlainWebSocket)
{
    // Speech follows the backend's scheme: https became wss in the test above, and http to
    // localhost gives ws here. The port 8080 is carried into both addresses. The key sits on the
    // fallback, since a proxied section may not have one.
    const auto outcome = parseCapturing(test::document(R"({"backend": {"base_url": "http://localhost:8080"},
        "llm": {"use_backend": true}, "stt": {"use_backend": true, "provider": "deepgram"},
        "llm_fallback": {"base_url": "https://f.example.com", "model": "f", "api_key": "@KEY@"}})"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    EXPECT_EQ(outcome.config->llm.baseURL, QUrl(QStringLiteral("http://localhost:8080/llm/v1")));
    ASSERT_TRUE(outcome.config->stt);
    EXPECT_EQ(outcome.config->stt->url, QUrl(QStringLiteral("ws://localhost:8080/stt/v1/listen")));
}

TEST(ResolverSpeechTest, listsGivePrimaryAndFallbacks)
{
    // The first entry of the list becomes the primary provider and the rest follow as fallbacks in
    // their written order.
    const auto twoReal = parseCapturing(test::document(
        "{" MODEL R"(, "stt": [{"provider": "deepgram", "api_key": "@KEY@"}, {"provider": "soniox"}]})"));
    ASSERT_TRUE(twoReal.config);
    ASSERT_TRUE(twoReal.config->stt);
    EXPECT_EQ(twoReal.config->stt->provider, STTProvider::deepgram);
    ASSERT_EQ(twoReal.config->sttFallbacks.size(), 1);
    EXPECT_EQ(twoReal.config->sttFallbacks.at(0).provider, STTProvider::soniox);

    // A mock primary may be backed by anything.
    const auto mockFirst = parseCapturing(test::document(
        "{" MODEL
        R"(, "stt": [{"provider": "mock"}, {"provider": "openai_realtime"}, {"provider": "mock"}]})"));
    // The rule against a mock fallback looks at the primary provider. Here the third entry is a
    // mock behind openai_realtime, but as the first is a mock too, the document is accepted with
    // two fallbacks.
    ASSERT_TRUE(mockFirst.config) << mockFirst.error->errorDescription().toStdString();
    EXPECT_EQ(mockFirst.config->stt->provider, STTProvider::mock);
    EXPECT_EQ(mockFirst.config->sttFallbacks.size(), 2);
}

TEST_F(ResolverDocumentTest, secretReferencesResolve)
{
    QFile keyFile(path(QStringLiteral("model.key")));
    ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly));
    // The blanks before the key and the line ending after it are not part of it: what a key file
    // holds is trimmed, which allows files saved by an editor with a closing line break.
    keyFile.write((QStringLiteral("  ") + sentinelKey + QStringLiteral("\r\n")).toUtf8());
    // Closed before parsing, because QFile buffers what is written and the resolver could
    // otherwise read a file that is still empty.
    keyFile.close();

    const auto outcome = parseCapturing(expand(R"({
        "llm": {"base_url": "https://m.example.com", "model": "m", "api_key": "file: @DIR@/model.key "},
        "llm_fallback": {"base_url": "https://f.example.com", "model": "f", "api_key": "env: FALLBACK_KEY "},
        "stt": {"provider": "deepgram", "api_key": " literal key "}
    })")
                                            .toUtf8(),
        { { QStringLiteral("FALLBACK_KEY"), QStringLiteral(" spaced ") + sentinelKey } });
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    EXPECT_EQ(outcome.config->llm.apiKey, Secret(sentinelKey));
    ASSERT_TRUE(outcome.config->llmFallback);
    // The name after "env:" is trimmed, so " FALLBACK_KEY " finds the variable, but its value is
    // used as it stands, leading blank included.
    EXPECT_EQ(outcome.config->llmFallback->apiKey, Secret(QStringLiteral(" spaced ") + sentinelKey));
    // Without a known prefix the text itself is the key and is kept to the last blank.
    EXPECT_EQ(outcome.config->stt->apiKey, Secret(QStringLiteral(" literal key ")));
    expectNoSentinel(outcome);
}

// Backends over plain http are allowed on this machine and on private networks only.
class LocalHttpBackendTest : public ::testing::TestWithParam<const char*> { };

TEST_P(LocalHttpBackendTest, isAccepted)
{
    // The two-argument form of arg() replaces both places in one pass, so nothing inside the
    // address can be taken for a place marker. The mock speech section is there to carry the
    // sentinel, as the proxied model section may not have a key.
    const QString json = QStringLiteral(R"({"backend": {"base_url": "%1"}, "llm": {"use_backend": true},
        "stt": {"provider": "mock", "api_key": "%2"}})")
                             .arg(QString::fromUtf8(GetParam()), sentinelKey);
    const auto outcome = parseCapturing(json.toUtf8());
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    EXPECT_EQ(outcome.config->backend->baseURL.scheme(), QStringLiteral("http"));
    expectNoSentinel(outcome);
}

INSTANTIATE_TEST_SUITE_P(Hosts, LocalHttpBackendTest,
    ::testing::Values("http://localhost", "HTTP://LOCALHOST:3000/api", "http://dev.localhost",
        "http://192.168.0.5", "http://10.1.2.3:8080", "http://[::1]", "http://[::1]:8080", "http://[fd12::1]",
        "http://[fd12::1]:9000", "http://[fe80::1]", "http://172.16.0.1", "http://169.254.1.1",
        "http://127.1"));

TEST(LoopbackOrPrivateTest, followsTheHostRules)
{
    for (const char* host :
        { "localhost", "LOCALHOST", "a.localhost", "[::1]", "::1", "[fd12::1]", "fc00::", "FE80::1",
            "10.0.0.1", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.168.1.1" })
        EXPECT_TRUE(isLoopbackOrPrivate(QString::fromUtf8(host))) << host;
    for (const char* host : { "", "example.com", "localhost.example.com", "local", "172.32.0.1", "172.15.0.1",
             "169.253.1.1", "192.169.0.1", "11.0.0.1", "10.0.0", "10.0.0.1.5", "10.0.0.x", "10.a.0.1",
             "8.8.8.8", "2001:db8::1", "::ffff:10.0.0.1", "fe8::1", "box.local", "BOX.LOCAL" })
        EXPECT_FALSE(isLoopbackOrPrivate(QString::fromUtf8(host))) << host;
}

TEST(InsecureURLWarningTest, modelAndSpeechSectionsWarnInTheirOrder)
{
    // The sections are written in another order than the one expected below, where the warnings
    // come as llm, question_detection.llm, llm_fallback, stt. Public http for a model or speech
    // service is accepted with a warning, while the same for the backend is an error.
    const auto outcome = parseCapturing(test::document(R"({
        "llm_fallback": {"base_url": "http://fallback.example.com", "model": "f", "api_key": "@KEY@"},
        "question_detection": {"llm": {"base_url": "HTTP://[2001:db8::1]:8000/v1", "model": "c", "api_key": "@KEY@"}},
        "llm": {"base_url": "http://203.0.113.9/v1", "model": "m", "api_key": "@KEY@"},
        "stt": {"provider": "deepgram", "url": "ws://stt.example.com", "api_key": "@KEY@"}
    })"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    const QString tail
        = QStringLiteral(" and api_key is set: the key would be sent in plaintext. Use https.");
    EXPECT_EQ(outcome.config->warnings,
        (QStringList {
            QStringLiteral("llm.base_url uses http on host \"203.0.113.9\"") + tail,
            QStringLiteral("question_detection.llm.base_url uses http on host \"2001:db8::1\"") + tail,
            QStringLiteral("llm_fallback.base_url uses http on host \"fallback.example.com\"") + tail,
            QStringLiteral(
                "stt.url uses ws on host \"stt.example.com\" and api_key is set: the key would be sent "
                "in plaintext. Use wss."),
        }));
    expectNoSentinel(outcome);
}

// Speech services get the model's warning: a key over plain ws or http to a public host.
struct SpeechURLCase {
    const char* name;
    const char* stt; // the "stt" value
    QStringList warnings; // the texts, each with the common tail
};

class SpeechURLWarningTest : public ::testing::TestWithParam<SpeechURLCase> { };

TEST_P(SpeechURLWarningTest, warnsForAKeyOverPlainTransportToAPublicHost)
{
    const SpeechURLCase& c = GetParam();
    // The model section uses https and has no key, so it cannot warn: whatever appears comes from
    // the speech value under test. That value is inserted as raw JSON, which lets a row give
    // either one object or a list.
    const QByteArray json
        = QByteArray(R"({"llm": {"base_url": "https://m.example.com", "model": "m"}, "stt": )") + c.stt + "}";
    const auto outcome = parseCapturing(test::document(json.constData()));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    QStringList expected;
    // The row states only the first part of the text; the advice follows from its scheme. The
    // blanks around "ws" make sure that the word itself is found, as in "uses ws on", and not the
    // letters inside a host name.
    for (const QString& w : c.warnings)
        expected.append(w + QStringLiteral(" and api_key is set: the key would be sent in plaintext. Use ")
            + (w.contains(QLatin1String(" ws ")) ? QStringLiteral("wss.") : QStringLiteral("https.")));
    // Comparing the whole list means that a row without warnings also checks that none appear.
    EXPECT_EQ(outcome.config->warnings, expected);
    expectNoSentinel(outcome);
}

// A warning needs three things together: ws or http, a host that is not local or private, and a
// key. The rows secure, loopback, privateNetwork and noKey each take one away. In providerAddress
// the section gives no url at all, so there is no address to warn about. A single object is
// reported as "stt.url", an entry of a list by its index, as "stt[1].url". A ".local" name counts
// as public here, just as it does for the backend.
INSTANTIATE_TEST_SUITE_P(Cases, SpeechURLWarningTest,
    ::testing::Values(
        SpeechURLCase { "plainWebSocket",
            R"({"provider": "deepgram", "url": "ws://stt.example.com/v1/listen", "api_key": "@KEY@"})",
            { QStringLiteral("stt.url uses ws on host \"stt.example.com\"") } },
        SpeechURLCase { "plainHttpInCapitals",
            R"({"provider": "deepgram", "url": "HTTP://203.0.113.9:8080", "api_key": "@KEY@"})",
            { QStringLiteral("stt.url uses http on host \"203.0.113.9\"") } },
        SpeechURLCase { "multicastDNSName",
            R"({"provider": "deepgram", "url": "ws://box.local/listen", "api_key": "@KEY@"})",
            { QStringLiteral("stt.url uses ws on host \"box.local\"") } },
        SpeechURLCase { "fallbackOnly",
            R"([{"provider": "deepgram", "url": "wss://stt.example.com", "api_key": "@KEY@"},
                {"provider": "deepgram", "url": "ws://[2001:db8::1]:9000", "api_key": "@KEY@"}])",
            { QStringLiteral("stt[1].url uses ws on host \"2001:db8::1\"") } },
        SpeechURLCase {
            "secure", R"({"provider": "deepgram", "url": "wss://stt.example.com", "api_key": "@KEY@"})", {} },
        SpeechURLCase {
            "loopback", R"({"provider": "deepgram", "url": "ws://127.0.0.1:9000", "api_key": "@KEY@"})", {} },
        SpeechURLCase { "privateNetwork",
            R"({"provider": "deepgram", "url": "ws://192.168.1.20", "api_key": "@KEY@"})", {} },
        SpeechURLCase { "noKey", R"({"provider": "deepgram", "url": "ws://stt.example.com"})", {} },
        SpeechURLCase { "providerAddress", R"({"provider": "deepgram", "api_key": "@KEY@"})", {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InsecureURLWarningTest, localHostsHttpsAndKeylessSectionsDoNotWarn)
{
    // Each section lacks one condition for the warning: the main model is on loopback, the
    // fallback has no key, and the classifier uses https.
    const auto outcome = parseCapturing(test::document(R"({
        "llm": {"base_url": "http://127.0.0.1:11434/v1", "model": "m", "api_key": "@KEY@"},
        "llm_fallback": {"base_url": "http://models.example.com", "model": "f"},
        "question_detection": {"llm": {"base_url": "https://c.example.com", "model": "c", "api_key": "@KEY@"}}
    })"));
    ASSERT_TRUE(outcome.config) << outcome.error->errorDescription().toStdString();
    EXPECT_TRUE(outcome.config->warnings.isEmpty());
}

} // namespace
} // namespace tessary
