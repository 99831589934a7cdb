/*
 * Checks the arithmetic that decides where the overlay's frame may lie: which frames count as
 * valid, how a low one regains its height, and how a frame is fitted to the screens. These three
 * are tables, where each row is a struct that a parameterized test feeds to one function and
 * compares with the expected result. Placement leans on validity too, as each placed frame must
 * itself pass isValid. The last test leaves the tables and reads Qt's real screen list, so it
 * needs a running QGuiApplication.
 */
#include "Overlay/OverlayGeometry.h"

#include "RectPrinting.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <limits>
#include <string>

namespace tessary {
namespace {

// NaN makes every ordering comparison false, so a check written as "width <= 0 is bad" would let
// it through; finiteness has to be tested by itself.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The largest finite value: added to itself it gives infinity, which is how a frame of finite
// parts gets an infinite edge.
constexpr double huge = std::numeric_limits<double>::max();

struct ValidityCase {
    const char* name;
    QRectF rect;
    bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayGeometryValidity : public ::testing::TestWithParam<ValidityCase> { };

// Validity is about the numbers alone. The ordinary row has a negative origin and still passes, as
// a screen may lie left of or above the primary one.
TEST_P(OverlayGeometryValidity, AcceptsOnlyFiniteFramesWithArea)
{
    EXPECT_EQ(OverlayGeometry::isValid(GetParam().rect), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayGeometryValidity,
    ::testing::Values(ValidityCase { "Ordinary", { -20, -30, 400, 300 }, true },
        ValidityCase { "ZeroWidth", { 0, 0, 0, 300 }, false },
        ValidityCase { "ZeroHeight", { 0, 0, 400, 0 }, false },
        ValidityCase { "NegativeHeight", { 0, 0, 400, -300 }, false },
        ValidityCase { "NaNOrigin", { nan, 0, 400, 300 }, false },
        ValidityCase { "InfiniteWidth", { 0, 0, inf, 300 }, false },
        // Each part is finite but the far edge is not.
        ValidityCase { "FarEdgeOverflows", { huge, 0, huge, 300 }, false },
        ValidityCase { "BottomOverflows", { 0, huge, 400, huge }, false }),
    [](const auto& info) { return std::string(info.param.name); });

// Both sides are optional because a missing frame has to stay missing, not turn into a default
// one.
struct MinimumHeightCase {
    const char* name;
    std::optional<QRectF> frame;
    std::optional<QRectF> expected;
};

void PrintTo(const MinimumHeightCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayGeometryMinimumHeight : public ::testing::TestWithParam<MinimumHeightCase> { };

// The origin stays and only the height changes: 250 at y 500 becomes 300, which moves the bottom
// edge from 750 to 800. A frame already 300 or taller comes back as it was.
TEST_P(OverlayGeometryMinimumHeight, GrowsDownwardsKeepingTheTopEdge)
{
    EXPECT_EQ(OverlayGeometry::restoringMinimumHeight(GetParam().frame), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayGeometryMinimumHeight,
    ::testing::Values(MinimumHeightCase { "Lower", QRectF(100, 500, 400, 250), QRectF(100, 500, 400, 300) },
        MinimumHeightCase { "Exactly300", QRectF(100, 500, 400, 300), QRectF(100, 500, 400, 300) },
        MinimumHeightCase { "Taller", QRectF(100, 500, 400, 640), QRectF(100, 500, 400, 640) },
        MinimumHeightCase { "None", std::nullopt, std::nullopt },
        // Not a frame at all: handed back untouched rather than made into one.
        MinimumHeightCase { "Invalid", QRectF(100, 500, -400, 250), QRectF(100, 500, -400, 250) }),
    [](const auto& info) { return std::string(info.param.name); });

// The order of `screens` matters: the first is taken as the primary, and it wins when overlaps are
// equal.
struct NormalizeCase {
    const char* name;
    std::optional<QRectF> frame;
    QList<QRectF> screens;
    QRectF expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* out)
{
    *out << c.name;
}

class OverlayGeometryNormalized : public ::testing::TestWithParam<NormalizeCase> { };

TEST_P(OverlayGeometryNormalized, PlacesTheFrameOnAVisibleScreen)
{
    const NormalizeCase& c = GetParam();
    const QRectF result = OverlayGeometry::normalized(c.frame, c.screens);
    EXPECT_EQ(result, c.expected);
    // Holds for each row whatever its expected value, so a mistyped row cannot make an unusable
    // frame pass.
    EXPECT_TRUE(OverlayGeometry::isValid(result));
}

// The default 360 by 600 frame is centred here at (1440 - 360) / 2 = 540 and (875 - 600) / 2 =
// 137.5; halves are kept, not rounded.
const QRectF laptop(0, 0, 1440, 875);
// `left` shares the edge x = 1000 with `right` and the edge y = 800 with `below`, for the rows on
// split and touching frames.
const QRectF left(0, 0, 1000, 800);
const QRectF right(1000, 0, 1000, 800);
const QRectF below(0, 800, 1000, 800);

// Size is settled first, at least 280 by 200 and at most the screen, then the position is clamped:
// past the bottom right, x becomes 1440 - 400 = 1040 and y 875 - 300 = 575. A frame from 850 to
// 1150 covers 150 of both screens, so the first listed takes it; from 900 to 1200 it is 100
// against 200 and `right` wins. A frame that overlaps no screen keeps its size and is centred on
// the first: (1000 - 300) / 2 = 350. Without a usable screen only the minimum size applies.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayGeometryNormalized,
    ::testing::Values(NormalizeCase { "NoScreensNoFrame", std::nullopt, {}, { 0, 0, 360, 600 } },
        NormalizeCase { "NoScreensSmallFrame", QRectF(10, 10, 100, 100), {}, { 10, 10, 280, 200 } },
        NormalizeCase { "NoScreensKeepsALargeFrame", QRectF(-5, 7, 500, 700), {}, { -5, 7, 500, 700 } },
        NormalizeCase {
            "OnlyUnusableScreens", QRectF(10, 10, 100, 100), { QRectF(0, 0, 0, 900) }, { 10, 10, 280, 200 } },
        NormalizeCase { "NoFrameCentresTheDefault", std::nullopt, { laptop }, { 540, 137.5, 360, 600 } },
        NormalizeCase {
            "InvalidFrameCountsAsNone", QRectF(0, 0, nan, 100), { laptop }, { 540, 137.5, 360, 600 } },
        NormalizeCase {
            "DefaultShrinksToASmallScreen", std::nullopt, { QRectF(0, 0, 300, 400) }, { 0, 0, 300, 400 } },
        NormalizeCase {
            "PastTheBottomRight", QRectF(1300, 700, 400, 300), { laptop }, { 1040, 575, 400, 300 } },
        NormalizeCase {
            "WiderThanTheScreen", QRectF(-50, 100, 2000, 300), { laptop }, { 0, 100, 1440, 300 } },
        NormalizeCase { "InsideStaysPut", QRectF(200, 100, 400, 500), { laptop }, { 200, 100, 400, 500 } },
        NormalizeCase { "SmallGrowsInPlace", QRectF(200, 100, 100, 100), { laptop }, { 200, 100, 280, 200 } },
        // y grows downwards: a frame above the screen's top comes down to it.
        NormalizeCase { "AboveTheTop", QRectF(-100, -50, 400, 300), { QRectF(-1920, 0, 1920, 1080) },
            { -400, 0, 400, 300 } },
        NormalizeCase { "OnADetachedScreenCentresOnThePrimary", QRectF(3000, 100, 400, 500), { laptop },
            { 520, 187.5, 400, 500 } },
        NormalizeCase { "EqualOverlapGoesToTheFirstListed", QRectF(850, 100, 300, 300), { left, right },
            { 700, 100, 300, 300 } },
        NormalizeCase { "EqualOverlapOrderReversed", QRectF(850, 100, 300, 300), { right, left },
            { 1000, 100, 300, 300 } },
        NormalizeCase {
            "LargerOverlapWins", QRectF(900, 100, 300, 300), { left, right }, { 1000, 100, 300, 300 } },
        // It touches the first screen's bottom edge only, and lies on the second.
        NormalizeCase { "TouchingAnEdgeIsNoOverlap", QRectF(100, 800, 300, 300), { left, below },
            { 100, 800, 300, 300 } },
        NormalizeCase { "TouchingOnlyIsOffScreen", QRectF(2000, 100, 300, 300), { left, right },
            { 350, 250, 300, 300 } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverlayGeometryScreens, ListsThePrimaryScreenFirst)
{
    const QList<QRectF> frames = OverlayGeometry::screenVisibleFrames();
    ASSERT_EQ(frames.size(), QGuiApplication::screens().size());
    // Must stop the test when there is no screen, since first() and the primary screen are used
    // next.
    ASSERT_FALSE(frames.isEmpty());
    // The available geometry leaves out what the desktop reserves for bars and docks, where the
    // platform reports it.
    EXPECT_EQ(frames.first(), QRectF(QGuiApplication::primaryScreen()->availableGeometry()));
}

} // namespace
} // namespace tessary
