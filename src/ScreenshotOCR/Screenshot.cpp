#include "ScreenshotOCR/Screenshot.h"

#include "ScreenshotOCR/ImageWorker.h"
#include "ScreenshotOCR/TextRecognizer.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <mutex>

namespace tessary {

namespace {

// Qt refuses images above 256 MiB by default; an 8K screen with alpha, or a tall scrolled capture, is
// more than that once decoded. Above this limit the image is refused as unreadable.
constexpr int allocationLimitMiB = 1024;

void raiseAllocationLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QImageReader::allocationLimit() < allocationLimitMiB)
            QImageReader::setAllocationLimit(allocationLimitMiB);
    });
}

QSize limitedSize(QSize size)
{
    const int longer = std::max(size.width(), size.height());
    if (longer <= Screenshot::maxPixelSize)
        return size;
    const double factor = double(Screenshot::maxPixelSize) / double(longer);
    return QSize(std::max(1, qRound(size.width() * factor)), std::max(1, qRound(size.height() * factor)));
}

QImage opaque(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return image;
    // JPEG has no alpha: transparent parts become white, as an image viewer shows them, rather than the
    // black that dropping the channel gives (dark text on a transparent background would vanish).
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.setDevicePixelRatio(image.devicePixelRatio());
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    painter.end();
    return flat;
}

Screenshot normalized(const QImage& image, const QString& name)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw ScreenshotError::unreadable();
    const QSize target = limitedSize(image.size());
    QImage scaled = target == image.size()
        ? image
        : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull())
        throw ScreenshotError::unreadable();
    scaled = opaque(scaled);
    if (scaled.isNull())
        throw ScreenshotError::unreadable();

    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly))
        throw ScreenshotError::unreadable();
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(Screenshot::jpegQuality);
    if (!writer.write(scaled) || jpeg.isEmpty())
        throw ScreenshotError::unreadable();
    return Screenshot {QUuid::createUuid(), name, jpeg};
}

Screenshot readAndNormalize(QImageReader& reader, const QString& name)
{
    raiseAllocationLimit();
    // Upright as the image's orientation tag says; never an embedded thumbnail (read() decodes image 0).
    reader.setAutoTransform(true);
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read();
    if (image.isNull())
        throw ScreenshotError::unreadable();
    return normalized(image, name);
}

} // namespace

async::SerialExecutor& imageWorker()
{
    static async::SerialExecutor executor;
    return executor;
}

Screenshot Screenshot::fromData(const QByteArray& encoded, const QString& name)
{
    QByteArray data = encoded;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        throw ScreenshotError::unreadable();
    QImageReader reader(&buffer);
    return readAndNormalize(reader, name);
}

Screenshot Screenshot::fromFile(const QString& path, const std::optional<QString>& name)
{
    QImageReader reader(path);
    return readAndNormalize(reader, name.value_or(QFileInfo(path).fileName()));
}

Screenshot Screenshot::fromImage(const QImage& image, const QString& name) { return normalized(image, name); }

QCoro::Task<Screenshot> Screenshot::fromImageOnWorker(QImage image, QString name)
{
    return imageWorker().run([image = std::move(image), name = std::move(name)] { return fromImage(image, name); });
}

QCoro::Task<QString> Screenshot::recognizeText(std::optional<InterviewLanguage> language) const
{
    return TextRecognizer::shared().recognize(jpeg, language);
}

} // namespace tessary
