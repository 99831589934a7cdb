#pragma once

#include "Async/AsyncStream.h"
#include "Core/AnswerRequest.h"
#include "Core/SessionStore.h"
#include "Persistence/PersistentStoreTiming.h"
#include "Persistence/SessionWriteState.h"
#include "Persistence/StoredSession.h"
#include "Persistence/UnsavedEventsRecovery.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

// The session store that records every event in "sessions.sqlite" in its folder, with screenshot files
// beside it. Towards the pipeline it behaves like the in-memory store: append never fails and each event's
// row is written before the event is delivered. A failed write (full disk, another program's lock, an I/O
// error) is counted, described and kept: the events that wait are written again, oldest first, before each
// later event and on a timer, so a session that can be saved again has no gap. All state and every
// database or file call live on the store's own worker thread; callers only await.
class PersistentSessionStore : public SessionStore {
    struct Core;
    struct Private { };

public:
    static inline const QString databaseFileName = QStringLiteral("sessions.sqlite");
    static inline const QString sessionsDirectoryName = QStringLiteral("sessions");
    // Beside the database: the events that could not be recorded at quit, or when too many waited.
    static inline const QString unsavedEventsFileName = QStringLiteral("sessions-unsaved.jsonl");
    // Beside it: the lines of that file the next start could not read, as they were.
    static inline const QString unreadableEventsFileName = QStringLiteral("sessions-unsaved.rejected.jsonl");
    // What the payloads of the events waiting to be written again may hold in memory.
    static constexpr qint64 defaultUnsavedByteLimit = 16 * 1024 * 1024;

    // Creates the folder (0700), opens and migrates the database, writes the events of the unsaved-events
    // file into their sessions (see recovery()) and purges expired sessions. With
    // persistence disabled nothing on disk is touched. Past `unsavedByteLimit` of waiting payloads, the
    // oldest waiting events go to the unsaved-events file. Throws PersistenceError.
    static QCoro::Task<std::shared_ptr<PersistentSessionStore>> open(QString directory,
        bool persistenceEnabled, std::optional<qint64> retentionDays, QStringList knownSecrets,
        PersistentStoreTiming timing = {}, qint64 unsavedByteLimit = defaultUnsavedByteLimit);

    PersistentSessionStore(
        Private, std::shared_ptr<Core> core, QString directory, UnsavedEventsRecovery recovery);
    ~PersistentSessionStore() override;

    QCoro::Task<SessionEvent> append(SessionEvent::Payload payload) override;
    QCoro::Task<Session> snapshot() override;
    QCoro::Task<std::shared_ptr<async::AsyncStream<SessionEvent>>> updates() override;
    QCoro::Task<> reset() override;

    // The write-failure record: the scrubbed description of the latest failed write, when it happened,
    // and how many writes failed since opening or clearWriteError().
    QCoro::Task<std::optional<QString>> lastWriteError();
    QCoro::Task<std::optional<QDateTime>> lastWriteErrorDate();
    QCoro::Task<qint64> failedWriteCount();
    QCoro::Task<> clearWriteError();
    // How many events wait to be written again, and the latest failure while any do.
    QCoro::Task<SessionWriteState> writeState();
    // From now on, watcher runs on the main thread, while context exists, each time the store turns from
    // all saved to some waiting or back, and at once when events wait already. One watcher; a new one
    // replaces it.
    void watchWriteState(QObject* context, std::function<void(const SessionWriteState&)> watcher);

    // Before the process ends: one last write of the events that wait, bounded by `limit` (the quit's), then
    // those still unsaved go to the unsaved-events file (0600) and the log names it and their count. The
    // store's destruction does the same without waiting on a lock.
    QCoro::Task<> saveForQuit(std::chrono::milliseconds limit);

    // Newest start first; empty when disabled.
    QCoro::Task<QList<SessionSummary>> listSessions();
    // None when no row has that id (or persistence is disabled).
    QCoro::Task<std::optional<StoredSession>> loadSession(QUuid id);
    // Makes a stored session the current one; later appends add to it. Throws sessionNotFound.
    QCoro::Task<> continueSession(QUuid id);
    QCoro::Task<> deleteSession(QUuid id);
    QCoro::Task<> deleteAll();
    // Deletes the sessions whose last activity is older than the retention, never the current one.
    QCoro::Task<qint64> purgeExpired(QDateTime now);
    // Writes the image (0600) under the current session's folder and records it; none when disabled.
    QCoro::Task<std::optional<ScreenshotRecord>> saveScreenshot(ImageAttachment attachment);
    // The record's file. Throws corruptRecord("invalid screenshot path") for a path of any other form.
    QUrl fileURL(const ScreenshotRecord& record) const;
    // Throw persistenceDisabled or sessionNotFound.
    QCoro::Task<QByteArray> exportJSON(QUuid sessionID);
    QCoro::Task<QString> exportMarkdown(QUuid sessionID);

    const QString& directory() const { return directory_; }
    // What the opening did with the events an earlier run kept in the unsaved-events file.
    const UnsavedEventsRecovery& recovery() const { return recovery_; }

private:
    std::shared_ptr<Core> core_;
    QString directory_;
    UnsavedEventsRecovery recovery_;
};

} // namespace tessary
