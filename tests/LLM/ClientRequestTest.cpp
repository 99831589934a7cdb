#include "LLM/OpenAICompatibleClient.h"
#include "LLM/PromptBuilder.h"

#include "LLMTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QByteArray>
#include <QList>
#include <gtest/gtest.h>

#include <algorithm>

using namespace tessary;
using namespace tessary::test;

namespace {
struct PathCase {
    const char* base;
    LLMAPI api;
    const char* expected;
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.base; }
class ClientAddressTest : public ::testing::TestWithParam<PathCase> { };
} // namespace

TEST_P(ClientAddressTest, EndpointIsAppendedToTheBasePath)
{
    const PathCase& c = GetParam();
    OpenAICompatibleClient client(llmConfig(QUrl(QString::fromUtf8(c.base)), c.api));
    EXPECT_EQ(client.makeURLRequest(answerRequest(), std::nullopt, std::nullopt).request.url().toString(),
              QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ClientAddressTest,
    ::testing::Values(PathCase { "https://api.example.com/v1", LLMAPI::chatCompletions, "https://api.example.com/v1/chat/completions" },
                      PathCase { "https://api.example.com/v1/", LLMAPI::responses, "https://api.example.com/v1/responses" },
                      PathCase { "https://api.example.com/a/b", LLMAPI::chatCompletions, "https://api.example.com/a/b/chat/completions" },
                      PathCase { "https://api.example.com/", LLMAPI::chatCompletions, "https://api.example.com/chat/completions" },
                      PathCase { "https://api.example.com", LLMAPI::responses, "https://api.example.com/responses" },
                      PathCase { "http://127.0.0.1:8080/llm/v1?team=7", LLMAPI::chatCompletions,
                                 "http://127.0.0.1:8080/llm/v1/chat/completions?team=7" }));

TEST(ClientRequestTest, HeadersLaterReplacesEarlier)
{
    LLMConfig c = llmConfig(QUrl("https://api.example.com/v1"));
    c.apiKey = Secret(QStringLiteral("sk-key-1234567"));
    c.extraHeaders = { { QStringLiteral("Authorization"), QStringLiteral("Custom x") },
                       { QStringLiteral("X-Session-Id"), QStringLiteral("from-config") } };
    OpenAICompatibleClient direct(c);
    const QNetworkRequest d = direct.makeURLRequest(answerRequest(), std::nullopt, QStringLiteral("s-1")).request;
    EXPECT_EQ(d.rawHeader("Authorization"), "Custom x");
    EXPECT_EQ(d.rawHeader("X-Session-Id"), "from-config"); // direct mode sends no session of its own
    EXPECT_FALSE(d.hasRawHeader("X-App-Version"));

    c.useBackend = true;
    c.extraHeaders.remove(QStringLiteral("Authorization"));
    OpenAICompatibleClient backend(c);
    const QNetworkRequest b = backend.makeURLRequest(answerRequest(), QStringLiteral("tok"), QStringLiteral("s-1")).request;
    EXPECT_EQ(b.rawHeader("Authorization"), "Bearer tok");
    EXPECT_EQ(b.rawHeader("X-Session-Id"), "s-1");
    EXPECT_TRUE(b.hasRawHeader("X-App-Version"));
    // Names compared without regard to case: Qt gives them in lower case from 6.7 on.
    const QList<QByteArray> names = b.rawHeaderList();
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(),
            [](const QByteArray& name) { return name.compare("X-Session-Id", Qt::CaseInsensitive) == 0; }),
        1);
}

TEST(ClientRequestTest, ChatBodyWithImages)
{
    LLMConfig c = llmConfig(QUrl("https://api.example.com/v1"));
    c.supportsImages = true;
    OpenAICompatibleClient client(c);
    Prompt p { QStringLiteral("sys"), QStringLiteral("user/text"),
               { ImageAttachment { QStringLiteral("a"), QStringLiteral("image/jpeg"), QByteArray("\x01\x02\x03\x04", 4) } } };
    const QByteArray raw = client.body(p);
    EXPECT_TRUE(raw.contains("user/text")); // "/" is not escaped
    const QJsonObject body = QJsonDocument::fromJson(raw).object();
    EXPECT_EQ(body.keys(), (QStringList { "messages", "model", "stream" }));
    const QJsonArray parts = body["messages"].toArray()[1].toObject()["content"].toArray();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].toObject(), (QJsonObject { { "type", "text" }, { "text", "user/text" } }));
    EXPECT_EQ(parts[1].toObject(), (QJsonObject { { "type", "image_url" },
                                                 { "image_url", QJsonObject { { "url", "data:image/jpeg;base64,AQIDBA==" } } } }));
}

TEST(ClientRequestTest, ResponsesBody)
{
    LLMConfig c = llmConfig(QUrl("https://api.example.com/v1"), LLMAPI::responses);
    c.maxTokens = 64;
    OpenAICompatibleClient client(c);
    Prompt p { QStringLiteral("sys"), QStringLiteral("u"), { ImageAttachment { std::nullopt, QStringLiteral("image/png"), "x" } } };
    const QJsonObject body = QJsonDocument::fromJson(client.body(p)).object();
    EXPECT_EQ(body.keys(), (QStringList { "input", "instructions", "max_output_tokens", "model", "stream" }));
    EXPECT_EQ(body["instructions"], QJsonValue("sys"));
    EXPECT_EQ(body["max_output_tokens"], QJsonValue(64));
    const QJsonArray input = body["input"].toArray();
    ASSERT_EQ(input.size(), 1);
    EXPECT_EQ(input[0].toObject()["role"], QJsonValue("user"));
    EXPECT_EQ(input[0].toObject()["content"].toArray(),
              (QJsonArray { QJsonObject { { "type", "input_text" }, { "text", "u" } },
                            QJsonObject { { "type", "input_image" }, { "image_url", "data:image/png;base64,eA==" } } }));

    const QJsonObject noImages = QJsonDocument::fromJson(client.body(Prompt { "s", "u", {} })).object();
    EXPECT_TRUE(noImages["input"].toArray()[0].toObject()["content"].isArray()); // always an array in this dialect
}
