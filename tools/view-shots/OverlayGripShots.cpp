// The hints panel's resize grips, enlarged on the panel's grey: the corner grip's mark drawn at eight times
// the resolution, the same mark's real pixels blown up, and an edge grip without a mark (which must show
// nothing inside the dashed outline).
#include "ViewShots.h"

#include "Overlay/OverlayResizeGrip.h"

#include <QPainter>

namespace {

using tessary::OverlayResizeGrip;

const QColor panelGrey(86, 86, 86);
constexpr int zoom = 8;
constexpr int margin = 6;

// The grip rendered at `scale` times its size, inside a margin of panel grey.
QImage renderGrip(OverlayResizeGrip& grip, qreal scale)
{
    const QSize logical = grip.size() + QSize(2 * margin, 2 * margin);
    QImage image(logical * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(panelGrey);
    grip.render(&image, QPoint(margin, margin), QRegion(), QWidget::DrawChildren);
    return image;
}

void outline(QImage& image, const QSize& grip)
{
    QPainter painter(&image);
    QPen pen(QColor(255, 200, 0), 1 / image.devicePixelRatio(), Qt::DashLine);
    painter.setPen(pen);
    painter.drawRect(QRectF(margin - 0.5, margin - 0.5, grip.width() + 1, grip.height() + 1));
}

QImage cornerMark()
{
    OverlayResizeGrip grip(OverlayResizeGrip::Axis::both, true);
    grip.resize(22, 22);
    QImage image = renderGrip(grip, zoom);
    outline(image, grip.size());
    return image;
}

QImage cornerMarkPixels()
{
    OverlayResizeGrip grip(OverlayResizeGrip::Axis::both, true);
    grip.resize(22, 22);
    const QImage actual = renderGrip(grip, 1);
    return actual.scaled(actual.size() * zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QImage edgeWithoutMark()
{
    OverlayResizeGrip grip(OverlayResizeGrip::Axis::horizontal, false);
    grip.resize(8, 40);
    QImage image = renderGrip(grip, zoom);
    outline(image, grip.size());
    return image;
}

tessary::viewshots::Register markSharp { "overlay-grip-mark.png", cornerMark };
tessary::viewshots::Register markPixels { "overlay-grip-mark-pixels.png", cornerMarkPixels };
tessary::viewshots::Register noMark { "overlay-grip-no-mark.png", edgeWithoutMark };

} // namespace
