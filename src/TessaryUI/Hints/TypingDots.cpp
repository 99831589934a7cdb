#include "TessaryUI/Hints/TypingDots.h"

#include "Async/ContinuousClock.h"
#include "TessaryUI/Style/OverlayTheme.h"

namespace tessary {

namespace {

std::chrono::nanoseconds continuousNow()
{
    return async::ContinuousClock::now().time_since_epoch();
}

constexpr char16_t figureSpace = u'\u2007';

} // namespace

TypingDots::TypingDots(QWidget* parent, Clock clock)
    : QLabel(parent)
    , clock_(clock ? std::move(clock) : Clock(&continuousNow))
{
    setObjectName(QStringLiteral("typing-dots"));
    setTextFormat(Qt::PlainText);
    QFont font = OverlayTheme::answerFont();
    font.setWeight(QFont::Bold);
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, OverlayTheme::textSecondary);
    setPalette(palette);
    // The widest step, so the label does not change size as the dots come and go.
    setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("...")));
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &TypingDots::refresh);
    setText(textAt(clock_()));
}

QString TypingDots::textAt(std::chrono::nanoseconds t)
{
    auto steps = t / step;
    if (t.count() < 0 && t % step != std::chrono::nanoseconds::zero())
        --steps; // floor, not truncation, for times before the reference
    const int dots = int(((steps % 4) + 4) % 4);
    QString text(3, QChar(figureSpace));
    for (int i = 0; i < dots; ++i)
        text[i] = u'.';
    return text;
}

void TypingDots::refresh()
{
    const auto now = clock_();
    const QString next = textAt(now);
    if (next != text())
        setText(next);
    if (isVisible())
        scheduleNext(now);
}

void TypingDots::scheduleNext(std::chrono::nanoseconds now)
{
    // Wake at the next step boundary rather than every 0.4 s from whenever the view appeared.
    auto into = now % step;
    if (into.count() < 0)
        into += step;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(step - into);
    timer_.start(std::max(wait, std::chrono::milliseconds(1)));
}

void TypingDots::showEvent(QShowEvent* event)
{
    QLabel::showEvent(event);
    refresh();
}

void TypingDots::hideEvent(QHideEvent* event)
{
    QLabel::hideEvent(event);
    timer_.stop();
}

} // namespace tessary
