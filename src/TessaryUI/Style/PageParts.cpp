/*
 * Supplies the parts that pages on the dark main window are put together from: a palette, wrapping
 * labels, a divider and a scrolling column. The functions keep no state and can be called in any
 * order. Each widget is handed a Qt parent as it is created, and that parent deletes it. Text and
 * line colours come from ViewStyle and OverlayTheme, while the surface greys of the palette are
 * fixed here.
 */
#include "TessaryUI/Style/PageParts.h"

#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessary::PageParts {

QPalette darkPalette(QPalette palette, const QColor& base, const QColor& disabledBase)
{
    const QColor surface(28, 28, 30);
    const QColor control(58, 58, 60);
    palette.setColor(QPalette::Window, surface);
    palette.setColor(QPalette::WindowText, ViewStyle::primaryLabel());
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, control);
    palette.setColor(QPalette::Text, ViewStyle::primaryLabel());
    palette.setColor(QPalette::Button, control);
    palette.setColor(QPalette::ButtonText, ViewStyle::primaryLabel());
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, ViewStyle::primaryLabel());
    palette.setColor(QPalette::ToolTipBase, QColor(44, 44, 46));
    palette.setColor(QPalette::ToolTipText, ViewStyle::primaryLabel());
    palette.setColor(QPalette::Light, QColor(90, 90, 94));
    palette.setColor(QPalette::Midlight, QColor(72, 72, 76));
    palette.setColor(QPalette::Mid, QColor(48, 48, 50));
    palette.setColor(QPalette::Dark, QColor(18, 18, 20));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    // setColor without a group writes the active, inactive and disabled groups alike, so the
    // disabled colours must follow the calls above; set earlier, they would be overwritten.
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        palette.setColor(QPalette::Disabled, role, QColor::fromRgbF(1, 1, 1, 0.3f));
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(44, 44, 46));
    palette.setColor(QPalette::Disabled, QPalette::Base, disabledBase);
    return palette;
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
    // QLabel guesses the format by default, so a text such as "<b>x</b>" would lose its tags; as
    // plain text it appears literally.
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setFont(font);
    ViewStyle::setTextColor(result, color);
    return result;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    // With no frame shape the frame draws nothing itself. The visible line is the widget's own
    // background, one pixel high, filled from the Window role set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, OverlayTheme::cardBorder);
    line->setPalette(palette);
    return line;
}

Scrolling scrolling(QWidget* page, int margin)
{
    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so wrapping labels reflow when the page is
    // resized.
    scroll->setWidgetResizable(true);
    // `page` must arrive without a layout, since Qt refuses to install a second one.
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    Scrolling result;
    result.content = new QWidget(scroll);
    result.content->setAutoFillBackground(false);
    scroll->setWidget(result.content);
    scroll->viewport()->setAutoFillBackground(false);

    result.stack = new QVBoxLayout(result.content);
    result.stack->setContentsMargins(margin, margin, margin, margin);
    result.stack->setSpacing(10);
    return result;
}

} // namespace tessary::PageParts
