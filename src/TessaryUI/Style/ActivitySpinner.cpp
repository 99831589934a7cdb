#include "TessaryUI/Style/ActivitySpinner.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace tessary {

ActivitySpinner::ActivitySpinner(int size, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , color_(color)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spokes;
        update();
    });
}

void ActivitySpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    timer_.start();
}

void ActivitySpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_.stop();
}

void ActivitySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal r = std::min(width(), height()) / 2.0;
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen;
    pen.setWidthF(std::max(1.4, r / 4.5));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        QColor color = color_;
        // The leading spoke at full strength, the others fading behind it.
        color.setAlphaF(color_.alphaF() * (0.2 + 0.8 * ((i - step_ + spokes) % spokes) / (spokes - 1.0)));
        pen.setColor(color);
        painter.setPen(pen);
        painter.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        painter.rotate(360.0 / spokes);
    }
}

} // namespace tessary
