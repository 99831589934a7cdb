#include "StoreTestSupport.h"

#include "Persistence/ReferenceDate.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

class PersistentStore : public TempDirTest {
protected:
    QString dir() const { return path(QStringLiteral("data/store")); }
    std::shared_ptr<PersistentSessionStore> open(std::optional<qint64> retention = std::nullopt, QStringList secrets = {})
    {
        return await(openStore(dir(), true, retention, secrets));
    }
    // A second connection, for inspecting and arranging rows behind the store's back.
    std::unique_ptr<SQLiteDatabase> side() { return std::make_unique<SQLiteDatabase>(dir() + QStringLiteral("/sessions.sqlite")); }
    static qint64 count(SQLiteDatabase& db, const QString& sql)
    {
        return db.query(sql, {}, [](const SQLRow& r) { return r.integer(0); }).front();
    }
};

QCoro::Task<std::optional<SessionEvent>> nextOf(std::shared_ptr<async::AsyncStream<SessionEvent>> s) { co_return co_await s->next(); }

} // namespace

TEST_F(PersistentStore, DisabledTouchesNothingAndStillRecordsInMemory)
{
    auto store = await(openStore(dir(), false));
    auto stream = await(store->updates());
    const SessionEvent e = await(store->append(questionPayload(QStringLiteral("q"))));
    EXPECT_EQ(await(store->snapshot()).events, QList<SessionEvent> { e });
    EXPECT_EQ(await(nextOf(stream)), e);
    EXPECT_EQ(await(store->failedWriteCount()), 0);
    EXPECT_TRUE(await(store->listSessions()).isEmpty());
    EXPECT_EQ(await(store->saveScreenshot({ std::nullopt, QStringLiteral("image/png"), "x" })), std::nullopt);
    EXPECT_EQ(await(store->purgeExpired(QDateTime::currentDateTimeUtc())), 0);
    EXPECT_THROW(await(store->exportJSON(e.id)), PersistenceError);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("data"))));
    stream->cancelConsumer();
}

TEST_F(PersistentStore, OpeningCreatesPrivateFolderAndFiles)
{
    auto store = open();
    await(store->append(questionPayload(QStringLiteral("q"))));
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(path(QStringLiteral("data"))), 0700u);
    for (const char* suffix : { "", "-wal", "-shm" })
        EXPECT_EQ(modeOf(dir() + QStringLiteral("/sessions.sqlite") + QLatin1String(suffix)), 0600u) << suffix;
}

// A configured folder that already exists (the user's home, a shared folder) is the user's to set; only the
// files in it and the folders made here are private.
TEST_F(PersistentStore, AnExistingFolderKeepsItsModeAndFoldersMadeHereArePrivate)
{
    for (const mode_t mode : { mode_t(0755), mode_t(0750), mode_t(0711) }) {
        const QString existing = path(QStringLiteral("home-%1").arg(mode, 0, 8));
        ASSERT_EQ(::mkdir(QFile::encodeName(existing).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), mode), 0);
        for (const QString& folder : { existing, existing + QStringLiteral("/made/here") }) {
            auto store = await(openStore(folder, true));
            await(store->append(questionPayload(QStringLiteral("q"))));
            EXPECT_EQ(modeOf(existing), unsigned(mode)) << folder.toStdString();
            EXPECT_EQ(modeOf(folder + QStringLiteral("/sessions.sqlite")), 0600u) << folder.toStdString();
        }
        EXPECT_EQ(modeOf(existing + QStringLiteral("/made")), 0700u);
        EXPECT_EQ(modeOf(existing + QStringLiteral("/made/here")), 0700u);
    }
}

TEST_F(PersistentStore, FirstAppendWritesTheSessionRowThenOnlyEvents)
{
    auto store = open();
    const Session current = await(store->snapshot());
    spinFor(std::chrono::milliseconds(3));
    const SessionEvent first = await(store->append(questionPayload(QStringLiteral("one"))));
    await(store->append(SessionEvent::Payload::answer(QUuid::createUuid(), QStringLiteral("two"), true)));
    auto db = side();
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) FROM sessions")), 1);
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) FROM events")), 2);
    const auto started = db->query(QStringLiteral("SELECT started_at FROM sessions"), {}, [](const SQLRow& r) { return r.real(0); });
    EXPECT_EQ(dateFromReferenceSeconds(started.front()), current.startedAt); // the session's start, not the event's
    EXPECT_NE(current.startedAt, first.timestamp);
    const auto kinds = db->query(QStringLiteral("SELECT kind || ' ' || id || ' ' || session_id FROM events ORDER BY seq"), {},
                                 [](const SQLRow& r) { return r.text(0); });
    EXPECT_EQ(kinds.front(), QStringLiteral("question ") + uuidText(first.id) + QLatin1Char(' ') + uuidText(current.id));
    EXPECT_TRUE(kinds.back().startsWith(QStringLiteral("answer ")));

    const auto loaded = await(store->loadSession(current.id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->session, await(store->snapshot()));
}

