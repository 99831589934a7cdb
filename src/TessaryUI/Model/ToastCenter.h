#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QToolButton;

namespace tessary {

// One notification card.
struct Toast {
    QUuid id; // fresh for every card shown
    QString title;
    QString message;
    std::optional<QString> detail;
    bool isSticky = false; // stays until dismissed

    // Cards with the same key are duplicates: the title, U+001F, the message.
    static QString key(const QString& title, const QString& message);
    QString key() const { return key(title, message); }

    bool operator==(const Toast&) const = default;
};

// The list of notification cards: no duplicates, at most three, each dismissed after a delay unless
// sticky. Main thread only.
class ToastCenter : public QObject {
    Q_OBJECT

public:
    using Cancel = std::function<void()>;
    // Runs the action once after the delay in seconds unless the returned function is called first.
    using Scheduler = std::function<Cancel(std::function<void()> action, double delaySeconds)>;

    static constexpr qsizetype maxToasts = 3;

    // A main-thread timer. A negative or NaN delay runs the action on the next turn of the event loop;
    // an infinite one never runs it. Delays beyond the timer's range are held at its limit (24 days).
    static Cancel taskScheduler(std::function<void()> action, double delaySeconds);

    explicit ToastCenter(double autoDismissDelay = 10, Scheduler scheduler = &ToastCenter::taskScheduler,
        QObject* parent = nullptr);
    ~ToastCenter() override;

    const QList<Toast>& toasts() const { return toasts_; }
    double autoDismissDelay() const { return autoDismissDelay_; }

    // False, changing nothing, when a card with the same key is shown.
    bool show(const QString& title, const QString& message,
        const std::optional<QString>& detail = std::nullopt, bool sticky = false);
    void dismiss(const QUuid& id);
    // Every card of the key shown when the call starts.
    void dismiss(const QString& key);

signals:
    // After the list is stored.
    void toastsChanged(const QList<Toast>& toasts);

private:
    void setToasts(QList<Toast> toasts);

    QList<Toast> toasts_;
    const double autoDismissDelay_;
    const Scheduler scheduler_;
    QHash<QUuid, Cancel> cancels_;
};

struct ToastStackTiming {
    std::chrono::milliseconds animation { 200 }; // zero: cards appear and go at once
};

// One card: warning symbol, title, message, optional detail and a close button.
class ToastView : public QWidget {
    Q_OBJECT

public:
    static constexpr int maxWidth = 340;

    ToastView(const Toast& toast, std::function<void()> onClose, QWidget* parent = nullptr);

    const Toast& toast() const { return toast_; }
    QToolButton* closeButton() const { return closeButton_; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int textWidth(int width) const;

    Toast toast_;
    QLabel* symbol_ = nullptr;
    QList<QLabel*> texts_;
    QToolButton* closeButton_ = nullptr;
};

// The cards of a center at the top right of the host widget, oldest on top. It is a child of the host
// covering only its cards, so clicks anywhere else reach what lies beneath; with no card it is hidden.
class ToastStackView : public QWidget {
    Q_OBJECT

public:
    static constexpr int topMargin = 44;
    static constexpr int sideMargin = 12;
    static constexpr int spacing = 8;

    ToastStackView(ToastCenter* center, QWidget* host, ToastStackTiming timing = {});
    ~ToastStackView() override;

    // The cards shown, leaving ones excluded, top to bottom.
    QList<ToastView*> cards() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry;

    void sync(const QList<Toast>& toasts);
    void relayout(bool animate);
    void placeSelf();
    void entryMoved();
    int cardWidth() const;
    void removeEntry(Entry* entry);
    // Slides the card's frame from `from` to `to`, replacing a slide still running.
    void slide(Entry* entry, QPoint from, QPoint to);

    QPointer<ToastCenter> center_;
    QPointer<QWidget> host_;
    const ToastStackTiming timing_;
    std::vector<std::unique_ptr<Entry>> entries_; // shown cards in list order; leaving ones stay until gone
};

} // namespace tessary
