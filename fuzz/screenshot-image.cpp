// Image bytes given to screenshot normalisation, as a pasted or dropped file reaches it. An image either
// becomes a JPEG whose longer side is at most the screenshot limit, or is refused as unreadable. Nothing
// allocates more than the decoding limit at once, and an image that declares a size above that
// limit is refused before its pixels are allocated.
#include "FuzzCheck.h"

#include "ScreenshotOCR/Screenshot.h"
#include "ScreenshotOCR/ScreenshotError.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

using namespace tessary;

namespace {

constexpr size_t decodingLimit = size_t(1024) << 20; // the normaliser's own limit for one decoded image
constexpr size_t refusedAllocation = size_t(16) << 20; // what refusing a declared size may cost at most
// Valid images this large take seconds to decode and are allowed by the limit; the fuzzer skips them
// rather than report them as hangs.
constexpr qint64 pixelBudget = qint64(4096) * 4096;

std::atomic<bool> watching { false };
std::atomic<size_t> largest { 0 };

void onMalloc(const volatile void*, size_t size)
{
    if (!watching.load(std::memory_order_relaxed))
        return;
    size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) { }
}

void onFree(const volatile void*) { }

// The sizes the image's header declares, invalid when no reader knows them: the first image's, and the
// one its decoder allocates. A GIF is decoded onto its logical screen, which the reader does not report;
// a side of the screen that is zero takes the first frame's extent, which only the time budget counts.
struct Declared {
    QSize image;
    QSize allocated;
    QSize decoded;
};

// The right and bottom edges of a GIF's first frame, or an invalid size when the bytes hold none: its
// image descriptor follows the header, the global colour table and any extension blocks.
QSize firstGifFrameExtent(const QByteArray& bytes)
{
    const auto at = [&bytes](qsizetype i) { return int(uint8_t(bytes[i])); };
    const auto u16 = [&at](qsizetype i) { return at(i) | (at(i + 1) << 8); };
    qsizetype i = 13;
    if (bytes.size() < i)
        return {};
    if (at(10) & 0x80)
        i += 3 * (qsizetype(1) << ((at(10) & 7) + 1));
    while (i < bytes.size()) {
        if (at(i) == 0x2c) {
            if (i + 9 > bytes.size())
                return {};
            return QSize(u16(i + 1) + u16(i + 5), u16(i + 3) + u16(i + 7));
        }
        if (at(i) != 0x21 || i + 2 > bytes.size())
            return {};
        i += 2;
        while (i < bytes.size() && at(i) != 0)
            i += at(i) + 1;
        ++i;
    }
    return {};
}

Declared declaredSize(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    Declared d { reader.size(), reader.size(), reader.size() };
    if (reader.format() == "gif" && bytes.size() >= 10) {
        const auto u16
            = [&bytes](int at) { return int(uint8_t(bytes[at])) | (int(uint8_t(bytes[at + 1])) << 8); };
        d.allocated = QSize(u16(6), u16(8));
        d.decoded = d.allocated;
        if (const QSize frame = firstGifFrameExtent(bytes);
            frame.isValid() && (d.allocated.width() == 0 || d.allocated.height() == 0))
            d.decoded = QSize(
                std::max(d.allocated.width(), frame.width()), std::max(d.allocated.height(), frame.height()));
    }
    return d;
}

qint64 area(QSize size)
{
    return size.isValid() ? qint64(size.width()) * qint64(size.height()) : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The image plug-ins and the JPEG writer want an application object for the whole run.
    static QGuiApplication app(*argc, *argv);
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const Declared declared = declaredSize(bytes);
    // Counted at four bytes a pixel, as the decoders allocate.
    const bool aboveLimit = area(declared.allocated) * 4 > qint64(decodingLimit);
    if (!aboveLimit
        && std::max({ area(declared.image), area(declared.allocated), area(declared.decoded) }) > pixelBudget)
        return 0;

    largest.store(0);
    watching.store(true);
    std::optional<Screenshot> shot;
    try {
        shot = Screenshot::fromData(bytes, QStringLiteral("pasted.png"));
    } catch (const ScreenshotError& e) {
        TESSARY_FUZZ_CHECK(
            e.kind() == ScreenshotError::Kind::unreadable, "an image refused for another reason");
    }
    watching.store(false);

    if (largest.load() > (aboveLimit ? refusedAllocation : decodingLimit))
        std::fprintf(stderr, "largest allocation %zu bytes for a declared %dx%d\n", largest.load(),
            declared.allocated.width(), declared.allocated.height());
    TESSARY_FUZZ_CHECK(largest.load() <= decodingLimit, "an allocation above the decoding limit");
    if (aboveLimit) {
        TESSARY_FUZZ_CHECK(!shot, "an image above the decoding limit accepted");
        TESSARY_FUZZ_CHECK(largest.load() <= refusedAllocation, "a refused image's pixels were allocated");
    }
    if (!shot)
        return 0;
    TESSARY_FUZZ_CHECK(
        shot->name == QStringLiteral("pasted.png") && !shot->id.isNull(), "the screenshot's identity");
    const QImage jpeg = QImage::fromData(shot->jpeg, "JPEG");
    TESSARY_FUZZ_CHECK(!jpeg.isNull(), "the normalised JPEG does not decode");
    TESSARY_FUZZ_CHECK(
        std::max(jpeg.width(), jpeg.height()) <= Screenshot::maxPixelSize, "longer side above the limit");
    TESSARY_FUZZ_CHECK(!jpeg.hasAlphaChannel(), "a JPEG with transparency");
    return 0;
}
