#pragma once

#include "TessaryUI/Style/OverlayTheme.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace tessary {

// The brand assets: the logo image resource and the three brand colours.
namespace Branding {

// The logo image resource; none when the build carries no logo file.
std::optional<QString> markURL();

constexpr inline QColor navy = OverlayTheme::detail::rgb(16, 37, 71);
constexpr inline QColor teal = OverlayTheme::detail::rgb(2, 157, 143);
constexpr inline QColor navyOnDark = OverlayTheme::detail::rgb(232, 238, 249);

// The two parts of the wordmark and the mark's accessible name. Brand texts, never translated.
inline QString wordmarkLead()
{
    return QStringLiteral("Par");
}
inline QString wordmarkTail()
{
    return QStringLiteral("lanta");
}
inline QString accessibleName()
{
    return QStringLiteral("Parlanta");
}

} // namespace Branding

// The brand mark at a given height: the square logo (when the build has one) and the two-colour wordmark,
// 8 apart, vertically centred. "Par" follows the place's colour scheme, read from the palette's window
// colour; "lanta" is always teal.
class LogoView : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal spacing = 8;
    static constexpr qreal fontFactor = 0.62;

    explicit LogoView(qreal height, QWidget* parent = nullptr);

    qreal markHeight() const { return height_; }
    // The logo image as loaded from the resource; null when there is none or it did not load.
    const QImage& logo() const { return logo_; }
    // Replaces the logo (a null image leaves it out), for a logo that does not come from the resource.
    void setLogo(QImage logo);

    // The wordmark's font: the desktop's sans font at height × 0.62 pixels, extra bold.
    QFont wordmarkFont() const;
    // True when the widget's surroundings are dark.
    bool isDarkAppearance() const;
    QColor leadColor() const;

    // Where the parts are drawn, in the widget's coordinates.
    QRectF logoRect() const; // empty without a logo
    QRectF wordmarkRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    qreal wordmarkWidth() const;
    qreal contentWidth() const;

    qreal height_;
    QImage logo_;
};

} // namespace tessary