TEST_F(PersistentStore, FailedWritesAreCountedScrubbedAndNeverThrown)
{
    auto store = open(std::nullopt, { QStringLiteral("MYKEY12345") });
    side()->execute(QStringLiteral(
        "CREATE TRIGGER block BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk says no to MYKEY12345'); END"));
    auto stream = await(store->updates());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 2; ++i) {
        const SessionEvent e = await(store->append(questionPayload(QStringLiteral("q%1").arg(i))));
        EXPECT_EQ(await(nextOf(stream)), e); // still delivered
        EXPECT_EQ(await(store->failedWriteCount()), i + 1);
    }
    EXPECT_EQ(await(store->snapshot()).events.size(), 2);
    const auto error = await(store->lastWriteError());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, QStringLiteral("Database error (19): disk says no to ***"));
    const auto when = await(store->lastWriteErrorDate());
    ASSERT_TRUE(when);
    EXPECT_GE(*when, before);

    await(store->clearWriteError());
    EXPECT_EQ(await(store->failedWriteCount()), 0);
    EXPECT_EQ(await(store->lastWriteError()), std::nullopt);
    EXPECT_EQ(await(store->lastWriteErrorDate()), std::nullopt);
    stream->cancelConsumer();
}

TEST_F(PersistentStore, ResetKeepsOldRowsAndEmptySessionsNeverReachTheDatabase)
{
    auto store = open();
    const QUuid first = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("a"))));
    await(store->append(questionPayload(QStringLiteral("b"))));
    await(store->reset());
    await(store->reset()); // an empty session in between
    await(store->append(questionPayload(QStringLiteral("c"))));
    const auto list = await(store->listSessions());
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.back().id, first); // newest start first
    EXPECT_EQ(list.back().eventCount, 2);
    EXPECT_EQ(list.front().eventCount, 1);
}

TEST_F(PersistentStore, ContinueSessionResumesAStoredSession)
{
    QUuid id;
    QList<SessionEvent> events;
    {
        auto store = open();
        id = await(store->snapshot()).id;
        events << await(store->append(questionPayload(QStringLiteral("a"))));
        events << await(store->append(questionPayload(QStringLiteral("b"))));
    }
    auto store = open();
    const Session fresh = await(store->snapshot());
    EXPECT_THROW(await(store->continueSession(QUuid::createUuid())), PersistenceError);
    EXPECT_EQ(await(store->snapshot()), fresh);

    await(store->continueSession(id));
    EXPECT_EQ(await(store->snapshot()).events, events);
    await(store->append(questionPayload(QStringLiteral("c"))));
    auto db = side();
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) FROM sessions")), 1);
    EXPECT_EQ(await(store->loadSession(id))->session.events.size(), 3);
}

// A continued session's next event goes after every place its events took, also where places were left
// empty (an event that never reached the database).
TEST_F(PersistentStore, AContinuedSessionsNextEventGoesLast)
{
    QUuid id;
    {
        auto store = open();
        id = await(store->snapshot()).id;
        await(store->append(questionPayload(QStringLiteral("a"))));
        await(store->append(questionPayload(QStringLiteral("b"))));
    }
    side()->run(QStringLiteral("UPDATE events SET position = 5 WHERE position = 1"));
    auto store = open();
    await(store->continueSession(id));
    await(store->append(questionPayload(QStringLiteral("c"))));
    const auto loaded = await(store->loadSession(id));
    ASSERT_TRUE(loaded);
    QStringList texts;
    for (const SessionEvent& e : loaded->session.events)
        texts.append(e.payload.asQuestion()->text);
    EXPECT_EQ(texts, (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
}

TEST_F(PersistentStore, FutureSchemaRefusesToOpen)
{
    ASSERT_TRUE(QDir().mkpath(dir()));
    {
        SQLiteDatabase db(dir() + QStringLiteral("/sessions.sqlite"));
        db.execute(QStringLiteral("PRAGMA user_version = 4"));
    }
    try {
        await(openStore(dir()));
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e, PersistenceError::unsupportedSchemaVersion(4, 3));
    }
}

TEST_F(PersistentStore, UnusableFolderFailsWithIO)
{
    QFile blocker(path(QStringLiteral("data")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where a folder should be
    blocker.close();
    try {
        await(openStore(dir()));
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind, PersistenceError::Kind::io);
        EXPECT_TRUE(e.message.startsWith(QStringLiteral("could not create ") + dir())) << e.message.toStdString();
    }
}
