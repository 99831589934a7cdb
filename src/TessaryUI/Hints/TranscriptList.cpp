#include "TessaryUI/Hints/TranscriptList.h"

#include "Localization/Localizer.h"
#include "QuestionDetection/Graphemes.h"
#include "TessaryUI/Hints/FeedBlock.h"
#include "TessaryUI/Style/CopyMenu.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/PlainToolTip.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSet>
#include <QVBoxLayout>

#include <utility>

namespace tessary {

namespace {

constexpr int listInset = 2;
constexpr int rowSpacing = 4;
constexpr int thumbnailEdge = 32;
constexpr qreal thumbnailRadius = 4;

using ViewStyle::setTextColor;

QLabel* plainLabel(const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(label, color);
    return label;
}

QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent)
{
    auto* icon = new QLabel(parent);
    icon->setPixmap(ViewStyle::symbolPixmap(symbol, size, color, parent->devicePixelRatioF()));
    icon->setFixedSize(size, size);
    return icon;
}

// A transcript line as one wrapping run: the bold prefix, then the text. The text comes from the speech
// service, so every character of it is escaped and only the prefix's tag is ours.
QString lineHtml(const TranscriptLine& line)
{
    const QString prefix = line.source == AudioSourceKind::microphone
        ? Localizer::string(QStringLiteral("Me: "))
        : Localizer::string(QStringLiteral("Interviewer: "));
    return QStringLiteral("<span style=\"white-space:pre-wrap\"><b>%1</b>%2</span>")
        .arg(prefix.toHtmlEscaped(), line.text.toHtmlEscaped());
}

class LineRow : public WrappedLabel {
public:
    explicit LineRow(QWidget* parent)
        : WrappedLabel(parent)
    {
        setObjectName(QStringLiteral("transcript-line"));
        setTextFormat(Qt::RichText);
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    void setItem(const TranscriptLine& line)
    {
        QFont font = OverlayTheme::answerFont();
        font.setItalic(!line.isFinal);
        setFont(font);
        setTextColor(this, line.isFinal ? OverlayTheme::textPrimary : OverlayTheme::textSecondary);
        setText(lineHtml(line));
        setAccessibleName(text().isEmpty() ? QString() : prefixedPlain(line));
    }

private:
    static QString prefixedPlain(const TranscriptLine& line)
    {
        const QString prefix = line.source == AudioSourceKind::microphone
            ? Localizer::string(QStringLiteral("Me: "))
            : Localizer::string(QStringLiteral("Interviewer: "));
        return prefix + line.text;
    }
};

// One line cut with an ellipsis at whatever width the row gets; a cut line's tooltip holds it whole.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent)
        : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        PlainToolTip::install(this);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        installCopyMenu(this);
    }

    const QString& fullText() const { return full_; }
    void setFullText(const QString& text)
    {
        full_ = text;
        full_.replace(u'\n', u' ');
        elide();
        updateGeometry();
    }

    QSize sizeHint() const override
    {
        return QSize(fontMetrics().horizontalAdvance(full_), fontMetrics().height());
    }
    QSize minimumSizeHint() const override { return QSize(0, fontMetrics().height()); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide()
    {
        const QString shown
            = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, contentsRect().width()));
        if (shown != text())
            setText(shown);
        const QString tip = shown == full_ ? QString() : full_;
        if (tip != toolTip())
            setToolTip(tip);
    }

    QString full_;
};

class StatusRow : public QWidget {
public:
    explicit StatusRow(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("chat-status-row"));
        layout_ = new QHBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(5);
        text_ = new ElidedLabel(this);
        text_->setObjectName(QStringLiteral("chat-status-text"));
        text_->setFont(ViewStyle::font(ViewStyle::TextStyle::callout));
    }

    ElidedLabel* text() const { return text_; }

    void setItem(const ChatStatus& status)
    {
        QString symbol;
        QColor color;
        switch (status.kind) {
        case ChatStatus::Kind::info:
            symbol = QStringLiteral("camera.badge.ellipsis");
            color = OverlayTheme::textSecondary;
            break;
        case ChatStatus::Kind::success:
            symbol = QStringLiteral("checkmark.circle");
            color = ViewStyle::green();
            break;
        case ChatStatus::Kind::error:
            symbol = QStringLiteral("exclamationmark.triangle");
            color = ViewStyle::orange();
            break;
        }
        if (!icon_ || kind_ != status.kind) {
            delete icon_;
            icon_ = symbolLabel(symbol, QFontMetrics(text_->font()).height(), color, this);
            icon_->setObjectName(QStringLiteral("chat-status-icon"));
            layout_->insertWidget(0, icon_, 0, Qt::AlignVCenter);
            layout_->addWidget(text_, 1, Qt::AlignVCenter);
            kind_ = status.kind;
        }
        setTextColor(text_, color);
        text_->setFullText(status.text);
        setAccessibleName(status.text);
    }

