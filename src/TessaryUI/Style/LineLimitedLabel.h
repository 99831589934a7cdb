#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

namespace tessary {

// Plain text wrapped at the label's width onto at most a few lines; what does not fit runs on in the last
// line and ends in an ellipsis. Sized like a wrapping label: its height follows its width. A cut text can
// be read whole: its tooltip holds it, and a click shows every line (another click, or a new text, cuts
// it again).
class LineLimitedLabel : public QLabel {
public:
    explicit LineLimitedLabel(int maxLines, QWidget* parent = nullptr);

    // The lines shown for the text at that width: line breaks kept, each line fitting the width.
    static QStringList lines(const QString& text, const QFont& font, int width, int maxLines);

    const QString& fullText() const { return full_; }
    void setFullText(const QString& text);
    int maxLines() const { return maxLines_; }
    // Whether the text needs more lines than maxLines at the label's width.
    bool isCut() const;
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int shownLines() const;
    int lineCount(int textWidth) const;
    int textWidth() const;
    void refresh();

    int maxLines_;
    QString full_;
    bool expanded_ = false;
};

} // namespace tessary
