/*
 * Draws the brand mark as one row: an optional square logo followed by a wordmark in two colours.
 * The constructor tries the image in the application's resources; from then on a null image means
 * no logo and takes both the square and its gap out of the measuring. Size hint, rectangles and
 * painting derive from the same height and font, so they must change together. Colours and text
 * widths are worked out anew at each use, so a new palette needs no more than a repaint.
 */
#include "TessaryUI/Screens/Branding.h"

#include "TessaryUI/Style/OverlayTheme.h"

#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tessary {

namespace Branding {

std::optional<QString> markURL()
{
    const QString path = QStringLiteral(":/ParlantaMark.png");
    if (!QFile::exists(path))
        return std::nullopt;
    return path;
}

} // namespace Branding

LogoView::LogoView(qreal height, QWidget* parent)
    : QWidget(parent)
    , height_(height)
{
    // A file that exists but does not load leaves the image null, which is handled just like a
    // missing one.
    if (const auto url = Branding::markURL())
        logo_.load(*url);
    setAccessibleName(Branding::accessibleName());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LogoView::setLogo(QImage logo)
{
    logo_ = std::move(logo);
    // Gaining or losing the logo changes the size hint, so the layout has to ask for it again; a
    // repaint alone would keep the old width.
    updateGeometry();
    update();
}

QFont LogoView::wordmarkFont() const
{
    return OverlayTheme::sansFont(height_ * fontFactor, QFont::ExtraBold);
}

bool LogoView::isDarkAppearance() const
{
    return palette().color(QPalette::Window).lightness() < 128;
}

QColor LogoView::leadColor() const
{
    return isDarkAppearance() ? Branding::navyOnDark : Branding::navy;
}

qreal LogoView::wordmarkWidth() const
{
    const QFontMetricsF metrics(wordmarkFont());
    return metrics.horizontalAdvance(Branding::wordmarkLead() + Branding::wordmarkTail());
}

qreal LogoView::contentWidth() const
{
    const qreal word = wordmarkWidth();
    // The logo is as wide as the mark is high: at height 30 with a 70 wide wordmark this is 30 + 8
    // + 70 = 108, and 70 without a logo.
    return logo_.isNull() ? word : height_ + spacing + word;
}

QRectF LogoView::logoRect() const
{
    if (logo_.isNull())
        return {};
    // Centred when the row is taller than the mark: in a widget 40 high, a mark of 30 starts at
    // (40 - 30) / 2 = 5.
    return QRectF(0, (height() - height_) / 2, height_, height_);
}

QRectF LogoView::wordmarkRect() const
{
    const qreal left = logo_.isNull() ? 0 : height_ + spacing;
    return QRectF(left, 0, wordmarkWidth(), height());
}

QSize LogoView::sizeHint() const
{
    const QFontMetricsF metrics(wordmarkFont());
    const qreal rowHeight = std::max(height_, metrics.height());
    // Rounded up, since a fraction cut off would leave the row narrower than its last glyph.
    return QSize(static_cast<int>(std::ceil(contentWidth())), static_cast<int>(std::ceil(rowHeight)));
}

QSize LogoView::minimumSizeHint() const
{
    return sizeHint();
}

void LogoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!logo_.isNull()) {
        // Filled to the square exactly: a logo of another shape is stretched, never letter-boxed.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(logoRect(), logo_);
    }
    const QFont font = wordmarkFont();
    const QFontMetricsF metrics(font);
    const QRectF word = wordmarkRect();
    // The text box centred on the row.
    const qreal baseline = word.top() + (word.height() - metrics.height()) / 2 + metrics.ascent();
    painter.setFont(font);
    painter.setPen(leadColor());
    painter.drawText(QPointF(word.left(), baseline), Branding::wordmarkLead());
    // Measured together, so the tail starts where the lead's last glyph ends, with no gap.
    const qreal tailLeft = word.left() + metrics.horizontalAdvance(Branding::wordmarkLead());
    painter.setPen(Branding::teal);
    painter.drawText(QPointF(tailLeft, baseline), Branding::wordmarkTail());
}

void LogoView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

} // namespace tessary