private:
    QHBoxLayout* layout_ = nullptr;
    QLabel* icon_ = nullptr;
    ElidedLabel* text_ = nullptr;
    ChatStatus::Kind kind_ = ChatStatus::Kind::info;
};

// The decoded thumbnail fitted into 32 by 32 with rounded corners; null when the bytes are no image.
QPixmap thumbnailPixmap(const QByteArray& bytes, qreal ratio)
{
    const QImage image = QImage::fromData(bytes);
    if (image.isNull())
        return {};
    const QSizeF fitted
        = QSizeF(image.size()).scaled(QSizeF(thumbnailEdge, thumbnailEdge), Qt::KeepAspectRatio);
    const QSize pixels = (fitted * ratio).toSize().expandedTo(QSize(1, 1));
    QPixmap pixmap(pixels);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QRectF box(QPointF(0, 0), QSizeF(pixels) / ratio);
    QPainterPath path;
    path.addRoundedRect(box, thumbnailRadius, thumbnailRadius);
    painter.setClipPath(path);
    painter.drawImage(box, image);
    return pixmap;
}

class ScreenshotRow : public QWidget {
public:
    explicit ScreenshotRow(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("screenshot-sent-row"));
        const QString caption = Localizer::string(QStringLiteral("Screenshot sent"));
        // One element for assistive technology: its children say nothing of their own.
        setAccessibleName(caption);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        const QFont font = ViewStyle::font(ViewStyle::TextStyle::body);
        auto* label = new QWidget(this);
        auto* labelLayout = new QHBoxLayout(label);
        labelLayout->setContentsMargins(0, 0, 0, 0);
        labelLayout->setSpacing(5);
        auto* icon = symbolLabel(
            QStringLiteral("camera"), QFontMetrics(font).height(), OverlayTheme::textSecondary, label);
        icon->setAccessibleName(QString());
        labelLayout->addWidget(icon, 0, Qt::AlignVCenter);
        text_ = plainLabel(font, OverlayTheme::textSecondary, label);
        text_->setText(caption);
        labelLayout->addWidget(text_, 0, Qt::AlignVCenter);
        layout->addWidget(label, 0, Qt::AlignVCenter);
        thumbnail_ = new QLabel(this);
        thumbnail_->setObjectName(QStringLiteral("screenshot-thumbnail"));
        layout->addWidget(thumbnail_, 0, Qt::AlignVCenter);
        layout->addStretch(1);
    }

    QLabel* thumbnail() const { return thumbnail_; }

    void setItem(const ScreenshotNote& note)
    {
        const QPixmap pixmap = thumbnailPixmap(note.thumbnail, devicePixelRatioF());
        thumbnail_->setPixmap(pixmap);
        thumbnail_->setVisible(!pixmap.isNull());
        if (!pixmap.isNull())
            thumbnail_->setFixedSize(pixmap.deviceIndependentSize().toSize());
    }

private:
    QLabel* text_ = nullptr;
    QLabel* thumbnail_ = nullptr;
};

// Whether the block lies within `margin` viewports of the visible part.
bool withinBand(const QWidget* block, int top, int height, qreal margin)
{
    const QRect rect = block->geometry();
    const int reach = int(margin * height);
    return rect.bottom() >= top - reach && rect.top() <= top + height + reach;
}

// An answer card is tall and the one row that streams: it has a block of its own, so a width change
// re-wraps only the cards near the viewport.
bool startsBlock(const QWidget* row)
{
    return qobject_cast<const AnswerCard*>(row) != nullptr;
}

// Activates the pending layouts of a row, innermost first, so that every size hint on the way up is
// fresh at once rather than one posted layout request per level later.
void activateLayouts(QWidget* widget)
{
    for (QObject* child : widget->children()) {
        if (child->isWidgetType() && !static_cast<QWidget*>(child)->isHidden())
            activateLayouts(static_cast<QWidget*>(child));
    }
    if (QLayout* layout = widget->layout())
        layout->activate();
}

