/*
 * Hands the lifecycle answers to Qt and MainWindow; the reopen answer is the inverse of what
 * show() returns.
 */
#include "TessaryUI/App/AppLifecycle.h"

#include "TessaryUI/Style/MainWindow.h"

#include <QApplication>

namespace tessary::AppDelegate {

void install()
{
    QApplication::setQuitOnLastWindowClosed(shouldTerminateAfterLastWindowClosed());
}

void didFinishLaunching()
{
    MainWindow::show();
}

bool shouldHandleReopen()
{
    return !MainWindow::show();
}

} // namespace tessary::AppDelegate
