#pragma once

#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

namespace tessary {

// A full-screen window over one screen that shows a frozen grab of it, dimmed, and lets the user drag
// the rectangle to keep. Esc (or closing the window) cancels. Reports once, then hides itself.
class RegionSelectionOverlay : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* objectNameForLookup = "screenshotRegionSelectionOverlay";

    // `onFinished` gets the chosen rectangle in the grab's pixels, or nothing when cancelled.
    RegionSelectionOverlay(QScreen* screen, QPixmap grab, std::function<void(std::optional<QRect>)> onFinished);
    ~RegionSelectionOverlay() override;

    // Covers the screen and takes the keyboard.
    void present();
    // The rectangle being dragged, in widget coordinates: from the press point up to, not including, the
    // pointer's point (empty when none).
    QRect selection() const
    {
        return QRect(QPoint(std::min(anchor_.x(), current_.x()), std::min(anchor_.y(), current_.y())),
                     QSize(std::abs(current_.x() - anchor_.x()), std::abs(current_.y() - anchor_.y())));
    }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void finish(std::optional<QRect> rect);
    QRect toGrabPixels(const QRect& widgetRect) const;

    QPointer<QScreen> screen_;
    QPixmap grab_;
    std::function<void(std::optional<QRect>)> onFinished_;
    QPoint anchor_;
    QPoint current_;
    bool dragging_ = false;
};

} // namespace tessary
