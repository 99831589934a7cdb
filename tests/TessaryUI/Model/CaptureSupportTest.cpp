/*
 * Checks the window bookkeeping around a capture: which listed windows are still on screen, that a
 * CaptureHide can be restored even when nothing was hidden, and that no window numbers are
 * reported without an X connection.
 */
#include "TessaryUI/Model/CaptureSupport.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace tessary {
namespace {

struct RemainingCase {
    const char* name;
    QList<qint64> numbers;
    QSet<qint64> onScreen;
    QList<qint64> expected;
};

class WindowVisibilityRemaining : public ::testing::TestWithParam<RemainingCase> { };

TEST_P(WindowVisibilityRemaining, KeepsTheListOrderOfWhatIsOnScreen)
{
    const RemainingCase& c = GetParam();
    EXPECT_EQ(WindowVisibility::remaining(c.numbers, c.onScreen), c.expected);
}

// Numbers on screen that are not in the list are ignored, and the result follows the list: { 7, 8,
// 9 } against { 9, 7 } gives { 7, 9 }.
INSTANTIATE_TEST_SUITE_P(Cases, WindowVisibilityRemaining,
    ::testing::Values(RemainingCase { "nothingHidden", {}, { 1, 2 }, {} },
        RemainingCase { "nothingOnScreen", { 5, 6 }, {}, {} },
        RemainingCase { "allGone", { 5, 6 }, { 1, 2, 3 }, {} },
        RemainingCase { "listOrderNotSetOrder", { 30, 10, 20 }, { 10, 20, 30, 40 }, { 30, 10, 20 } },
        RemainingCase { "someLeft", { 7, 8, 9 }, { 9, 7 }, { 7, 9 } },
        RemainingCase { "largeIds", { 0x7fffffffLL, 0x1200003LL }, { 0x1200003LL }, { 0x1200003LL } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureHide, NoneHidNothingAndRestoresSafely)
{
    const CaptureHide none = CaptureHide::none();
    EXPECT_TRUE(none.windowNumbers.isEmpty());
    // Stops the test here if there is no action, since the next step calls it.
    ASSERT_TRUE(none.restore);
    none.restore();
    // A hide built field by field without a restore action is just as safe to restore.
    const CaptureHide partial { { 4, 5 } };
    ASSERT_TRUE(partial.restore);
    partial.restore();
}

// Without an X connection (the offscreen platform) nothing can be asked, even for a shown window.
TEST(WindowVisibility, NothingIsOnScreenWithoutAnXConnection)
{
    // Guards the premise: on xcb the shown window could be reported.
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWidget window;
    window.resize(120, 80);
    window.show();
    // Waits until the window is really shown, so that an empty answer cannot come from asking too
    // early.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(WindowVisibility::onScreenNumbers().isEmpty());
}

} // namespace
} // namespace tessary
