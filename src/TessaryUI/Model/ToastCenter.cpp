/*
 * Keeps a short list of notification toasts and shows it as a stack of animated cards. The list
 * side edits a copy of toasts_, stores it and emits toastsChanged; timers and close buttons come
 * back through dismiss by id. The stack side answers that signal in sync, which matches cards to
 * toasts by id and marks the missing ones as leaving. Then relayout measures and moves the cards,
 * and placeSelf fits the stack's geometry and mask to them. An Entry lives until removeEntry,
 * which with animation runs only after its card has faded out.
 */
#include "TessaryUI/Model/ToastCenter.h"

#include "TessaryUI/Style/CopyMenu.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <limits>

namespace tessary {

QString Toast::key(const QString& title, const QString& message)
{
    // The separator keeps the two parts apart: without it, title "ab" with message "c" and title
    // "a" with message "bc" would both give "abc".
    return title + QChar(0x1F) + message;
}

ToastCenter::Cancel ToastCenter::taskScheduler(std::function<void()> action, double delaySeconds)
{
    Q_ASSERT(
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
    // Infinity has to leave before the arithmetic below, which would clamp it to the longest timer
    // instead of never firing.
    if (std::isinf(delaySeconds) && delaySeconds > 0)
        return [] {};
    constexpr double maxMs = std::numeric_limits<int>::max();
    // Rounding up keeps a tiny positive delay from becoming zero: 0.0004 s is 0.4 ms and waits 1
    // ms. The clamp to maxMs comes before the cast, since converting a double beyond the range of
    // int is undefined.
    const double ms = std::isnan(delaySeconds) || delaySeconds < 0 ? 0 : std::ceil(delaySeconds * 1000);
    // The application owns the timer, so it can outlive whoever asked for it; callers must cancel
    // it or pass an action that survives their own end.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action = std::move(action)] {
        // Deletion is deferred because this closure belongs to the timer's connection and must
        // stay alive while the action runs.
        timer->deleteLater();
        action();
    });
    timer->start(static_cast<int>(std::min(ms, maxMs)));
    // The guarded pointer turns null once the timer has fired and been deleted, so a late cancel
    // does nothing.
    return [timer = QPointer<QTimer>(timer)] {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    };
}

ToastCenter::ToastCenter(double autoDismissDelay, Scheduler scheduler, QObject* parent)
    : QObject(parent)
    , autoDismissDelay_(autoDismissDelay)
    , scheduler_(std::move(scheduler))
{
}

ToastCenter::~ToastCenter()
{
    // Pending timers would find nothing to dismiss; free them now.
    const auto cancels = std::exchange(cancels_, {});
    // The functions were moved to a local first, so cancels_ is already empty while they run.
    for (const auto& cancel : cancels) {
        if (cancel)
            cancel();
    }
}

bool ToastCenter::show(
    const QString& title, const QString& message, const std::optional<QString>& detail, bool sticky)
{
    Toast toast { QUuid::createUuid(), title, message, detail, sticky };
    const QString key = toast.key();
    // Only title and message count. A repeat with another detail or stickiness is refused too, and
    // it doesn't restart the delay of the card on show.
    for (const auto& shown : toasts_) {
        if (shown.key() == key)
            return false;
    }
    // Adding and evicting happen on a copy, so listeners get one change with the final list and
    // never see more than maxToasts cards.
    QList<Toast> next = toasts_;
    next.append(toast);
    // With A, B and C shown, adding D makes four, so A is taken from the front and B, C, D remain.
    // Age alone decides: a sticky card is evicted like the others.
    while (next.size() > maxToasts) {
        const QUuid oldest = next.takeFirst().id;
        if (const auto cancel = cancels_.take(oldest))
            cancel();
    }
    setToasts(std::move(next));

    // Scheduling comes after the list is stored, because a scheduler that runs the action at once
    // needs dismiss to find the new card.
    if (!sticky && scheduler_) {
        // The action holds a guarded pointer and an id rather than the toast, so it does nothing
        // if the center is gone or the card was dismissed earlier.
        auto action = [self = QPointer<ToastCenter>(this), id = toast.id] {
            if (self)
                self->dismiss(id);
        };
        Cancel cancel = scheduler_(std::move(action), autoDismissDelay_);
        // A scheduler may run the action at once; its card is then gone and needs no cancel.
        const bool stillShown
            = std::any_of(toasts_.cbegin(), toasts_.cend(), [&](const Toast& t) { return t.id == toast.id; });
        if (stillShown && cancel)
            cancels_.insert(toast.id, std::move(cancel));
    }
    return true;
}

