#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

namespace tessary {

// The file beside the database that holds the events the session store could not record (at quit, or
// when too many waited): one JSON object a line, with the fields of the event's row and of its session's,
// the payload as the stored (scrubbed) JSON. Only ever appended to.
namespace UnsavedEventsFile {

// One line, newline included: id, session_id, session_started_at, timestamp (ISO 8601 UTC, milliseconds),
// kind, payload.
QByteArray line(const QUuid& id, const QUuid& sessionID, const QDateTime& sessionStartedAt,
    const QDateTime& timestamp, const QString& kind, const QString& payload);

// Appends the lines to the file, created with mode 0600 where absent. Only a regular file of this user with
// one link is written, never a symbolic link's target; an existing file is made 0600. A failed write leaves
// the file as it was. Throws PersistenceError::io.
void append(const QString& path, const QByteArray& lines);

} // namespace UnsavedEventsFile

} // namespace tessary
