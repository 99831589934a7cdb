#pragma once

#include <QPalette>

class QColor;
class QFont;
class QFrame;
class QLabel;
class QString;
class QVBoxLayout;
class QWidget;

namespace tessary::PageParts {

// The colours of a page on the main window's dark surface, which it keeps whatever the desktop theme:
// `base` fills the fields (and the switches' boxes), `disabledBase` those that cannot be used.
QPalette darkPalette(QPalette palette, const QColor& base, const QColor& disabledBase);

// A label of plain text that wraps, in the given font and colour.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent);

// The thin line between the sections of a page.
QFrame* divider(QWidget* parent);

// A page that scrolls as a whole: `page` is filled by a frameless scroll area, and what the page shows
// goes in `stack`, a column with `margin` around it, on `content`. Scroll area and content draw no
// background of their own, so the page's shows through.
struct Scrolling {
    QWidget* content = nullptr;
    QVBoxLayout* stack = nullptr;
};
Scrolling scrolling(QWidget* page, int margin);

} // namespace tessary::PageParts
