/*
 * Checks that trimming strips horizontal white space from both ends, Unicode spaces included, and
 * stops at the first line break or other character. Each case goes through the QString and the
 * QStringView overload with the same expected text.
 */
#include "Core/TextTrim.h"

#include <QString>
#include <gtest/gtest.h>

using namespace tessary;
using namespace Qt::StringLiterals;

namespace {

struct TrimCase {
    const char* name;
    QString text;
    QString trimmed;
};

class TrimSpacesAndTabs : public testing::TestWithParam<TrimCase> { };

// Both forms follow one rule; the view form looks into the text it was given.
TEST_P(TrimSpacesAndTabs, KeepsLineBreaksInBothForms)
{
    const TrimCase& c = GetParam();
    EXPECT_EQ(detail::trimSpacesAndTabs(c.text), c.trimmed);
    const QStringView view = detail::trimSpacesAndTabs(QStringView(c.text));
    EXPECT_EQ(view, c.trimmed);
    // Equal text alone would not show where the view points. These bounds also hold for an empty
    // result, so a null view fails here.
    EXPECT_GE(view.data(), c.text.constData());
    EXPECT_LE(view.data() + view.size(), c.text.constData() + c.text.size());
}

// In "LineBreaksKept" the leading space goes and the carriage return ends the trim; at the other
// end the tab goes and the line feed stays.
INSTANTIATE_TEST_SUITE_P(Cases, TrimSpacesAndTabs,
    testing::Values(TrimCase { "Empty", "", "" }, TrimCase { "Untouched", "a b", "a b" },
        TrimCase { "SpacesAndTabs", " \t a b\t ", "a b" }, TrimCase { "OnlySpaces", " \t ", "" },
        TrimCase { "NoBreakAndIdeographicSpaces", u"\u00A0\u3000a\u2003\u00A0"_s, "a" },
        TrimCase { "LineBreaksKept", " \r\na\n\t", "\r\na\n" },
        TrimCase { "CarriageReturnKept", "a\r ", "a\r" }),
    [](const testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

} // namespace
