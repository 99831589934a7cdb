#include "ScreenshotOCR/TextRecognitionError.h"

#include "Localization/Localizer.h"

namespace tessary {

TextRecognitionError::TextRecognitionError(Kind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)), what_(message().toUtf8())
{
}

QString TextRecognitionError::message() const
{
    switch (kind_) {
    case Kind::engineUnavailable:
        return Localizer::string(QStringLiteral("Text recognition is not available: %1$@"), {detail_});
    case Kind::recognitionFailed:
        return Localizer::string(QStringLiteral("Text recognition failed: %1$@"), {detail_});
    }
    return {};
}

} // namespace tessary
