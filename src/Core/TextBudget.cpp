/*
 * Measures and cuts text in grapheme clusters by walking Qt's boundary finder, so a cut never
 * falls inside a combining sequence. newestLines spends its budget from the last line backwards
 * and turns to suffix when even that line is too long. The functions share no state.
 */
#include "Core/TextBudget.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace tessary::TextBudget {

namespace {

// Counts characters, but stops once the count passes `limit`: a huge line costs no more than the budget.
qint64 countUpTo(const QString& text, qint64 limit)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 n = 0;
    while (finder.toNextBoundary() != -1) {
        // A longer text returns limit + 1, which says "too long" and not by how much.
        if (++n > limit)
            break;
    }
    return n;
}

} // namespace

qint64 characterCount(const QString& text)
{
    return countUpTo(text, std::numeric_limits<qint64>::max());
}

QStringList newestLines(const QStringList& lines, qint64 maxChars)
{
    QStringList taken;
    if (maxChars <= 0)
        return taken;
    qint64 remaining = maxChars;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QString& line = lines.at(i);
        // Every line after the first one taken also pays for the newline that will join it.
        const qint64 joiner = taken.isEmpty() ? 0 : 1;
        // Counting up to remaining + 1 is enough to tell whether the line fits.
        const qint64 cost = countUpTo(line, remaining) + joiner;
        // With a budget of 6, "cde" costs 3 and leaves 3; "ab" before it costs 2 + 1 and fits
        // exactly. Any further line, even an empty one, costs at least 1 and ends the walk.
        if (cost > remaining) {
            if (taken.isEmpty())
                taken.append(suffix(line, maxChars));
            break;
        }
        taken.append(line);
        remaining -= cost;
    }
    std::reverse(taken.begin(), taken.end());
    return taken;
}

QString suffix(const QString& text, qint64 maxChars)
{
    if (maxChars <= 0 || text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qint64 n = 0;
    qsizetype start = text.size();
    while (n < maxChars) {
        const qsizetype b = finder.toPreviousBoundary();
        if (b == -1)
            break;
        start = b;
        // Reaching the start means the text has no more than maxChars characters, so all of it is
        // kept.
        if (b == 0)
            break;
        ++n;
    }
    return text.mid(start);
}

QString prefix(const QString& text, qint64 maxChars)
{
    if (maxChars <= 0 || text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 n = 0;
    qsizetype end = 0;
    while (n < maxChars) {
        const qsizetype b = finder.toNextBoundary();
        if (b == -1)
            break;
        end = b;
        ++n;
    }
    return text.left(end);
}

} // namespace tessary::TextBudget
