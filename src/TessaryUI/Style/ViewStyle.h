#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QWidget;

namespace tessary::ViewStyle {

// Text styles, in device-independent pixels, of the desktop's sans font.
enum class TextStyle { body, callout, caption, headline, title2 };

int pixelSize(TextStyle style);
QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);

// Labels on the always-dark windows.
QColor primaryLabel(); // white
QColor secondaryLabel(); // white at 55 %

// Sets the text colour of a label or text widget (window text and text roles).
void setTextColor(QWidget* widget, const QColor& color);

// System colours.
QColor orange();
QColor red();
QColor green();
QColor yellow();
QColor gray();

// Translucent fills standing behind cards and bars, thinnest first.
enum class Material { ultraThin, thin, regular, thick };
QColor materialFill(Material material);

// The freedesktop icon name of a symbol name; empty for a symbol the table does not know.
QString iconName(const QString& symbol);
// The themed icon of a symbol; null (it shows nothing) when the symbol or its icon is missing.
QIcon icon(const QString& symbol);
// The symbol drawn in one colour at a square pixel size (the symbolic variant where the theme has one);
// null when the symbol is missing.
QPixmap symbolPixmap(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio = 1);

// Makes Adwaita the icon theme when the desktop names none; the application calls it at start-up.
void useDefaultIconTheme();

} // namespace tessary::ViewStyle
