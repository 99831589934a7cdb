#include "TessaryUI/Style/ViewStyle.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// The icon theme is process-wide; each test leaves it as it found it.
class ViewStyleIcons : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTheme = QIcon::themeName();
        savedPaths = QIcon::themeSearchPaths();
    }
    void TearDown() override
    {
        QIcon::setThemeSearchPaths(savedPaths);
        QIcon::setThemeName(savedTheme);
    }
    QString savedTheme;
    QStringList savedPaths;
};

TEST_F(ViewStyleIcons, KnownSymbolsMapToFreedesktopNames)
{
    EXPECT_EQ(ViewStyle::iconName("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning"));
    EXPECT_EQ(ViewStyle::iconName("xmark"), QStringLiteral("window-close"));
}

TEST_F(ViewStyleIcons, MissingSymbolShowsNothing)
{
    ViewStyle::useDefaultIconTheme();
    EXPECT_TRUE(ViewStyle::iconName("no.such.symbol").isEmpty());
    EXPECT_TRUE(ViewStyle::icon("no.such.symbol").isNull());
    EXPECT_TRUE(ViewStyle::symbolPixmap("no.such.symbol", 16, Qt::white).isNull());
}

TEST_F(ViewStyleIcons, AdwaitaWhenTheDesktopNamesNoTheme)
{
    QIcon::setThemeName(QString());
    ViewStyle::useDefaultIconTheme();
    EXPECT_EQ(QIcon::themeName(), QStringLiteral("Adwaita"));
    EXPECT_FALSE(ViewStyle::icon("exclamationmark.triangle.fill").isNull());
    EXPECT_FALSE(ViewStyle::icon("xmark").isNull());

    QIcon::setThemeName(QStringLiteral("hicolor"));
    ViewStyle::useDefaultIconTheme();
    EXPECT_EQ(QIcon::themeName(), QStringLiteral("Adwaita"))
        << "the bare fallback theme is no desktop choice";
}

// Adwaita 48 (Debian 13) has no emblem-ok in any form: the check mark is its object-select.
TEST_F(ViewStyleIcons, TheCheckMarkIsFoundUnderItsOtherName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString theme = dir.filePath(QStringLiteral("symbolic-only"));
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/scalable/emblems")));
    QFile index(theme + QStringLiteral("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=symbolic-only\nDirectories=scalable/emblems\n\n"
                "[scalable/emblems]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    index.close();
    QFile svg(theme + QStringLiteral("/scalable/emblems/object-select-symbolic.svg"));
    ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
    svg.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><circle cx="8" cy="8" r="6"/></svg>)");
    svg.close();
    QIcon::setThemeSearchPaths({ dir.path() });
    QIcon::setThemeName(QStringLiteral("symbolic-only"));

    EXPECT_FALSE(ViewStyle::symbolPixmap("checkmark.circle", 16, Qt::white).isNull());
    EXPECT_FALSE(ViewStyle::symbolPixmap("checkmark.circle.fill", 16, Qt::white).isNull());
    EXPECT_EQ(ViewStyle::iconName("checkmark.circle"), QStringLiteral("emblem-ok"));
    EXPECT_TRUE(ViewStyle::icon("xmark").isNull()) << "a name in neither form shows nothing";
}

TEST_F(ViewStyleIcons, DesktopThemeIsKept)
{
    QIcon::setThemeName(QStringLiteral("breeze-like"));
    ViewStyle::useDefaultIconTheme();
    EXPECT_EQ(QIcon::themeName(), QStringLiteral("breeze-like"));
}

TEST_F(ViewStyleIcons, SymbolIsDrawnInTheGivenColour)
{
    QIcon::setThemeName(QString());
    ViewStyle::useDefaultIconTheme();
    const QImage image = ViewStyle::symbolPixmap("exclamationmark.triangle.fill", 32, ViewStyle::orange(), 2)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(64, 64)) << "device pixel ratio ignored";
    int opaque = 0;
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++opaque;
                EXPECT_EQ(c.rgb(), ViewStyle::orange().rgb()) << x << "," << y;
            } else if (c.alpha() == 0) {
                ++transparent;
            }
        }
    }
    EXPECT_GT(opaque, 200);
    EXPECT_GT(transparent, 200) << "the symbol's inner mark or outline was filled";
}

TEST(ViewStyleText, PixelSizesOfTheDesktopFont)
{
    const std::pair<ViewStyle::TextStyle, int> sizes[] = { { ViewStyle::TextStyle::body, 13 },
        { ViewStyle::TextStyle::callout, 12 }, { ViewStyle::TextStyle::caption, 10 },
        { ViewStyle::TextStyle::headline, 13 }, { ViewStyle::TextStyle::title2, 17 } };
    for (const auto& [style, px] : sizes) {
        const QFont f = ViewStyle::font(style);
        EXPECT_EQ(f.pixelSize(), px);
        EXPECT_EQ(f.weight(), style == ViewStyle::TextStyle::headline ? QFont::DemiBold : QFont::Normal);
    }
    EXPECT_EQ(ViewStyle::font(ViewStyle::TextStyle::callout, QFont::Bold).weight(), QFont::Bold);
    EXPECT_NEAR(ViewStyle::secondaryLabel().alphaF(), 0.55, 0.005);
}

} // namespace
} // namespace tessary
