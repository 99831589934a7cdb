#pragma once

#include "Async/ContinuousClock.h"

#include <QFrame>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

namespace tessary {

// A two-way binding to a Boolean that the caller owns.
struct PopoverBinding {
    std::function<bool()> get;
    std::function<void(bool)> set;
};

// The popup window of an anchor: a frame on the pill colour, white text, the dark palette, hosting one
// content widget that a refresh replaces in place. It reports every close, whatever caused it.
class PopoverFrame : public QFrame {
    Q_OBJECT

public:
    explicit PopoverFrame(QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    // Takes `content`; the previous content is deleted.
    void setContent(QWidget* content);

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<QWidget> content_;
};

// Keeps a popup attached to a control (the anchor) in step with a Boolean binding. The popup sits above
// the anchor, or below it when the screen has no room above. As a Qt::Popup it takes pointer and keyboard
// while open and closes on a click outside it. A request to open within 0.3 s of a close is refused, so
// that the anchor's own toggle button, whose press first closes the popup and then inverts the binding,
// leaves it closed. Refusals reset the binding on the next event-loop turn, never inside `update`.
// Main thread only.
class PopoverAnchor : public QObject {
    Q_OBJECT

public:
    using Clock = async::ContinuousClock;
    using Now = std::function<Clock::time_point()>;
    // Builds fresh content for the popup, which takes ownership of it.
    using Content = std::function<QWidget*()>;

    static constexpr std::chrono::milliseconds reopenDelay { 300 };

    // The anchor object becomes a child of `anchor`. `now` is the monotonic clock; empty: the continuous
    // clock.
    PopoverAnchor(QWidget* anchor, Content content, Now now = {});
    ~PopoverAnchor() override;

    // To be run whenever the binding's value or the content's inputs change: opens, refreshes or closes
    // the popup to match.
    void update(PopoverBinding binding);

    // The open popup; null while closed.
    PopoverFrame* popover() const { return popover_; }
    QWidget* anchor() const { return anchor_; }
    // When a popup of this anchor last closed; the clock's earliest time before any.
    Clock::time_point lastClosed() const { return lastClosed_.value_or(Clock::time_point::min()); }

signals:
    void opened();
    void closed();

private:
    void open();
    void place();
    void didClose(PopoverFrame* frame);
    void scheduleReset();

    QPointer<QWidget> anchor_;
    Content content_;
    Now now_;
    QPointer<PopoverFrame> popover_;
    PopoverBinding binding_;
    std::optional<Clock::time_point> lastClosed_;
};

} // namespace tessary
