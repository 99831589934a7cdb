#pragma once

#include "Async/QtCompat.h"

#include <QDateTime>
#include <QtGlobal>

namespace tessary {

// Stored times are seconds since 2001-01-01 00:00:00 UTC, fractions kept.
inline constexpr double referenceDateUnixSeconds = 978307200.0;

inline double referenceSeconds(const QDateTime& date)
{
    return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0 - referenceDateUnixSeconds;
}

// Our dates carry milliseconds; rounding brings a stored time back to the date it was written from.
inline QDateTime dateFromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(
        qRound64((seconds + referenceDateUnixSeconds) * 1000.0), async::utc());
}

} // namespace tessary
