#pragma once

#include "Core/AnswerRequest.h"
#include "Localization/InterviewLanguage.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "ScreenshotOCR/ScreenshotTiming.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <QUuid>

#include <optional>

namespace tessary {

// One captured or loaded image, normalised to a JPEG whose longer side is at most maxPixelSize.
struct Screenshot {
    static constexpr int maxPixelSize = 2400;
    static constexpr int jpegQuality = 90;

    QUuid id; // a new random id for every screenshot
    QString name; // "Selected area", "Full screen" or a file name
    QByteArray jpeg;

    // Normalise an encoded image (the first one of a multi-image file); throws ScreenshotError::unreadable.
    static Screenshot fromData(const QByteArray& encoded, const QString& name);
    // Normalise an image file; without a name the file's name is used. Throws ScreenshotError::unreadable.
    static Screenshot fromFile(const QString& path, const std::optional<QString>& name = std::nullopt);
    // Normalise a bitmap. Throws ScreenshotError::unreadable.
    static Screenshot fromImage(const QImage& image, const QString& name);
    // fromImage on the image worker, for large bitmaps that must not be encoded on the calling thread.
    static QCoro::Task<Screenshot> fromImageOnWorker(QImage image, QString name);

    ImageAttachment attachment() const
    {
        return ImageAttachment {name, QStringLiteral("image/jpeg"), jpeg};
    }

    // The user drags a rectangle on the display under the pointer (on Wayland, in the desktop portal's own
    // tool); nothing when the user cancels (Esc).
    static QCoro::Task<std::optional<Screenshot>> captureRegion(ScreenshotTiming timing = {});
    // The display under the pointer with every window on it (on Wayland, the portal's choice); nothing
    // when the user cancelled in a dialog of the portal's.
    static QCoro::Task<std::optional<Screenshot>> captureFullScreen(ScreenshotTiming timing = {});
    // The display under the pointer without this application's windows: they are hidden for the grab
    // and shown again afterwards.
    static QCoro::Task<std::optional<Screenshot>> captureFullScreenExcludingSelf(ScreenshotTiming timing = {});

    // The text found in the image, one line per recognised text line, joined by "\n"; empty when there is
    // none. Runs on the text recogniser's own worker. `language` adds that language's recognition data
    // to English and Russian when it is installed. Throws TextRecognitionError.
    QCoro::Task<QString> recognizeText(std::optional<InterviewLanguage> language = std::nullopt) const;

    bool operator==(const Screenshot&) const = default;
};

} // namespace tessary
