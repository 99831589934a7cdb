#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace tessary::BackendDate {

// The one date form of backend replies: RFC 3339 date-time with seconds and a zone ("Z" or "+hh:mm"),
// an optional fraction read to the millisecond (shorter fractions padded, longer ones cut). Anything
// else, a date without a zone included, gives nothing. Keeps no state; any thread.
std::optional<QDateTime> parse(const QString& text);

} // namespace tessary::BackendDate