void ToastCenter::dismiss(const QUuid& id)
{
    // Taking the function out of the hash before calling it means it runs at most once. When the
    // card's own timer led here, it has already fired and stopping it changes nothing.
    if (const auto cancel = cancels_.take(id))
        cancel();
    QList<Toast> next = toasts_;
    // An unknown or already dismissed id leaves the list alone and emits no signal.
    if (next.removeIf([&](const Toast& t) { return t.id == id; }) > 0)
        setToasts(std::move(next));
}

void ToastCenter::dismiss(const QString& key)
{
    // The loop needs its own copy, because each dismiss by id replaces toasts_ and may run
    // listeners that change it again.
    const QList<Toast> snapshot = toasts_;
    for (const auto& toast : snapshot) {
        if (toast.key() == key)
            dismiss(toast.id);
    }
}

// Show and dismiss both write toasts_ through here, which keeps the stored list and the signal in
// step.
void ToastCenter::setToasts(QList<Toast> toasts)
{
    toasts_ = std::move(toasts);
    emit toastsChanged(toasts_);
}

// MARK: one card

namespace {

// These distances are shared by textWidth, heightForWidth and resizeEvent; measuring and placing
// have to use the same ones or the text is cut or padded.
constexpr int cardPadding = 10;
constexpr int rowSpacing = 8;
constexpr int columnSpacing = 3;
constexpr qreal cardRadius = 10;

QLabel* makeText(const QString& text, const QFont& font, const QColor& color, bool wrap, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Plain text shows any markup in a title or message literally instead of letting Qt detect and
    // render it.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    installCopyMenu(label);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
    return label;
}

} // namespace

ToastView::ToastView(const Toast& toast, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , toast_(toast)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMaximumWidth(maxWidth);
    setAccessibleName(Localizer::string(QStringLiteral("Error. %1$@: %2$@"), { toast.title, toast.message }));

    // The symbol is as tall as one line of the title's font size, so it sits level with the first
    // line of text.
    const int symbolSize = QFontMetrics(ViewStyle::font(ViewStyle::TextStyle::callout)).height();
    auto* symbol = new QLabel(this);
    symbol_ = symbol;
    symbol->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), symbolSize,
        ViewStyle::orange(), devicePixelRatioF()));
    symbol->setFixedSize(symbolSize, symbolSize);
    symbol->setAccessibleName(QString());

    const QFont callout = ViewStyle::font(ViewStyle::TextStyle::callout);
    texts_ << makeText(toast.title, ViewStyle::font(ViewStyle::TextStyle::callout, QFont::DemiBold),
        ViewStyle::primaryLabel(), true, this);
    texts_ << makeText(toast.message, callout, ViewStyle::primaryLabel(), true, this);
    // texts_ holds two labels, or three with a detail; the measuring and placing loops below work
    // with either number.
    if (toast.detail) {
        texts_ << makeText(*toast.detail, ViewStyle::font(ViewStyle::TextStyle::caption),
            ViewStyle::secondaryLabel(), true, this);
    }

    closeButton_ = new QToolButton(this);
    closeButton_->setAutoRaise(true);
    // A click on the button must not take the keyboard focus from the widget the user is typing
    // in.
    closeButton_->setFocusPolicy(Qt::NoFocus);
    closeButton_->setCursor(Qt::PointingHandCursor);
    closeButton_->setIcon(QIcon(ViewStyle::symbolPixmap(
        QStringLiteral("xmark"), 10, ViewStyle::primaryLabel(), devicePixelRatioF())));
    closeButton_->setIconSize(QSize(10, 10));
    closeButton_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px; }"));
    const QString dismissText = Localizer::string(QStringLiteral("Dismiss notification"));
    closeButton_->setToolTip(dismissText);
    closeButton_->setAccessibleName(dismissText);
    // The card doesn't remove itself. It reports the click, and the stack's callback dismisses the
    // toast by id, which then brings the card out through sync.
    connect(closeButton_, &QToolButton::clicked, this, [onClose = std::move(onClose)] {
        if (onClose)
            onClose();
    });
}