// The scroll area's content. The list sizes it (fitContent); the size hints the scroll area reads on every
// layout request are its size as it stands, not the layout's preferred height at the hint's own width: that
// second width would throw away the rows' wrapped heights at the viewport's width on every pass.
class FeedContent : public QWidget {
public:
    QSize sizeHint() const override { return size(); }
    QSize minimumSizeHint() const override { return { 0, 0 }; }
};

} // namespace

TranscriptList::TranscriptList(const QList<ChatItem>& lines, bool follow, QWidget* parent)
    : QScrollArea(parent)
    , follow_(follow)
    , opener_(&AnswerCard::openInBrowser)
{
    setObjectName(QStringLiteral("chat-feed"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content is sized here, not by the scroll area: a resizable one asks the feed's height at about
    // a dozen widths per layout pass, and every row re-wraps for each of them.
    setWidgetResizable(false);

    // Dark whatever the desktop theme: white text over the panel's own fill.
    QPalette palette = this->palette();
    for (const auto role :
        { QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText })
        palette.setColor(role, OverlayTheme::textPrimary);
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Highlight, QColor(64, 120, 210));
    palette.setColor(QPalette::HighlightedText, OverlayTheme::textPrimary);
    palette.setColor(QPalette::Link, QColor(120, 180, 255));
    setPalette(palette);
    verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 90); border-radius: 3px; min-height: "
        "24px;"
        " margin: 1px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));

    content_ = new FeedContent;
    layout_ = new QVBoxLayout(content_);
    layout_->setContentsMargins(listInset, listInset, listInset, listInset);
    layout_->setSpacing(rowSpacing);
    placeholder_ = plainLabel(OverlayTheme::answerFont(), OverlayTheme::textSecondary, content_);
    placeholder_->setObjectName(QStringLiteral("chat-feed-placeholder"));
    placeholder_->setWordWrap(true);
    placeholder_->setText(Localizer::string(QStringLiteral("The transcript and answers will appear here")));
    layout_->addWidget(placeholder_);
    layout_->addStretch(1);
    setWidget(content_);
    // setWidget turns the fill on; the list has no background of its own.
    content_->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    content_->installEventFilter(this);
    viewport()->installEventFilter(this);

    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (pinned_ && follow_)
            verticalScrollBar()->setValue(max);
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TranscriptList::wakeNearBlocks);
    // Only the user's own scrolling (wheel, drag, keys) triggers actions; ours sets the value directly.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { pinned_ = false; });

    lastKey_ = scrollKey(lines, answerLength_);
    setLines(lines);
    fitContent();
}

TranscriptList::~TranscriptList() = default;

bool TranscriptList::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == content_ && event->type() == QEvent::LayoutRequest)
        || (watched == viewport() && event->type() == QEvent::Resize))
        fitContent();
    return QScrollArea::eventFilter(watched, event);
}

// One width per pass: the viewport's as it stands. The scroll bar's space is whatever the previous pass
// decided, so content near one viewport high keeps the bar's state instead of flipping it: with the bar
// shown the narrower width only wraps taller, and without it the wider width only wraps shorter.
void TranscriptList::fitContent()
{
    if (!content_)
        return;
    const QSize area = viewport()->size();
    const int width = std::max(area.width(), layout_->totalMinimumSize().width());
    if (width != content_->width())
        freezeFarBlocks();
    const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(width)
                                                    : layout_->totalSizeHint().height();
    content_->resize(width, std::max(height, area.height()));
    if (pendingShift_ != 0) {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() + std::exchange(pendingShift_, 0));
    }
}

QString TranscriptList::scrollKey(const QList<ChatItem>& lines)
{
    GrowingTextLength answerLength;
    return scrollKey(lines, answerLength);
}

