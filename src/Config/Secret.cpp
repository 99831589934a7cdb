/*
 * Gives a credential its printable form: the stream operators and the test printer all go through
 * masked(), and redact() puts that same form into other text.
 */
#include "Config/Secret.h"

#include <QDebug>
#include <QTextBoundaryFinder>

#include <ostream>

namespace tessary {

namespace {

// Start offsets of every grapheme cluster, so lengths count what a reader sees.
QList<qsizetype> graphemeStarts(const QString& text)
{
    QList<qsizetype> starts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // toNextBoundary() gives text.size() at the last boundary and -1 after it. Both end the loop,
    // so the end of the text is not counted as a start.
    for (qsizetype position = 0; position >= 0 && position < text.size(); position = finder.toNextBoundary())
        starts.append(position);
    return starts;
}

} // namespace

QString Secret::masked() const
{
    const QList<qsizetype> starts = graphemeStarts(m_value);
    if (starts.size() < 12)
        return QStringLiteral("***");
    // The tail begins at the second-last cluster, so no accent or surrogate pair is split: with 12
    // clusters it starts at starts.at(10).
    return QStringLiteral("***") + m_value.mid(starts.at(starts.size() - 2));
}

QString Secret::redact(const QString& text) const
{
    // This also keeps an empty value out of replace(), which would insert the mask around every
    // character.
    if (graphemeStarts(m_value).size() < 4)
        return text;
    QString result = text;
    result.replace(m_value, masked(), Qt::CaseSensitive);
    return result;
}

QDebug operator<<(QDebug debug, const Secret& secret)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Secret(" << secret.masked() << ')';
    return debug;
}

std::ostream& operator<<(std::ostream& out, const Secret& secret)
{
    return out << secret.masked().toStdString();
}

void PrintTo(const Secret& secret, std::ostream* out)
{
    *out << secret;
}

} // namespace tessary