bool ToastView::hasHeightForWidth() const
{
    return true;
}

// The row is placed by hand: box layouts size a wrapping label by its height at a narrow width, which
// pads short cards and squeezes long ones.
int ToastView::textWidth(int width) const
{
    const int button = closeButton_->sizeHint().width();
    // A card 340 wide loses 20 to padding and 16 to the two gaps, leaving 304 for symbol, text and
    // button together. The floor of 1 keeps the label width positive on a very narrow card.
    return std::max(1, width - 2 * cardPadding - symbol_->width() - button - 2 * rowSpacing);
}

int ToastView::heightForWidth(int width) const
{
    const int column = textWidth(width);
    int height = 0;
    for (const QLabel* text : texts_)
        height += text->heightForWidth(column);
    // Gaps lie only between labels: three texts add 2 * 3 = 6.
    height += columnSpacing * int(std::max<qsizetype>(0, texts_.size() - 1));
    // The symbol or the button can be taller than a short text, and the card has to hold whichever
    // is tallest.
    const int tallest = std::max({ height, symbol_->height(), closeButton_->sizeHint().height() });
    return tallest + 2 * cardPadding;
}

// Repeats the arithmetic of heightForWidth with real positions. A change to one needs the same
// change in the other, since relayout fixes the card's height from that measurement.
void ToastView::resizeEvent(QResizeEvent*)
{
    symbol_->move(cardPadding, cardPadding);
    const QSize button = closeButton_->sizeHint();
    closeButton_->setGeometry(
        width() - cardPadding - button.width(), cardPadding, button.width(), button.height());
    const int column = textWidth(width());
    const int x = cardPadding + symbol_->width() + rowSpacing;
    int y = cardPadding;
    for (QLabel* text : texts_) {
        const int h = text->heightForWidth(column);
        text->setGeometry(x, y, column, h);
        y += h + columnSpacing;
    }
}

QSize ToastView::sizeHint() const
{
    return QSize(maxWidth, heightForWidth(maxWidth));
}

void ToastView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the centre of the one pixel border on pixel centres, so the line
    // stays crisp and isn't clipped at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, cardRadius, cardRadius);
    painter.fillPath(path, ViewStyle::materialFill(ViewStyle::Material::regular));
    QColor border = ViewStyle::primaryLabel();
    border.setAlphaF(0.15f);
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

// MARK: the stack

namespace {
// Room around a card for its shadow (blur 6, 2 down).
constexpr int shadowPad = 8;

// A card and its shadow, faded as a whole. The shadow is painted here, not by an effect on the card: an
// effect inside the fading frame's effect is drawn by a second painter on the device the first one holds
// ("A paint device can only be painted by one painter at a time", then "Painter not active").
class ToastFrame : public QWidget {
public:
    explicit ToastFrame(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TranslucentBackground);
    }

