/*
 * Picks the screen to capture from the pointer position. screenUnderCursor turns the application's
 * screens into plain Display values whose id is the list index, lets displayID choose among them,
 * and uses the returned id as an index into that same list. displayID itself touches no screen
 * objects, so its rules work on any list of rectangles.
 */
#include "ScreenshotOCR/FullScreenCapture.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace tessary::FullScreenCapture {

std::optional<std::uint32_t> displayID(std::optional<QPoint> cursor, const QList<Display>& displays,
                                       std::uint32_t mainID)
{
    if (cursor) {
        for (const Display& display : displays) {
            if (display.bounds.contains(*cursor))
                return display.id;
        }
    }
    if (displays.isEmpty())
        return std::nullopt;
    for (const Display& display : displays) {
        if (display.id == mainID)
            return mainID;
    }
    return displays.first().id;
}

QScreen* screenUnderCursor()
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    QList<Display> displays;
    for (qsizetype i = 0; i < screens.size(); ++i)
        displays.append(Display {static_cast<std::uint32_t>(i), screens[i]->geometry()});
    const auto primary = screens.indexOf(QGuiApplication::primaryScreen());
    // Without a pointer device (or on a platform that cannot tell) QCursor::pos() is meaningless.
    std::optional<QPoint> cursor;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        cursor = QCursor::pos();
    // indexOf gives -1 when the primary screen is null or not listed; 0 then names the first
    // screen.
    const auto id = displayID(cursor, displays, primary < 0 ? 0u : static_cast<std::uint32_t>(primary));
    if (!id)
        return nullptr;
    return screens[static_cast<qsizetype>(*id)];
}

} // namespace tessary::FullScreenCapture
