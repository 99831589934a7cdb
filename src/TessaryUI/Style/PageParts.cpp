#include "TessaryUI/Style/PageParts.h"

#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessary::PageParts {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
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
    scroll->setWidgetResizable(true);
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
