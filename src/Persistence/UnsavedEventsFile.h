#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace tessary {

// The file beside the database that holds the events the session store could not record (at quit, or
// when too many waited): one JSON object a line, with the fields of the event's row and of its session's,
// the payload as the stored (scrubbed) JSON. Appended to while the store runs; the next opening writes
// its events into the database and removes it.
namespace UnsavedEventsFile {

// One event as a line holds it.
struct Entry {
    QUuid id;
    QUuid sessionID;
    QDateTime sessionStartedAt;
    QDateTime timestamp;
    QString kind;
    QString payload; // compact JSON, as the database stores it
    std::optional<qint64> position; // within its session; absent in lines of earlier versions

    bool operator==(const Entry&) const = default;
};

// One line, newline included: id, session_id, session_started_at, timestamp (ISO 8601 UTC, milliseconds),
// kind, payload, position.
QByteArray line(const Entry& entry);

// The entry of one line (without its newline); none unless every field is there and well-formed and the
// payload is one the store can load.
std::optional<Entry> parse(const QByteArray& line);

// What a file holds: the lines that parse, in file order, and those that do not, as they were.
struct Contents {
    std::vector<Entry> entries;
    QList<QByteArray> unreadable;
};

// Reads the file; none when there is none. Only a regular file of this user with one link is read, never
// a symbolic link's target. Throws PersistenceError::io.
std::optional<Contents> read(const QString& path);

// Appends the lines to the file, created with mode 0600 where absent. Only a regular file of this user with
// one link is written, never a symbolic link's target; an existing file is made 0600. A failed write leaves
// the file as it was. Throws PersistenceError::io.
void append(const QString& path, const QByteArray& lines);

// Rewrites the file in one step without the lines of those sessions (lines that do not parse stay); the
// file goes when nothing is left. Nothing happens where there is no file. Throws PersistenceError::io.
void dropSessions(const QString& path, const QSet<QUuid>& sessions);

// Removes the file (a link in its place is removed as a link), then syncs the folder. Nothing happens
// where there is no file. Throws PersistenceError::io.
void remove(const QString& path);

} // namespace UnsavedEventsFile

} // namespace tessary
