// The capture routines of Screenshot: X11 grabs of the screen under the pointer, or the desktop portal
// on Wayland.
#include "ScreenshotOCR/Screenshot.h"

#include "Async/OneShot.h"
#include "Localization/Localizer.h"
#include "ScreenshotOCR/FullScreenCapture.h"
#include "ScreenshotOCR/ImageWorker.h"
#include "ScreenshotOCR/OwnWindowsHider.h"
#include "ScreenshotOCR/PortalLog.h"
#include "ScreenshotOCR/RegionSelectionOverlay.h"
#include "ScreenshotOCR/ScreenshotPortal.h"

#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>

#include <memory>

namespace tessary {

namespace {

QString fullScreenName() { return Localizer::string(QStringLiteral("Full screen")); }
QString selectedAreaName() { return Localizer::string(QStringLiteral("Selected area")); }

// The grab never contains the pointer: X11's GetImage does not draw it.
QPixmap grabScreen(QScreen* screen)
{
    if (!screen)
        throw ScreenshotError::captureFailed();
    QPixmap pixmap = screen->grabWindow(0);
    if (pixmap.isNull())
        throw ScreenshotError::captureFailed();
    return pixmap;
}

QCoro::Task<Screenshot> fromPortalImage(QString uri, QString name)
{
    const QUrl url(uri);
    // The portal's file belongs to the desktop (it may be the user's screenshot folder): read, never delete.
    return imageWorker().run([local = url.isLocalFile(), path = url.toLocalFile(), name = std::move(name)] {
        if (!local)
            throw ScreenshotError::unreadable();
        return Screenshot::fromFile(path, name);
    });
}

// The pictures folder, as the panel names it ("~/Pictures"), when it does not exist; empty when it does.
// KDE's portal saves a full-screen capture there before it hands it over, and fails where it is missing.
QString missingPicturesFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty() || QFileInfo(folder).isDir())
        return {};
    PortalLog::write(QStringLiteral("the pictures folder %1 does not exist").arg(PortalLog::clean(folder)));
    const QString home = QDir::homePath();
    if (folder.startsWith(home + QLatin1Char('/')) && home != QLatin1String("/"))
        return QStringLiteral("~") + folder.mid(home.size());
    return folder;
}

// The error a portal answer other than taken or cancelled means.
ScreenshotError portalError(const ScreenshotPortal::Result& result)
{
    using Kind = ScreenshotPortal::Result::Kind;
    switch (result.kind) {
    case Kind::refusedNow:
        return ScreenshotError::refusedInDialog(result.appID);
    case Kind::refusedEarlier:
        return ScreenshotError::refusedEarlier(result.appID);
    case Kind::notAllowed:
        return ScreenshotError::notAllowed();
    case Kind::unavailable:
        return ScreenshotError::serviceUnavailable();
    case Kind::noAnswer:
        return ScreenshotError::noAnswer();
    case Kind::failedWithoutDialog:
        return ScreenshotError::failedWithoutDialog(missingPicturesFolder());
    case Kind::taken:
    case Kind::cancelled:
    case Kind::notTaken:
    case Kind::failed:
        break;
    }
    return ScreenshotError::notTaken();
}

// The portal's image, or nothing when the user cancelled in the portal's dialog (only an area's request
// shows one: a full-screen request answered "cancelled" is a failure).
QCoro::Task<std::optional<Screenshot>> fromPortal(bool interactive, ScreenshotTiming timing, QString name)
{
    const auto result = co_await ScreenshotPortal::screenshot(interactive, timing);
    if (result.kind == ScreenshotPortal::Result::Kind::cancelled)
        co_return std::nullopt;
    if (result.kind != ScreenshotPortal::Result::Kind::taken)
        throw portalError(result);
    co_return co_await fromPortalImage(result.uri, name);
}

} // namespace

QCoro::Task<std::optional<Screenshot>> Screenshot::captureRegion(ScreenshotTiming timing)
{
    if (ScreenshotPortal::isNeeded())
        co_return co_await fromPortal(true, timing, selectedAreaName());

    // The overlay shows a frozen grab, so the kept pixels are exactly what the user saw and chose.
    QScreen* screen = FullScreenCapture::screenUnderCursor();
    const QPixmap grab = grabScreen(screen);
    async::OneShot<std::optional<QRect>> chosen;
    auto overlay = std::make_unique<RegionSelectionOverlay>(
        screen, grab, [chosen](std::optional<QRect> rect) mutable { chosen.fire(rect); });
    overlay->present();
    const std::optional<QRect> rect = *co_await chosen.wait();
    overlay.reset();
    if (!rect || rect->isEmpty())
        co_return std::nullopt;
    co_return co_await fromImageOnWorker(grab.copy(*rect).toImage(), selectedAreaName());
}

QCoro::Task<std::optional<Screenshot>> Screenshot::captureFullScreen(ScreenshotTiming timing)
{
    if (ScreenshotPortal::isNeeded())
        co_return co_await fromPortal(false, timing, fullScreenName());
    const QImage image = grabScreen(FullScreenCapture::screenUnderCursor()).toImage();
    co_return co_await fromImageOnWorker(image, fullScreenName());
}

QCoro::Task<std::optional<Screenshot>> Screenshot::captureFullScreenExcludingSelf(ScreenshotTiming timing)
{
    // The hider shows the windows again whatever happens below.
    OwnWindowsHider hider;
    const bool hidden = co_await hider.hideAll(timing);
    if (!hidden)
        throw ScreenshotError::selfExclusionUnavailable();
    if (ScreenshotPortal::isNeeded()) {
        auto screenshot = co_await fromPortal(false, timing, fullScreenName());
        hider.restore();
        co_return screenshot;
    }
    const QImage image = grabScreen(FullScreenCapture::screenUnderCursor()).toImage();
    hider.restore();
    co_return co_await fromImageOnWorker(image, fullScreenName());
}

} // namespace tessary
