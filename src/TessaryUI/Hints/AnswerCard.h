#pragma once

#include "TessaryUI/Model/AnswerFormatter.h"
#include "TessaryUI/Model/ChatFeed.h"

#include <QFont>
#include <QLabel>
#include <QList>
#include <QMargins>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QHBoxLayout;
class QVBoxLayout;

namespace tessary {

class FeedBlock;
class TypingDots;

// Inline Markdown of an answer block as rich text for a label. Outside input: every character of the text
// is escaped, HTML in it shows as typed, an image reference stays as typed and loads nothing, and only
// http and https links become anchors. Block syntax is not interpreted; white space and line breaks stay.
namespace InlineMarkdown {

QString toHtml(QStringView text);
// Rendered once per distinct text; streaming re-renders only the block that grew.
QString cachedHtml(const QString& text);
// The only links that a click opens.
bool isOpenable(const QUrl& url);

} // namespace InlineMarkdown

// A wrapping label that remembers its height for the last few widths. A scroll area sizing a long feed asks
// every row at several widths on each change; a plain label lays out and shapes its whole text each time.
// The remembered heights belong to the text, font and geometry settings they were measured with.
class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(QWidget* parent = nullptr);

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;

private:
    struct Setting {
        QString text;
        QFont font;
        QMargins margins;
        int margin = 0;
        int indent = 0;
        Qt::Alignment alignment;
        Qt::TextFormat format = Qt::AutoText;
        bool wrap = false;
        bool operator==(const Setting&) const = default;
    };
    Setting current() const;

    static constexpr int remembered = 16;
    // The minimum size hint depends on the font and margins alone, and a stack of blocks asks it of every
    // block on each change.
    mutable QSize minimum_;
    mutable int minimumMargin_ = 0;
    mutable Setting measured_;
    mutable QList<std::pair<int, int>> heights_; // width, height; the latest last
};

// One answer of the feed: a header, the answer's blocks or the text of its empty state, the error and
// the truncation note. Block views are kept by position; a new entry touches only the blocks whose kind
// or text changed, so a streamed token re-renders just the last block.
class AnswerCard : public QWidget {
    Q_OBJECT

public:
    using LinkOpener = std::function<void(const QUrl&)>;

    // QDesktopServices::openUrl.
    static void openInBrowser(const QUrl& url);

    explicit AnswerCard(const AnswerEntry& entry = {}, QWidget* parent = nullptr);
    ~AnswerCard() override;

    const AnswerEntry& entry() const { return entry_; }
    void setEntry(const AnswerEntry& entry);

    // Called for a clicked http or https link; other links open nothing.
    void setLinkOpener(LinkOpener opener);

    // The views of the answer's blocks, by position.
    QList<QWidget*> blockViews() const;
    // The label holding the text of block i (for a bullet, the text beside the mark), or null.
    QLabel* blockLabel(qsizetype i) const;
    QWidget* spinner() const;
    TypingDots* typingDots() const { return dots_; }
    QLabel* emptyLabel() const { return emptyLabel_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QLabel* truncatedLabel() const { return truncatedLabel_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct BlockView {
        AnswerBlock block;
        QWidget* view = nullptr;
        QLabel* label = nullptr;
    };

    void apply(const AnswerEntry& entry, bool first);
    void syncBlocks(const QList<AnswerBlock>& blocks);
    BlockView makeBlock(const AnswerBlock& block);
    void setBlockText(BlockView& view, const QString& text);
    QLabel* makeInlineLabel();
    void linkActivated(const QString& href);

    AnswerEntry entry_;
    LinkOpener opener_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* spinner_ = nullptr;
    FeedBlock* body_ = nullptr;
    std::vector<BlockView> blocks_;
    TypingDots* dots_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QLabel* truncatedLabel_ = nullptr;
};

} // namespace tessary
