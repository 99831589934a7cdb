#pragma once

#include <QPoint>
#include <QRect>
#include <QList>

#include <cstdint>
#include <optional>

class QScreen;

namespace tessary {

// Which display a full-screen capture takes.
namespace FullScreenCapture {

struct Display {
    std::uint32_t id = 0; // the position in the application's list of screens
    QRect bounds; // global desktop coordinates, device-independent pixels, origin top left

    bool operator==(const Display&) const = default;
};

// The first display containing the pointer; without a pointer, or when no display contains it, mainID
// when listed, else the first display; nothing for an empty list. Mirrored displays are not collapsed.
std::optional<std::uint32_t> displayID(std::optional<QPoint> cursor, const QList<Display>& displays,
                                       std::uint32_t mainID);

// The application's screen under the mouse pointer (the primary screen when that cannot be told);
// null when there is no screen at all.
QScreen* screenUnderCursor();

} // namespace FullScreenCapture
} // namespace tessary
