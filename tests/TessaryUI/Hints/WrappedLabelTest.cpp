#include "TessaryUI/Hints/AnswerCard.h"

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QSize>

#include <functional>

#include <gtest/gtest.h>

namespace tessary {
namespace {

const QString longText = QStringLiteral(
    "A long answer paragraph that wraps over several lines at a narrow width, so that its height depends on "
    "the width, the font and every setting that changes where the lines break.");

void prepare(QLabel& label)
{
    label.setWordWrap(true);
    label.setText(longText);
}

// The height a label that never measured anything gives for the same settings.
int freshHeight(const QLabel& like, int width)
{
    QLabel fresh;
    fresh.setTextFormat(like.textFormat());
    fresh.setWordWrap(like.wordWrap());
    fresh.setFont(like.font());
    fresh.setContentsMargins(like.contentsMargins());
    fresh.setMargin(like.margin());
    fresh.setIndent(like.indent());
    fresh.setAlignment(like.alignment());
    fresh.setText(like.text());
    return fresh.heightForWidth(width);
}

TEST(WrappedLabel, MatchesAPlainLabelAtManyWidths)
{
    WrappedLabel label;
    prepare(label);
    QLabel plain;
    prepare(plain);
    // More widths than are remembered, twice over, so that forgotten ones are measured again.
    for (int round = 0; round < 2; ++round) {
        for (int width = 60; width < 400; width += 9)
            EXPECT_EQ(label.heightForWidth(width), plain.heightForWidth(width)) << width;
    }
}

struct Change {
    const char* name;
    std::function<void(QLabel&)> apply;
};

class WrappedLabelChange : public testing::TestWithParam<Change> { };

// A remembered height must not outlive the setting it was measured with.
TEST_P(WrappedLabelChange, MeasuresAgainAfterTheChange)
{
    WrappedLabel label;
    prepare(label);
    constexpr int width = 120;
    const int before = label.heightForWidth(width);
    ASSERT_EQ(before, freshHeight(label, width));
    GetParam().apply(label);
    const int expected = freshHeight(label, width);
    ASSERT_NE(expected, before) << "the change should alter the height";
    EXPECT_EQ(label.heightForWidth(width), expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, WrappedLabelChange,
    testing::Values(Change { "text", [](QLabel& l) { l.setText(longText + longText); } },
        Change { "font",
            [](QLabel& l) {
                QFont font = l.font();
                font.setPointSizeF(font.pointSizeF() * 2);
                l.setFont(font);
            } },
        Change { "contentsMargins", [](QLabel& l) { l.setContentsMargins(0, 40, 0, 0); } },
        Change { "margin", [](QLabel& l) { l.setMargin(20); } },
        Change { "wordWrap", [](QLabel& l) { l.setWordWrap(false); } }),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

struct Resize {
    const char* name;
    QList<QSize> sizes; // one after the other, from a first paint at 300 by 200
};

class WrappedLabelResize : public testing::TestWithParam<Resize> { };

// Whatever the label skips on a resize, it draws its text as a label that started at the final size.
TEST_P(WrappedLabelResize, DrawsAsAFreshLabelOfTheFinalSize)
{
    const auto rich = [](QLabel& label) {
        label.setTextFormat(Qt::RichText);
        label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        prepare(label);
    };
    WrappedLabel label;
    rich(label);
    label.resize(300, 200);
    (void)label.grab();
    for (const QSize& size : GetParam().sizes) {
        label.resize(size);
        (void)label.grab();
    }
    QLabel fresh;
    rich(fresh);
    fresh.resize(GetParam().sizes.back());
    EXPECT_EQ(label.grab().toImage(), fresh.grab().toImage());
}

INSTANTIATE_TEST_SUITE_P(Sizes, WrappedLabelResize,
    testing::Values(Resize { "taller", { QSize(300, 260) } }, Resize { "narrower", { QSize(140, 200) } },
        Resize { "wider_after_taller", { QSize(300, 400), QSize(420, 400) } },
        Resize { "narrower_and_shorter", { QSize(160, 120) } }),
    [](const testing::TestParamInfo<Resize>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
