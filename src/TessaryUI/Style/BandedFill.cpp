#include "TessaryUI/Style/BandedFill.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tessary::BandedFill {

namespace {

void inBands(QPainter& painter, const QRect& bounds, qreal radius, const QRegion& exposed,
    const std::function<void()>& paint, const QColor* straight)
{
    // Rows that a corner's curve crosses, with a pixel of margin for antialiasing.
    const int reach = int(std::ceil(radius)) + 1;
    const int cornerTop = bounds.top() + reach;
    const int cornerBottom = bounds.bottom() - reach;
    painter.save();
    for (const QRect& part : exposed) {
        const QRect area = part & bounds;
        for (int y = area.top(); y <= area.bottom();) {
            const bool corner = y < cornerTop || y > cornerBottom;
            // A straight band stops where the bottom corner begins.
            const int rows = std::min(
                corner ? cornerRows : std::min(straightRows, cornerBottom - y + 1), area.bottom() - y + 1);
            const QRect band(area.left(), y, area.width(), rows);
            if (straight && !corner) {
                painter.setClipping(false);
                painter.fillRect(band, *straight);
            } else {
                painter.setClipRect(band);
                paint();
            }
            y += rows;
        }
    }
    painter.restore();
}

} // namespace

void paint(QPainter& painter, const QRect& bounds, qreal radius, const QRegion& exposed,
    const std::function<void()>& paint)
{
    inBands(painter, bounds, radius, exposed, paint, nullptr);
}

void paint(QPainter& painter, const QRect& bounds, qreal radius, const QColor& color, const QRegion& exposed,
    const std::function<void()>& paint)
{
    inBands(painter, bounds, radius, exposed, paint, &color);
}

} // namespace tessary::BandedFill
