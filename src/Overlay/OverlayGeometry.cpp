/*
 * Fits a panel frame onto the screens that are attached. screenVisibleFrames supplies the screen
 * list, and normalized drops its invalid entries, picks a target through screenMostlyUnder and
 * then limits first the size and then the position. The list's order matters, because its first
 * valid entry is the fallback when the frame is missing, invalid or off every screen. Nothing is
 * kept between calls.
 */
#include "OverlayGeometry.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tessary::OverlayGeometry {

namespace {

constexpr double minimumRestoredHeight = 300;
constexpr double defaultWidth = 360;
constexpr double defaultHeight = 600;
constexpr double smallestWidth = 280;
constexpr double smallestHeight = 200;

QRectF centred(const QRectF& screen, double width, double height)
{
    const QPointF centre = screen.center();
    return { centre.x() - width / 2, centre.y() - height / 2, width, height };
}

// Zero when the two only touch or do not meet at all.
double overlapArea(const QRectF& a, const QRectF& b)
{
    const double width = std::min(a.right(), b.right()) - std::max(a.left(), b.left());
    const double height = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
    // Both signs are tested before multiplying: for rectangles apart on both axes, -10 times -20
    // would pass as an overlap of 200.
    if (width <= 0 || height <= 0)
        return 0;
    return width * height;
}

} // namespace

bool isValid(const QRectF& rect)
{
    // Finite parts can still add up to an infinite edge, as x and width of 1e308 each do, hence
    // the test of right and bottom.
    return std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(rect.width())
        && std::isfinite(rect.height()) && rect.width() > 0 && rect.height() > 0
        && std::isfinite(rect.right()) && std::isfinite(rect.bottom());
}

std::optional<QRectF> restoringMinimumHeight(const std::optional<QRectF>& frame)
{
    if (!frame || !isValid(*frame) || frame->height() >= minimumRestoredHeight)
        return frame;
    return QRectF(frame->x(), frame->y(), frame->width(), minimumRestoredHeight);
}

std::optional<QRectF> screenMostlyUnder(const QRectF& frame, const QList<QRectF>& visibleFrames)
{
    double bestOverlap = 0;
    std::optional<QRectF> best;
    for (const QRectF& screen : visibleFrames) {
        if (!isValid(screen))
            continue;
        const double area = overlapArea(screen, frame);
        // Starting from zero with a strict comparison rules out screens that merely touch the
        // frame and keeps the earlier one on a tie.
        if (area > bestOverlap) {
            bestOverlap = area;
            best = screen;
        }
    }
    return best;
}

QRectF normalized(const std::optional<QRectF>& frame, const QList<QRectF>& visibleFrames)
{
    QList<QRectF> screens;
    for (const QRectF& screen : visibleFrames) {
        if (isValid(screen))
            screens.append(screen);
    }
    const std::optional<QRectF> candidate = frame && isValid(*frame) ? frame : std::nullopt;

    if (screens.isEmpty()) {
        const QRectF base = candidate.value_or(QRectF(0, 0, defaultWidth, defaultHeight));
        // With no screen to fit, the position stays as it is and only the size is raised to the
        // minimum.
        return { base.x(), base.y(), std::max(base.width(), smallestWidth),
            std::max(base.height(), smallestHeight) };
    }
    const QRectF& first = screens.first();
    if (!candidate)
        return centred(first, std::min(first.width(), defaultWidth), std::min(first.height(), defaultHeight));

    const std::optional<QRectF> best = screenMostlyUnder(*candidate, screens);
    const double wantedWidth = std::max(candidate->width(), smallestWidth);
    const double wantedHeight = std::max(candidate->height(), smallestHeight);
    if (!best)
        return centred(first, std::min(first.width(), wantedWidth), std::min(first.height(), wantedHeight));

    // The screen's size wins over the minimum: on a screen 250 wide the panel gets 250, not 280.
    const double width = std::min(best->width(), wantedWidth);
    const double height = std::min(best->height(), wantedHeight);
    // Since width is at most the screen's, the right-hand limit never falls left of the screen. On
    // a screen from 0 to 1920, a frame 360 wide at 1800 moves to 1560.
    const double x = std::min(best->right() - width, std::max(candidate->left(), best->left()));
    const double y = std::min(best->bottom() - height, std::max(candidate->top(), best->top()));
    return { x, y, width, height };
}

QList<QRectF> screenVisibleFrames()
{
    QList<QRectF> frames;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary)
        frames.append(QRectF(primary->availableGeometry()));
    for (QScreen* screen : QGuiApplication::screens()) {
        // The primary is already in the list; with no primary, this test lets every screen
        // through.
        if (screen != primary)
            frames.append(QRectF(screen->availableGeometry()));
    }
    return frames;
}

} // namespace tessary::OverlayGeometry
