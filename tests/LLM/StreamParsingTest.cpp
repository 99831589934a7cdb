#include "LLM/SSEAssembler.h"
#include "LLM/StreamParser.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tessary;

namespace tessary {
inline void PrintTo(const StreamUpdate& u, std::ostream* out)
{
    if (const auto* t = u.asToken())
        *out << "token(" << t->text.toStdString() << ")";
    else if (const auto* d = u.asDone())
        *out << "done(" << (d->finishReason ? d->finishReason->toStdString() : "<none>") << ")";
    else if (const auto* e = u.asError())
        *out << "error(" << e->message.toStdString() << ")";
    else
        *out << "ignore";
}
} // namespace tessary

// --- one payload, both dialects ----------------------------------------------------------------------

namespace {
struct ParseCase {
    const char* name;
    LLMAPIKind api;
    const char* payload;
    StreamUpdate expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
class StreamParserTest : public ::testing::TestWithParam<ParseCase> { };
} // namespace

TEST_P(StreamParserTest, ReadsOnePayload)
{
    const ParseCase& c = GetParam();
    const QString payload = QString::fromUtf8(c.payload);
    EXPECT_EQ(StreamParser::parse(payload, c.api), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, StreamParserTest,
    ::testing::Values(
        ParseCase { "DoneMarker", LLMAPIKind::chatCompletions, "[DONE]", StreamUpdate::done() },
        ParseCase { "DoneMarkerResponses", LLMAPIKind::responses, "[DONE]", StreamUpdate::done() },
        ParseCase { "PlainText", LLMAPIKind::chatCompletions, "hello there", StreamUpdate::ignore() },
        ParseCase { "JsonArray", LLMAPIKind::chatCompletions, "[1,2]", StreamUpdate::ignore() },
        ParseCase { "ChatToken", LLMAPIKind::chatCompletions, R"({"choices":[{"delta":{"content":"Hi"}}]})",
                    StreamUpdate::token("Hi") },
        ParseCase { "ChatTokenWithFinishReasonIsToken", LLMAPIKind::chatCompletions,
                    R"({"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})", StreamUpdate::token("end") },
        ParseCase { "ChatEmptyContentNullReason", LLMAPIKind::chatCompletions,
                    R"({"choices":[{"delta":{"content":""},"finish_reason":null}]})", StreamUpdate::ignore() },
        ParseCase { "ChatEmptyDeltaWithReason", LLMAPIKind::chatCompletions,
                    R"({"choices":[{"delta":{},"finish_reason":"length"}]})", StreamUpdate::done("length") },
        ParseCase { "ChatNullContentWithReason", LLMAPIKind::chatCompletions,
                    R"({"choices":[{"delta":{"content":null},"finish_reason":"stop"}]})", StreamUpdate::done("stop") },
        ParseCase { "ChatEmptyChoices", LLMAPIKind::chatCompletions, R"({"choices":[]})", StreamUpdate::ignore() },
        ParseCase { "ChatChoicesNotObjects", LLMAPIKind::chatCompletions, R"({"choices":[1]})", StreamUpdate::ignore() },
        ParseCase { "ChatOnlySecondChoiceHasText", LLMAPIKind::chatCompletions,
                    R"({"choices":[{"delta":{}},{"delta":{"content":"x"}}]})", StreamUpdate::ignore() },
        ParseCase { "ErrorObjectWithoutMessage", LLMAPIKind::chatCompletions, R"({"error":{"code":5}})",
                    StreamUpdate::error("unknown provider error") },
        ParseCase { "ErrorText", LLMAPIKind::responses, R"({"error":"overloaded"})", StreamUpdate::error("overloaded") },
        ParseCase { "ErrorWinsOverContent", LLMAPIKind::chatCompletions,
                    R"({"error":{"message":"bad"},"choices":[{"delta":{"content":"x"}}]})", StreamUpdate::error("bad") },
        ParseCase { "NullErrorIsPassedOver", LLMAPIKind::chatCompletions,
                    R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", StreamUpdate::token("x") },
        ParseCase { "ResponsesDelta", LLMAPIKind::responses, R"({"type":"response.output_text.delta","delta":"Yo"})",
                    StreamUpdate::token("Yo") },
        ParseCase { "ResponsesEmptyDelta", LLMAPIKind::responses, R"({"type":"response.output_text.delta","delta":""})",
                    StreamUpdate::ignore() },
        ParseCase { "ResponsesCompleted", LLMAPIKind::responses, R"({"type":"response.completed"})",
                    StreamUpdate::done("stop") },
        ParseCase { "ResponsesIncompleteWithReason", LLMAPIKind::responses,
                    R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
                    StreamUpdate::done("max_output_tokens") },
        ParseCase { "ResponsesIncompleteBare", LLMAPIKind::responses, R"({"type":"response.incomplete"})",
                    StreamUpdate::done("incomplete") },
        ParseCase { "ResponsesFailedWithMessage", LLMAPIKind::responses,
                    R"({"type":"response.failed","response":{"error":{"message":"quota"}}})", StreamUpdate::error("quota") },
        ParseCase { "ResponsesFailedBare", LLMAPIKind::responses, R"({"type":"response.failed"})",
                    StreamUpdate::error("the provider reported a request failure") },
        ParseCase { "ResponsesErrorEvent", LLMAPIKind::responses, R"({"type":"error","message":"boom"})",
                    StreamUpdate::error("boom") },
        ParseCase { "ResponsesErrorEventBare", LLMAPIKind::responses, R"({"type":"error"})",
                    StreamUpdate::error("the provider reported an error") },
        ParseCase { "ResponsesOtherType", LLMAPIKind::responses, R"({"type":"response.created"})", StreamUpdate::ignore() },
        ParseCase { "ResponsesTypeNotText", LLMAPIKind::responses, R"({"type":3})", StreamUpdate::ignore() },
        ParseCase { "ChatPayloadReadAsResponses", LLMAPIKind::responses, R"({"choices":[{"delta":{"content":"x"}}]})",
                    StreamUpdate::ignore() }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamParserTest, ErrorMessageOfEachShape)
{
    EXPECT_EQ(StreamParser::errorMessage(QJsonValue(QJsonObject { { "message", "m" } })), QStringLiteral("m"));
    EXPECT_EQ(StreamParser::errorMessage(QJsonValue(QJsonObject { { "message", 3 } })), QStringLiteral("unknown provider error"));
    EXPECT_EQ(StreamParser::errorMessage(QJsonValue(QStringLiteral("t"))), QStringLiteral("t"));
    EXPECT_EQ(StreamParser::errorMessage(QJsonValue(4)), std::nullopt);
    EXPECT_EQ(StreamParser::errorMessage(QJsonValue(QJsonValue::Null)), std::nullopt);
    EXPECT_EQ(StreamParser::errorMessage(std::nullopt), std::nullopt);
}

// --- framing lines into payloads ---------------------------------------------------------------------

namespace {
// Feeds raw bytes through the splitter and the framer, in the given read sizes, and lists the payloads.
std::vector<QString> frame(const QByteArray& bytes, qsizetype readSize = 0)
{
    SSELineSplitter splitter;
    SSEFramer framer;
    std::vector<QString> payloads;
    const auto onLine = [&](QByteArrayView line) {
        if (auto p = framer.line(QString::fromUtf8(line)))
            payloads.push_back(p->text);
        return true;
    };
    const qsizetype step = readSize > 0 ? readSize : bytes.size();
    for (qsizetype i = 0; i < bytes.size(); i += step)
        splitter.feed(QByteArrayView(bytes.constData() + i, std::min(step, bytes.size() - i)), onLine);
    if (auto last = splitter.finish())
        onLine(*last);
    if (auto p = framer.end())
        payloads.push_back(p->text);
    return payloads;
}
} // namespace

TEST(SSEFramingTest, DoneCompletesAtOnceWhateverTheSpacing)
{
    for (const char* line : { "data:[DONE]", "data: [DONE]", "data:  [DONE]" }) {
        SSEFramer framer;
        const auto payload = framer.line(QString::fromUtf8(line));
        ASSERT_TRUE(payload) << line;
        EXPECT_EQ(payload->text, QStringLiteral("[DONE]"));
        EXPECT_EQ(StreamParser::parse(payload->text, LLMAPIKind::chatCompletions), StreamUpdate::done());
    }
}

TEST(SSEFramingTest, ObjectSplitOverTwoLinesWaitsForTheSecond)
{
    SSEFramer framer;
    EXPECT_FALSE(framer.line(QStringLiteral("data: {\"choices\":[{\"delta\":")));
    const auto payload = framer.line(QStringLiteral("data: {\"content\":\"Hi\"}}]}"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->text, QStringLiteral("{\"choices\":[{\"delta\":\n{\"content\":\"Hi\"}}]}"));
    ASSERT_TRUE(payload->object);
    EXPECT_EQ(StreamParser::parseObject(*payload->object, LLMAPIKind::chatCompletions), StreamUpdate::token("Hi"));
}

TEST(SSEFramingTest, EventFieldsCommentsAndBlankLinesDoNotTouchThePayload)
{
    const QByteArray wire = ": keep-alive\n"
                            "event: message\n"
                            "id: 4\n"
                            "retry: 100\n"
                            "data: {\"a\":1}\n"
                            "\n\n"
                            "data: not json\n"
                            "data: either\n"
                            "\n"
                            "data: tail";
    const std::vector<QString> expected { "{\"a\":1}", "not json\neither", "tail" };
    EXPECT_EQ(frame(wire), expected);
}

TEST(SSEFramingTest, LineBreaksOfEveryKindAndSplitReads)
{
    const QByteArray wire = "data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\rdata: {\"c\":3}\n";
    const std::vector<QString> expected { "{\"a\":1}", "{\"b\":2}", "{\"c\":3}" };
    for (qsizetype readSize : { 0, 1, 2, 3, 7 })
        EXPECT_EQ(frame(wire, readSize), expected) << "read size " << readSize;
}

TEST(SSEFramingTest, FlushTrimsAndDropsBlankPayloads)
{
    SSEAssembler assembler;
    EXPECT_EQ(assembler.flush(), std::nullopt);
    assembler.append(QStringLiteral("  "));
    assembler.append(QString());
    EXPECT_EQ(assembler.flush(), std::nullopt);
    EXPECT_TRUE(assembler.lines().isEmpty());
    assembler.append(QStringLiteral(" a"));
    assembler.append(QStringLiteral("b \n"));
    EXPECT_EQ(assembler.flush(), QStringLiteral("a\nb"));
}

TEST(SSEFramingTest, SplitterStopsWhenTheReaderIsDone)
{
    SSELineSplitter splitter;
    int seen = 0;
    const bool more = splitter.feed(QByteArrayView("a\nb\nc\n"), [&](QByteArrayView) { return ++seen < 2; });
    EXPECT_FALSE(more);
    EXPECT_EQ(seen, 2);
}
