#pragma once

class QWidget;

namespace tessary::DarkTitleBar {

// Asks the window manager for the dark variant of the window's decoration (_GTK_THEME_VARIANT "dark",
// which mutter honours for X11 windows), so that a title bar does not sit light over the dark content: on
// the native window `window` has now and on every one Qt makes for it later. Nothing off X11.
void follow(QWidget* window);

} // namespace tessary::DarkTitleBar
