#include "Account/BackendDate.h"

#include "Async/QtCompat.h"

#include <QDateTime>
#include <QRegularExpression>


namespace tessary::BackendDate {

namespace {

// `fraction3`: when true exactly three fraction digits are required, else none may be present.
// Anchored with \z: "$" would also match before a final line break.
std::optional<QDateTime> readInternetDate(const QString& text, bool fraction3)
{
    static const QRegularExpression plain(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:\d{2})\z)"));
    static const QRegularExpression withMillis(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})(Z|[+-]\d{2}:\d{2})\z)"));
    const QRegularExpressionMatch m = (fraction3 ? withMillis : plain).match(text);
    if (!m.hasMatch())
        return std::nullopt;
    auto num = [&m](int i) { return m.captured(i).toInt(); };
    const QDate date(num(1), num(2), num(3));
    const int millis = fraction3 ? num(7) : 0;
    const QTime time(num(4), num(5), num(6), millis);
    if (!date.isValid() || !time.isValid() || num(4) > 23 || num(6) > 59)
        return std::nullopt;
    const QString zone = m.captured(fraction3 ? 8 : 7);
    int offset = 0;
    if (zone != QLatin1String("Z")) {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offset = (hours * 60 + minutes) * 60 * (zone.at(0) == u'-' ? -1 : 1);
    }
    // The wall time read as UTC and moved back by its offset: the instant the text names, in UTC.
    const QDateTime utc = QDateTime(date, time, async::utc()).addSecs(-offset);
    if (!utc.isValid())
        return std::nullopt;
    return utc;
}

} // namespace

std::optional<QDateTime> parse(const QString& text)
{
    if (auto d = readInternetDate(text, false))
        return d;
    if (auto d = readInternetDate(text, true))
        return d;
    const qsizetype dot = text.indexOf(u'.');
    if (dot < 0)
        return std::nullopt;
    qsizetype stop = dot + 1;
    while (stop < text.size() && (text.at(stop).isDigit() || text.at(stop) == u'.'))
        ++stop;
    if (stop == text.size())
        return std::nullopt;
    QString fraction = text.mid(dot + 1, stop - dot - 1).left(3);
    if (fraction.isEmpty()) // RFC 3339: a fraction has at least one digit
        return std::nullopt;
    while (fraction.size() < 3)
        fraction += u'0';
    return readInternetDate(text.left(dot) + u'.' + fraction + text.mid(stop), true);
}

} // namespace tessary::BackendDate
