#pragma once

#include <QList>
#include <QRectF>

#include <optional>

namespace tessary {

// Whether a rectangle can be a panel frame, and where a frame goes so that it lies on a visible screen.
// Rectangles are in Qt's global coordinates: origin top-left, y down, so a frame's top edge is its
// minimum y. Pure functions.
namespace OverlayGeometry {

// All of x, y, width, height and the far edges finite, width and height above zero.
bool isValid(const QRectF& rect);

// A valid frame lower than 300 grows to 300 downwards (its top edge stays); anything else is returned
// unchanged.
std::optional<QRectF> restoringMinimumHeight(const std::optional<QRectF>& frame);

// The frame moved and shrunk onto the screen it overlaps most (the first listed on a tie), or centred on
// the first screen when it overlaps none; a default frame when there is no frame or no usable screen.
QRectF normalized(const std::optional<QRectF>& frame, const QList<QRectF>& visibleFrames);

// The valid screen `frame` overlaps most (the first listed on a tie); nothing when it overlaps none.
std::optional<QRectF> screenMostlyUnder(const QRectF& frame, const QList<QRectF>& visibleFrames);

// The available geometry of every attached screen, the primary screen first.
QList<QRectF> screenVisibleFrames();

} // namespace OverlayGeometry

} // namespace tessary
