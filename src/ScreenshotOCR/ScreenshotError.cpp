#include "ScreenshotOCR/ScreenshotError.h"

#include "Localization/Localizer.h"

#include <QHashFunctions>

namespace tessary {

ScreenshotError::ScreenshotError(Kind kind) : kind_(kind), what_(message().toUtf8()) { }

QString ScreenshotError::message() const
{
    switch (kind_) {
    case Kind::unreadable:
        return Localizer::string(QStringLiteral("Could not read the image."));
    case Kind::captureFailed:
        // X11 has no screen-recording permission; only the Wayland screenshot portal can stand in the way.
        return Localizer::string(QStringLiteral(
            "Could not take the screenshot. Check that the desktop allows screenshots (on Wayland, the "
            "screenshot permission of the desktop portal)."));
    case Kind::permissionDenied:
        return Localizer::string(QStringLiteral(
            "No screen recording permission. Allow Parlanta to take screenshots in the desktop's privacy "
            "settings (on Wayland, the screenshot permission of the desktop portal), then try again."));
    case Kind::selfExclusionUnavailable:
        return Localizer::string(QStringLiteral("Could not capture the screen without the app windows."));
    }
    return {};
}

std::size_t qHash(const ScreenshotError& error, std::size_t seed) noexcept
{
    return ::qHash(static_cast<int>(error.kind()), seed);
}

} // namespace tessary
