#pragma once

#include <QString>

class QLabel;

namespace tessary {

// The panel never takes the keyboard focus, so Ctrl+C cannot reach its labels: a right click offers
// "Copy", which copies the selection, or the whole text when nothing is selected. Installing it twice
// is harmless.
void installCopyMenu(QLabel* label);

// What "Copy" puts on the clipboard for the label as it stands.
QString copyMenuText(const QLabel* label);

} // namespace tessary
