#pragma once

#include "TessaryUI/Hints/AnswerCard.h"
#include "TessaryUI/Hints/GrowingTextLength.h"
#include "TessaryUI/Model/ChatFeed.h"

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QString>

class QLabel;
class QVBoxLayout;

namespace tessary {

class FeedBlock;

// The scrolling feed of the hints window: one row per chat item, kept by ChatItem::id and updated in
// place. While following is on, a change of the scroll key brings the last row to the bottom edge, once
// the layout has settled. It draws no background of its own; its texts are white whatever the desktop
// theme, over the panel's dark fill.
class TranscriptList : public QScrollArea {
    Q_OBJECT

public:
    // The initial lines and follow flag are the baseline: a fresh list starts at the top and scrolls
    // only on a later change of the key or of follow.
    explicit TranscriptList(
        const QList<ChatItem>& lines = {}, bool follow = false, QWidget* parent = nullptr);
    ~TranscriptList() override;

    // Changes when an item is added or removed at the end, the last line's text changes, the last answer
    // grows or changes state, or any partial line grows or shrinks. Lengths count user-perceived characters.
    static QString scrollKey(const QList<ChatItem>& lines);
    // The same, counting the last answer's characters with `answerLength`.
    static QString scrollKey(const QList<ChatItem>& lines, GrowingTextLength& answerLength);

    const QList<ChatItem>& lines() const { return lines_; }
    bool follow() const { return follow_; }

    void setLines(const QList<ChatItem>& lines);
    // Turning it on scrolls to the last row at once; turning it off leaves the position alone.
    void setFollow(bool follow);

    // Used by every answer card of the list, present and future.
    void setLinkOpener(AnswerCard::LinkOpener opener);

    // The row of an item, or null.
    QWidget* rowFor(const QString& id) const;
    QList<QWidget*> rows() const;
    QLabel* placeholder() const { return placeholder_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        ChatItem item;
        QWidget* widget = nullptr;
    };

    // Rows sit in blocks of a few, stacked in the content: a row that changes invalidates the layout of
    // its own block and of the stack of blocks, not that of every row of the feed, and a repaint looks
    // through a block's rows only where the block is hit. On a change of width the blocks far from the
    // viewport keep an estimated height and wake as a scroll brings them near.
    static constexpr int rowsPerBlock = 16;

    QWidget* makeRow(const ChatItem& item);
    void updateRow(Row& row, const ChatItem& item);
    bool updateInPlace(const QList<ChatItem>& lines);
    void rebuild(const QList<ChatItem>& lines);
    void placeRows(const QList<QString>& order);
    FeedBlock* addBlock();
    void freezeFarBlocks();
    void wakeNearBlocks();
    void scrollToEnd();
    void fitContent();

    QList<ChatItem> lines_;
    bool follow_ = false;
    QString lastKey_;
    // The streaming answer's length, counted as it grows rather than whole at every token.
    GrowingTextLength answerLength_;
    // Set by a scroll of ours until the user scrolls: the range changes as the layout settles, and each
    // change is followed to the end.
    bool pinned_ = false;
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QList<FeedBlock*> blocks_;
    // What woken blocks above the viewport grew by, kept out of view by the next fit.
    int pendingShift_ = 0;
    QHash<QString, Row> rows_;
    QList<QString> order_;
    AnswerCard::LinkOpener opener_;
};

} // namespace tessary
