/*
 * Shows a command as wrapped, selectable text with a copy button at its right, on a rounded
 * background. The block has no layout object: it derives the text's width from its own, asks the
 * text for its wrapped height there, and uses the same arithmetic both to report its size and to
 * place its two children. That works only while the button's size stays fixed, so the constructor
 * settles it before anything is measured. A new command or a resize runs the placement again.
 */
#include "TessaryUI/Hints/CommandBlock.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Style/BandedFill.h"
#include "TessaryUI/Style/OverlayTheme.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tessary {

namespace {

// Measuring and placing both use these insets, so a change to one must reach both or the text gets
// a different width from the one its height was computed for.
constexpr int padding = 6;
constexpr int gap = 6;
constexpr int radius = 6;

QString copyTitle()
{
    return Localizer::string("Copy");
}

QString copiedTitle()
{
    return Localizer::string("Copied");
}

} // namespace

// MARK: - The text

CommandText::CommandText(QWidget* parent)
    : QTextEdit(parent)
{
    setObjectName(QStringLiteral("command-text"));
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The panel never takes the focus: a click selects, and only the mouse does.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    // With no scroll bars the wrapping width is the widget's width less its frame, which is what
    // heightFor() assumes.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // A command has long names without spaces: they break anywhere rather than run out of the block.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    setFont(OverlayTheme::codeFont());
    // Together with the transparent base colour below, this lets the block's painted background
    // show through.
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    QPalette colors = palette();
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        colors.setColor(group, QPalette::Text, OverlayTheme::textPrimary);
        colors.setColor(group, QPalette::Base, Qt::transparent);
        // The panel is never the active window: the selection shows in the inactive group's colours.
        colors.setColor(group, QPalette::Highlight, QColor(10, 132, 255));
        colors.setColor(group, QPalette::HighlightedText, OverlayTheme::textPrimary);
    }
    setPalette(colors);
}

// Lays out a copy of the document, so trying a width during size negotiation never rewraps the
// text on screen. The copy is given the widget's font, wrap mode and margin, since a difference in
// one of them could break lines elsewhere and give a wrong height.
int CommandText::heightFor(int width) const
{
    const std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDefaultFont(font());
    QTextOption option = copy->defaultTextOption();
    option.setWrapMode(wordWrapMode());
    copy->setDefaultTextOption(option);
    copy->setDocumentMargin(document()->documentMargin());
    copy->setTextWidth(std::max(1, width - 2 * frameWidth()));
    // Rounded up so that a fractional last line is not cut: 30.2 becomes 31.
    return static_cast<int>(std::ceil(copy->size().height())) + 2 * frameWidth();
}

void CommandText::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // Every line fits: nothing is scrolled away.
    verticalScrollBar()->setValue(0);
}

// MARK: - The block

CommandBlock::CommandBlock(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("command-block"));
    text_ = new CommandText(this);
    copy_ = new QToolButton(this);
    copy_->setObjectName(QStringLiteral("command-copy"));
    copy_->setFocusPolicy(Qt::NoFocus);
    copy_->setCursor(Qt::PointingHandCursor);
    QFont font = OverlayTheme::captionFont();
    font.setWeight(QFont::Medium);
    copy_->setFont(font);
    copy_->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 4px; padding: 2px 8px; "
                                        "background: %1; color: %2; } QToolButton:hover { background: %3; }")
                             .arg(OverlayTheme::pillButton.name(), OverlayTheme::textPrimary.name(),
                                 OverlayTheme::pillButton.lighter(125).name()));
    copy_->setToolTip(Localizer::string("Copy the command to the clipboard"));
    // As wide for "Copied" as for "Copy": the text beside it keeps its lines.
    QSize button;
    for (const QString& title : { copyTitle(), copiedTitle() }) {
        copy_->setText(title);
        button = button.expandedTo(copy_->sizeHint());
    }
    // Fixing the size also makes the button's width() and height() valid before the block is first
    // shown; the measuring methods read them.
    copy_->setFixedSize(button);
    copy_->setText(copyTitle());
    copy_->setAccessibleName(copyTitle());
    connect(copy_, &QToolButton::clicked, this, &CommandBlock::copy);

    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QTextEdit* CommandBlock::textView() const
{
    return text_;
}

void CommandBlock::setCommand(const QString& command)
{
    if (command == command_)
        return;
    command_ = command;
    copy_->setText(copyTitle());
    text_->setPlainText(command);
    // This only tells the parent layout that the hints changed. If the block keeps its size no
    // resize event follows, so the parts are placed directly as well.
    updateGeometry();
    placeParts();
}

void CommandBlock::copy()
{
    // Taken from the stored string, not the text view, whose document can alter characters such as
    // non-breaking spaces.
    QGuiApplication::clipboard()->setText(command_);
    copy_->setText(copiedTitle());
}

namespace {

// The width left for the text: for a block 300 wide and a button 60 wide, 300 - 12 - 6 - 60 = 222.
// It never falls below 1, even when the block is narrower than its button.
int textWidthIn(int width, int buttonWidth)
{
    return std::max(1, width - 2 * padding - gap - buttonWidth);
}

} // namespace

int CommandBlock::heightForWidth(int width) const
{
    const int text = text_->heightFor(textWidthIn(width, copy_->width()));
    // The taller part decides, so a one-line command still leaves room for the whole button.
    return 2 * padding + std::max(text, copy_->height());
}

QSize CommandBlock::sizeHint() const
{
    // As wide as the layout gives it; this much at the least reads as a block of text.
    const int width = minimumSizeHint().width();
    return { width, heightForWidth(width) };
}

QSize CommandBlock::minimumSizeHint() const
{
    // Leaves the text about eight average characters: with a button 60 wide and characters of 7,
    // 12 + 6 + 60 + 56 = 134.
    const int width = 2 * padding + gap + copy_->width() + 8 * QFontMetrics(text_->font()).averageCharWidth();
    return { width, heightForWidth(width) };
}

void CommandBlock::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeParts();
}

void CommandBlock::placeParts()
{
    const int textWidth = textWidthIn(width(), copy_->width());
    // The height comes from the text, not from the block's own height, so surplus height stays
    // empty below it.
    text_->setGeometry(padding, padding, textWidth, text_->heightFor(textWidth));
    copy_->move(width() - padding - copy_->width(), padding);
}

void CommandBlock::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Set before the call because the lambda draws with whatever pen and brush the painter holds.
    painter.setBrush(OverlayTheme::codeBlock);
    BandedFill::paint(painter, rect(), radius, OverlayTheme::codeBlock, event->region(),
        [&] { painter.drawRoundedRect(QRectF(rect()), radius, radius); });
}

} // namespace tessary
