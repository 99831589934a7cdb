#include "Persistence/PersistentSessionStore.h"

#include "Async/Post.h"
#include "Async/SerialExecutor.h"
#include "Core/DiagnosticLog.h"
#include "Persistence/JSONCodingError.h"
#include "Persistence/Migrations.h"
#include "Persistence/ReferenceDate.h"
#include "Persistence/SQLiteDatabase.h"
#include "Persistence/SecretScrubber.h"
#include "Persistence/SessionExporter.h"
#include "Persistence/StoredPayload.h"
#include "Persistence/UnsavedEventsFile.h"
#include "Persistence/WriteAll.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString describe(const std::exception& e)
{
    if (const auto* p = dynamic_cast<const PersistenceError*>(&e))
        return p->description();
    if (const auto* j = dynamic_cast<const JSONCodingError*>(&e))
        return j->description();
    return QString::fromUtf8(e.what());
}

void restrict(const QString& path, mode_t mode)
{
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
        throw PersistenceError::io(
            QStringLiteral("could not set permissions on ") + path + QStringLiteral(": ") + errnoText(errno));
}

// Creates the folder and any missing parents with mode 0700, then restricts the folder itself when it was
// made here: a folder that already existed (the user's home, say) keeps the mode its owner gave it.
void ensureDirectory(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    bool created = false;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        created = ::mkdir(QFile::encodeName(current).constData(), 0700) == 0;
        if (!created && errno != EEXIST)
            throw PersistenceError::io(
                QStringLiteral("could not create ") + path + QStringLiteral(": ") + errnoText(errno));
    }
    struct stat st { };
    if (::stat(QFile::encodeName(clean).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw PersistenceError::io(QStringLiteral("could not create ") + path + QStringLiteral(": ")
            + errnoText(errno ? errno : ENOTDIR));
    if (!created)
        return;
    try {
        restrict(clean, 0700); // mkdir's mode passes through the umask
    } catch (const PersistenceError& e) {
        throw PersistenceError::io(
            QStringLiteral("could not create ") + path + QStringLiteral(": ") + e.description());
    }
}

QList<QByteArray> entryNames(int dirFd)
{
    QList<QByteArray> names;
    const int copy = ::dup(dirFd);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

// Removes one entry of an open folder with everything inside it. Symbolic links are removed as links,
// never followed.
void removeEntryAt(int dirFd, const QByteArray& name, const QString& displayPath)
{
    auto failure = [&](int error) {
        return PersistenceError::io(
            QStringLiteral("could not delete ") + displayPath + QStringLiteral(": ") + errnoText(error));
    };
    struct stat st { };
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw failure(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw failure(errno);
        try {
            for (const QByteArray& child : entryNames(fd))
                removeEntryAt(fd, child, displayPath + QLatin1Char('/') + QFile::decodeName(child));
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0)
            throw failure(errno);
    } else if (::unlinkat(dirFd, name.constData(), 0) != 0) {
        throw failure(errno);
    }
}

QString fileExtension(const QString& mimeType)
{
    const QString lower = mimeType.toLower();
    if (lower == QStringLiteral("image/jpeg") || lower == QStringLiteral("image/jpg"))
        return QStringLiteral(".jpg");
    if (lower == QStringLiteral("image/png"))
        return QStringLiteral(".png");
    return QStringLiteral(".bin");
}

const QString lastActivity = QStringLiteral(
    "MAX(s.started_at,\n"
    "    COALESCE((SELECT MAX(e.timestamp) FROM events e WHERE e.session_id = s.id), 0),\n"
    "    COALESCE((SELECT MAX(c.created_at) FROM screenshots c WHERE c.session_id = s.id), 0))");

SQLValue idValue(const QUuid& id)
{
    return SQLValue::text(uuidText(id));
}
SQLValue dateValue(const QDateTime& date)
{
    return SQLValue::real(referenceSeconds(date));
}

} // namespace

// An event waiting for its row: encoded once, with the session it belongs to (a reset may have started
// another since).
struct PendingWrite {
    QUuid eventID;
    QDateTime timestamp;
    QString kind;
    QString payload;
    QUuid sessionID;
    QDateTime sessionStartedAt;
    qint64 position = 0; // in its session, as appended

    // What the payload holds in memory, for the bound on what waits.
    qint64 bytes() const { return payload.size() * qint64(sizeof(QChar)); }
};

namespace {

// "1 event that could not be recorded is", "5 events that could not be recorded are".
QString unrecordedEvents(qint64 count)
{
    return count == 1 ? QStringLiteral("1 event that could not be recorded is")
                      : QStringLiteral("%1 events that could not be recorded are").arg(count);
}

// "1 line", "3 lines".
QString lineCount(qint64 count)
{
    return count == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(count);
}

QString byteSize(qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    return bytes % mebibyte == 0 ? QStringLiteral("%1 MiB").arg(bytes / mebibyte)
                                 : QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

// Everything the store keeps. `state` is touched only by jobs on `executor`; the executor is declared
// last so that it finishes its queued jobs while the state still exists.
struct PersistentSessionStore::Core {
    struct State {
        QString directory;
        bool persistenceEnabled = false;
        std::optional<qint64> retentionDays;
        PersistentStoreTiming timing;
        qint64 unsavedByteLimit = defaultUnsavedByteLimit;
        async::SerialExecutor* executor = nullptr; // the Core's, for the retry
        std::optional<QString> lastWriteError;
        std::optional<QDateTime> lastWriteErrorDate;
        qint64 failedWriteCount = 0;
        std::unique_ptr<SQLiteDatabase> database;
        SecretScrubber scrubber;
        Session session = Session::makeNew();
        bool currentSessionRowWritten = false;
        bool writeFailureLogged = false; // for the current session
        qint64 nextPosition = 0; // of the current session's next event
        // Oldest first; the front failed last time. Empty whenever everything is on disk.
        std::deque<PendingWrite> unsaved;
        qint64 unsavedBytes = 0;
        // Since the store last turned unsaved: how many went to the file beside the database instead.
        qint64 keptAsideCount = 0;
        bool retryQueued = false;
        bool reportedUnsaved = false; // what the watcher was last told
        QPointer<QObject> watcherContext;
        std::function<void(const SessionWriteState&)> watcher;
        QHash<QUuid, std::shared_ptr<async::AsyncStream<SessionEvent>>> observers;

        QString root() const { return directory + QLatin1Char('/') + sessionsDirectoryName; }

        void startNewSession()
        {
            session = Session::makeNew();
            currentSessionRowWritten = false;
            writeFailureLogged = false;
            nextPosition = 0;
        }

        void ensureCurrentSessionRow()
        {
            if (currentSessionRowWritten)
                return;
            database->run(QStringLiteral("INSERT OR IGNORE INTO sessions (id, started_at) VALUES (?, ?)"),
                { idValue(session.id), dateValue(session.startedAt) });
            currentSessionRowWritten = true;
        }

        SessionWriteState writeState() const
        {
            SessionWriteState state;
            state.unsavedCount = static_cast<qint64>(unsaved.size());
            if (!unsaved.empty())
                state.error = lastWriteError;
            return state;
        }

        void noteFailure(const std::exception& e)
        {
            lastWriteError = scrubber.scrub(describe(e));
            lastWriteErrorDate = QDateTime::currentDateTimeUtc();
            if (!writeFailureLogged) {
                writeFailureLogged = true;
                DiagnosticLog::write(QStringLiteral("[persistence] could not record an event of session ")
                    + uuidText(session.id) + QStringLiteral(": ") + *lastWriteError);
            }
        }

        // One event in one transaction, so a failure leaves nothing of it; an event whose earlier try
        // did commit although it reported a failure is not written twice.
        void write(const PendingWrite& w)
        {
            const bool current = w.sessionID == session.id;
            database->transaction([&] {
                if (!current || !currentSessionRowWritten)
                    database->run(
                        QStringLiteral("INSERT OR IGNORE INTO sessions (id, started_at) VALUES (?, ?)"),
                        { idValue(w.sessionID), dateValue(w.sessionStartedAt) });
                database->run(
                    QStringLiteral("INSERT INTO events (id, session_id, timestamp, kind, payload, position) "
                                   "VALUES (?, ?, ?, ?, ?, ?)\n"
                                   "ON CONFLICT (id) DO NOTHING"),
                    { idValue(w.eventID), idValue(w.sessionID), dateValue(w.timestamp),
                        SQLValue::text(w.kind), SQLValue::text(w.payload), SQLValue::integer(w.position) });
            });
            if (current)
                currentSessionRowWritten = true;
        }

        // Writes the waiting events oldest first, up to the first failure, which stays first in line.
        void writeWaiting()
        {
            while (!unsaved.empty()) {
                try {
                    write(unsaved.front());
                } catch (const std::exception& e) {
                    noteFailure(e);
                    break;
                }
                unsavedBytes -= unsaved.front().bytes();
                unsaved.pop_front();
            }
        }

        QString keptAsidePath() const { return directory + QLatin1Char('/') + unsavedEventsFileName; }
        QString unreadablePath() const { return directory + QLatin1Char('/') + unreadableEventsFileName; }

        // Writes the events an earlier run kept in the file into their sessions, at their places, in one
        // transaction; an event already there is not written twice, so an opening cut short after the commit
        // only finds them there the next time. The file goes once they are in; the lines that cannot be read
        // go to a file of their own first. Where the file cannot be read or the database not written, it
        // stays as it is for the next opening.
        UnsavedEventsRecovery recoverUnsaved()
        {
            UnsavedEventsRecovery result;
            const QString path = keptAsidePath();
            auto failed = [&](const std::exception& e) {
                result.error = scrubber.scrub(describe(e));
                result.keptPath = path;
                DiagnosticLog::write(QStringLiteral("[persistence] the events kept in ") + path
                    + QStringLiteral(" could not be recorded; the file stays for the next start: ")
                    + *result.error);
                return result;
            };
            std::optional<UnsavedEventsFile::Contents> contents;
            try {
                contents = UnsavedEventsFile::read(path);
            } catch (const std::exception& e) {
                return failed(e);
            }
            if (!contents)
                return result;

            qint64 recorded = 0;
            try {
                database->transaction([&] {
                    recorded = 0;
                    for (const UnsavedEventsFile::Entry& entry : contents->entries) {
                        database->run(
                            QStringLiteral("INSERT OR IGNORE INTO sessions (id, started_at) VALUES (?, ?)"),
                            { idValue(entry.sessionID), dateValue(entry.sessionStartedAt) });
                        // A line of an earlier version has no place: after what its session holds.
                        const SQLValue position
                            = entry.position ? SQLValue::integer(*entry.position) : SQLValue::null();
                        recorded += database->run(
                            QStringLiteral(
                                "INSERT INTO events (id, session_id, timestamp, kind, payload, position)\n"
                                "SELECT ?, ?, ?, ?, ?, COALESCE(?, (SELECT COALESCE(MAX(position) + 1, 0)\n"
                                "    FROM events WHERE session_id = ?))\n"
                                "WHERE true ON CONFLICT (id) DO NOTHING"),
                            { idValue(entry.id), idValue(entry.sessionID), dateValue(entry.timestamp),
                                SQLValue::text(entry.kind), SQLValue::text(entry.payload), position,
                                idValue(entry.sessionID) });
                    }
                });
            } catch (const std::exception& e) {
                return failed(e);
            }
            result.recoveredCount = recorded;
            if (!contents->entries.empty()) {
                // An opening cut short after its commit left them: they were recorded then.
                const auto already = static_cast<qint64>(contents->entries.size()) - recorded;
                DiagnosticLog::write(QStringLiteral("[persistence] ")
                    + (recorded == 1 ? QStringLiteral("1 event") : QStringLiteral("%1 events").arg(recorded))
                    + QStringLiteral(" kept in ") + path + QStringLiteral(" recorded in their sessions")
                    + (already > 0 ? QStringLiteral(" (%1 already there)").arg(already) : QString()));
            }

            if (!contents->unreadable.isEmpty()) {
                const auto count = static_cast<qint64>(contents->unreadable.size());
                QByteArray lines;
                for (const QByteArray& text : std::as_const(contents->unreadable))
                    lines += text + '\n';
                result.unreadableCount = count;
                try {
                    UnsavedEventsFile::append(unreadablePath(), lines);
                } catch (const std::exception& e) {
                    // They are not dropped: the file keeps them, and its events are in already.
                    result.unreadablePath = path;
                    DiagnosticLog::write(QStringLiteral("[persistence] ") + lineCount(count)
                        + QStringLiteral(" of ") + path
                        + (count == 1 ? QStringLiteral(" could not be read and stays there: ")
                                      : QStringLiteral(" could not be read and stay there: "))
                        + scrubber.scrub(describe(e)));
                    return result;
                }
                result.unreadablePath = unreadablePath();
                DiagnosticLog::write(QStringLiteral("[persistence] ") + lineCount(count)
                    + QStringLiteral(" of ") + path + QStringLiteral(" could not be read; kept in ")
                    + unreadablePath());
            }
            try {
                UnsavedEventsFile::remove(path);
            } catch (const std::exception& e) {
                DiagnosticLog::write(QStringLiteral("[persistence] ") + scrubber.scrub(describe(e)));
            }
            return result;
        }

        // Moves the oldest `count` waiting events to the file beside the database, and says so in the log;
        // where the file cannot take them, they are lost, and the log says that.
        void keepAside(std::size_t count, const QString& why)
        {
            if (count == 0)
                return;
            QByteArray lines;
            for (std::size_t i = 0; i < count; ++i) {
                const PendingWrite& w = unsaved[i];
                lines += UnsavedEventsFile::line({ w.eventID, w.sessionID, w.sessionStartedAt, w.timestamp,
                    w.kind, w.payload, w.position });
                unsavedBytes -= w.bytes();
            }
            unsaved.erase(unsaved.begin(), unsaved.begin() + static_cast<std::ptrdiff_t>(count));
            const QString path = keptAsidePath();
            try {
                UnsavedEventsFile::append(path, lines);
                keptAsideCount += static_cast<qint64>(count);
                DiagnosticLog::write(QStringLiteral("[persistence] ")
                    + unrecordedEvents(static_cast<qint64>(count)) + QStringLiteral(" kept in ") + path
                    + QStringLiteral(" instead (") + why + QLatin1Char(')'));
            } catch (const std::exception& e) {
                DiagnosticLog::write(QStringLiteral("[persistence] ")
                    + unrecordedEvents(static_cast<qint64>(count)) + QStringLiteral(" lost (") + why
                    + QStringLiteral("): ") + scrubber.scrub(describe(e)));
            }
        }

        // Past the bound, the oldest waiting events go to the file rather than memory growing without end.
        void boundWaiting()
        {
            if (unsavedBytes <= unsavedByteLimit)
                return;
            std::size_t count = 0;
            qint64 left = unsavedBytes;
            while (count < unsaved.size() && left > unsavedByteLimit)
                left -= unsaved[count++].bytes();
            keepAside(count,
                QStringLiteral("the events waiting to be recorded passed ") + byteSize(unsavedByteLimit));
        }

        // The last write before the store goes, waiting for a lock until the deadline at most (the retry
        // will not come), then what is still unsaved goes to the file.
        void saveForQuit(std::chrono::steady_clock::time_point deadline)
        {
            if (!database || unsaved.empty())
                return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            database->setBusyTimeout(std::max(left, std::chrono::milliseconds(0)));
            writeWaiting();
            database->setBusyTimeout(timing.busyTimeout);
            if (unsaved.empty())
                reportWriteState();
            else
                keepAside(unsaved.size(), QStringLiteral("at quit"));
        }

        // Writes the waiting events, oldest first, up to the first failure, which stays first in line for
        // the next event or the retry.
        void flush()
        {
            writeWaiting();
            boundWaiting();
            if (!unsaved.empty() && !retryQueued) {
                retryQueued = true;
                State* self = this;
                executor->postAfter(timing.retryInterval, [self] {
                    self->retryQueued = false;
                    self->flush();
                });
            }
            reportWriteState();
        }

        // Tells the watcher, and the log, when the store turns from saved to unsaved or back.
        void reportWriteState()
        {
            const bool isUnsaved = !unsaved.empty();
            if (isUnsaved == reportedUnsaved)
                return;
            reportedUnsaved = isUnsaved;
            SessionWriteState state = writeState();
            if (!isUnsaved) {
                writeFailureLogged = false;
                if (keptAsideCount == 0)
                    DiagnosticLog::write(QStringLiteral("[persistence] every event is recorded again"));
                else
                    DiagnosticLog::write(
                        QStringLiteral("[persistence] no event waits to be recorded any more; ")
                        + unrecordedEvents(keptAsideCount) + QStringLiteral(" in ") + keptAsidePath());
                state.keptAsideCount = keptAsideCount;
                if (keptAsideCount > 0)
                    state.keptAsidePath = keptAsidePath();
                keptAsideCount = 0;
            }
            tellWatcher(std::move(state));
        }

        void tellWatcher() { tellWatcher(writeState()); }

        void tellWatcher(SessionWriteState state)
        {
            if (!watcher)
                return;
            async::postToMain([context = watcherContext, watcher = watcher, state = std::move(state)] {
                if (context)
                    watcher(state);
            });
        }

        void persist(const SessionEvent& event)
        {
            if (!database)
                return;
            PendingWrite pending { event.id, event.timestamp, storedKind(event.payload), {}, session.id,
                session.startedAt, nextPosition++ };
            try {
                pending.payload = StoredPayload::encoded(event.payload, scrubber);
            } catch (const std::exception& e) {
                // Trying again cannot help an event that does not encode.
                ++failedWriteCount;
                noteFailure(e);
                return;
            }
            const bool waiting = !unsaved.empty();
            unsavedBytes += pending.bytes();
            unsaved.push_back(std::move(pending));
            // Behind events that already wait, a lock is not waited out here: the retry does that, so
            // appends do not each hold up the pipeline for the whole busy timeout.
            if (waiting)
                database->setBusyTimeout(std::chrono::milliseconds(0));
            flush();
            if (waiting)
                database->setBusyTimeout(timing.busyTimeout);
            if (!unsaved.empty())
                ++failedWriteCount;
        }

        // Events of deleted sessions no longer wait.
        void dropUnsaved(const std::function<bool(const PendingWrite&)>& deleted)
        {
            std::erase_if(unsaved, deleted);
            unsavedBytes = 0;
            for (const PendingWrite& w : unsaved)
                unsavedBytes += w.bytes();
            reportWriteState();
        }

        SessionEvent append(SessionEvent::Payload payload)
        {
            SessionEvent event = SessionEvent::make(std::move(payload));
            session.events.append(event);
            persist(event);
            for (const auto& observer : std::as_const(observers))
                observer->yield(event);
            return event;
        }

        QList<ScreenshotRecord> screenshotRecords(const QUuid& sessionID)
        {
            const auto rows = database->query(
                QStringLiteral(
                    "SELECT id, session_id, relative_path, mime_type, name, byte_count, created_at\n"
                    "FROM screenshots WHERE session_id = ? ORDER BY created_at"),
                { idValue(sessionID) }, [](const SQLRow& row) {
                    return ScreenshotRecord { row.uuid(0), row.uuid(1), row.text(2), row.text(3),
                        row.optionalText(4), row.integer(5), dateFromReferenceSeconds(row.real(6)) };
                });
            return QList<ScreenshotRecord>(rows.begin(), rows.end());
        }

        std::optional<StoredSession> loadSession(const QUuid& id)
        {
            if (!database)
                return std::nullopt;
            const auto starts
                = database->query(QStringLiteral("SELECT started_at FROM sessions WHERE id = ?"),
                    { idValue(id) }, [](const SQLRow& row) { return row.real(0); });
            if (starts.empty())
                return std::nullopt;
            const auto events = database->query(
                QStringLiteral(
                    "SELECT id, timestamp, payload FROM events WHERE session_id = ? ORDER BY position, seq"),
                { idValue(id) }, [](const SQLRow& row) {
                    return SessionEvent { row.uuid(0), dateFromReferenceSeconds(row.real(1)),
                        StoredPayload::decode(row.text(2)) };
                });
            StoredSession stored;
            stored.session.id = id;
            stored.session.startedAt = dateFromReferenceSeconds(starts.front());
            stored.session.events = QList<SessionEvent>(events.begin(), events.end());
            stored.screenshots = screenshotRecords(id);
            return stored;
        }

        StoredSession requireStoredSession(const QUuid& id)
        {
            if (!persistenceEnabled)
                throw PersistenceError::persistenceDisabled();
            auto stored = loadSession(id);
            if (!stored)
                throw PersistenceError::sessionNotFound(id);
            return std::move(*stored);
        }

        void deleteRows(const QList<QUuid>& ids)
        {
            database->transaction([&] {
                for (const QUuid& id : ids) {
                    database->run(
                        QStringLiteral("DELETE FROM screenshots WHERE session_id = ?"), { idValue(id) });
                    database->run(QStringLiteral("DELETE FROM events WHERE session_id = ?"), { idValue(id) });
                    database->run(QStringLiteral("DELETE FROM sessions WHERE id = ?"), { idValue(id) });
                }
            });
            dropUnsaved([&](const PendingWrite& w) { return ids.contains(w.sessionID); });
            // Nor do their events kept in the file come back at the next start.
            try {
                UnsavedEventsFile::dropSessions(keptAsidePath(), QSet<QUuid>(ids.begin(), ids.end()));
            } catch (const std::exception& e) {
                DiagnosticLog::write(QStringLiteral("[persistence] could not remove the deleted sessions' "
                                                    "events from ")
                    + keptAsidePath() + QStringLiteral(": ") + scrubber.scrub(describe(e)));
            }
        }

        // Removes every entry under "sessions" that is not a stored session's folder, then the folder
        // itself when it is empty. Nothing is followed through a symbolic link.
        void removeOrphanDirectories()
        {
            const QString rootPath = root();
            const int rootFd = ::open(
                QFile::encodeName(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (rootFd < 0) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                    return; // absent, or not a real folder of ours: nothing to clean
                throw PersistenceError::io(
                    QStringLiteral("could not list ") + rootPath + QStringLiteral(": ") + errnoText(errno));
            }
            bool empty = false;
            try {
                const auto ids = database->query(QStringLiteral("SELECT id FROM sessions"), {},
                    [](const SQLRow& row) { return row.text(0).toUpper(); });
                const QSet<QString> known(ids.begin(), ids.end());
                for (const QByteArray& name : entryNames(rootFd)) {
                    if (!known.contains(QFile::decodeName(name).toUpper()))
                        removeEntryAt(rootFd, name, rootPath + QLatin1Char('/') + QFile::decodeName(name));
                }
                empty = entryNames(rootFd).isEmpty();
            } catch (...) {
                ::close(rootFd);
                throw;
            }
            ::close(rootFd);
            if (empty && ::rmdir(QFile::encodeName(rootPath).constData()) != 0 && errno != ENOENT)
                throw PersistenceError::io(
                    QStringLiteral("could not delete ") + rootPath + QStringLiteral(": ") + errnoText(errno));
        }

        void checkpoint() { database->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); }

        qint64 purgeExpired(const QDateTime& now, const std::optional<QUuid>& keeping)
        {
            if (!database || !retentionDays)
                return 0;
            const double cutoff = referenceSeconds(now) - static_cast<double>(*retentionDays) * 86400.0;
            const auto ids = database->query(QStringLiteral("SELECT id FROM sessions s\nWHERE ")
                    + lastActivity + QStringLiteral(" < ? AND s.id IS NOT ?"),
                { SQLValue::real(cutoff), keeping ? idValue(*keeping) : SQLValue::null() },
                [](const SQLRow& row) { return row.uuid(0); });
            if (ids.empty())
                return 0;
            deleteRows(QList<QUuid>(ids.begin(), ids.end()));
            removeOrphanDirectories();
            checkpoint();
            return static_cast<qint64>(ids.size());
        }

        UnsavedEventsRecovery open()
        {
            if (!persistenceEnabled)
                return {};
            ensureDirectory(directory);
            auto db = std::make_unique<SQLiteDatabase>(
                directory + QLatin1Char('/') + databaseFileName, timing.busyTimeout);
            Migrations::migrate(*db);
            database = std::move(db);
            // Before the purge: the retention holds for recovered events as for any.
            UnsavedEventsRecovery recovery = recoverUnsaved();
            if (retentionDays)
                purgeExpired(QDateTime::currentDateTimeUtc(), std::nullopt);
            return recovery;
        }

        QList<SessionSummary> listSessions()
        {
            if (!database)
                return {};
            const auto rows = database->query(
                QStringLiteral("SELECT s.id, s.started_at,\n"
                               "       (SELECT COUNT(*) FROM events e WHERE e.session_id = s.id),\n"
                               "       (SELECT COUNT(*) FROM screenshots c WHERE c.session_id = s.id),\n"
                               "       ")
                    + lastActivity + QStringLiteral("\nFROM sessions s ORDER BY s.started_at DESC"),
                {}, [](const SQLRow& row) {
                    return SessionSummary { row.uuid(0), dateFromReferenceSeconds(row.real(1)),
                        dateFromReferenceSeconds(row.real(4)), row.integer(2), row.integer(3) };
                });
            return QList<SessionSummary>(rows.begin(), rows.end());
        }

        void deleteSession(const QUuid& id)
        {
            if (!database)
                return;
            deleteRows({ id });
            // The current session's row is gone: later writes of this run go to a new session, also when a
            // clean-up step below fails.
            if (id == session.id)
                startNewSession();
            removeOrphanDirectories();
            checkpoint();
        }

        void deleteAll()
        {
            if (!database)
                return;
            const auto ids = database->query(
                QStringLiteral("SELECT id FROM sessions"), {}, [](const SQLRow& row) { return row.uuid(0); });
            deleteRows(QList<QUuid>(ids.begin(), ids.end()));
            dropUnsaved([](const PendingWrite&) { return true; }); // also those of a session with no row yet
            // Everything goes: the events kept aside and the lines of them that could not be read too.
            for (const QString& path : { keptAsidePath(), unreadablePath() }) {
                try {
                    UnsavedEventsFile::remove(path);
                } catch (const std::exception& e) {
                    DiagnosticLog::write(QStringLiteral("[persistence] ") + scrubber.scrub(describe(e)));
                }
            }
            startNewSession();
            removeOrphanDirectories();
            checkpoint();
            database->execute(QStringLiteral("VACUUM"));
            checkpoint();
        }

        std::optional<ScreenshotRecord> saveScreenshot(const ImageAttachment& attachment)
        {
            if (!database)
                return std::nullopt;
            const QUuid id = QUuid::createUuid();
            const QString sessionFolder = sessionsDirectoryName + QLatin1Char('/') + uuidText(session.id);
            const QString relativePath
                = sessionFolder + QLatin1Char('/') + uuidText(id) + fileExtension(attachment.mimeType);
            const QString filePath = directory + QLatin1Char('/') + relativePath;
            try {
                ensureDirectory(root());
                ensureDirectory(directory + QLatin1Char('/') + sessionFolder);
                if (const int error = replaceFile(filePath, attachment.data))
                    throw PersistenceError::io(
                        QStringLiteral("could not write the screenshot: ") + errnoText(error));
                restrict(filePath, 0600);
            } catch (const PersistenceError&) {
                throw;
            } catch (const std::exception& e) {
                throw PersistenceError::io(
                    QStringLiteral("could not write the screenshot: ") + QString::fromUtf8(e.what()));
            }
            ScreenshotRecord record { id, session.id, relativePath, attachment.mimeType,
                attachment.name ? std::optional<QString>(scrubber.scrub(*attachment.name)) : std::nullopt,
                attachment.data.size(), QDateTime::currentDateTimeUtc() };
            try {
                ensureCurrentSessionRow();
                database->run(QStringLiteral("INSERT INTO screenshots (id, session_id, relative_path, "
                                             "mime_type, name, byte_count, created_at)\n"
                                             "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    { idValue(record.id), idValue(record.sessionID), SQLValue::text(record.relativePath),
                        SQLValue::text(record.mimeType),
                        record.name ? SQLValue::text(*record.name) : SQLValue::null(),
                        SQLValue::integer(record.byteCount), dateValue(record.createdAt) });
            } catch (...) {
                ::unlink(QFile::encodeName(filePath).constData());
                throw;
            }
            return record;
        }
    };

    State state;
    async::SerialExecutor executor;
};

QCoro::Task<std::shared_ptr<PersistentSessionStore>> PersistentSessionStore::open(QString directory,
    bool persistenceEnabled, std::optional<qint64> retentionDays, QStringList knownSecrets,
    PersistentStoreTiming timing, qint64 unsavedByteLimit)
{
    auto core = std::make_shared<Core>();
    Core::State* state = &core->state;
    state->timing = timing;
    state->unsavedByteLimit = unsavedByteLimit;
    state->executor = &core->executor;
    state->directory = QDir::cleanPath(QDir(directory).absolutePath());
    state->persistenceEnabled = persistenceEnabled;
    state->retentionDays = retentionDays;
    state->scrubber = SecretScrubber(knownSecrets);
    auto job = [state] { return state->open(); };
    UnsavedEventsRecovery recovery = co_await core->executor.run(job);
    const QString folder = state->directory;
    co_return std::make_shared<PersistentSessionStore>(
        Private {}, std::move(core), folder, std::move(recovery));
}

PersistentSessionStore::PersistentSessionStore(
    Private, std::shared_ptr<Core> core, QString directory, UnsavedEventsRecovery recovery)
    : core_(std::move(core))
    , directory_(std::move(directory))
    , recovery_(std::move(recovery))
{
}

// The retry that may be due is dropped with the executor: what waits gets one last write that does not wait
// on a lock (a quit's bound has passed by now), and what is still unsaved goes to the file beside the
// database. The executor runs this job before the state goes.
PersistentSessionStore::~PersistentSessionStore()
{
    auto* s = &core_->state;
    core_->executor.post([s] { s->saveForQuit(std::chrono::steady_clock::now()); });
}

// Each operation is one job on the store's executor, so operations never interleave. A coroutine touches
// nothing of the store after its await: the store may be gone by then.

QCoro::Task<SessionEvent> PersistentSessionStore::append(SessionEvent::Payload payload)
{
    auto* s = &core_->state;
    auto job = [s, payload = std::move(payload)]() mutable { return s->append(std::move(payload)); };
    co_return co_await core_->executor.run(std::move(job));
}

QCoro::Task<Session> PersistentSessionStore::snapshot()
{
    auto* s = &core_->state;
    auto job = [s] { return s->session; };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<std::shared_ptr<async::AsyncStream<SessionEvent>>> PersistentSessionStore::updates()
{
    auto* s = &core_->state;
    std::weak_ptr<Core> weak = core_;
    auto job = [s, weak] {
        auto stream = async::AsyncStream<SessionEvent>::make(async::Buffering::Unbounded);
        const QUuid key = QUuid::createUuid();
        s->observers.insert(key, stream);
        // Any thread may end the stream; the entry is removed by a job of the store, if it still exists.
        stream->onTermination([weak, key] {
            async::postToMain([weak, key] {
                if (auto core = weak.lock()) {
                    auto* state = &core->state;
                    core->executor.post([state, key] { state->observers.remove(key); });
                }
            });
        });
        return stream;
    };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<> PersistentSessionStore::reset()
{
    auto* s = &core_->state;
    auto job = [s] { s->startNewSession(); };
    co_await core_->executor.run(job);
}

QCoro::Task<std::optional<QString>> PersistentSessionStore::lastWriteError()
{
    auto* s = &core_->state;
    auto job = [s] { return s->lastWriteError; };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<std::optional<QDateTime>> PersistentSessionStore::lastWriteErrorDate()
{
    auto* s = &core_->state;
    auto job = [s] { return s->lastWriteErrorDate; };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<qint64> PersistentSessionStore::failedWriteCount()
{
    auto* s = &core_->state;
    auto job = [s] { return s->failedWriteCount; };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<> PersistentSessionStore::clearWriteError()
{
    auto* s = &core_->state;
    auto job = [s] {
        s->lastWriteError.reset();
        s->lastWriteErrorDate.reset();
        s->failedWriteCount = 0;
    };
    co_await core_->executor.run(job);
}

QCoro::Task<SessionWriteState> PersistentSessionStore::writeState()
{
    auto* s = &core_->state;
    auto job = [s] { return s->writeState(); };
    co_return co_await core_->executor.run(job);
}

void PersistentSessionStore::watchWriteState(
    QObject* context, std::function<void(const SessionWriteState&)> watcher)
{
    auto* s = &core_->state;
    core_->executor.post([s, context = QPointer<QObject>(context), watcher = std::move(watcher)]() mutable {
        s->watcherContext = std::move(context);
        s->watcher = std::move(watcher);
        // A watcher that comes while events wait learns of them at once.
        if (s->reportedUnsaved)
            s->tellWatcher();
    });
}

QCoro::Task<> PersistentSessionStore::saveForQuit(std::chrono::milliseconds limit)
{
    auto* s = &core_->state;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto job = [s, deadline] { s->saveForQuit(deadline); };
    co_await core_->executor.run(job);
}

QCoro::Task<QList<SessionSummary>> PersistentSessionStore::listSessions()
{
    auto* s = &core_->state;
    auto job = [s] { return s->listSessions(); };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<std::optional<StoredSession>> PersistentSessionStore::loadSession(QUuid id)
{
    auto* s = &core_->state;
    auto job = [s, id] { return s->loadSession(id); };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<> PersistentSessionStore::continueSession(QUuid id)
{
    auto* s = &core_->state;
    auto job = [s, id] {
        StoredSession stored = s->requireStoredSession(id);
        s->session = std::move(stored.session);
        s->currentSessionRowWritten = true;
        s->writeFailureLogged = false;
        // After every place taken, also those of events that never reached the database.
        s->nextPosition
            = s->database
                  ->query(QStringLiteral(
                              "SELECT COALESCE(MAX(position) + 1, 0) FROM events WHERE session_id = ?"),
                      { idValue(id) }, [](const SQLRow& row) { return row.integer(0); })
                  .front();
        for (const PendingWrite& w : s->unsaved)
            if (w.sessionID == id)
                s->nextPosition = std::max(s->nextPosition, w.position + 1);
    };
    co_await core_->executor.run(job);
}

QCoro::Task<> PersistentSessionStore::deleteSession(QUuid id)
{
    auto* s = &core_->state;
    auto job = [s, id] { s->deleteSession(id); };
    co_await core_->executor.run(job);
}

QCoro::Task<> PersistentSessionStore::deleteAll()
{
    auto* s = &core_->state;
    auto job = [s] { s->deleteAll(); };
    co_await core_->executor.run(job);
}

QCoro::Task<qint64> PersistentSessionStore::purgeExpired(QDateTime now)
{
    auto* s = &core_->state;
    auto job = [s, now] { return s->purgeExpired(now, s->session.id); };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<std::optional<ScreenshotRecord>> PersistentSessionStore::saveScreenshot(
    ImageAttachment attachment)
{
    auto* s = &core_->state;
    auto job = [s, attachment = std::move(attachment)] { return s->saveScreenshot(attachment); };
    co_return co_await core_->executor.run(std::move(job));
}

QUrl PersistentSessionStore::fileURL(const ScreenshotRecord& record) const
{
    // The path comes from the database file: accept only the one form the store writes.
    static const QRegularExpression fileName(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.(jpg|png|bin)$"));
    const QString prefix
        = sessionsDirectoryName + QLatin1Char('/') + uuidText(record.sessionID) + QLatin1Char('/');
    const QString& path = record.relativePath;
    const bool valid = !record.sessionID.isNull() && path.startsWith(prefix)
        && fileName.match(path.mid(prefix.size())).hasMatch();
    const QString full = QDir::cleanPath(directory_ + QLatin1Char('/') + path);
    if (!valid || !full.startsWith(directory_ + QLatin1Char('/')))
        throw PersistenceError::corruptRecord(QStringLiteral("invalid screenshot path"));
    return QUrl::fromLocalFile(full);
}

QCoro::Task<QByteArray> PersistentSessionStore::exportJSON(QUuid sessionID)
{
    auto* s = &core_->state;
    auto job = [s, sessionID] {
        return SessionExporter::json(
            s->requireStoredSession(sessionID), s->scrubber, QDateTime::currentDateTimeUtc());
    };
    co_return co_await core_->executor.run(job);
}

QCoro::Task<QString> PersistentSessionStore::exportMarkdown(QUuid sessionID)
{
    auto* s = &core_->state;
    auto job = [s, sessionID] {
        return SessionExporter::markdown(s->requireStoredSession(sessionID), s->scrubber);
    };
    co_return co_await core_->executor.run(job);
}

} // namespace tessary
