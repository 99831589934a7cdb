#pragma once

#include <QString>
#include <QTextEdit>
#include <QWidget>

class QToolButton;

namespace tessary {

class CommandText;

// A command for the user to run, shown whole in a small monospace block that wraps anywhere, with a
// "Copy" button that puts the exact command on the clipboard. The text can be selected with the mouse too
// (on X11 that is the primary selection, pasted with the middle button). Neither part takes the keyboard
// focus: the panel never does, so that the call's window keeps it.
class CommandBlock : public QWidget {
    Q_OBJECT

public:
    explicit CommandBlock(QWidget* parent = nullptr);

    const QString& command() const { return command_; }
    // A new command shows "Copy" again; the same one keeps "Copied" after a copy.
    void setCommand(const QString& command);

    QTextEdit* textView() const;
    QToolButton* copyButton() const { return copy_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void copy();
    void placeParts();

    QString command_;
    CommandText* text_ = nullptr;
    QToolButton* copy_ = nullptr;
};

// The block's text: read-only, selectable by mouse, as tall as its wrapped lines at its width.
class CommandText : public QTextEdit {
    Q_OBJECT

public:
    explicit CommandText(QWidget* parent = nullptr);

    // The height every line needs at `width`.
    int heightFor(int width) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace tessary
