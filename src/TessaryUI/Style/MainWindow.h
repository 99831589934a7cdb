#pragma once

#include <QList>
#include <QMainWindow>

#include <functional>

namespace tessary {

// Finds, shows and hides the main window for the rest of the application. The hints panel is never one.
namespace MainWindow {

// The top-level main windows, shown or hidden: windows with a title bar, not panels or tool windows.
QList<QMainWindow*> windows();

// Brings the first main window forward (restored, raised, activated) and answers true; with none, runs
// `openNewWindow` when it is set (true) and otherwise answers false.
bool show();

// Hides every visible main window when listening starts from the home screen.
void hideForStart();

// The desktop asks the user in a window of its own (GNOME's "Add Keyboard Shortcuts"), which GNOME opens
// beneath the focused window and without the focus: a main window that has the focus hides, so that the
// question is the top window and takes the focus, as it is when the main window hides for Start.
void stepAsideForDesktop();
// The question has ended: a main window hidden for it comes back, unless the user has brought it back since
// (show()), after which it stays as they have left it.
void stepBackFromDesktop();

// Opens a new main window; set by the main window's content when it comes on screen, empty at start.
extern std::function<void()> openNewWindow;

} // namespace MainWindow

} // namespace tessary
