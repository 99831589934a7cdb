#pragma once

#include <QColor>
#include <QRect>
#include <QRegion>

#include <functional>

class QPainter;

namespace tessary::BandedFill {

// Qt's raster engine hands a fill of 96 spans or more (about one a row) to its GUI thread pool and waits
// for it. A repaint of the whole feed would then wait on pooled threads, which on a busy machine wait for a
// processor far longer than the fill takes on the painting thread. This runs `paint` once per band of the
// shape's rows within `exposed`, clipped to the band, with bands small enough to stay on the painting
// thread; the pixels are those of one unclipped paint.
//
// `bounds` is the shape's bounding rectangle and `radius` that of its rounded corners, in the painter's
// coordinates, which must be the widget's (no transform).
void paint(QPainter& painter, const QRect& bounds, qreal radius, const QRegion& exposed,
    const std::function<void()>& paint);

// The same for a shape that `paint` fills with `color` (no pen): the bands clear of its corners, which the
// shape covers whole, are filled as rectangles, sparing the rasterisation of the shape for each.
void paint(QPainter& painter, const QRect& bounds, qreal radius, const QColor& color, const QRegion& exposed,
    const std::function<void()>& paint);

// Rows per band: at most this many in the straight middle of a shape (one span a row) and fewer where a
// band meets a rounded corner, whose rows have a span for every partly covered pixel.
inline constexpr int straightRows = 64;
inline constexpr int cornerRows = 4;

} // namespace tessary::BandedFill
