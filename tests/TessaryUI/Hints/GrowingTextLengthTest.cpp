#include "TessaryUI/Hints/GrowingTextLength.h"

#include "QuestionDetection/Graphemes.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace tessary {
namespace {

struct Growth {
    const char* name;
    QStringList texts; // counted one after the other by the same counter
};

class GrowingTextLengthTest : public testing::TestWithParam<Growth> { };

// Each count is that of the whole text, whether the text grew, joined its last character or changed.
TEST_P(GrowingTextLengthTest, CountsAsTheWholeTextCounts)
{
    GrowingTextLength length;
    for (const QString& text : GetParam().texts)
        EXPECT_EQ(length.of(text), GraphemeText::length(text)) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Texts, GrowingTextLengthTest,
    testing::Values(Growth { "tokens", { "", "The", "The answ", "The answer is", "The answer is." } },
        // An appended mark, joiner or flag half joins the last character counted.
        Growth { "combining_mark",
            { "cafe", QString::fromUtf8("cafe\xCC\x81"), QString::fromUtf8("cafe\xCC\x81!") } },
        Growth { "emoji_sequence",
            { QString::fromUtf8("hi \xF0\x9F\x91\xA9"), QString::fromUtf8("hi \xF0\x9F\x91\xA9\xE2\x80\x8D"),
                QString::fromUtf8("hi \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB") } },
        Growth { "flags",
            { QString::fromUtf8("\xF0\x9F\x87\xBA"), QString::fromUtf8("\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"),
                QString::fromUtf8("\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\xF0\x9F\x87\xAB"),
                QString::fromUtf8("\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7") } },
        Growth { "line_break", { "one\r", "one\r\n", "one\r\ntwo" } },
        // A surrogate pair split between tokens.
        Growth { "split_surrogate", { QString(QChar(0xD83D)), QString::fromUtf8("\xF0\x9F\x98\x80") } },
        // Not a growth: counted whole.
        Growth { "replaced_and_shrunk", { "first answer", "second", "sec", "", "third answer" } },
        Growth { "same_text_again", { QString::fromUtf8("e\xCC\x81"), QString::fromUtf8("e\xCC\x81") } }),
    [](const testing::TestParamInfo<Growth>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
