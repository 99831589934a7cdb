#pragma once

#include <QWidget>

class QMouseEvent;

namespace tessary {

// An area that moves its window when the user drags it with the left button. It draws nothing.
class WindowDragHandle : public QWidget {
    Q_OBJECT

public:
    explicit WindowDragHandle(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace tessary
