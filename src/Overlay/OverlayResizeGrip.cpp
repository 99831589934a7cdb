#include "OverlayResizeGrip.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

Qt::CursorShape cursorShape(OverlayResizeGrip::Axes axes)
{
    if (axes == OverlayResizeGrip::Axis::vertical)
        return Qt::SizeVerCursor;
    if (axes == OverlayResizeGrip::Axis::horizontal)
        return Qt::SizeHorCursor;
    return Qt::CrossCursor;
}

} // namespace

OverlayResizeGrip::OverlayResizeGrip(Axes axes, bool showsMark, QWidget* parent)
    : QWidget(parent)
    , axes_(axes)
    , showsMark_(showsMark)
{
    setCursor(cursorShape(axes_));
}

QRect OverlayResizeGrip::resizedFrame(
    const QRect& startFrame, const QPointF& startMouse, const QPointF& mouse, Axes axes)
{
    const double dx = axes.testFlag(Axis::horizontal) ? mouse.x() - startMouse.x() : 0;
    const double dy = axes.testFlag(Axis::vertical) ? mouse.y() - startMouse.y() : 0;
    // y grows downwards: dragging down makes the panel taller.
    const int width = std::max(static_cast<int>(std::lround(startFrame.width() + dx)), minimumWidth);
    const int height = std::max(static_cast<int>(std::lround(startFrame.height() + dy)), minimumHeight);
    return { startFrame.x(), startFrame.y(), width, height };
}

bool OverlayResizeGrip::isInShownWindow() const
{
    const QWidget* host = window();
    return host != this && host->isVisible();
}

void OverlayResizeGrip::mousePressEvent(QMouseEvent* event)
{
    // Taken here in every case, so the panel's background move never starts from a grip.
    event->accept();
    if (event->button() != Qt::LeftButton || !isInShownWindow())
        return;
    startFrame_ = window()->geometry();
    startMouse_ = event->globalPosition();
    dragging_ = true;
}

void OverlayResizeGrip::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (!dragging_ || !(event->buttons() & Qt::LeftButton) || !isInShownWindow())
        return;
    window()->setGeometry(resizedFrame(startFrame_, startMouse_, event->globalPosition(), axes_));
}

void OverlayResizeGrip::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
}

void OverlayResizeGrip::paintEvent(QPaintEvent*)
{
    if (!showsMark_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor stroke(Qt::white);
    stroke.setAlphaF(0.45f);
    painter.setPen(QPen(stroke, 1.2));
    const double maxX = width();
    const double maxY = height();
    for (const double a : { 4.0, 8.0, 12.0 })
        painter.drawLine(QPointF(maxX - 1, maxY - a), QPointF(maxX - a, maxY - 1));
}

} // namespace tessary
