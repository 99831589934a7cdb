#pragma once

#include <QLabel>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tessary {

// The three-dot indicator standing in for an answer whose first words have not arrived: blanks, ".",
// "..", "...", one step every 0.4 s. Figure spaces fill the missing dots so the width barely changes.
class TypingDots : public QLabel {
    Q_OBJECT

public:
    // Time since a fixed reference; the steps are read from it, so two indicators show the same step.
    using Clock = std::function<std::chrono::nanoseconds()>;

    static constexpr std::chrono::milliseconds step { 400 };

    explicit TypingDots(QWidget* parent = nullptr, Clock clock = {});

    // The text at time t: floor(t / 0.4 s) mod 4 full stops, then figure spaces up to three characters.
    static QString textAt(std::chrono::nanoseconds t);

    // Shows the step of the clock's current time.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleNext(std::chrono::nanoseconds now);

    Clock clock_;
    QTimer timer_;
};

} // namespace tessary
