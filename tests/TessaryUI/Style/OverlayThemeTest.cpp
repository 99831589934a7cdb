#include "TessaryUI/Style/OverlayTheme.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tessary {
namespace {

struct ColourCase {
    const char* name;
    QColor colour;
    int red, green, blue;
    double opacity;
};

class OverlayThemeColours : public testing::TestWithParam<ColourCase> { };

TEST_P(OverlayThemeColours, AreSrgbComponentsWithTheirOpacity)
{
    const ColourCase& c = GetParam();
    EXPECT_EQ(c.colour.spec(), QColor::Rgb);
    EXPECT_EQ(c.colour.red(), c.red);
    EXPECT_EQ(c.colour.green(), c.green);
    EXPECT_EQ(c.colour.blue(), c.blue);
    EXPECT_NEAR(c.colour.alphaF(), c.opacity, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Palette, OverlayThemeColours,
    testing::Values(ColourCase { "panel", OverlayTheme::panel, 86, 86, 86, 0.88 },
        ColourCase { "pill", OverlayTheme::pill, 81, 82, 86, 1 },
        ColourCase { "pillButton", OverlayTheme::pillButton, 93, 93, 95, 1 },
        ColourCase { "codeBlock", OverlayTheme::codeBlock, 21, 21, 21, 1 },
        ColourCase { "section", OverlayTheme::section, 100, 100, 100, 1 },
        ColourCase { "textPrimary", OverlayTheme::textPrimary, 255, 255, 255, 1 },
        ColourCase { "textSecondary", OverlayTheme::textSecondary, 255, 255, 255, 0.55 },
        ColourCase { "appBackground", OverlayTheme::appBackground, 23, 27, 38, 1 },
        ColourCase { "card", OverlayTheme::card, 35, 42, 59, 1 },
        ColourCase { "cardBorder", OverlayTheme::cardBorder, 47, 56, 77, 1 },
        ColourCase { "primaryButton", OverlayTheme::primaryButton, 255, 255, 255, 1 },
        ColourCase { "primaryButtonText", OverlayTheme::primaryButtonText, 0, 0, 0, 1 },
        ColourCase { "appSecondaryText", OverlayTheme::appSecondaryText, 142, 142, 147, 1 }),
    [](const testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

struct FontCase {
    const char* name;
    std::function<const QFont&()> font;
    qreal pixels;
    int weight;
    bool monospaced;
};

class OverlayThemeFonts : public testing::TestWithParam<FontCase> { };

qreal fontDpi()
{
    return QGuiApplication::primaryScreen()->logicalDotsPerInchY();
}

TEST_P(OverlayThemeFonts, DrawAtTheirPixelSizeOnTheScreen)
{
    const FontCase& c = GetParam();
    const QFont& font = c.font();
    // The request keeps the fraction; the loaded face is what the screen shows, in whole pixels.
    EXPECT_NEAR(font.pointSizeF() * fontDpi() / 72, c.pixels, 1e-6);
    const QFontInfo info(font);
    EXPECT_LE(std::abs(info.pointSizeF() * fontDpi() / 72 - c.pixels), 0.5 + 1e-6)
        << "drawn at " << info.pointSizeF() * fontDpi() / 72 << " px";
    EXPECT_LE(std::abs(info.pixelSize() - c.pixels), 0.5 + 1e-6) << "drawn at " << info.pixelSize() << " px";
}

TEST_P(OverlayThemeFonts, HaveTheirWeightAndPitch)
{
    const FontCase& c = GetParam();
    const QFontInfo info(c.font());
    EXPECT_EQ(info.weight(), c.weight);
    EXPECT_EQ(info.fixedPitch(), c.monospaced);
    EXPECT_FALSE(info.italic());
    const QFontDatabase::SystemFont desktopFont
        = c.monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont;
    EXPECT_EQ(info.family(), QFontInfo(QFontDatabase::systemFont(desktopFont)).family());
}

TEST_P(OverlayThemeFonts, AreMadeOnceAndShared)
{
    EXPECT_EQ(&GetParam().font(), &GetParam().font());
}

INSTANTIATE_TEST_SUITE_P(Fonts, OverlayThemeFonts,
    testing::Values(FontCase { "answerFont", OverlayTheme::answerFont, 12.5, QFont::Normal, false },
        FontCase { "headingFont", OverlayTheme::headingFont, 12.5, QFont::Bold, false },
        FontCase { "codeFont", OverlayTheme::codeFont, 11, QFont::Normal, true },
        FontCase { "captionFont", OverlayTheme::captionFont, 10.5, QFont::Normal, false }),
    [](const testing::TestParamInfo<FontCase>& info) { return info.param.name; });

} // namespace
} // namespace tessary
