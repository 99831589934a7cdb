#pragma once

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

} // namespace tessary
