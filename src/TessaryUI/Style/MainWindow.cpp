#include "TessaryUI/Style/MainWindow.h"

#include <QApplication>

namespace tessary::MainWindow {

std::function<void()> openNewWindow;

namespace {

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

} // namespace tessary::MainWindow
