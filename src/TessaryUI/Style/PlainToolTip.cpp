#include "TessaryUI/Style/PlainToolTip.h"

#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace tessary {

void PlainToolTip::install(QWidget* widget)
{
    widget->installEventFilter(new PlainToolTip(widget));
}

QString PlainToolTip::shown(const QString& text)
{
    // Escaped into one paragraph of rich text, "\n" as a line break.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

bool PlainToolTip::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->toolTip().isEmpty())
        return false; // the widget hides any tooltip itself
    const auto* help = static_cast<QHelpEvent*>(event);
    QToolTip::showText(
        help->globalPos(), shown(widget->toolTip()), widget, QRect(), widget->toolTipDuration());
    return true;
}

} // namespace tessary
