#pragma once

#include "ScreenshotOCR/ScreenshotTiming.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace tessary {

// Takes the application's own windows off screen for a capture and puts them back. Restores on
// destruction, so a failed capture never leaves the windows hidden. Main thread only.
class OwnWindowsHider {
public:
    OwnWindowsHider() = default;
    ~OwnWindowsHider() { restore(); }
    OwnWindowsHider(const OwnWindowsHider&) = delete;
    OwnWindowsHider& operator=(const OwnWindowsHider&) = delete;

    // Hides every visible top-level window and waits until none of them is exposed any more, then for
    // the settle delay. False when a window was still on screen at the unmap limit.
    QCoro::Task<bool> hideAll(ScreenshotTiming timing);
    // Shows the hidden windows again, in their order, and gives the focus back. Idempotent; a window
    // that was destroyed meanwhile is skipped.
    void restore();

    int hiddenCount() const { return static_cast<int>(widgets_.size() + windows_.size()); }

private:
    bool anyExposed() const;

    QList<QPointer<QWidget>> widgets_;
    QList<QPointer<QWindow>> windows_; // windows without a widget
    QPointer<QWindow> focus_;
};

} // namespace tessary
