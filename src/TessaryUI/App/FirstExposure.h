#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;
class QWindow;

namespace tessary {

// Runs work once a window has been put on screen and painted: what the first window does not show waits
// for it, and the user sees that window sooner. The work runs once, on an event-loop turn after the
// window's first exposure (the next one when it is on screen already); never when the window is deleted
// first.
class FirstExposure : public QObject {
    Q_OBJECT

public:
    // `window` is a top-level widget, shown or to be shown; the watcher lives as long as it, at most.
    static void then(QWidget* window, std::function<void()> work);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FirstExposure(QWidget* window, std::function<void()> work);
    void watchHandle();
    void post();

    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    std::function<void()> work_;
};

} // namespace tessary
