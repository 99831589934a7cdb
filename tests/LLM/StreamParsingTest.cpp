/*
 * Checks the way from raw response bytes to stream updates. SSELineSplitter cuts the bytes into
 * lines, SSEFramer gathers data lines into payloads, and StreamParser turns a payload into a
 * token, an end, an error or nothing. Splitter and framer hold unfinished input between calls, so
 * at the end of a stream the splitter must be finished first and the framer ended after it.
 * SSEAssembler, which joins and trims lines, is tested by itself against plain QString operations.
 */
#include "LLM/SSEAssembler.h"
#include "LLM/StreamParser.h"

#include <gtest/gtest.h>

#include <string>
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
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    LLMAPIKind api;
    const char* payload;
    StreamUpdate expected;
};

// Shows the name alone, so failures are not cluttered with the other fields.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
class StreamParserTest : public ::testing::TestWithParam<ParseCase> { };
} // namespace

// Responses events that lack a detail still give a definite update: "response.completed" ends with
// "stop", a bare "response.incomplete" with "incomplete", and a bare failure or error event gets a
// fixed message. When the detail is there it wins, as with "max_output_tokens" or "quota". Unknown
// event types, and a type that is not text, are ignored and do not end the stream.
TEST_P(StreamParserTest, ReadsOnePayload)
{
    const ParseCase& c = GetParam();
    const QString payload = QString::fromUtf8(c.payload);
    EXPECT_EQ(StreamParser::parse(payload, c.api), c.expected);
}

// The rows settle what wins when a payload fits several rules. An error beats content, and content
// beats a finish reason: "end" with "stop" gives only token("end"). Empty or null content lets the
// reason through, so an empty delta with "length" gives done("length"). Text in a second choice is
// not picked up when the first has none. Plain text, arrays and payloads of the other dialect are
// ignored and are not errors.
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
    // An object counts as an error even when its message is missing or not text, and then gets a
    // fixed wording. A string is its own message. A number, null or an absent value gives nullopt,
    // in line with the table row where "error":null does not keep the content from being read.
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
    // Both keep partial input from one read to the next, so one pair has to serve the whole
    // stream.
    SSELineSplitter splitter;
    SSEFramer framer;
    std::vector<QString> payloads;
    const auto onLine = [&](QByteArrayView line) {
        if (auto p = framer.line(QString::fromUtf8(line)))
            payloads.push_back(p->text);
        // True asks the splitter to go on; false would make it stop in the middle of a read.
        return true;
    };
    // A read size of 0 means one read of everything. For empty input the step is 0 too, but then
    // the loop does not run at all.
    const qsizetype step = readSize > 0 ? readSize : bytes.size();
    for (qsizetype i = 0; i < bytes.size(); i += step)
        splitter.feed(QByteArrayView(bytes.constData() + i, std::min(step, bytes.size() - i)), onLine);
    // A last line without a line break comes out only through finish(). It has to reach the framer
    // before end(), which gives out an event that no blank line has closed; the other way round,
    // "data: tail" would be missing from the result.
    if (auto last = splitter.finish())
        onLine(*last);
    if (auto p = framer.end())
        payloads.push_back(p->text);
    return payloads;
}
} // namespace

TEST(SSEFramingTest, DoneCompletesAtOnceWhateverTheSpacing)
{
    // No blank line follows, so the marker must be given out as soon as its line arrives. With
    // zero, one or two spaces after the colon the text is the same.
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
    // The braces are still open after this line, so the framer has to hold it back.
    EXPECT_FALSE(framer.line(QStringLiteral("data: {\"choices\":[{\"delta\":")));
    const auto payload = framer.line(QStringLiteral("data: {\"content\":\"Hi\"}}]}"));
    ASSERT_TRUE(payload);
    // The newline that joins the lines falls between a colon and its value, where JSON allows
    // whitespace, so the joined text still parses.
    EXPECT_EQ(payload->text, QStringLiteral("{\"choices\":[{\"delta\":\n{\"content\":\"Hi\"}}]}"));
    // A payload that completed as an object carries the parsed object with it, and parseObject
    // takes that directly.
    ASSERT_TRUE(payload->object);
    EXPECT_EQ(StreamParser::parseObject(*payload->object, LLMAPIKind::chatCompletions), StreamUpdate::token("Hi"));
}

