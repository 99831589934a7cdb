#pragma once

// The calls whose replacement came with Qt 6.5, after the oldest Qt we build with (6.4), while newer Qt
// deprecates the old form: each chooses by the Qt built against, so one source builds warning-free on both.

#include <QDateTime>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QTimeZone>
#endif

#include <utility>

namespace tessary::async {

// UTC as dates take it: QDateTime(date, time, utc()), QDateTime::fromMSecsSinceEpoch(ms, utc()). Before
// 6.5 QTimeZone had no plain UTC (its "UTC" zone makes dates of spec Qt::TimeZone), so Qt::UTC stays there.
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
inline QTimeZone utc()
{
    return QTimeZone(QTimeZone::UTC);
}
#else
constexpr Qt::TimeSpec utc()
{
    return Qt::UTC;
}
#endif

// A socket's error signal, for connect(socket, errorSignal<QWebSocket>(), ...): errorOccurred from 6.5,
// before that error, which shares its name with the getter.
template <typename Socket> constexpr auto errorSignal()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return &Socket::errorOccurred;
#else
    return qOverload<decltype(std::declval<const Socket&>().error())>(&Socket::error);
#endif
}

} // namespace tessary::async
