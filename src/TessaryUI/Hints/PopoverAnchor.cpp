#include "TessaryUI/Hints/PopoverAnchor.h"

#include "Async/Post.h"
#include "TessaryUI/Style/OverlayTheme.h"

#include <QHideEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace tessary {

namespace {

// Between the anchor and the popup.
constexpr int anchorGap = 4;

QPalette darkPalette()
{
    QPalette palette;
    const QColor lines = QColor::fromRgbF(1, 1, 1, 0.2f);
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        palette.setColor(group, QPalette::Window, OverlayTheme::pill);
        palette.setColor(group, QPalette::Base, OverlayTheme::pill);
        palette.setColor(group, QPalette::AlternateBase, OverlayTheme::pillButton);
        palette.setColor(group, QPalette::Button, OverlayTheme::pillButton);
        palette.setColor(group, QPalette::Highlight, OverlayTheme::pillButton);
        palette.setColor(group, QPalette::WindowText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::Text, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::ButtonText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::BrightText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::HighlightedText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::PlaceholderText, OverlayTheme::textSecondary);
        palette.setColor(group, QPalette::Light, lines);
        palette.setColor(group, QPalette::Midlight, lines);
        palette.setColor(group, QPalette::Mid, lines);
        palette.setColor(group, QPalette::Dark, lines);
        palette.setColor(group, QPalette::Shadow, lines);
    }
    palette.setColor(QPalette::Disabled, QPalette::Window, OverlayTheme::pill);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, OverlayTheme::textSecondary);
    palette.setColor(QPalette::Disabled, QPalette::Text, OverlayTheme::textSecondary);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, OverlayTheme::textSecondary);
    return palette;
}

} // namespace

PopoverFrame::PopoverFrame(QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("popover"));
    setPalette(darkPalette());
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void PopoverFrame::setContent(QWidget* content)
{
    if (content == content_)
        return;
    if (content_) {
        // Out of the popup at once, but deleted later: it may be running the very click that led here.
        content_->hide();
        layout()->removeWidget(content_);
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        layout()->addWidget(content);
        content->show();
    }
}

void PopoverFrame::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.fillRect(rect(), OverlayTheme::pill);
    // A hairline edge, so that the popup stands out from a host of nearly the same grey.
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.18f));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PopoverFrame::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit closed();
}

PopoverAnchor::PopoverAnchor(QWidget* anchor, Content content, Now now)
    : QObject(anchor)
    , anchor_(anchor)
    , content_(std::move(content))
    , now_(now ? std::move(now) : Now(&Clock::now))
{
}

PopoverAnchor::~PopoverAnchor()
{
    // Going away is no close the owner hears of: its binding may be gone already.
    if (popover_) {
        popover_->disconnect(this);
        delete popover_.data();
    }
}

void PopoverAnchor::update(PopoverBinding binding)
{
    binding_ = std::move(binding);
    const bool presented = binding_.get && binding_.get();
    if (presented && !popover_) {
        if (lastClosed_ && now_() - *lastClosed_ < reopenDelay) {
            scheduleReset();
            return;
        }
        if (!anchor_ || !anchor_->isVisible()) {
            scheduleReset();
            return;
        }
        open();
        return;
    }
    if (presented) {
        popover_->setContent(content_ ? content_() : nullptr);
        popover_->adjustSize();
        place();
        return;
    }
    if (popover_) {
        PopoverFrame* frame = popover_;
        popover_ = nullptr;
        frame->close();
    }
}

void PopoverAnchor::open()
{
    auto* frame = new PopoverFrame(anchor_);
    frame->setContent(content_ ? content_() : nullptr);
    connect(
        frame, &PopoverFrame::closed, this, [this, frame] { didClose(frame); }, Qt::SingleShotConnection);
    popover_ = frame;
    frame->adjustSize();
    place();
    frame->show();
    emit opened();
}

void PopoverAnchor::place()
{
    if (!popover_ || !anchor_)
        return;
    const QSize size = popover_->size();
    const QRect anchorRect(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
    int x = anchorRect.x() + (anchorRect.width() - size.width()) / 2;
    int y = anchorRect.top() - anchorGap - size.height();
    if (const QScreen* screen = anchor_->screen()) {
        const QRect available = screen->availableGeometry();
        if (y < available.top())
            y = anchorRect.bottom() + 1 + anchorGap;
        x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    }
    popover_->move(x, y);
}

void PopoverAnchor::didClose(PopoverFrame* frame)
{
    lastClosed_ = now_();
    if (popover_ == frame)
        popover_ = nullptr;
    frame->deleteLater();
    emit closed();
    // A copy: the setter may hand this anchor a new binding while it runs.
    const auto set = binding_.set;
    if (set)
        set(false);
}

void PopoverAnchor::scheduleReset()
{
    async::postToMain([guard = QPointer<PopoverAnchor>(this)] {
        if (!guard)
            return;
        const auto set = guard->binding_.set;
        if (set)
            set(false);
    });
}

} // namespace tessary