    ToastView* card = nullptr;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!card)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Rings that widen and fade, like a blur of 6 at a quarter black, 2 down.
        constexpr int rings = 6;
        const QRectF box = QRectF(card->geometry()).translated(0, 2);
        // The filled rings overlap, so the shadow is darkest near the card, where all six lie on
        // top of each other, and lightest outside, where only the widest reaches. Each has alpha
        // 64 / 6 = 10 in whole numbers. The widest grows 6 and sits 2 lower, so it ends 8 below
        // the card, exactly shadowPad.
        for (int ring = rings; ring >= 1; --ring) {
            painter.setBrush(QColor(0, 0, 0, 64 / rings));
            const qreal grow = ring;
            painter.drawRoundedRect(
                box.adjusted(-grow, -grow, grow, grow), cardRadius + grow, cardRadius + grow);
        }
    }
};

// The stack's eased animation of `property` of `target`, owned by `owner` and not started yet.
QPropertyAnimation* easedAnimation(QObject* target, const char* property, QObject* owner,
    std::chrono::milliseconds duration, const QVariant& from, const QVariant& to)
{
    auto* animation = new QPropertyAnimation(target, property, owner);
    animation->setDuration(int(duration.count()));
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(from);
    animation->setEndValue(to);
    return animation;
}
} // namespace

// The stack's record of one card. It is entering until its first relayout; sync sets leaving, and
// relayout sets leaveStarted when the way out begins. The frame is a Qt child of the stack and
// owns the card, the effect and the animations, so destroying an Entry deletes no widget.
struct ToastStackView::Entry {
    QUuid id;
    QWidget* frame = nullptr; // the card and its shadow; fades as a whole
    ToastView* card = nullptr;
    QGraphicsOpacityEffect* fade = nullptr;
    // A slide deletes itself when it stops, so this pointer can turn null at any return to the
    // event loop.
    QPointer<QPropertyAnimation> move;
    QPointer<QPropertyAnimation> opacity;
    bool entering = true;
    bool leaving = false;
    bool leaveStarted = false;
};

ToastStackView::ToastStackView(ToastCenter* center, QWidget* host, ToastStackTiming timing)
    : QWidget(host)
    , center_(center)
    , host_(host)
    , timing_(timing)
{
    setObjectName(QStringLiteral("toast-stack"));
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
    if (host_)
        host_->installEventFilter(this);
    if (center_) {
        connect(
            center_, &ToastCenter::toastsChanged, this, [this](const QList<Toast>& toasts) { sync(toasts); });
        // An empty list makes every card leave when the center is destroyed.
        connect(center_, &QObject::destroyed, this, [this] { sync({}); });
        // Picks up toasts that were shown before this stack existed.
        sync(center_->toasts());
    }
}

// Defined here because destroying the unique_ptrs needs the complete Entry, which the header only
// declares.
ToastStackView::~ToastStackView() = default;

QList<ToastView*> ToastStackView::cards() const
{
    QList<ToastView*> result;
    for (const auto& entry : entries_) {
        if (!entry->leaving)
            result.push_back(entry->card);
    }
    return result;
}

bool ToastStackView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == host_) {
        if (event->type() == QEvent::Resize) {
            // A resize places cards at once: running slides stop and leaving cards are removed,
            // since their targets were computed for the old size.
            relayout(false);
        } else if (event->type() == QEvent::ChildAdded && isVisible()) {
            // Content added to the host later must not cover the cards.
            raise();
        }
    }
    return QWidget::eventFilter(watched, event);
}

int ToastStackView::cardWidth() const
{
    const int available = host_ ? host_->width() - 2 * sideMargin : ToastView::maxWidth;
    // A host 400 wide offers 376 and gets the maximum of 340; one 300 wide gets 276; one 100 wide
    // still gets 120.
    return std::max(120, std::min(ToastView::maxWidth, available));
}

