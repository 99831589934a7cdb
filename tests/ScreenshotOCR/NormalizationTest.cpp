#include "ScreenshotOCR/Screenshot.h"

#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSet>
#include <gtest/gtest.h>

namespace tessary {
namespace {

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

QImage decoded(const QByteArray& jpeg)
{
    QByteArray copy = jpeg;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setDecideFormatFromContent(true);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    return reader.read();
}

// Channels differ by at most `tolerance` (JPEG is lossy).
bool near(QColor actual, QColor expected, int tolerance = 24)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

struct SizeCase {
    QSize input;
    QSize expected;
};

class NormalizedSize : public ::testing::TestWithParam<SizeCase> { };

TEST_P(NormalizedSize, LongerSideIsLimitedWithTheAspectKept)
{
    QImage image(GetParam().input, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    const Screenshot shot = Screenshot::fromData(encoded(image, "png"), QStringLiteral("x"));
    const QImage result = decoded(shot.jpeg);
    EXPECT_EQ(result.size(), GetParam().expected);
    EXPECT_TRUE(near(result.pixelColor(result.width() / 2, result.height() / 2), QColor(30, 120, 200)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, NormalizedSize,
                         ::testing::Values(SizeCase {{5000, 3000}, {2400, 1440}}, //
                                           SizeCase {{3000, 5000}, {1440, 2400}}, //
                                           SizeCase {{7680, 4320}, {2400, 1350}}, // an 8K screen
                                           SizeCase {{800, 600}, {800, 600}}, //
                                           SizeCase {{2400, 2400}, {2400, 2400}}, //
                                           SizeCase {{2401, 1}, {2400, 1}}, // never below one pixel
                                           SizeCase {{1, 1}, {1, 1}}),
                         [](const auto& info) {
                             return std::to_string(info.param.input.width()) + "x"
                                 + std::to_string(info.param.input.height());
                         });

// A minimal EXIF block with one orientation entry, placed right after the JPEG's start marker.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation)
{
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    tiff += QByteArray("\0\x01", 2); // one entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8); // tag 0x0112, SHORT, count 1
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray("\0\0", 2);
    tiff += QByteArray("\0\0\0\0", 4); // no next directory
    QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    const int length = app1.size() + 2;
    QByteArray segment("\xff\xe1", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += app1;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

TEST(Normalization, OrientationTagIsAppliedSoTheResultIsUpright)
{
    // Stored 200 x 100, red on the left, blue on the right; tag 6 says "turn 90 degrees clockwise".
    QImage stored(200, 100, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    QPainter(&stored).fillRect(0, 0, 100, 100, Qt::red);
    const QByteArray file = withOrientation(encoded(stored, "jpeg"), 6);

    const QImage result = decoded(Screenshot::fromData(file, QStringLiteral("turned")).jpeg);
    ASSERT_EQ(result.size(), QSize(100, 200));
    EXPECT_TRUE(near(result.pixelColor(50, 40), Qt::red));
    EXPECT_TRUE(near(result.pixelColor(50, 160), Qt::blue));
}

TEST(Normalization, TransparentPartsBecomeWhiteAndOpaqueContentStays)
{
    QImage image(120, 80, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(40, 20, 40, 40, Qt::black);
    const QImage result = decoded(Screenshot::fromData(encoded(image, "png"), QStringLiteral("logo")).jpeg);
    ASSERT_EQ(result.size(), QSize(120, 80));
    EXPECT_TRUE(near(result.pixelColor(5, 5), Qt::white));
    EXPECT_TRUE(near(result.pixelColor(60, 40), Qt::black));
}

TEST(Normalization, BitmapIsEncodedAsJpegWithTheGivenName)
{
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::green);
    const Screenshot shot = Screenshot::fromImage(image, QStringLiteral("Full screen"));
    EXPECT_EQ(shot.name, QStringLiteral("Full screen"));
    EXPECT_FALSE(shot.id.isNull());
    EXPECT_EQ(decoded(shot.jpeg).size(), QSize(640, 480));

    const ImageAttachment attachment = shot.attachment();
    EXPECT_EQ(attachment.name, std::optional<QString>(QStringLiteral("Full screen")));
    EXPECT_EQ(attachment.mimeType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(attachment.data, shot.jpeg);
}

TEST(Normalization, EveryScreenshotHasItsOwnId)
{
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QSet<QUuid> ids;
    for (int i = 0; i < 5; ++i)
        ids.insert(Screenshot::fromImage(image, QStringLiteral("x")).id);
    EXPECT_EQ(ids.size(), 5);
}

TEST(Normalization, NullBitmapIsUnreadable)
{
    EXPECT_THROW(Screenshot::fromImage(QImage(), QStringLiteral("x")), ScreenshotError);
}

struct CorruptCase {
    const char* label;
    QByteArray bytes;
};

class CorruptImage : public ::testing::TestWithParam<CorruptCase> { };

TEST_P(CorruptImage, IsUnreadable)
{
    try {
        Screenshot::fromData(GetParam().bytes, QStringLiteral("bad"));
        FAIL() << "a corrupt image was accepted";
    } catch (const ScreenshotError& error) {
        EXPECT_EQ(error, ScreenshotError::unreadable());
        EXPECT_EQ(error.message(), QStringLiteral("Could not read the image."));
    }
}

QByteArray pngHeaderOnly()
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    return encoded(image, "png").left(33); // signature and the header chunk, no image data
}

QByteArray garbledJpeg()
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes = encoded(image, "jpeg");
    // Keep the start marker, destroy every table and the frame header.
    for (int i = 2; i < bytes.size(); ++i)
        bytes[i] = char(0x5a);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptImage,
                         ::testing::Values(CorruptCase {"empty", QByteArray()},
                                           CorruptCase {"text", QByteArray("this is not an image\n")},
                                           CorruptCase {"pngHeaderOnly", pngHeaderOnly()},
                                           CorruptCase {"garbledJpeg", garbledJpeg()}),
                         [](const auto& info) { return std::string(info.param.label); });

class NormalizationFiles : public tessary::test::TempDirTest { };

TEST_F(NormalizationFiles, FileIsNamedAfterItselfUnlessANameIsGiven)
{
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(Qt::yellow);
    ASSERT_TRUE(image.save(path(QStringLiteral("task.png"))));

    const Screenshot unnamed = Screenshot::fromFile(path(QStringLiteral("task.png")));
    EXPECT_EQ(unnamed.name, QStringLiteral("task.png"));
    EXPECT_EQ(decoded(unnamed.jpeg).size(), QSize(300, 200));
    EXPECT_EQ(Screenshot::fromFile(path(QStringLiteral("task.png")), QStringLiteral("Task")).name, QStringLiteral("Task"));
}

TEST_F(NormalizationFiles, MissingFileOrTextFileIsUnreadable)
{
    EXPECT_THROW(Screenshot::fromFile(path(QStringLiteral("missing.png"))), ScreenshotError);
    QFile text(path(QStringLiteral("notes.png")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image, whatever the name says\n");
    text.close();
    EXPECT_THROW(Screenshot::fromFile(path(QStringLiteral("notes.png"))), ScreenshotError);
}

QCoro::Task<Screenshot> normalizeOnWorker(QImage image)
{
    co_return co_await Screenshot::fromImageOnWorker(std::move(image), QStringLiteral("Full screen"));
}

TEST(Normalization, WorkerGivesTheSameImageAndPassesTheErrorOn)
{
    QImage image(3840, 2160, QImage::Format_RGB32);
    image.fill(QColor(200, 10, 10));
    const auto shot = tessary::test::runUntilDone(normalizeOnWorker(image), std::chrono::seconds(30));
    ASSERT_TRUE(shot);
    EXPECT_EQ(decoded(shot->jpeg).size(), QSize(2400, 1350));
    EXPECT_THROW(tessary::test::runUntilDone(normalizeOnWorker(QImage())), ScreenshotError);
}

} // namespace
} // namespace tessary
