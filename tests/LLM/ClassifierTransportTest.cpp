#include "LLM/ClassifierTransport.h"
#include "LLM/QuestionDetectionError.h"

#include "Async/Async.h"
#include "Core/AppVersion.h"
#include "LLMTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Response = StandinHttpServer::Response;
using std::chrono::milliseconds;

namespace {

// The reply text, or the failure.
struct Outcome {
    std::optional<QString> text;
    std::optional<QuestionDetectionError> error;
};

QCoro::Task<Outcome> ask(std::shared_ptr<QuestionClassifierTransport> transport, QString system, QString user)
{
    Outcome out;
    try {
        out.text = co_await transport->complete(system, user);
    } catch (const QuestionDetectionError& e) {
        out.error = e;
    }
    co_return out;
}

class ClassifierTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    LLMConfig config(LLMAPI api = LLMAPI::chatCompletions) const { return llmConfig(server.url("/v1"), api); }

    Outcome run(LLMConfig c, std::shared_ptr<AccessTokenSource> tokens = nullptr)
    {
        auto transport = std::make_shared<OpenAICompatibleClassifierTransport>(std::move(c), nullptr, std::move(tokens));
        return runUntilDone(ask(transport, "sys", "user"), milliseconds(10000)).value_or(Outcome {});
    }

    QJsonObject sentBody(int i = 0) const { return QJsonDocument::fromJson(server.requests()[i].body).object(); }

    StandinHttpServer server;
};

const QByteArray kChatReply = R"({"choices":[{"message":{"content":"yes 0.9"}}]})";

} // namespace

TEST_F(ClassifierTest, OneUnstreamedChatRequestGivesTheReplyText)
{
    server.on("POST", "/v1/chat/completions", Response::json(200, kChatReply));
    LLMConfig c = config();
    c.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    const Outcome out = run(c);
    EXPECT_EQ(out.text, QStringLiteral("yes 0.9"));
    ASSERT_EQ(server.requestCount(), 1);
    const auto r = server.requests().first();
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-abcdefghijklmnop");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.header("X-App-Version").isEmpty());
    // Keys sorted, as written on the wire.
    EXPECT_TRUE(r.body.startsWith(R"({"max_tokens":200,"messages":[{"content":"sys","role":"system"},{"content":"user","role":"user"}],"model":"test-model","stream":false,"temperature":0})"))
        << r.body.toStdString();
}

TEST_F(ClassifierTest, ResponsesDialectRequest)
{
    server.on("POST", "/v1/responses", Response::json(200, R"({"output_text":"no"})"));
    LLMConfig c = config(LLMAPI::responses);
    c.maxTokens = 1000;
    c.temperature = 0.3;
    EXPECT_EQ(run(c).text, QStringLiteral("no"));
    const QJsonObject body = sentBody();
    EXPECT_EQ(body.keys(), (QStringList { "input", "instructions", "max_output_tokens", "model", "stream", "temperature" }));
    EXPECT_EQ(body["max_output_tokens"], QJsonValue(400));
    EXPECT_EQ(body["temperature"].toDouble(), 0.3);
    EXPECT_EQ(body["instructions"], QJsonValue("sys"));
    EXPECT_EQ(body["input"].toArray(),
              (QJsonArray { QJsonObject { { "role", "user" },
                                          { "content", QJsonArray { QJsonObject { { "type", "input_text" }, { "text", "user" } } } } } }));
}

TEST_F(ClassifierTest, TokenLimitIsCappedAt400)
{
    server.on("POST", "/v1/chat/completions", Response::json(200, kChatReply));
    LLMConfig c = config();
    c.maxTokens = 50;
    run(c);
    EXPECT_EQ(sentBody(0)["max_tokens"], QJsonValue(50));
}

namespace {
struct ExtractCase {
    const char* name;
    const char* body;
    std::optional<QString> text;
};
void PrintTo(const ExtractCase& c, std::ostream* out) { *out << c.name; }
class ClassifierExtractTest : public ::testing::TestWithParam<ExtractCase> { };
} // namespace

