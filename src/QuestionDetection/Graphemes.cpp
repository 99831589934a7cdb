/*
 * Splits a text into user-perceived characters once, in the constructor, and answers later
 * questions from the stored offsets. bounds_ starts with 0 and ends with the text length, so n
 * characters take n + 1 entries and an empty text has the single entry 0. The functions in
 * GraphemeText build such a split over their argument for one call.
 */
#include "QuestionDetection/Graphemes.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace tessary {

namespace {

// In text of code units below 0x80 every unit is a character of its own, except CR LF.
bool isPlainAscii(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80 || c.unicode() == u'\r')
            return false;
    }
    return true;
}

} // namespace

Graphemes::Graphemes(QStringView text) : text_(text)
{
    bounds_.append(0);
    if (text.isEmpty())
        return;
    // Plain text skips the boundary finder. A CR rules this out because CR LF is one character:
    // the letter a followed by CR LF has the bounds 0, 1, 3.
    if (isPlainAscii(text)) {
        for (qsizetype i = 1; i <= text.size(); ++i)
            bounds_.append(i);
        return;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toStart();
    for (qsizetype p = finder.toNextBoundary(); p > 0; p = finder.toNextBoundary())
        bounds_.append(p);
    if (bounds_.back() != text.size())
        bounds_.append(text.size());
}

// Needs i below size(). An unpaired surrogate comes back as its own value.
char32_t Graphemes::firstCodePoint(qsizetype i) const
{
    const qsizetype s = start(i);
    const QChar c = text_[s];
    if (c.isHighSurrogate() && s + 1 < end(i) && text_[s + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(c, text_[s + 1]);
    return c.unicode();
}

bool Graphemes::isLetter(qsizetype i) const
{
    return QChar::isLetter(firstCodePoint(i));
}

bool Graphemes::isNumber(qsizetype i) const
{
    return QChar::isNumber(firstCodePoint(i));
}

bool Graphemes::isLetterOrNumber(qsizetype i) const
{
    return QChar::isLetterOrNumber(firstCodePoint(i));
}

bool Graphemes::isWhitespace(qsizetype i) const
{
    for (qsizetype p = start(i); p < end(i); ++p) {
        // No white space lies outside the basic plane, so a surrogate is never one.
        if (!text_[p].isSpace())
            return false;
    }
    return true;
}

namespace GraphemeText {

QStringView trimmed(QStringView text)
{
    const Graphemes g(text);
    qsizetype first = 0;
    qsizetype last = g.size();
    while (first < last && g.isWhitespace(first))
        ++first;
    while (last > first && g.isWhitespace(last - 1))
        --last;
    if (first == last)
        return text.left(0);
    // With two spaces, "ab" and one space, first is 2 and last is 4, so the view covers offsets 2
    // to 4.
    return text.mid(g.start(first), g.end(last - 1) - g.start(first));
}

qsizetype indexOf(QStringView text, char16_t c)
{
    // A quick way out before the split. A hit is not yet an answer, since c may carry a combining
    // mark and so be part of a larger character.
    if (!text.contains(QChar(c)))
        return -1;
    const Graphemes g(text);
    for (qsizetype i = 0; i < g.size(); ++i) {
        if (g.is(i, c))
            return g.start(i);
    }
    return -1;
}

bool endsWith(QStringView text, char16_t c)
{
    if (text.isEmpty() || text.back().unicode() != c)
        return false;
    const Graphemes g(text);
    return g.is(g.size() - 1, c);
}

qsizetype length(QStringView text)
{
    return Graphemes(text).size();
}

} // namespace GraphemeText
} // namespace tessary
