#pragma once

#include <QAbstractButton>
#include <QString>

#include <functional>

namespace tessary {

// One clickable row of a popover: an icon in a 16-wide frame and a title, on a rounded highlight while
// the pointer is over it. The whole row takes clicks; a click runs the action.
class PopoverRow : public QAbstractButton {
    Q_OBJECT

public:
    using Action = std::function<void()>;

    // `title` is shown as given (the caller localises it); `systemImage` is a symbol name.
    PopoverRow(const QString& title, const QString& systemImage, Action action, QWidget* parent = nullptr);

    QString title() const { return text(); }
    const QString& systemImage() const { return systemImage_; }

    bool hovering() const { return hovering_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void hoveringChanged(bool hovering);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setHovering(bool hovering);
    void run();

    QString systemImage_;
    Action action_;
    bool hovering_ = false;
};

} // namespace tessary