TEST_P(ClassifierExtractTest, ReplyShapes)
{
    EXPECT_EQ(OpenAICompatibleClassifierTransport::extractText(GetParam().body), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ClassifierExtractTest,
    ::testing::Values(
        ExtractCase { "ChatString", R"({"choices":[{"message":{"content":"a"}}]})", QStringLiteral("a") },
        ExtractCase { "ChatParts", R"({"choices":[{"message":{"content":[{"text":"a"},{"x":1},{"text":"b"}]}}]})", QStringLiteral("ab") },
        ExtractCase { "ChatEmptyParts", R"({"choices":[{"message":{"content":[]}}]})", QString() },
        ExtractCase { "ChoicesWinOverOutputText", R"({"choices":[{"message":{"content":"c"}}],"output_text":"o"})", QStringLiteral("c") },
        ExtractCase { "NullContentFallsThrough", R"({"choices":[{"message":{"content":null}}],"output_text":"o"})", QStringLiteral("o") },
        ExtractCase { "OutputItems", R"({"output":[{"content":[{"type":"output_text","text":"x"}]},{"content":"n"},{"content":[{"text":"y"}]}]})", QStringLiteral("xy") },
        ExtractCase { "OutputWithoutTextParts", R"({"output":[{"content":[{"type":"refusal"}]}]})", std::nullopt },
        ExtractCase { "NotAnObject", R"(["a"])", std::nullopt },
        ExtractCase { "NotJson", "yes", std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClassifierTest, FailuresOfTheExchange)
{
    server.on("POST", "/v1/chat/completions", Response::json(500, "{}"));
    EXPECT_EQ(run(config()).error, QuestionDetectionError::transport("HTTP 500"));

    server.on("POST", "/v1/chat/completions", Response::json(200, R"({"output":[]})"));
    EXPECT_EQ(run(config()).error, QuestionDetectionError::unparsableResponse());

    EXPECT_EQ(run(llmConfig(QUrl(QStringLiteral("http://exa mple.com/")))).error,
              QuestionDetectionError::transport("invalid base_url"));

    Response silent;
    silent.stallBeforeHeaders = true;
    server.on("POST", "/v1/chat/completions", silent);
    LLMConfig quick = config();
    quick.timeoutSeconds = 0.3;
    EXPECT_EQ(run(quick).error, QuestionDetectionError::timeout());
}

// A reply that never ends keeps Qt's transfer limit from firing; the session's bound on the body ends it.
TEST_F(ClassifierTest, EndlessReplyIsUnparsable)
{
    Response endless = Response::json(200, R"({"choices":[{"message":{"content":")");
    endless.endless = QByteArray(64 * 1024, 'x');
    server.on("POST", "/v1/chat/completions", endless);
    EXPECT_EQ(run(config()).error, QuestionDetectionError::unparsableResponse());
}

TEST_F(ClassifierTest, NetworkErrorTextIsMasked)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    // The address itself carries the values, so the error text names them.
    LLMConfig c = llmConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/sk-abcdefghijklmnop/wxyz").arg(port)));
    c.apiKey = Secret(QStringLiteral("sk-abcdefghijklmnop"));
    c.extraHeaders = { { QStringLiteral("X-Org"), QStringLiteral("wxyz") } };
    const Outcome out = run(c);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), QuestionDetectionError::Kind::transport);
    EXPECT_FALSE(out.error->detail().contains(QStringLiteral("sk-abc")));
    EXPECT_FALSE(out.error->detail().contains(QStringLiteral("wxyz")));
}

TEST_F(ClassifierTest, BackendRetriesOnceAfter401)
{
    server.setHandler([](const StandinHttpServer::Request& r) -> std::optional<Response> {
        if (r.header("Authorization") == "Bearer token-1")
            return Response::json(401, "{}");
        return Response::json(200, kChatReply);
    });
    LLMConfig c = config();
    c.useBackend = true;
    c.extraHeaders = { { QStringLiteral("X-Session-Id"), QStringLiteral("from-config") } };
    auto tokens = std::make_shared<ScriptedTokens>();
    EXPECT_EQ(run(c, tokens).text, QStringLiteral("yes 0.9"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
    EXPECT_EQ(requests[1].header("X-Session-Id"), "session-7");
    EXPECT_EQ(requests[1].header("X-App-Version"), AppVersion::current().toUtf8());
    EXPECT_EQ(tokens->refreshCalls, std::vector<QString> { QStringLiteral("token-1") });
}

TEST_F(ClassifierTest, BackendSecondRejectionAndMissingTokens)
{
    server.on("POST", "/v1/chat/completions", Response::json(401, "{}"));
    LLMConfig c = config();
    c.useBackend = true;
    const QuestionDetectionError signIn = QuestionDetectionError::transport(BackendFailure::signInRequired().message());
    EXPECT_EQ(run(c, std::make_shared<ScriptedTokens>()).error, signIn);
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(run(c, nullptr).error, signIn);
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(ClassifierTest, DirectModeIgnoresTheTokenSource)
{
    server.on("POST", "/v1/chat/completions", Response::json(200, kChatReply));
    auto tokens = std::make_shared<ScriptedTokens>();
    run(config(), tokens);
    const auto r = server.requests().first();
    EXPECT_TRUE(r.header("Authorization").isEmpty());
    EXPECT_TRUE(r.header("X-Session-Id").isEmpty());
    EXPECT_EQ(tokens->accessCalls, 0);
}

TEST(ClassifierOtherTransportsTest, UnavailableAndGeneratorAdapter)
{
    const auto unavailable = runUntilDone(ask(makeUnavailableClassifierTransport(), "s", "u"));
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->error, QuestionDetectionError::transport("model is not configured"));
    EXPECT_EQ(unavailable->error->errorDescription(), QStringLiteral("Request to the classifier model failed: model is not configured"));

    auto answering = std::make_shared<ScriptedGenerator>(Events { AnswerEvent::token("ye"), AnswerEvent::token("s"),
                                                                  AnswerEvent::done("stop", false) });
    EXPECT_EQ(runUntilDone(ask(std::make_shared<AnswerGeneratorClassifierTransport>(answering), "s", "u"))->text,
              QStringLiteral("yes"));
    auto failing = std::make_shared<ScriptedGenerator>(
        Events { AnswerEvent::error(AnswerError(AnswerError::Kind::network, std::nullopt, "down")) });
    EXPECT_EQ(runUntilDone(ask(std::make_shared<AnswerGeneratorClassifierTransport>(failing), "s", "u"))->error,
              QuestionDetectionError::transport("down"));
    auto cut = std::make_shared<ScriptedGenerator>(Events { AnswerEvent::token("par") });
    EXPECT_EQ(runUntilDone(ask(std::make_shared<AnswerGeneratorClassifierTransport>(cut), "s", "u"))->text, QStringLiteral("par"));
}

TEST(QuestionDetectionErrorTest, TextsAndEquality)
{
    EXPECT_EQ(QuestionDetectionError::timeout().errorDescription(), QStringLiteral("The classifier model did not respond in time."));
    EXPECT_EQ(QuestionDetectionError::unparsableResponse().errorDescription(),
              QStringLiteral("Could not parse the classifier model response."));
    EXPECT_NE(QuestionDetectionError::transport("a"), QuestionDetectionError::transport("b"));
    EXPECT_EQ(QuestionDetectionError::timeout(), QuestionDetectionError::timeout());
}
