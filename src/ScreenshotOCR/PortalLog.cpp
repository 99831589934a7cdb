/*
 * Tags lines for the diagnostic log and makes outside text fit for them. quoted and error run
 * their text through clean, but write passes its message on unchanged, so callers clean foreign
 * parts first.
 */
#include "ScreenshotOCR/PortalLog.h"

#include "Core/DiagnosticLog.h"

namespace tessary::PortalLog {

namespace {

constexpr qsizetype longest = 300;

} // namespace

void write(const QString& message)
{
    DiagnosticLog::write(QStringLiteral("[portal] ") + message);
}

QString clean(const QString& text)
{
    // The limit counts UTF-16 units: a text of 301 becomes 300 plus the ellipsis.
    QString line = text.size() > longest ? text.left(longest) + QChar(0x2026) : text;
    for (QChar& c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = u'?';
    }
    return line;
}

QString quoted(const QString& appID)
{
    return QLatin1Char('"') + clean(appID) + QLatin1Char('"');
}

QString error(const QDBusMessage& reply)
{
    return clean(reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
}

} // namespace tessary::PortalLog
