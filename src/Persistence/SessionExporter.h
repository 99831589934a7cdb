#pragma once

#include "Persistence/SecretScrubber.h"
#include "Persistence/StoredSession.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace tessary {

// Renders one stored session as a JSON document or a Markdown report; every free text is scrubbed.
namespace SessionExporter {

// Pretty-printed UTF-8 JSON with the members of every object in ascending key order, dates as
// whole-second UTC ISO 8601 texts, UUIDs upper-case. Throws JSONCodingError for a non-finite time.
QByteArray json(const StoredSession& session, const SecretScrubber& scrubber, const QDateTime& exportedAt);

// The human-readable report; never fails.
QString markdown(const StoredSession& session, const SecretScrubber& scrubber);

// "HH:MM:SS" of the whole seconds (negative as 0); hours are not wrapped.
QString clock(double seconds);

} // namespace SessionExporter
} // namespace tessary
