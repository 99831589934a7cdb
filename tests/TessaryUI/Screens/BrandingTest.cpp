/*
 * Renders the logo view off screen and measures it, so that sizes, colours and placement are
 * judged by pixels and rectangles. The first tests run without a logo resource or hand the view an
 * image through setLogo. The resource fixture instead builds a real Qt resource file, registers it
 * for the whole process and takes it out again after the test. Views that must find the resource
 * are therefore constructed after registerMark succeeds, and those tests are skipped when
 * registration fails.
 */
#include "TessaryUI/Screens/Branding.h"

#include "TessaryUI/Style/OverlayTheme.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QPainter>
#include <QProcess>
#include <QResource>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include <cmath>
#include <functional>

namespace tessary {
namespace {

qreal pixelsOf(const QFont& font)
{
    // A point is 1/72 inch, so at 96 dots per inch 12.09 points give 12.09 * 96 / 72 = 16.12
    // pixels. This needs a running QGuiApplication with a primary screen. A font sized in pixels
    // reports -1 points and would give a negative result here.
    return font.pointSizeF() * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72;
}

QPalette paletteWithWindow(const QColor& window)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

// The mark drawn over its surroundings' window colour.
QImage rendered(LogoView& view)
{
    // The resize comes first because the image takes its size from the view. The image is filled
    // before rendering, since Format_ARGB32 memory starts uninitialised.
    view.resize(view.sizeHint());
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(view.palette().color(QPalette::Window));
    view.render(&image);
    return image;
}

// Pixels of exactly `colour` in the columns [from, to).
int countColour(const QImage& image, const QColor& colour, qreal from, qreal to)
{
    // The match is exact, so antialiased edge pixels blended with the background are not counted.
    // The bounds are cut to whole columns and clamped to the image: from 48.0 to 70.6 scans
    // columns 48 to 69. QColor::rgb() ignores alpha.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = std::max(0, int(from)); x < std::min(image.width(), int(to)); ++x)
            count += image.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
    return count;
}

struct HeightCase {
    const char* name;
    qreal height;
    // Expected size at 0.62 of the height: 26 gives 16.12, 30 gives 18.6 and 40 gives 24.8.
    qreal fontPixels;
};

class LogoViewHeights : public testing::TestWithParam<HeightCase> { };

TEST_P(LogoViewHeights, TheWordmarkIsSixtyTwoHundredthsOfTheHeightExtraBold)
{
    const HeightCase& c = GetParam();
    LogoView view(c.height);
    EXPECT_EQ(view.markHeight(), c.height);
    EXPECT_NEAR(pixelsOf(view.wordmarkFont()), c.fontPixels, 1e-6);
    EXPECT_EQ(view.wordmarkFont().weight(), QFont::ExtraBold);
    // A lower bound only, because the line height of the font may ask for more room than the mark.
    EXPECT_GE(view.sizeHint().height(), int(c.height));
}

INSTANTIATE_TEST_SUITE_P(Users, LogoViewHeights,
    testing::Values(
        HeightCase { "gate", 26, 16.12 }, HeightCase { "home", 30, 18.6 }, HeightCase { "signIn", 40, 24.8 }),
    [](const testing::TestParamInfo<HeightCase>& info) { return info.param.name; });

// This build carries no logo file.
TEST(LogoViewTest, WithoutTheResourceTheWordmarkStandsAloneAndKeepsItsLabel)
{
    // An assertion, since every later expectation depends on the resource being absent. A
    // registration left behind by another test would stop this one here.
    ASSERT_FALSE(QFile::exists(QStringLiteral(":/ParlantaMark.png")));
    EXPECT_EQ(Branding::markURL(), std::nullopt);
    LogoView view(30);
    EXPECT_TRUE(view.logo().isNull());
    EXPECT_TRUE(view.logoRect().isEmpty());
    EXPECT_EQ(view.wordmarkRect().left(), 0);
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Parlanta"));
    // The hint is rounded up, so a fractional text width is not cut off. No gap is added when
    // there is no logo.
    EXPECT_EQ(view.sizeHint().width(), int(std::ceil(view.wordmarkRect().width())));
}

TEST(LogoViewTest, ANonSquareLogoIsStretchedToTheSquareNotLetterBoxed)
{
    LogoView view(40);
    view.setPalette(paletteWithWindow(OverlayTheme::appBackground));
    // Three times as wide as high: with its proportions kept it would be 40 by about 13 in the
    // square, leaving some 13 rows free above and below.
    QImage wide(90, 30, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    view.setLogo(wide);
    EXPECT_EQ(view.logoRect().size(), QSizeF(40, 40));
    // The 40 of the square plus a gap of 8.
    EXPECT_EQ(view.wordmarkRect().left(), 48);
    const QImage image = rendered(view);
    // QRect's right and bottom are the last pixels inside the rectangle, so the offsets below move
    // the probes inwards from every corner.
    const QRect square = view.logoRect().toRect();
    // Letter-boxing would leave the square's top and bottom bands empty.
    for (const QPoint p : { square.topLeft() + QPoint(2, 1), square.bottomLeft() + QPoint(2, -1),
             square.topRight() + QPoint(-2, 1), square.bottomRight() + QPoint(-2, -1), square.center() })
        EXPECT_EQ(image.pixelColor(p).rgb(), QColor(Qt::red).rgb()) << p.x() << "," << p.y();
    EXPECT_EQ(view.sizeHint().width(), int(std::ceil(40 + 8 + view.wordmarkRect().width())));

    // A null image must undo the layout as well as the picture: the square and the gap both go,
    // and the word moves back to 0.
    view.setLogo(QImage());
    EXPECT_TRUE(view.logoRect().isEmpty());
    EXPECT_EQ(view.wordmarkRect().left(), 0);
}

struct SchemeCase {
    const char* name;
    QColor window;
    QColor lead;
};

class LogoViewSchemes : public testing::TestWithParam<SchemeCase> { };

TEST_P(LogoViewSchemes, ParFollowsTheSchemeAndLantaIsAlwaysTeal)
{
    const SchemeCase& c = GetParam();
    LogoView view(40);
    view.setPalette(paletteWithWindow(c.window));
    EXPECT_EQ(view.leadColor(), c.lead);
    const QImage image = rendered(view);
    const QRectF word = view.wordmarkRect();
    // The colour changes where the advance of the first three letters ends. The checks for the
    // wrong colour stay one pixel away from this split, because a glyph's edge may reach slightly
    // over it.
    const qreal split
        = word.left() + QFontMetricsF(view.wordmarkFont()).horizontalAdvance(QStringLiteral("Par"));
    // More than 20 exact pixels show that the letters are really painted in this colour and that
    // the match is not a stray blend.
    EXPECT_GT(countColour(image, c.lead, word.left(), split), 20);
    EXPECT_EQ(countColour(image, Branding::teal, word.left(), split - 1), 0);
    EXPECT_GT(countColour(image, Branding::teal, split, word.right() + 1), 20);
    EXPECT_EQ(countColour(image, c.lead, split + 1, word.right() + 1), 0);
}

// The two windows lie on either side of the light and dark choice: the view has to derive the lead
// colour from the palette it is given.
INSTANTIATE_TEST_SUITE_P(Appearances, LogoViewSchemes,
    testing::Values(SchemeCase { "dark", OverlayTheme::appBackground, Branding::navyOnDark },
        SchemeCase { "light", QColor(246, 246, 246), Branding::navy }),
    [](const testing::TestParamInfo<SchemeCase>& info) { return info.param.name; });

TEST(BrandingTest, TheBrandColoursAreOpaqueSrgb)
{
    EXPECT_EQ(Branding::navy, QColor(16, 37, 71));
    EXPECT_EQ(Branding::teal, QColor(2, 157, 143));
    EXPECT_EQ(Branding::navyOnDark, QColor(232, 238, 249));
    for (const QColor& c : { Branding::navy, Branding::teal, Branding::navyOnDark }) {
        EXPECT_EQ(c.spec(), QColor::Rgb);
        EXPECT_EQ(c.alpha(), 255);
    }
}

// The logo resource as a build with the maker's file has it, registered for one test from a resource file
// made by Qt's own resource compiler.
class LogoResourceTest : public testing::Test {
protected:
    // Registers ":/ParlantaMark.png" holding `bytes`; false when no resource compiler is at hand.
    bool registerMark(const QByteArray& bytes)
    {
        const QString rcc = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/rcc");
        if (!QFile::exists(rcc) || !dir.isValid())
            return false;
        QFile png(dir.filePath(QStringLiteral("ParlantaMark.png")));
        if (!png.open(QIODevice::WriteOnly) || png.write(bytes) != bytes.size())
            return false;
        // Closed before the compiler runs, so that buffered bytes have reached the disk when the
        // other process reads the file.
        png.close();
        QFile qrc(dir.filePath(QStringLiteral("mark.qrc")));
        if (!qrc.open(QIODevice::WriteOnly))
            return false;
        // The file is named relative to the .qrc beside it, and the prefix "/" puts it at the root
        // of the resource tree, which gives the path the view looks up.
        qrc.write("<RCC><qresource prefix=\"/\"><file>ParlantaMark.png</file></qresource></RCC>\n");
        qrc.close();
        resourceFile = dir.filePath(QStringLiteral("mark.rcc"));
        // Blocks until the compiler ends. A failed start or a crash comes back as a negative
        // status, so it counts as failure like a nonzero exit code. With --binary the output is a
        // file that can be registered at run time instead of C++ source.
        const int status = QProcess::execute(
            rcc, { QStringLiteral("--binary"), QStringLiteral("-o"), resourceFile, qrc.fileName() });
        registered = status == 0 && QResource::registerResource(resourceFile);
        return registered;
    }

    void TearDown() override
    {
        // Registration is process-wide and would leak into the tests that expect no logo. It is
        // undone here while the temporary directory, removed with the fixture, still holds the
        // file.
        if (registered)
            QResource::unregisterResource(resourceFile);
    }

    static QByteArray pngOf(const QImage& image)
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    QTemporaryDir dir;
    QString resourceFile;
    bool registered = false;
};

TEST_F(LogoResourceTest, TheResourceIsLoadedAndDrawnBesideTheWordmark)
{
    // With its proportions kept, 20 by 50 would be about 10 wide in a square of 26, so a green
    // pixel near the right edge proves the stretch.
    QImage tall(20, 50, QImage::Format_ARGB32);
    tall.fill(Qt::green);
    if (!registerMark(pngOf(tall)))
        GTEST_SKIP() << "no resource compiler";
    EXPECT_EQ(Branding::markURL(), QStringLiteral(":/ParlantaMark.png"));
    LogoView view(26);
    view.setPalette(paletteWithWindow(OverlayTheme::appBackground));
    ASSERT_FALSE(view.logo().isNull());
    EXPECT_EQ(view.logo().size(), QSize(20, 50));
    EXPECT_EQ(view.logoRect().size(), QSizeF(26, 26));
    const QImage image = rendered(view);
    const QRect square = view.logoRect().toRect();
    EXPECT_EQ(image.pixelColor(square.topRight() + QPoint(-1, 1)).rgb(), QColor(Qt::green).rgb())
        << "stretched across";
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Parlanta"));
}

TEST_F(LogoResourceTest, AnUnreadableImageLeavesTheWordmarkAlone)
{
    if (!registerMark(QByteArrayLiteral("not an image")))
        GTEST_SKIP() << "no resource compiler";
    // The path is reported because the resource exists, whether or not it decodes. The fallback to
    // the bare word comes from the null image in the view.
    EXPECT_TRUE(Branding::markURL().has_value());
    LogoView view(30);
    EXPECT_TRUE(view.logo().isNull());
    EXPECT_TRUE(view.logoRect().isEmpty());
    EXPECT_EQ(view.wordmarkRect().left(), 0);
}

} // namespace
} // namespace tessary
