/*
 * Pins down the line format spoken between the application and its helper: one JSON object per
 * line, commands one way and outputs the other. The first tests encode values and parse them back,
 * then feed malformed lines that must parse to nothing. The later ones feed raw bytes in arbitrary
 * chunks to the line reader, which joins them, parses whole lines and drops the rest, including
 * window lines after the first. The reader keeps its state between feeds, so the order of feeds
 * within a test matters.
 */
#include "Turnstile/TurnstileProtocol.h"
#include "Turnstile/TurnstileHelperLines.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace TurnstileProtocol;
using Type = TurnstilePage::Message::Type;

TEST(TurnstileProtocolCommand, RoundTrips)
{
    // The quote and the angle bracket in the key check that encoding escapes what would otherwise
    // break the JSON.
    const Load load { QStringLiteral("key\"<"), true, QStringLiteral("https://auth.example.com"),
        QStringLiteral("challenges.example.net") };
    for (const Command& command : { Command { load }, Command { Reset {} }, Command { Reload {} } }) {
        const QByteArray line = encode(command);
        ASSERT_TRUE(line.endsWith('\n'));
        EXPECT_EQ(line.count('\n'), 1);
        // The parser takes a line without its newline, so the last byte is cut off first.
        EXPECT_EQ(parseCommand(QByteArrayView(line).chopped(1)), command);
    }
    EXPECT_EQ(encode(Command { Reset {} }),
        QByteArray(R"({"cmd":"reset"})"
                   "\n"));
}

struct CommandCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* line;
};

class TurnstileProtocolBadCommand : public ::testing::TestWithParam<CommandCase> { };

TEST_P(TurnstileProtocolBadCommand, IsNoCommand)
{
    EXPECT_EQ(parseCommand(GetParam().line), std::nullopt);
}

// Covers text that is no JSON, JSON that is no object, an unknown and a missing command, and a
// load with one field absent or of the wrong type.
INSTANTIATE_TEST_SUITE_P(Cases, TurnstileProtocolBadCommand,
    ::testing::Values(CommandCase { "notJson", "load" }, CommandCase { "array", R"(["load"])" },
        CommandCase { "unknown", R"({"cmd":"quit"})" }, CommandCase { "noCmd", R"({"siteKey":"k"})" },
        CommandCase {
            "loadWithoutKey", R"({"cmd":"load","dark":true,"baseURL":"https://a","scriptHost":"b"})" },
        CommandCase { "loadDarkText",
            R"({"cmd":"load","siteKey":"k","dark":"yes","baseURL":"https://a","scriptHost":"b"})" }),
    [](const auto& info) { return info.param.name; });

TEST(TurnstileProtocolOutput, RoundTrips)
{
    for (const Output& output : { Output { Window { 0x1a00007 } },
             Output { TurnstilePage::Message { Type::token, QStringLiteral("t") } },
             Output { TurnstilePage::Message { Type::loadError, {} } } }) {
        const QByteArray line = encode(output);
        EXPECT_EQ(parseOutput(QByteArrayView(line).chopped(1)), output);
    }
}

TEST(TurnstileProtocolOutput, RefusesBadWindowIds)
{
    // Missing, zero, negative, fractional, given as text, and 4294967296, which is 2 to the power
    // of 32 and so one more than 32 bits hold.
    for (const char* line : { R"({"type":"window"})", R"({"type":"window","id":0})",
             R"({"type":"window","id":-3})", R"({"type":"window","id":1.5})",
             R"({"type":"window","id":"12"})", R"({"type":"window","id":4294967296})" })
        EXPECT_EQ(parseOutput(line), std::nullopt) << line;
}

class TurnstileHelperLinesTest : public ::testing::Test {
protected:
    std::vector<Output> feed(QByteArrayView bytes) { return lines.feed(bytes); }
    TurnstileHelperLines lines;
};

TEST_F(TurnstileHelperLinesTest, TakesOneWindowLineAndTheMessages)
{
    // Window 78 is dropped because 77 was taken before it, while the messages around it pass. The
    // feed of 79 below shows that the rule outlasts a single call.
    const auto taken = feed(R"({"type":"window","id":77})"
                            "\n"
                            R"({"type":"token","token":"t"})"
                            "\n"
                            R"({"type":"window","id":78})"
                            "\n"
                            R"({"type":"expired"})"
                            "\n");
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0], Output { Window { 77 } });
    EXPECT_EQ(taken[1], Output(TurnstilePage::Message { Type::token, QStringLiteral("t") }));
    EXPECT_EQ(taken[2], Output(TurnstilePage::Message { Type::expired, {} }));
    EXPECT_TRUE(feed(R"({"type":"window","id":79})"
                     "\n")
                    .empty());
}

TEST_F(TurnstileHelperLinesTest, JoinsLinesAcrossChunksAndKeepsTheUnfinishedOne)
{
    EXPECT_TRUE(feed(R"({"type":"tok)").empty());
    EXPECT_TRUE(feed(R"(en","token":"abc"})").empty());
    // The newline completes the token line begun in two earlier chunks. The error line after it
    // has no newline yet, so it is held until the last feed.
    const auto taken = feed("\n"
                            R"({"type":"error"})");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], Output(TurnstilePage::Message { Type::token, QStringLiteral("abc") }));
    EXPECT_EQ(feed("\n").size(), 1u);
}

TEST_F(TurnstileHelperLinesTest, DropsAnOverlongLineWholeAndReadsOn)
{
    // Valid JSON past the limit: its start must not be taken as a line of its own.
    const QByteArray padding(maxLineLength, ' ');
    const QByteArray overlong = R"({"type":"expired","pad":")" + padding + R"("})";
    // The first chunk stays under the limit and the second goes past it, both without a newline.
    // The reader must then skip up to the newline and take the next line as usual.
    EXPECT_TRUE(feed(overlong.first(maxLineLength - 10)).empty());
    EXPECT_TRUE(feed(overlong.sliced(maxLineLength - 10)).empty());
    const auto taken = feed("\n"
                            R"({"type":"loadError"})"
                            "\n");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], Output(TurnstilePage::Message { Type::loadError, {} }));
}

TEST_F(TurnstileHelperLinesTest, TakesALineOfExactlyTheLimit)
{
    QByteArray line = R"({"type":"expired","pad":")";
    // The 2 leaves room for the closing quote and brace, so the line comes out at exactly
    // maxLineLength. The newline fed after it does not count.
    line += QByteArray(maxLineLength - line.size() - 2, 'x') + R"("})";
    ASSERT_EQ(line.size(), maxLineLength);
    EXPECT_EQ(feed(line + "\n").size(), 1u);
}

TEST_F(TurnstileHelperLinesTest, DropsWhatIsNotAMessage)
{
    // A line of plain text, an empty token, an unknown type, an array and an empty line: none
    // gives an output or stops the reader.
    EXPECT_TRUE(feed("js: console said something\n"
                     R"({"type":"token","token":""})"
                     "\n"
                     R"({"type":"hello"})"
                     "\n"
                     "[1,2]\n\n")
                    .empty());
    // One character over the token limit is dropped, and exactly 4096 below is taken.
    const QByteArray long4097 = R"({"type":"token","token":")" + QByteArray(4097, 'a')
        + R"("})"
          "\n";
    EXPECT_TRUE(feed(long4097).empty());
    const QByteArray long4096 = R"({"type":"token","token":")" + QByteArray(4096, 'a')
        + R"("})"
          "\n";
    EXPECT_EQ(feed(long4096).size(), 1u);
}

} // namespace
} // namespace tessary
