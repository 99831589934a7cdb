#pragma once

#include <QList>
#include <QWidget>

namespace tessary {

// A few consecutive rows of the feed, stacked at the block's width with a fixed spacing. A block far
// from the viewport can be frozen: it then reports an estimate of its height at a new width (its last
// measured height scaled by the change of width) and leaves its rows where they are, so that a width
// change re-wraps only the rows near the viewport. Waking it measures and places its rows again.
class FeedBlock : public QWidget {
    Q_OBJECT

public:
    explicit FeedBlock(int spacing, QWidget* parent = nullptr);

    qsizetype count() const { return rows_.size(); }
    QWidget* at(qsizetype index) const { return rows_.at(index); }
    qsizetype indexOf(QWidget* row) const { return rows_.indexOf(row); }
    // Takes the row in at that position (reparenting it) and shows it.
    void insert(qsizetype index, QWidget* row);
    // Lets the row go without deleting it; a deleted row leaves by itself.
    void remove(QWidget* row);

    bool isFrozen() const { return frozen_; }
    void setFrozen(bool frozen);
    // Measures the rows again and, unless frozen, places them at once; a layout request already posted by
    // a row is then answered and dropped.
    void refit();
    // The height of the rows at that width, measured whether frozen or not.
    int measuredHeight(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return { 0, 0 }; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    static int rowHeight(const QWidget* row, int width);
    void changed(bool wasFrozen = false);
    void place();

    int spacing_;
    QList<QWidget*> rows_;
    bool frozen_ = false;
    int frozenWidth_ = 0;
    int frozenHeight_ = 0;
    mutable int measuredWidth_ = -1;
    mutable int measuredHeight_ = 0;
};

} // namespace tessary
