#include "TessaryUI/Style/BandedFill.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// A translucent fill: a row painted by two bands would come out darker, a row of no band not at all.
const QColor fill(40, 44, 52, 153);

struct BandCase {
    const char* name;
    QRect shape;
    qreal radius;
    QRegion exposed;
};

class BandedFillTest : public ::testing::TestWithParam<BandCase> {
protected:
    static QImage canvas(const QSize& size)
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(200, 30, 30, 255));
        return image;
    }
};

TEST_P(BandedFillTest, PaintsTheExposedPartAsOneClippedFillDoesInBandsUnderThePoolsSize)
{
    const BandCase& c = GetParam();
    const QSize size(c.shape.right() + 20, c.shape.bottom() + 20);
    QPainterPath path;
    path.addRoundedRect(QRectF(c.shape), c.radius, c.radius);

    QImage expected = canvas(size);
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipRegion(c.exposed);
        painter.fillPath(path, fill);
    }

    QImage banded = canvas(size);
    int largestBand = 0;
    {
        QPainter painter(&banded);
        painter.setRenderHint(QPainter::Antialiasing);
        BandedFill::paint(painter, c.shape, c.radius, c.exposed, [&] {
            largestBand = std::max(largestBand, painter.clipBoundingRect().toAlignedRect().height());
            painter.fillPath(path, fill);
        });
    }

    EXPECT_EQ(banded, expected);
    // Qt's raster engine hands 96 spans or more to its thread pool; a corner row holds several.
    EXPECT_LT(largestBand, 96);

    // With the colour given, the bands clear of the corners are plain rectangles: the same pixels.
    QImage rectangles = canvas(size);
    {
        QPainter painter(&rectangles);
        painter.setRenderHint(QPainter::Antialiasing);
        BandedFill::paint(painter, c.shape, c.radius, fill, c.exposed, [&] { painter.fillPath(path, fill); });
    }
    EXPECT_EQ(rectangles, expected);
}

// The panel's backdrop is drawn as a rounded rectangle with the brush, not filled as a path.
TEST(BandedFill, ARoundedRectangleDrawnWithABrushComesOutTheSame)
{
    const QRect shape(0, 0, 336, 520);
    const QRegion exposed(0, 40, 336, 480);
    QImage expected(shape.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    QImage banded = expected;
    for (QImage* image : { &expected, &banded }) {
        QPainter painter(image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        const auto draw = [&] { painter.drawRoundedRect(QRectF(shape), 16, 16); };
        if (image == &expected) {
            painter.setClipRegion(exposed);
            draw();
        } else {
            BandedFill::paint(painter, shape, 16, fill, exposed, draw);
        }
    }
    EXPECT_EQ(banded, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BandedFillTest,
    ::testing::Values(BandCase { "whole_tall_card", QRect(0, 0, 300, 1500), 10, QRegion(0, 0, 300, 1500) },
        BandCase { "viewport_in_the_middle", QRect(0, 0, 300, 5000), 10, QRegion(0, 2300, 300, 434) },
        BandCase { "bottom_corner_only", QRect(8, 8, 292, 640), 16, QRegion(0, 600, 320, 80) },
        BandCase { "two_parts_one_off_the_shape", QRect(10, 10, 200, 400), 10,
            QRegion(0, 0, 120, 50) + QRegion(100, 380, 200, 100) },
        BandCase { "shorter_than_its_corners", QRect(5, 5, 100, 24), 10, QRegion(0, 0, 120, 40) },
        BandCase { "nothing_exposed", QRect(0, 0, 100, 100), 10, QRegion() }),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
