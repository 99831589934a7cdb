#include "TessaryUI/Style/MainWindow.h"

#include <QApplication>
#include <QPointer>

#include <utility>

namespace tessary::MainWindow {

std::function<void()> openNewWindow;

namespace {

// The main windows hidden for the desktop's question.
QList<QPointer<QMainWindow>>& steppedAside()
{
    static QList<QPointer<QMainWindow>> windows;
    return windows;
}

bool isMainWindow(const QWidget* widget)
{
    const Qt::WindowFlags flags = widget->windowFlags();
    const Qt::WindowType type = widget->windowType();
    return widget->isWindow() && (type == Qt::Window || type == Qt::Dialog)
        && !flags.testFlag(Qt::FramelessWindowHint);
}

} // namespace

QList<QMainWindow*> windows()
{
    QList<QMainWindow*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (window && isMainWindow(window))
            found.append(window);
    }
    return found;
}

bool show()
{
    const QList<QMainWindow*> found = windows();
    if (found.isEmpty()) {
        if (!openNewWindow)
            return false;
        openNewWindow();
        return true;
    }
    QMainWindow* window = found.constFirst();
    // Brought back by the user, it is theirs again: the question's end leaves it as they have it.
    steppedAside().removeIf([window](const QPointer<QMainWindow>& w) { return w == window; });
    window->showNormal();
    window->raise();
    window->activateWindow();
    return true;
}

void hideForStart()
{
    for (QMainWindow* window : windows()) {
        if (window->isVisible())
            window->hide();
    }
}

void stepAsideForDesktop()
{
    for (QMainWindow* window : windows()) {
        if (!window->isVisible() || window->isMinimized() || !window->isActiveWindow())
            continue;
        // Lowered only, it would keep the focus, and the question would wait for a click. Minimised, it would
        // not come back under mutter, which keeps an iconic client mapped, so that mapping it asks nothing.
        window->hide();
        steppedAside().append(window);
    }
}

void stepBackFromDesktop()
{
    const QList<QPointer<QMainWindow>> windows = std::exchange(steppedAside(), {});
    for (const QPointer<QMainWindow>& window : windows) {
        if (!window || window->isVisible())
            continue;
        window->showNormal();
        window->raise();
        window->activateWindow();
    }
}

} // namespace tessary::MainWindow