void ToastStackView::sync(const QList<Toast>& toasts)
{
    // Cards that left the list start leaving.
    for (auto& entry : entries_) {
        // Leaving is final. A toast shown again has a fresh id and gets a new card, even while the
        // old one is fading.
        if (entry->leaving)
            continue;
        const bool kept
            = std::any_of(toasts.cbegin(), toasts.cend(), [&](const Toast& t) { return t.id == entry->id; });
        if (!kept)
            entry->leaving = true;
    }
    // New cards go in list order among the shown ones; leaving ones keep their place until gone.
    std::vector<std::unique_ptr<Entry>> next;
    std::vector<std::unique_ptr<Entry>> leaving;
    // Moving entries out leaves null pointers in entries_, which is why the search below tests e
    // first.
    for (auto& entry : entries_) {
        if (entry->leaving)
            leaving.push_back(std::move(entry));
    }
    for (const auto& toast : toasts) {
        auto found = std::find_if(entries_.begin(), entries_.end(),
            [&](const std::unique_ptr<Entry>& e) { return e && e->id == toast.id; });
        if (found != entries_.end()) {
            // With A, B, C on show and the new list B, C, D, the result is B, C, D, A: B and C
            // keep their widgets, D is built, and A goes last.
            next.push_back(std::move(*found));
            continue;
        }
        auto entry = std::make_unique<Entry>();
        entry->id = toast.id;
        auto* frame = new ToastFrame(this);
        entry->frame = frame;
        const QUuid id = toast.id;
        // The callback captures the id and a guarded center, not the Entry, which may be destroyed
        // while the click is still being handled.
        entry->card = new ToastView(
            toast,
            [center = center_, id] {
                if (center)
                    center->dismiss(id);
            },
            entry->frame);
        frame->card = entry->card;
        entry->card->move(shadowPad, shadowPad);
        entry->fade = new QGraphicsOpacityEffect(entry->frame);
        // An animated card starts transparent so it can't flash at full strength before its fade
        // begins. Without animation the effect is off from the start.
        entry->fade->setOpacity(timing_.animation.count() > 0 ? 0 : 1);
        entry->fade->setEnabled(timing_.animation.count() > 0);
        entry->frame->setGraphicsEffect(entry->fade);
        next.push_back(std::move(entry));
    }
    for (auto& entry : leaving)
        next.push_back(std::move(entry));
    entries_ = std::move(next);
    relayout(timing_.animation.count() > 0);
}

// Walks the entries from top to bottom, with y as the top of the next staying card. Cards 60 and
// 80 high go to 0 and 68, and a third to 156. Leaving cards don't advance y, so those below close
// the gap while they fade.
void ToastStackView::relayout(bool animate)
{
    const int width = cardWidth();
    int y = 0;
    std::vector<Entry*> gone;
    for (auto& owned : entries_) {
        Entry* entry = owned.get();
        entry->card->setFixedWidth(width);
        const int height = entry->card->heightForWidth(width);
        entry->card->setFixedHeight(height);
        entry->frame->resize(width + 2 * shadowPad, height + 2 * shadowPad);
        const int rise = height + spacing;

        if (entry->leaving) {
            if (!animate) {
                // Only collected here, because removeEntry erases from the vector this loop is
                // walking.
                gone.push_back(entry);
                continue;
            }
            // Later relayouts find the card still leaving; starting again would restart its slide
            // and fade each time.
            if (!entry->leaveStarted) {
                entry->leaveStarted = true;
                // Out through the top, fading.
                const QPoint from = entry->frame->pos();
                // The effect was switched off when the card was fully shown and has to be back on
                // for the fade to be seen.
                entry->fade->setEnabled(true);
                slide(entry, from, QPoint(0, from.y() - rise));
                if (entry->opacity)
                    entry->opacity->stop();
                // Starts from the present opacity, so a card dismissed halfway through its fade-in
                // goes on from there without a jump.
                entry->opacity = easedAnimation(
                    entry->fade, "opacity", entry->frame, timing_.animation, entry->fade->opacity(), 0.0);
                connect(entry->opacity, &QPropertyAnimation::finished, this,
                    [this, entry] { removeEntry(entry); });
                entry->opacity->start();
            }
            continue;
        }

        const QPoint target(0, y);
        y += height + spacing;
        if (!animate) {
            // A slide left running would overwrite the position set next.
            if (entry->move)
                entry->move->stop();
            entry->frame->move(target);
            if (entry->entering) {
                entry->entering = false;
                if (entry->opacity)
                    entry->opacity->stop();
                entry->fade->setOpacity(1);
                entry->fade->setEnabled(false);
            }
        } else {
            // A new card starts one card height plus the gap above its place; a shown one starts
            // from where it is now, even in the middle of a slide.
            const QPoint from = entry->entering ? QPoint(0, target.y() - rise) : entry->frame->pos();
            if (entry->entering) {
                entry->entering = false;
                entry->frame->move(from);
                entry->fade->setEnabled(true);
                entry->opacity
                    = easedAnimation(entry->fade, "opacity", entry->frame, timing_.animation, 0.0, 1.0);
                // Fully shown cards drop the fade so the card renders straight to the screen.
                QGraphicsOpacityEffect* fade = entry->fade;
                // The effect is the connection's context, so the lambda can't run after the effect
                // is destroyed.
                connect(entry->opacity, &QPropertyAnimation::finished, fade, [fade] {
                    if (fade->opacity() >= 1.0)
                        fade->setEnabled(false);
                });
                entry->opacity->start();
            }
            if (from != target)
                slide(entry, from, target);
        }
        entry->frame->show();
    }
    for (Entry* entry : gone)
        removeEntry(entry);
    placeSelf();
}

