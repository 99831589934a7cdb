#include "TessaryUI/Hints/TypingDots.h"

#include "TessaryUI/Style/OverlayTheme.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace tessary {
namespace {

using std::chrono::milliseconds;

const QString blanks = QStringLiteral("\u2007\u2007\u2007");
const QString one = QStringLiteral(".\u2007\u2007");
const QString two = QStringLiteral("..\u2007");
const QString three = QStringLiteral("...");

struct StepCase {
    long long millis;
    QString expected;
};

class TypingDotsSteps : public ::testing::TestWithParam<StepCase> { };

TEST_P(TypingDotsSteps, TextOfTheStepAtTheGivenTime)
{
    const auto& c = GetParam();
    EXPECT_EQ(TypingDots::textAt(milliseconds(c.millis)), c.expected) << c.millis;
}

INSTANTIATE_TEST_SUITE_P(FourStepsEveryPointFourSeconds, TypingDotsSteps,
    ::testing::Values(StepCase { 0, blanks }, StepCase { 399, blanks }, StepCase { 400, one },
        StepCase { 799, one }, StepCase { 800, two }, StepCase { 1200, three }, StepCase { 1599, three },
        StepCase { 1600, blanks }, StepCase { 400LL * 4 * 1000000 + 800, two },
        // Before the reference the steps still run forwards: floor, not truncation towards zero.
        StepCase { -1, three }, StepCase { -400, three }, StepCase { -401, two }));

TEST(TypingDots, EveryStepIsThreeCharactersWide)
{
    for (int step = 0; step < 4; ++step)
        EXPECT_EQ(TypingDots::textAt(milliseconds(400 * step)).size(), 3);
}

TEST(TypingDots, ShowsTheStepOfTheInjectedClock)
{
    milliseconds now { 1250 };
    TypingDots dots(nullptr, [&] { return std::chrono::nanoseconds(now); });
    EXPECT_EQ(dots.text(), three);
    EXPECT_EQ(dots.objectName(), QStringLiteral("typing-dots"));
    EXPECT_EQ(dots.textFormat(), Qt::PlainText);
    EXPECT_EQ(dots.font().weight(), QFont::Bold);
    EXPECT_EQ(dots.palette().color(QPalette::WindowText), OverlayTheme::textSecondary);

    now = milliseconds(1650);
    dots.show();
    EXPECT_EQ(dots.text(), blanks) << "showing reads the clock again";
    now = milliseconds(2050);
    dots.refresh();
    EXPECT_EQ(dots.text(), one);
}

} // namespace
} // namespace tessary