QString TranscriptList::scrollKey(const QList<ChatItem>& lines, GrowingTextLength& answerLength)
{
    if (lines.isEmpty())
        return {};
    qsizetype partial = 0;
    for (const ChatItem& item : lines) {
        if (const TranscriptLine* line = item.line(); line && !line->isFinal)
            partial += GraphemeText::length(line->text);
    }
    const ChatItem& last = lines.back();
    const QString n = QString::number(lines.size());
    const QString s = QString::number(partial);
    const QChar bar = u'|';
    if (const TranscriptLine* line = last.line())
        return n + bar + last.id() + bar + line->text + bar + s;
    if (const AnswerEntry* answer = last.answer()) {
        QString state;
        switch (answer->state.kind) {
        case AnswerEntry::State::Kind::streaming:
            state = QStringLiteral("streaming");
            break;
        case AnswerEntry::State::Kind::done:
            state = QStringLiteral("done");
            break;
        case AnswerEntry::State::Kind::stopped:
            state = QStringLiteral("stopped");
            break;
        case AnswerEntry::State::Kind::error:
            state = QStringLiteral("error(\"") + answer->state.message + QStringLiteral("\")");
            break;
        }
        return n + bar + last.id() + bar + QString::number(answerLength.of(answer->text)) + bar + state + bar
            + s;
    }
    return n + bar + last.id() + bar + s;
}

void TranscriptList::setLines(const QList<ChatItem>& lines)
{
    const QString key = scrollKey(lines, answerLength_);
    const bool keyChanged = key != lastKey_;
    lastKey_ = key;
    if (!updateInPlace(lines))
        rebuild(lines);
    lines_ = lines;
    placeholder_->setVisible(lines.isEmpty());

    if (keyChanged && follow_ && !lines.isEmpty())
        scrollToEnd();
}

// The common case while an answer streams: the same items in the same places, one or two of them
// changed. Only the changed ones are looked up (an id is formatted text, dear across a whole feed).
bool TranscriptList::updateInPlace(const QList<ChatItem>& lines)
{
    if (lines.size() != lines_.size())
        return false;
    QList<qsizetype> changed;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i] == lines_[i])
            continue;
        const QString id = lines[i].id();
        const auto it = rows_.constFind(id);
        // Same place, same id, and the row shows this very item (not a repeat's first one).
        if (id != lines_[i].id() || it == rows_.cend() || it->item != lines_[i])
            return false;
        changed << i;
    }
    for (qsizetype i : std::as_const(changed)) {
        Row& row = rows_[lines[i].id()];
        updateRow(row, lines[i]);
        // Measured and placed now instead of over the next turns of the event loop, so that the scroll
        // that follows a grown answer lands before the next paint instead of causing a second one.
        activateLayouts(row.widget);
        if (auto* block = qobject_cast<FeedBlock*>(row.widget->parentWidget()))
            block->refit();
    }
    if (!changed.isEmpty())
        fitContent();
    return true;
}

void TranscriptList::rebuild(const QList<ChatItem>& lines)
{
    QList<QString> ids;
    ids.reserve(lines.size());
    for (const ChatItem& item : lines)
        ids << item.id();
    const QSet<QString> present(ids.cbegin(), ids.cend());
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (!present.contains(it.key())) {
            delete it->widget;
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }

    QList<QString> order;
    order.reserve(lines.size());
    QSet<QString> seen;
    seen.reserve(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& id = ids[i];
        if (seen.contains(id))
            continue; // a repeated id keeps its first row
        seen.insert(id);
        order << id;
        const ChatItem& item = lines[i];
        auto it = rows_.find(id);
        if (it == rows_.end())
            rows_.insert(id, Row { item, makeRow(item) });
        else if (it->item != item)
            updateRow(*it, item);
    }
    placeRows(order);
    order_ = order;
}

// Walks the blocks with the new order and moves only rows that are out of place; a new row joins the
// last block while it has room, else a new block at the end. Blocks left empty go.
void TranscriptList::placeRows(const QList<QString>& order)
{
    qsizetype block = 0;
    qsizetype pos = 0;
    for (const QString& id : order) {
        QWidget* widget = rows_.value(id).widget;
        while (true) {
            if (block < blocks_.size() && pos < blocks_[block]->count()) {
                if (blocks_[block]->at(pos) != widget)
                    blocks_[block]->insert(pos, widget);
                ++pos;
                break;
            }
            if (block + 1 < blocks_.size()) {
                ++block;
                pos = 0;
                continue;
            }
            if (blocks_.isEmpty() || startsBlock(widget) || startsBlock(blocks_.back()->at(0))
                || blocks_.back()->count() >= rowsPerBlock) {
                addBlock();
                block = blocks_.size() - 1;
                pos = 0;
            }
            blocks_[block]->insert(pos++, widget);
            break;
        }
    }
    for (qsizetype i = blocks_.size() - 1; i >= 0; --i) {
        if (blocks_[i]->count() == 0)
            delete blocks_.takeAt(i);
    }
}

