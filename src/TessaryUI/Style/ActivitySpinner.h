#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace tessary {

// The small indeterminate spinner of the views: twelve spokes fading round, turning only while shown.
class ActivitySpinner : public QWidget {
public:
    ActivitySpinner(int size, const QColor& color, QWidget* parent = nullptr);

    int step() const { return step_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    static constexpr int spokes = 12;
    QColor color_;
    QTimer timer_;
    int step_ = 0;
};

} // namespace tessary