TEST(SSEFramingTest, EventFieldsCommentsAndBlankLinesDoNotTouchThePayload)
{
    // The object is complete on its own line, so the blank lines after it give no second payload.
    // Text that is not JSON waits for a blank line, which is why two data lines come out as "not
    // json\neither". "tail" has neither a line break nor a blank line and appears only when the
    // input ends.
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
    // Holds "\r\n", a lone "\r" and "\n". Reading one byte at a time parts each "\r\n" between two
    // reads, and the payloads must not change. No blank line stands between the second and third
    // object; each is given out because it is complete.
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
    // Collected blanks give the same answer as nothing collected, and the flush must still clear
    // them, or they would lead the next event.
    EXPECT_EQ(assembler.flush(), std::nullopt);
    EXPECT_TRUE(assembler.isEmpty());
    assembler.append(QStringLiteral(" a"));
    assembler.append(QStringLiteral("b \n"));
    // The lines join to " a\nb \n", and trimming the ends leaves "a\nb".
    EXPECT_EQ(assembler.flush(), QStringLiteral("a\nb"));
}

// The collected text, kept up line by line, is what joining and trimming all the lines gives.
class SSEAssemblerJoining : public ::testing::TestWithParam<std::vector<const char*>> { };

TEST_P(SSEAssemblerJoining, matchesJoiningAndTrimmingTheLines)
{
    SSEAssembler assembler;
    QStringList lines;
    for (const char* line : GetParam()) {
        lines.append(QString::fromUtf8(line));
        assembler.append(lines.last());
        // Compared after each line, because whitespace at the end is trimmed only until more text
        // follows. In the row that starts with " {", the third line's last space is absent from
        // the text at first, but once "}  " is added it belongs inside, before the newline.
        const QString expected = lines.join(u'\n').trimmed();
        EXPECT_EQ(assembler.joined(), expected) << lines.join(u'|').toStdString();
        EXPECT_EQ(assembler.joinedSize(), expected.size());
        // An empty text has no first or last character; the assembler then answers with a null
        // QChar.
        EXPECT_EQ(assembler.joinedFront(), expected.isEmpty() ? QChar() : expected.front());
        EXPECT_EQ(assembler.joinedBack(), expected.isEmpty() ? QChar() : expected.back());
    }
    EXPECT_EQ(assembler.flush(), lines.join(u'\n').trimmed().isEmpty() ? std::nullopt
                                                                       : std::optional(lines.join(u'\n').trimmed()));
    EXPECT_EQ(assembler.joinedSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, SSEAssemblerJoining,
    ::testing::Values(std::vector<const char*> { "" }, std::vector<const char*> { "  ", "", "\t" },
        std::vector<const char*> { " {", "", "  \"a\":1 ", "}  " }, std::vector<const char*> { "", "", "[DONE]", " " },
        std::vector<const char*> { "\u00a0x\u2028", "\v", "y\u3000" }, std::vector<const char*> { "a", "b", "c" }));

// An event of a hundred thousand lines after a first one: the framer looks at what is collected after
// every line, and rebuilding or decoding it each time made such an event cost the square of its size,
// holding the answer's thread for minutes.
struct LongEventCase {
    const char* name;
    const char* first;
    // Must not complete the object that the first line may have opened, since the loop expects no
    // payload from any of these lines.
    const char* repeated;
};

class SSEFramerLongEvent : public ::testing::TestWithParam<LongEventCase> { };

TEST_P(SSEFramerLongEvent, isCollectedWhole)
{
    const LongEventCase& c = GetParam();
    SSEFramer framer;
    // No time is measured: quadratic work would show only as a very long run.
    constexpr int count = 100000;
    ASSERT_FALSE(framer.line(QStringLiteral("data: ") + QString::fromUtf8(c.first)));
    const QString line = QStringLiteral("data: ") + QString::fromUtf8(c.repeated);
    for (int i = 0; i < count; ++i)
        ASSERT_FALSE(framer.line(line));
    const auto payload = framer.line(QString());
    ASSERT_TRUE(payload);
    const QString first = QString::fromUtf8(c.first);
    const QString repeated = QString::fromUtf8(c.repeated);
    // Each repeated line adds its length and one newline. For "text" that makes 8 + 100000 * 9 =
    // 900008 characters.
    EXPECT_EQ(payload->text.size(), first.size() + count * (repeated.size() + 1));
    EXPECT_TRUE(payload->text.startsWith(first + u'\n' + repeated + u'\n' + repeated));
    // None of the rows adds up to one JSON object: the first is plain text, the second lacks its
    // closing brace, and the third has text after its first object.
    EXPECT_FALSE(payload->object);
}

INSTANTIATE_TEST_SUITE_P(Lines, SSEFramerLongEvent,
    ::testing::Values(LongEventCase { "text", "abcdefgh", "abcdefgh" },
        LongEventCase { "objectKeptOpen", "{\"a\":{\"b\":1}", ",\"c\":{\"d\":1}" },
        LongEventCase { "afterABrokenObject", "{\"a\":1} x", "{\"b\":1}" }),
    [](const ::testing::TestParamInfo<LongEventCase>& info) { return std::string(info.param.name); });

// Lines that each end an object's text without ending the object, or follow an object already broken: none
// completes the event before its blank line, whatever the brackets and strings in between.
struct PendingCase {
    const char* name;
    std::vector<const char*> lines;
    const char* completing; // the line that completes the object, if one can
};

class SSEFramerPending : public ::testing::TestWithParam<PendingCase> { };

TEST_P(SSEFramerPending, completesOnlyAtAWholeObject)
{
    const PendingCase& c = GetParam();
    SSEFramer framer;
    QStringList collected;
    for (const char* line : c.lines) {
        collected.append(QString::fromUtf8(line));
        EXPECT_FALSE(framer.line(QStringLiteral("data: ") + collected.last())) << line;
    }
    // The completing line must give the payload at once, with its object. Without one, only the
    // blank line ends the event, and the text comes without an object.
    if (c.completing) {
        const auto payload = framer.line(QStringLiteral("data: ") + QString::fromUtf8(c.completing));
        ASSERT_TRUE(payload);
        collected.append(QString::fromUtf8(c.completing));
        EXPECT_EQ(payload->text, collected.join(u'\n').trimmed());
        EXPECT_TRUE(payload->object);
    } else {
        const auto payload = framer.line(QString());
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->text, collected.join(u'\n').trimmed());
        EXPECT_FALSE(payload->object);
    }
}

