/*
 * Builds a row of an icon and wrapping text once, then fills and shows it or empties and hides it
 * as DesktopQuestionState changes. follow() is the one place that does this, called by the signal
 * and once by the constructor.
 */
#include "TessaryUI/App/DesktopQuestionLine.h"

#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tessary {

DesktopQuestionLine::DesktopQuestionLine(QWidget* parent, HotkeyDesktop desktop)
    : QWidget(parent)
    , desktop_(std::move(desktop))
{
    setObjectName(QStringLiteral("desktop-question-line"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(6);
    const QFont font = ViewStyle::font(ViewStyle::TextStyle::callout);
    // The icon is as high as one line of the text, so with top alignment it stays beside the first
    // line when the text wraps.
    const int iconSize = QFontMetrics(font).height();
    auto* icon = new QLabel(this);
    icon->setPixmap(ViewStyle::symbolPixmap(
        QStringLiteral("info.circle"), iconSize, ViewStyle::primaryLabel(), devicePixelRatioF()));
    icon->setFixedSize(iconSize, iconSize);
    row->addWidget(icon, 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("desktop-question-text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(font);
    text_->setWordWrap(true);
    ViewStyle::setTextColor(text_, ViewStyle::primaryLabel());
    row->addWidget(text_, 1);
    // A band of its own, so that it reads as news about the desktop rather than part of the screen below;
    // opaque, whatever the window paints beneath.
    setAutoFillBackground(true);
    QPalette band = palette();
    band.setColor(QPalette::Window, QColor(0x1d, 0x3b, 0x63));
    setPalette(band);

    connect(&DesktopQuestionState::shared(), &DesktopQuestionState::openChanged, this, &DesktopQuestionLine::follow);
    // The signal reports changes only, so this call picks up a question that was already open when
    // the widget was built.
    follow(DesktopQuestionState::shared().isOpen());
}

void DesktopQuestionLine::follow(bool open)
{
    // The text is cleared as well as hidden, so textLabel() does not keep an old message.
    text_->setText(open ? DesktopQuestion::mainWindowLine(desktop_) : QString());
    setVisible(open);
}

} // namespace tessary