void ToastStackView::slide(Entry* entry, QPoint from, QPoint to)
{
    if (entry->move)
        entry->move->stop();
    entry->move = easedAnimation(entry->frame, "pos", entry->frame, timing_.animation, from, to);
    // The stack's size and mask are computed from the frames, so they have to follow every step of
    // a slide or moving cards would be clipped.
    connect(entry->move, &QPropertyAnimation::valueChanged, this, [this] { placeSelf(); });
    entry->move->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastStackView::removeEntry(Entry* entry)
{
    const auto it = std::find_if(entries_.begin(), entries_.end(),
        [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; });
    // The pointer is only compared, not followed, until it is found, so an entry that is already
    // gone is ignored.
    if (it == entries_.end())
        return;
    if (entry->move)
        entry->move->stop();
    if (entry->opacity) {
        // Cuts the finished connection first, so stopping the fade can't call back into this
        // method for the same entry.
        disconnect(entry->opacity, nullptr, this, nullptr);
        entry->opacity->stop();
    }
    // The close button of this card may be the sender of the signal that got here.
    QWidget* frame = entry->frame;
    frame->hide();
    frame->deleteLater();
    entries_.erase(it);
    placeSelf();
}

void ToastStackView::placeSelf()
{
    if (!host_)
        return;
    QRegion covered;
    int bottom = 0;
    for (const auto& entry : entries_) {
        // isHidden asks whether the frame itself was hidden. isVisible would be false for every
        // card while the stack is hidden, and the stack could then never show itself.
        if (entry->frame->isHidden())
            continue;
        const QRect r = entry->frame->geometry();
        covered += r;
        // QRect::bottom is the last row inside the rectangle, so one is added to get a height.
        bottom = std::max(bottom, r.bottom() + 1);
    }
    if (covered.isEmpty()) {
        hide();
        return;
    }
    const int width = cardWidth() + 2 * shadowPad;
    // With a host 800 wide and cards 340 wide, x is 800 - 12 - 340 - 8 = 440. The card begins 8
    // further in, at 448, and ends at 788, leaving the side margin of 12; the shadow lies within
    // the margins.
    setGeometry(host_->width() - sideMargin - cardWidth() - shadowPad, topMargin - shadowPad, width, bottom);
    // Only the cards take clicks: the stack's box also holds the gaps between them.
    setMask(covered & QRegion(0, 0, width, bottom));
    if (isHidden()) {
        show();
        raise();
    }
}

} // namespace tessary