FeedBlock* TranscriptList::addBlock()
{
    auto* block = new FeedBlock(rowSpacing, content_);
    // After the placeholder and the blocks before it, before the closing stretch.
    layout_->insertWidget(layout_->count() - 1, block);
    block->show();
    blocks_ << block;
    return block;
}

// Before a fit at a new width: blocks well away from the viewport keep an estimate instead of
// re-wrapping their rows.
void TranscriptList::freezeFarBlocks()
{
    const int top = verticalScrollBar()->value();
    const int height = std::max(1, viewport()->height());
    for (FeedBlock* block : std::as_const(blocks_)) {
        if (!withinBand(block, top, height, 1))
            block->setFrozen(true);
    }
}

// After a scroll: frozen blocks within half a viewport of the visible part are measured again. What those
// above the viewport grow or shrink by is taken off the scroll position, so the rows on screen stay put.
void TranscriptList::wakeNearBlocks()
{
    const int top = verticalScrollBar()->value();
    const int height = std::max(1, viewport()->height());
    for (FeedBlock* block : std::as_const(blocks_)) {
        if (!block->isFrozen() || !withinBand(block, top, height, 0.5))
            continue;
        const int before = block->height();
        const bool above = block->geometry().bottom() < top;
        block->setFrozen(false);
        if (above && !pinned_)
            pendingShift_ += block->heightForWidth(content_->width()) - before;
    }
}

void TranscriptList::setFollow(bool follow)
{
    if (follow == follow_)
        return;
    follow_ = follow;
    if (!follow) {
        pinned_ = false;
        return;
    }
    if (!lines_.isEmpty())
        scrollToEnd();
}

void TranscriptList::setLinkOpener(AnswerCard::LinkOpener opener)
{
    opener_ = std::move(opener);
    for (const Row& row : std::as_const(rows_)) {
        if (auto* card = qobject_cast<AnswerCard*>(row.widget))
            card->setLinkOpener(opener_);
    }
}

QWidget* TranscriptList::rowFor(const QString& id) const
{
    return rows_.value(id).widget;
}

QList<QWidget*> TranscriptList::rows() const
{
    QList<QWidget*> result;
    for (const QString& id : order_)
        result << rows_.value(id).widget;
    return result;
}

QWidget* TranscriptList::makeRow(const ChatItem& item)
{
    QWidget* widget = nullptr;
    switch (item.kind()) {
    case ChatItem::Kind::line: {
        auto* row = new LineRow(content_);
        row->setItem(*item.line());
        widget = row;
        break;
    }
    case ChatItem::Kind::answer: {
        auto* card = new AnswerCard(*item.answer(), content_);
        card->setLinkOpener(opener_);
        widget = card;
        break;
    }
    case ChatItem::Kind::screenshot: {
        auto* row = new ScreenshotRow(content_);
        row->setItem(*item.screenshot());
        widget = row;
        break;
    }
    case ChatItem::Kind::status: {
        auto* row = new StatusRow(content_);
        row->setItem(*item.status());
        widget = row;
        break;
    }
    }
    return widget;
}

void TranscriptList::updateRow(Row& row, const ChatItem& item)
{
    if (row.item.kind() != item.kind()) {
        QWidget* replacement = makeRow(item);
        auto* block = static_cast<FeedBlock*>(row.widget->parentWidget());
        block->insert(block->indexOf(row.widget), replacement);
        delete row.widget;
        row.widget = replacement;
    } else {
        switch (item.kind()) {
        case ChatItem::Kind::line:
            static_cast<LineRow*>(row.widget)->setItem(*item.line());
            break;
        case ChatItem::Kind::answer:
            static_cast<AnswerCard*>(row.widget)->setEntry(*item.answer());
            break;
        case ChatItem::Kind::screenshot:
            if (row.item.screenshot()->thumbnail != item.screenshot()->thumbnail)
                static_cast<ScreenshotRow*>(row.widget)->setItem(*item.screenshot());
            break;
        case ChatItem::Kind::status:
            static_cast<StatusRow*>(row.widget)->setItem(*item.status());
            break;
        }
    }
    row.item = item;
}

void TranscriptList::scrollToEnd()
{
    pinned_ = true;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

} // namespace tessary
