#pragma once

#include <QList>
#include <QMainWindow>
#include <QWidget>

#include <functional>

class QMouseEvent;

namespace tessary {

// The application's answers to the desktop's lifecycle events. Shown and hidden main windows stand for the
// regular and the background application.
namespace AppDelegate {

// Before the event loop: the process stays alive without windows.
void install();
// Closing the last window never quits.
inline bool shouldTerminateAfterLastWindowClosed()
{
    return false;
}
// When the state and its window exist: the main window comes forward.
void didFinishLaunching();
// The program was started again while running: brings the main window forward; true when the desktop
// should handle the request itself (no main window could be shown).
bool shouldHandleReopen();

} // namespace AppDelegate

// Finds, shows and hides the main window for the rest of the application. The hints panel is never one.
namespace MainWindow {

// The top-level main windows, shown or hidden: windows with a title bar, not panels or tool windows.
QList<QMainWindow*> windows();

// Brings the first main window forward (restored, raised, activated) and answers true; with none, runs
// `openNewWindow` when it is set (true) and otherwise answers false.
bool show();

// Hides every visible main window when listening starts from the home screen.
void hideForStart();

// Opens a new main window; set by the main window's content when it comes on screen, empty at start.
extern std::function<void()> openNewWindow;

} // namespace MainWindow

// An area that moves its window when the user drags it with the left button. It draws nothing.
class WindowDragHandle : public QWidget {
    Q_OBJECT

public:
    explicit WindowDragHandle(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace tessary
