/*
 * Lets plain test bodies drive the store's coroutines by running each task on the event loop until
 * it ends, and adds short helpers to open a store, read file modes and build a question.
 */
#pragma once

#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"

#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QFile>
#include <sys/stat.h>

namespace tessary::test {

// Awaits a task of a live store on the event loop.
template<class T>
T await(QCoro::Task<T> task)
{
    auto value = runUntilDone(std::move(task));
    if (!value)
        throw std::runtime_error("task did not finish");
    return std::move(*value);
}
inline void await(QCoro::Task<> task) { runUntilDone(std::move(task)); }

// Parameters are taken by value, so the coroutine's frame holds its own copies while it is
// suspended.
inline QCoro::Task<std::shared_ptr<PersistentSessionStore>> openStore(QString dir, bool enabled = true,
                                                                      std::optional<qint64> retentionDays = std::nullopt,
                                                                      QStringList secrets = {})
{
    co_return co_await PersistentSessionStore::open(dir, enabled, retentionDays, secrets);
}

inline mode_t modeOf(const QString& p)
{
    struct stat st {};
    // lstat reports on a link itself, not its target. A missing path gives 0, which matches no
    // expected mode.
    if (::lstat(QFile::encodeName(p).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

inline SessionEvent::Payload questionPayload(const QString& text) { return SessionEvent::Payload::question(text); }

} // namespace tessary::test
