#include "TessaryUI/Hints/FeedBlock.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessary {

FeedBlock::FeedBlock(int spacing, QWidget* parent)
    : QWidget(parent)
    , spacing_(spacing)
{
    setObjectName(QStringLiteral("chat-feed-block"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FeedBlock::insert(qsizetype index, QWidget* row)
{
    if (row->parentWidget() != this)
        row->setParent(this);
    rows_.removeAll(row);
    rows_.insert(std::clamp<qsizetype>(index, 0, rows_.size()), row);
    row->show();
    changed();
}

void FeedBlock::remove(QWidget* row)
{
    if (rows_.removeAll(row) > 0)
        changed();
}

void FeedBlock::refit()
{
    // A frozen block keeps its request: that is what wakes it.
    if (!frozen_)
        QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    changed();
}

void FeedBlock::setFrozen(bool frozen)
{
    if (frozen == frozen_)
        return;
    if (frozen) {
        // What the rows measure now, at the width they were last placed at.
        frozenWidth_ = std::max(1, width());
        frozenHeight_ = measuredHeight(frozenWidth_);
        frozen_ = true;
        return;
    }
    frozen_ = false;
    changed(true);
}

int FeedBlock::rowHeight(const QWidget* row, int width)
{
    int height = row->hasHeightForWidth() ? row->heightForWidth(width) : -1;
    if (height < 0)
        height = row->sizeHint().height();
    if (row->sizePolicy().verticalPolicy() != QSizePolicy::Ignored)
        height = std::max(height, row->minimumSizeHint().height());
    return std::clamp(height, row->minimumHeight(), row->maximumHeight());
}

int FeedBlock::measuredHeight(int width) const
{
    if (width == measuredWidth_)
        return measuredHeight_;
    int height = 0;
    int shown = 0;
    for (const QWidget* row : rows_) {
        if (row->isHidden())
            continue;
        height += rowHeight(row, width);
        ++shown;
    }
    measuredWidth_ = width;
    measuredHeight_ = height + spacing_ * std::max(0, shown - 1);
    return measuredHeight_;
}

int FeedBlock::heightForWidth(int width) const
{
    if (!frozen_)
        return measuredHeight(width);
    // Wrapped text grows about as the width shrinks.
    return std::max(1, int(std::lround(double(frozenHeight_) * frozenWidth_ / std::max(1, width))));
}

QSize FeedBlock::sizeHint() const
{
    const int width = std::max(1, this->width());
    return { width, heightForWidth(width) };
}

bool FeedBlock::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::LayoutRequest: {
        // A row's size hint changed: a frozen block wakes for it, since its estimate no longer holds.
        const bool wasFrozen = std::exchange(frozen_, false);
        changed(wasFrozen);
        return true;
    }
    case QEvent::ChildRemoved: {
        // Sent while a deleted row is half destroyed: matched by address alone.
        const QObject* child = static_cast<QChildEvent*>(event)->child();
        if (rows_.removeIf([child](const QWidget* row) { return row == child; }) > 0)
            changed();
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void FeedBlock::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A frozen block leaves its rows at the old width until it wakes.
    if (!frozen_)
        place();
}

void FeedBlock::changed(bool wasFrozen)
{
    // A row that changed without changing the block's height (a streamed token on the same line) leaves
    // the layouts above alone: they would measure and place every row of the feed again for nothing.
    const int width = this->width();
    const bool known = !wasFrozen && width > 0 && measuredWidth_ == width;
    const int before = measuredHeight_;
    measuredWidth_ = -1;
    if (!known || measuredHeight(width) != before)
        updateGeometry();
    if (!frozen_)
        place();
}

void FeedBlock::place()
{
    // Not yet given a width: measuring the rows at none would be thrown away at the first resize.
    const int width = this->width();
    if (width <= 0)
        return;
    int y = 0;
    for (QWidget* row : std::as_const(rows_)) {
        if (row->isHidden())
            continue;
        const int height = rowHeight(row, width);
        row->setGeometry(0, y, width, height);
        y += height + spacing_;
    }
}

} // namespace tessary
