#include "TessaryUI/Style/OverlayTheme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace tessary::OverlayTheme {

namespace {

// QFont::setPixelSize takes whole pixels; a point size carries the fraction. Points are converted with
// the DPI Qt itself uses for fonts on the primary screen, so the text draws at exactly that many pixels.
qreal pointSizeForPixels(qreal pixels)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return pixels * 72.0 / dpi;
}

QFont monospacedFont(qreal pixels)
{
    QFont font(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // Should the family be missing, the fallback is still a fixed-pitch face.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSizeF(pointSizeForPixels(pixels));
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace

QFont sansFont(qreal pixels, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(pointSizeForPixels(pixels));
    font.setWeight(weight);
    return font;
}

const QFont& answerFont()
{
    static const QFont font = sansFont(12.5, QFont::Normal);
    return font;
}

const QFont& headingFont()
{
    static const QFont font = sansFont(12.5, QFont::Bold);
    return font;
}

const QFont& codeFont()
{
    static const QFont font = monospacedFont(11);
    return font;
}

const QFont& captionFont()
{
    static const QFont font = sansFont(10.5, QFont::Normal);
    return font;
}

QPalette appPalette(QPalette palette)
{
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        const QColor front = group == QPalette::Disabled ? appSecondaryText : textPrimary;
        palette.setColor(group, QPalette::WindowText, front);
        palette.setColor(group, QPalette::Text, front);
        palette.setColor(group, QPalette::ButtonText, front);
        palette.setColor(group, QPalette::BrightText, front);
        palette.setColor(group, QPalette::PlaceholderText, appSecondaryText);
        palette.setColor(group, QPalette::Window, appBackground);
        palette.setColor(group, QPalette::Base, card);
        palette.setColor(group, QPalette::AlternateBase, cardBorder);
        palette.setColor(group, QPalette::Button, card);
        palette.setColor(group, QPalette::Light, cardBorder.lighter(130));
        palette.setColor(group, QPalette::Midlight, cardBorder);
        palette.setColor(group, QPalette::Mid, cardBorder);
        palette.setColor(group, QPalette::Dark, appBackground.darker(150));
        palette.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
        palette.setColor(group, QPalette::ToolTipBase, card);
        palette.setColor(group, QPalette::ToolTipText, textPrimary);
        palette.setColor(group, QPalette::Highlight, QColor(10, 132, 255));
        palette.setColor(group, QPalette::HighlightedText, textPrimary);
        palette.setColor(group, QPalette::Link, QColor(100, 170, 255));
    }
    return palette;
}

} // namespace tessary::OverlayTheme
