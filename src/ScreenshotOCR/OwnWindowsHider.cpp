/*
 * Hides the application's visible windows, waits until they are no longer exposed, and shows them
 * again later. hideAll records the focus window and the windows it hides in the members,
 * anyExposed checks that record, and restore empties it, so a second restore finds nothing to do.
 * The QPointer entries turn null when a window is destroyed in between, hence the null tests.
 */
#include "ScreenshotOCR/OwnWindowsHider.h"

#include "Async/Async.h"

#include <QApplication>

namespace tessary {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(5);

bool onScreen(const QWindow* window)
{
    return window && window->isVisible() && !(window->windowStates() & Qt::WindowMinimized);
}

} // namespace

QCoro::Task<bool> OwnWindowsHider::hideAll(ScreenshotTiming timing)
{
    focus_ = QGuiApplication::focusWindow();
    // The native windows of the collected widgets. topLevelWindows lists these too, and without
    // the check against this list they would be recorded a second time as plain windows.
    QList<QWindow*> withWidget;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        QWindow* window = widget->windowHandle();
        if (!widget->isVisible() || !onScreen(window))
            continue;
        withWidget.append(window);
        widgets_.append(widget);
    }
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (onScreen(window) && !withWidget.contains(window))
            windows_.append(window);
    }
    // Hide through the widget where there is one, so that the widget's own state stays right.
    for (const auto& widget : widgets_)
        widget->hide();
    for (const auto& window : windows_)
        window->hide();

    // Unmapping is asynchronous: the window is off screen once the server's unmap notice has come back.
    const auto deadline = async::ContinuousClock::now() + timing.unmapTimeout;
    // The sleep between checks hands control back to the event loop, which must process the unmap
    // events before isExposed can change.
    while (anyExposed()) {
        // On a timeout the windows stay hidden and recorded until restore runs, at the latest in
        // the destructor.
        if (async::ContinuousClock::now() >= deadline)
            co_return false;
        co_await async::sleepFor(pollInterval, {});
    }
    if (timing.settleDelay.count() > 0)
        co_await async::sleepFor(timing.settleDelay, {});
    co_return true;
}

bool OwnWindowsHider::anyExposed() const
{
    for (const auto& widget : widgets_) {
        if (widget && widget->windowHandle() && widget->windowHandle()->isExposed())
            return true;
    }
    for (const auto& window : windows_) {
        if (window && window->isExposed())
            return true;
    }
    return false;
}

void OwnWindowsHider::restore()
{
    // The lists are emptied before any window is shown, so a call made meanwhile does not show
    // them twice.
    const auto widgets = std::exchange(widgets_, {});
    const auto windows = std::exchange(windows_, {});
    for (const auto& widget : widgets) {
        if (widget)
            widget->show();
    }
    for (const auto& window : windows) {
        if (window)
            window->show();
    }
    if (auto focus = std::exchange(focus_, nullptr))
        focus->requestActivate();
}

} // namespace tessary
