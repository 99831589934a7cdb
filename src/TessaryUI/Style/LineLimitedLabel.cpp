#include "TessaryUI/Style/LineLimitedLabel.h"

#include "TessaryUI/Style/PlainToolTip.h"

#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QTextLayout>

#include <algorithm>
#include <limits>

namespace tessary {

namespace {

// Zero width, no break on either side.
constexpr QChar wordJoiner(0x2060);

} // namespace

LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent)
    : QLabel(parent)
    , maxLines_(std::max(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    PlainToolTip::install(this);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedLabel::setFullText(const QString& text)
{
    if (text == full_ && text.isNull() == full_.isNull())
        return;
    full_ = text;
    expanded_ = false;
    refresh();
    updateGeometry();
}

bool LineLimitedLabel::isCut() const
{
    return lines(full_, font(), textWidth(), std::numeric_limits<int>::max()).size() > maxLines_;
}

void LineLimitedLabel::setExpanded(bool expanded)
{
    if (expanded == expanded_)
        return;
    expanded_ = expanded;
    refresh();
    updateGeometry();
}

int LineLimitedLabel::shownLines() const
{
    return expanded_ ? std::numeric_limits<int>::max() : maxLines_;
}

int LineLimitedLabel::lineCount(int textWidth) const
{
    return std::max<int>(1, int(lines(full_, font(), textWidth, shownLines()).size()));
}

int LineLimitedLabel::textWidth() const
{
    return contentsRect().width() - 2 * margin();
}

int LineLimitedLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int textWidth = width - m.left() - m.right() - 2 * margin();
    return lineCount(textWidth) * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

QSize LineLimitedLabel::sizeHint() const
{
    // As wide as the longest paragraph on one line.
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& paragraph : full_.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    const QMargins m = contentsMargins();
    const int width = widest + m.left() + m.right() + 2 * margin() + 1;
    return { width, heightForWidth(width) };
}

QSize LineLimitedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    return { 0, QFontMetrics(font()).lineSpacing() + m.top() + m.bottom() + 2 * margin() };
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void LineLimitedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refresh();
}

void LineLimitedLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (expanded_ || isCut())
        setExpanded(!expanded_);
}

void LineLimitedLabel::refresh()
{
    // One layout of every line tells whether the text is cut, and is what an uncut or expanded label shows;
    // only a cut one is laid out again, ending in the ellipsis.
    const QStringList all = lines(full_, font(), textWidth(), std::numeric_limits<int>::max());
    const bool cut = all.size() > maxLines_;
    const QStringList kept = cut && !expanded_ ? lines(full_, font(), textWidth(), maxLines_) : all;
    const QString shown = kept.join(QLatin1Char('\n'));
    if (shown != text())
        setText(shown);
    // Only a cut text needs a second way to be read.
    const QString tip = cut && !expanded_ ? full_ : QString();
    if (tip != toolTip())
        setToolTip(tip);
    if (cut || expanded_)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

QStringList LineLimitedLabel::lines(const QString& text, const QFont& font, int width, int maxLines)
{
    if (text.isEmpty() || maxLines <= 0)
        return {};
    QString flowing = text;
    flowing.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    flowing.replace(QLatin1Char('\r'), QChar::LineSeparator);
    // The dash that starts a word (a command's option: "-d") stays on the line of the rest of it.
    static const QRegularExpression leadingDash(QStringLiteral("(^|\\s)(-+)(?=\\S)"));
    flowing.replace(leadingDash, QStringLiteral("\\1\\2") + wordJoiner);
    if (width <= 0)
        width = 1;

    QTextLayout layout(flowing, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<std::pair<int, int>> ranges; // start, length
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ranges.append({ line.textStart(), line.textLength() });
    }
    layout.endLayout();

    auto lineText = [&flowing](int start, int length) {
        QString line = flowing.mid(start, length);
        while (!line.isEmpty() && (line.back().isSpace() || line.back() == QChar::LineSeparator))
            line.chop(1);
        return line.remove(wordJoiner);
    };
    QStringList lines;
    for (int i = 0; i < ranges.size() && i < maxLines - 1; ++i)
        lines.append(lineText(ranges[i].first, ranges[i].second));
    if (ranges.size() <= maxLines) {
        if (ranges.size() == maxLines)
            lines.append(lineText(ranges.back().first, ranges.back().second));
        return lines;
    }
    // The rest runs on in the last line, elided at its end.
    QString rest = flowing.mid(ranges[maxLines - 1].first);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    lines.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width).remove(wordJoiner));
    return lines;
}

} // namespace tessary
