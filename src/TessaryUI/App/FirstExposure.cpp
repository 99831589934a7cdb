#include "TessaryUI/App/FirstExposure.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace tessary {

void FirstExposure::then(QWidget* window, std::function<void()> work)
{
    if (window && work)
        new FirstExposure(window, std::move(work));
}

FirstExposure::FirstExposure(QWidget* window, std::function<void()> work)
    : QObject(window)
    , window_(window)
    , work_(std::move(work))
{
    // The native window may come only with the show.
    window->installEventFilter(this);
    watchHandle();
    if (handle_ && handle_->isExposed())
        post();
}

void FirstExposure::watchHandle()
{
    if (handle_ || !window_ || !window_->windowHandle())
        return;
    handle_ = window_->windowHandle();
    handle_->installEventFilter(this);
}

void FirstExposure::post()
{
    window_->removeEventFilter(this);
    if (handle_)
        handle_->removeEventFilter(this);
    QMetaObject::invokeMethod(
        this,
        [this] {
            const std::function<void()> work = std::exchange(work_, nullptr);
            deleteLater();
            if (work)
                work();
        },
        Qt::QueuedConnection);
}

bool FirstExposure::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show))
        watchHandle();
    // Seen before the window paints for it: the work is posted behind that paint.
    else if (watched == handle_ && event->type() == QEvent::Expose && handle_->isExposed())
        post();
    return QObject::eventFilter(watched, event);
}

} // namespace tessary
