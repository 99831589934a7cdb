#pragma once

#include <QFlags>
#include <QPointF>
#include <QRect>
#include <QWidget>

namespace tessary {

// A resize handle placed along the hints panel's edges and in its corner. The panel has no title bar
// and moves by its background, so the grip takes the press itself and resizes the whole window while
// its top-left corner stays put; 320 x 300 is the smallest size it gives.
class OverlayResizeGrip : public QWidget {
    Q_OBJECT

public:
    enum class Axis {
        horizontal = 1,
        vertical = 2,
        both = horizontal | vertical,
    };
    Q_DECLARE_FLAGS(Axes, Axis)

    static constexpr int minimumWidth = 320;
    static constexpr int minimumHeight = 300;

    // Axes and mark are fixed for the grip's life.
    explicit OverlayResizeGrip(Axes axes = Axis::both, bool showsMark = true, QWidget* parent = nullptr);

    Axes axes() const { return axes_; }
    bool showsMark() const { return showsMark_; }

    // The window frame for a drag from `startMouse` to `mouse` (global positions) that began with the
    // window at `startFrame`.
    static QRect resizedFrame(
        const QRect& startFrame, const QPointF& startMouse, const QPointF& mouse, Axes axes);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Placed in a window that is on screen; a lone grip is no handle of anything.
    bool isInShownWindow() const;

    QRect startFrame_;
    QPointF startMouse_;
    Axes axes_;
    bool showsMark_;
    bool dragging_ = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(OverlayResizeGrip::Axes)

} // namespace tessary
