#include "TessaryUI/Style/WindowDragHandle.h"

#include <QMouseEvent>
#include <QWindow>

namespace tessary {

WindowDragHandle::WindowDragHandle(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_NoSystemBackground);
}

void WindowDragHandle::mousePressEvent(QMouseEvent* event)
{
    QWindow* handle = window() ? window()->windowHandle() : nullptr;
    if (event->button() != Qt::LeftButton || !handle) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The window manager moves the window from here on; it knows the desktop's snapping and limits.
    handle->startSystemMove();
    event->accept();
}

} // namespace tessary
