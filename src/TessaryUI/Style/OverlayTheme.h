#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// The application's fixed dark palette and the four text fonts of its answers and captions. The hints
// window uses the grey group, the main-window screens the blue-grey group; nothing changes at run time.
namespace tessary::OverlayTheme {

namespace detail {

// An sRGB colour from 0-255 components and an opacity from 0 to 1, at QColor's 16-bit precision.
constexpr QColor rgb(int red, int green, int blue, double opacity = 1.0)
{
    return QColor(QColor::Rgb, static_cast<ushort>(opacity * 65535.0 + 0.5), static_cast<ushort>(red * 0x101),
        static_cast<ushort>(green * 0x101), static_cast<ushort>(blue * 0x101));
}

} // namespace detail

// The hints window.
constexpr inline QColor panel = detail::rgb(86, 86, 86, 0.88);
constexpr inline QColor pill = detail::rgb(81, 82, 86);
constexpr inline QColor pillButton = detail::rgb(93, 93, 95);
constexpr inline QColor codeBlock = detail::rgb(21, 21, 21);
constexpr inline QColor section = detail::rgb(100, 100, 100);
constexpr inline QColor textPrimary = detail::rgb(255, 255, 255);
constexpr inline QColor textSecondary = detail::rgb(255, 255, 255, 0.55);

// The main-window screens.
constexpr inline QColor appBackground = detail::rgb(23, 27, 38);
constexpr inline QColor card = detail::rgb(35, 42, 59);
constexpr inline QColor cardBorder = detail::rgb(47, 56, 77);
constexpr inline QColor primaryButton = detail::rgb(255, 255, 255);
constexpr inline QColor primaryButtonText = detail::rgb(0, 0, 0);
constexpr inline QColor appSecondaryText = detail::rgb(142, 142, 147);

// Made on first use (they need the application object) and shared from then on. Sizes are pixel
// sizes on the screen, kept fractional: 12.5, 12.5 bold, 11 monospaced and 10.5.
const QFont& answerFont();
const QFont& headingFont();
const QFont& codeFont();
const QFont& captionFont();

// The desktop's sans font at a fractional pixel size (a point size carries the fraction), for the views'
// own sizes beside the four above.
QFont sansFont(qreal pixels, QFont::Weight weight);

// The main window's palette: dark whatever the desktop's theme, for its content and the screens in it.
QPalette appPalette(QPalette palette);

} // namespace tessary::OverlayTheme
