/*
 * Shows a grabbed screen image full screen, lets the user drag a rectangle over it and reports
 * that rectangle in the image's pixels. The mouse handlers track the drag, and both painting and
 * the release take the rectangle from selection(). A completed drag, Esc, closing and destruction
 * all end in finish, which reports the first outcome and ignores later ones.
 */
#include "ScreenshotOCR/RegionSelectionOverlay.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace tessary {

RegionSelectionOverlay::RegionSelectionOverlay(QScreen* screen, QPixmap grab,
                                               std::function<void(std::optional<QRect>)> onFinished)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      screen_(screen),
      grab_(std::move(grab)),
      onFinished_(std::move(onFinished))
{
    setObjectName(QString::fromLatin1(objectNameForLookup));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setCursor(Qt::CrossCursor);
    setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);
}

// Destruction without an earlier result counts as a cancel, so the callback may run from here and
// must not rely on the overlay living on.
RegionSelectionOverlay::~RegionSelectionOverlay() { finish(std::nullopt); }

void RegionSelectionOverlay::present()
{
    if (screen_) {
        // Screen and geometry are set before showing, so that full screen opens on the grabbed
        // screen.
        setScreen(screen_);
        setGeometry(screen_->geometry());
    }
    showFullScreen();
    raise();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
    // Directs key events here so that Esc can cancel; finish releases the grab.
    grabKeyboard();
}

void RegionSelectionOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), grab_);
    const QRect chosen = selection();
    // Dim everything but the selection, so the user sees exactly what will be kept.
    QRegion dimmed(rect());
    if (dragging_ && !chosen.isEmpty())
        dimmed -= QRegion(chosen);
    painter.setClipRegion(dimmed);
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
    painter.setClipping(false);
    if (dragging_ && !chosen.isEmpty()) {
        painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
        // A one-pixel pen draws the right and bottom lines just outside the rectangle, so both
        // sides move in by 1 to keep the frame within the selection.
        painter.drawRect(chosen.adjusted(0, 0, -1, -1));
    }
}

void RegionSelectionOverlay::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging_ = true;
    anchor_ = current_ = event->position().toPoint();
    update();
}

void RegionSelectionOverlay::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_)
        return;
    current_ = event->position().toPoint();
    update();
}

void RegionSelectionOverlay::mouseReleaseEvent(QMouseEvent* event)
{
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    current_ = event->position().toPoint();
    dragging_ = false;
    const QRect chosen = selection();
    // A click without a drag selects nothing; the user can drag again or press Esc.
    if (chosen.width() < 1 || chosen.height() < 1) {
        update();
        return;
    }
    finish(toGrabPixels(chosen));
}

void RegionSelectionOverlay::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        finish(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(event);
}

void RegionSelectionOverlay::closeEvent(QCloseEvent* event)
{
    finish(std::nullopt);
    QWidget::closeEvent(event);
}

void RegionSelectionOverlay::finish(std::optional<QRect> rect)
{
    // The callback is taken out before anything else: hiding or reporting may lead to a close or
    // to destruction, and the nested finish then returns at once.
    auto report = std::exchange(onFinished_, nullptr);
    if (!report)
        return;
    releaseKeyboard();
    hide();
    report(rect);
}

QRect RegionSelectionOverlay::toGrabPixels(const QRect& widgetRect) const
{
    // The grab has the screen's pixels; the widget is in device-independent pixels.
    const double sx = width() > 0 ? double(grab_.width()) / width() : 1.0;
    const double sy = height() > 0 ? double(grab_.height()) / height() : 1.0;
    const int left = int(std::lround(widgetRect.left() * sx));
    const int top = int(std::lround(widgetRect.top() * sy));
    // The far edge is scaled and rounded, not the width. At a factor of 1.5, left 3 and width 3
    // give edges 5 and 9, so the result covers pixels 5 to 8; QRect's second corner is inclusive,
    // hence the - 1 below.
    const int right = int(std::lround((widgetRect.left() + widgetRect.width()) * sx));
    const int bottom = int(std::lround((widgetRect.top() + widgetRect.height()) * sy));
    // A drag can end outside the widget, so the result is cut to the grab.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(QRect(QPoint(0, 0), grab_.size()));
}

} // namespace tessary
