#include "TessaryUI/Hints/PopoverRow.h"

#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tessary {

namespace {

constexpr int insetX = 8;
constexpr int insetY = 6;
constexpr int iconFrame = 16;
constexpr int iconPixels = 14;
constexpr int spacing = 8;
constexpr int minimumGap = 4;
constexpr qreal cornerRadius = 5;

// The system font at 12.5 pixels.
const QFont& rowFont()
{
    return OverlayTheme::answerFont();
}

} // namespace

PopoverRow::PopoverRow(const QString& title, const QString& systemImage, Action action, QWidget* parent)
    : QAbstractButton(parent)
    , systemImage_(systemImage)
    , action_(std::move(action))
{
    setText(title);
    setAccessibleName(title);
    setFont(rowFont());
    // Reached with Tab inside the popup, but a click does not leave a highlight behind.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &PopoverRow::run);
}

QSize PopoverRow::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int width
        = insetX + iconFrame + spacing + metrics.horizontalAdvance(text()) + spacing + minimumGap + insetX;
    return { width, std::max(iconFrame, metrics.height()) + 2 * insetY };
}

QSize PopoverRow::minimumSizeHint() const
{
    return sizeHint();
}

void PopoverRow::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hovering_ || hasFocus()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.fillPath(shape, OverlayTheme::pillButton);
    }
    const QColor ink = isEnabled() ? OverlayTheme::textPrimary : OverlayTheme::textSecondary;
    const QPixmap icon = ViewStyle::symbolPixmap(systemImage_, iconPixels, ink, devicePixelRatioF());
    if (!icon.isNull()) {
        const QPoint at(insetX + (iconFrame - iconPixels) / 2, (height() - iconPixels) / 2);
        painter.drawPixmap(at, icon);
    }
    const int titleLeft = insetX + iconFrame + spacing;
    const QRect titleRect(titleLeft, 0, std::max(0, width() - titleLeft - insetX), height());
    painter.setPen(ink);
    painter.setFont(font());
    const QString title = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, titleRect.width());
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
}

void PopoverRow::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    setHovering(true);
}

void PopoverRow::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    setHovering(false);
}

void PopoverRow::hideEvent(QHideEvent* event)
{
    QAbstractButton::hideEvent(event);
    // A closing popup sends no leave event.
    setHovering(false);
}

void PopoverRow::setHovering(bool hovering)
{
    if (hovering == hovering_)
        return;
    hovering_ = hovering;
    update();
    emit hoveringChanged(hovering);
}

void PopoverRow::run()
{
    // A copy: an action that closes the popup may have this row deleted before it returns.
    const Action action = action_;
    if (action)
        action();
}

} // namespace tessary