// In "braceInsideAString" the braces of both lines lie inside a string value, so they close
// nothing until "\"}" ends the string; the joining newline is then part of that value, and the
// object is still expected to parse. In the escaped quote row, \" does not end the string, so the
// brace after it does not count either. In "brokenInside" the braces balance after the first line,
// but tru is not a JSON value, so balance alone must not complete the event.
INSTANTIATE_TEST_SUITE_P(Lines, SSEFramerPending,
    ::testing::Values(PendingCase { "nestedObjectsOpen", { "{\"a\":{\"b\":1}", ",\"c\":{\"d\":2}" }, "}" },
        PendingCase { "braceInsideAString", { "{\"a\":\"}", "x}" }, "\"}" },
        PendingCase { "escapedQuoteInsideAString", { "{\"a\":\"\\\"}" }, "\"}" },
        PendingCase { "arrayOpen", { "{\"a\":[{}", "]" }, "}" },
        PendingCase { "brokenBeforeItsEnd", { "{\"a\":1} x", "{\"b\":2}", "{\"c\":3}" }, nullptr },
        PendingCase { "brokenInside", { "{\"a\":tru}", "}" }, nullptr }),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

TEST(SSEFramingTest, SplitterStopsWhenTheReaderIsDone)
{
    SSELineSplitter splitter;
    int seen = 0;
    // The callback returns false on its second call, so "c" is not delivered and feed() reports
    // false to its caller.
    const bool more = splitter.feed(QByteArrayView("a\nb\nc\n"), [&](QByteArrayView) { return ++seen < 2; });
    EXPECT_FALSE(more);
    EXPECT_EQ(seen, 2);
}
