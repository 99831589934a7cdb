#pragma once

class QWidget;

namespace tessary {

class AppState;

// The Services page in a window of its own, one at a time, over whatever the main window shows; Save reads
// the configuration again, so that the next Start uses what was saved. Main thread.
namespace ServicesWindow {

// Shows the window, built at its first use, and brings it forward.
void open(AppState& state);
// The window while it exists; null before the first open and after it was closed.
QWidget* current();

} // namespace ServicesWindow

// The Services page as the whole main window, for a build without services of its own: Save reads the
// configuration again, and the main content follows.
QWidget* makeServicesFirstScreen(AppState& state, QWidget* parent = nullptr);

} // namespace tessary
