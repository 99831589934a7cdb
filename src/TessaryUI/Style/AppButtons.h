#pragma once

class QPushButton;

namespace tessary::AppButtons {

// The control sizes of the main window's buttons.
enum class Size { small, regular, large };

// The filled accent button (the default action of a screen).
void styleProminent(QPushButton* button, Size size);
// The bordered button beside it.
void styleBordered(QPushButton* button, Size size);

} // namespace tessary::AppButtons
