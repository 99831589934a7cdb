#include "ScreenshotOCR/ScreenshotError.h"

#include "Localization/Localizer.h"
#include "ScreenshotOCR/PortalPermissionStore.h"

#include <QHashFunctions>

namespace tessary {

ScreenshotError::ScreenshotError(Kind kind, QString appID, QString missingFolder)
    : kind_(kind)
    , appID_(std::move(appID))
    , missingFolder_(std::move(missingFolder))
    , what_(message().toUtf8())
{
}

QString ScreenshotError::message() const
{
    switch (kind_) {
    case Kind::unreadable:
        return Localizer::string(QStringLiteral("Could not read the image."));
    case Kind::captureFailed:
        // X11 has no screen-recording permission: the grab itself failed.
        return Localizer::string(QStringLiteral("Could not read the screen. Try again."));
    case Kind::permissionDenied:
        return Localizer::string(QStringLiteral(
            "No screen recording permission. Allow Parlanta to take screenshots in the desktop's privacy "
            "settings (on Wayland, the screenshot permission of the desktop portal), then try again."));
    case Kind::selfExclusionUnavailable:
        return Localizer::string(QStringLiteral("Could not capture the screen without the app windows."));
    // The portal's answers. The first sentence fits the panel's two lines; the command, on a line of its
    // own, is read by expanding the line or copied from it.
    case Kind::notTaken:
        return Localizer::string(QStringLiteral("The desktop did not take the screenshot. Try again."));
    case Kind::failedWithoutDialog:
        // Trying again gives the same answer: say what may mend it where that is known.
        if (!missingFolder_.isEmpty())
            return Localizer::string(QStringLiteral("The desktop did not take the screenshot, perhaps "
                                                    "because the folder %1$@ does not exist."),
                { missingFolder_ });
        return Localizer::string(QStringLiteral(
            "The desktop did not take the screenshot: its screenshot service reported a failure."));
    case Kind::refusedInDialog:
        return Localizer::string(QStringLiteral("Screenshots were refused in the desktop's dialog, and it keeps "
                                                "that answer. To be asked again, run:\n%1$@"),
            {PortalPermissionStore::forgetCommand(appID_)});
    case Kind::refusedEarlier:
        return Localizer::string(
            QStringLiteral("The desktop refused screenshots for this program earlier. To be asked again, run:\n%1$@"),
            {PortalPermissionStore::forgetCommand(appID_)});
    case Kind::notAllowed:
        return Localizer::string(QStringLiteral("The desktop does not allow this program to take screenshots."));
    case Kind::serviceUnavailable:
        return Localizer::string(
            QStringLiteral("This desktop offers no screenshot service, so screenshots cannot be taken here."));
    case Kind::noAnswer:
        return Localizer::string(
            QStringLiteral("The desktop did not answer the screenshot request in time. Try again."));
    }
    return {};
}

std::size_t qHash(const ScreenshotError& error, std::size_t seed) noexcept
{
    return qHashMulti(seed, static_cast<int>(error.kind()), error.appID(), error.missingFolder());
}

std::optional<CommandInText> commandInText(const QString& text)
{
    // -1 without a line break: the whole text is the command, with nothing before it.
    const qsizetype end = text.lastIndexOf(QLatin1Char('\n'));
    const QString command = text.mid(end + 1);
    if (!PortalPermissionStore::forgetCommandsAppID(command))
        return std::nullopt;
    return CommandInText { end < 0 ? QString() : text.left(end), command };
}

} // namespace tessary
