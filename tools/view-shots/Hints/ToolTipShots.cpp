// The tooltip of a cut text that holds markup from outside: it shows the characters, not a picture at the
// size the markup names nor bold text. The cut label on the panel above, its tooltip below it.
#include "ViewShots.h"

#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace {

using namespace tessary;

QImage renderToolTip()
{
    QWidget panel;
    panel.setAutoFillBackground(true);
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, OverlayTheme::appBackground);
    panel.setPalette(palette);
    panel.resize(280, 60);
    auto* label = new LineLimitedLabel(2, &panel);
    ViewStyle::setTextColor(label, OverlayTheme::textPrimary);
    label->setFullText(
        QStringLiteral("Is <b>x</b> bold? <img src=\"qrc:/missing.png\" width=2000 height=1500>\n"
                       "And the rest of a question far too long for two lines of this label"));
    label->setGeometry(10, 10, 260, label->heightForWidth(260));
    panel.show();
    viewshots::settle(std::chrono::milliseconds(50));

    const QPoint at(5, 5);
    QHelpEvent help(QEvent::ToolTip, at, label->mapToGlobal(at));
    QApplication::sendEvent(label, &help);
    viewshots::settle(std::chrono::milliseconds(50));
    QImage tip;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->inherits("QTipLabel") && window->isVisible())
            tip = window->grab().toImage();
    QToolTip::hideText();

    const QImage top = panel.grab().toImage();
    QImage out(qMax(top.width(), tip.width()) + 20, top.height() + tip.height() + 30, QImage::Format_ARGB32);
    out.fill(QColor(246, 246, 246));
    QPainter p(&out);
    p.drawImage(10, 10, top);
    p.drawImage(10, top.height() + 20, tip);
    return out;
}

viewshots::Register toolTipMarkup { "tooltip-markup-as-text.png", renderToolTip };

} // namespace
