// Events the store could not write wait in memory and are written again, oldest first, before the next
// event and on the retry timer, so that a session saved again has no gap and nothing twice. The lock of a
// second connection is real; the waits are the store's own, shortened.
#include "StoreTestSupport.h"

#include "Persistence/ReferenceDate.h"
#include "Persistence/SecretScrubber.h"
#include "Persistence/StoredPayload.h"

#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// A second connection holding the database's write lock, as a database browser or a backup does.
class Locker {
public:
    explicit Locker(const QString& file)
        : db_(file)
    {
        db_.execute(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    ~Locker() { release(); }
    void release()
    {
        if (locked_)
            db_.execute(QStringLiteral("COMMIT"));
        locked_ = false;
    }
    SQLiteDatabase& db() { return db_; }

private:
    SQLiteDatabase db_;
    bool locked_ = true;
};

class UnsavedEvents : public TempDirTest {
protected:
    QString dir() const { return path(QStringLiteral("store")); }
    QString file() const { return dir() + QLatin1Char('/') + PersistentSessionStore::databaseFileName; }

    std::shared_ptr<PersistentSessionStore> open(PersistentStoreTiming timing)
    {
        auto opening = PersistentSessionStore::open(dir(), true, std::nullopt, {}, timing);
        return await(std::move(opening));
    }

    // The stored question texts of the store's current session, in stored order, read by a connection
    // of its own.
    QStringList stored(const QUuid& session)
    {
        SQLiteDatabase db(file());
        const auto rows
            = db.query(QStringLiteral("SELECT e.payload FROM events e WHERE e.session_id = ? ORDER BY e.seq"),
                { SQLValue::text(uuidText(session)) }, [](const SQLRow& r) { return r.text(0); });
        QStringList texts;
        for (const QString& payload : rows) {
            const auto decoded = StoredPayload::decode(payload);
            texts.append(decoded.asQuestion() ? decoded.asQuestion()->text : QStringLiteral("?"));
        }
        return texts;
    }

    // Spins until every event is written, at most `limit`.
    bool waitUntilSaved(PersistentSessionStore& store, std::chrono::milliseconds limit = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (await(store.writeState()).isSaved())
                return true;
            spinFor(5ms);
        }
        return false;
    }

    static QStringList texts(int from, int to)
    {
        QStringList out;
        for (int i = from; i < to; ++i)
            out.append(QStringLiteral("event %1").arg(i));
        return out;
    }
};

// A lock that ends within the busy timeout is waited out: nothing fails, nothing waits.
TEST_F(UnsavedEvents, ALockShorterThanTheBusyTimeoutIsWaitedOut)
{
    auto store = open({});
    const QUuid session = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("before"))));

    Locker locker(file());
    QTimer::singleShot(300ms, [&] { locker.release(); });
    await(store->append(questionPayload(QStringLiteral("during"))));

    EXPECT_EQ(await(store->failedWriteCount()), 0);
    EXPECT_TRUE(await(store->writeState()).isSaved());
    EXPECT_EQ(stored(session), (QStringList { QStringLiteral("before"), QStringLiteral("during") }));
}

struct LockCase {
    const char* name;
    std::chrono::milliseconds retryInterval;
    bool appendAfterRelease; // the next event pushes the waiting ones, else the retry timer does
};

class UnsavedEventsLocked : public UnsavedEvents, public testing::WithParamInterface<LockCase> { };

// A lock held far longer than the busy timeout, across twenty appends: each is counted once, delivered
// and kept; once the lock goes, every event is stored once, in order, and the watcher has heard of the
// failure once and of the recovery once.
TEST_P(UnsavedEventsLocked, EveryEventIsStoredOnceInOrderAfterTheLockEnds)
{
    auto store = open({ 20ms, GetParam().retryInterval });
    QObject context;
    QList<SessionWriteState> told;
    store->watchWriteState(&context, [&](const SessionWriteState& s) { told.append(s); });
    const QUuid session = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("event 0"))));

    auto locker = std::make_unique<Locker>(file());
    for (int i = 1; i <= 20; ++i)
        await(store->append(questionPayload(QStringLiteral("event %1").arg(i))));
    EXPECT_EQ(await(store->failedWriteCount()), 20);
    const SessionWriteState waiting = await(store->writeState());
    EXPECT_EQ(waiting.unsavedCount, 20);
    ASSERT_TRUE(waiting.error);
    EXPECT_TRUE(waiting.error->startsWith(QStringLiteral("Database error (5)")))
        << waiting.error->toStdString();
    EXPECT_EQ(await(store->snapshot()).events.size(), 21);

    locker.reset();
    QStringList expected = texts(0, 21);
    if (GetParam().appendAfterRelease) {
        await(store->append(questionPayload(QStringLiteral("event 21"))));
        expected.append(QStringLiteral("event 21"));
    }
    ASSERT_TRUE(waitUntilSaved(*store));
    EXPECT_EQ(stored(session), expected);
    EXPECT_EQ(await(store->failedWriteCount()), 20); // the retries are not counted again

    spinFor(20ms); // the watcher's calls are posted to this thread
    ASSERT_EQ(told.size(), 2);
    EXPECT_EQ(told[0].unsavedCount, 1);
    EXPECT_TRUE(told[0].error);
    EXPECT_TRUE(told[1].isSaved());
}

INSTANTIATE_TEST_SUITE_P(Triggers, UnsavedEventsLocked,
    testing::Values(
        LockCase { "NextAppend", std::chrono::hours(1), true }, LockCase { "RetryTimer", 30ms, false }),
    [](const auto& info) { return std::string(info.param.name); });

// A watcher that comes while events wait hears of them at once, not only at the next change.
TEST_F(UnsavedEvents, AWatcherThatComesLateHearsOfWaitingEventsAtOnce)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    auto locker = std::make_unique<Locker>(file());
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    QObject context;
    QList<SessionWriteState> told;
    store->watchWriteState(&context, [&](const SessionWriteState& s) { told.append(s); });
    await(store->writeState()); // the watcher is in place
    spinFor(20ms);
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0].unsavedCount, 1);
}

// A try that did commit although it reported a failure is not written twice, and does not block the
// events behind it.
TEST_F(UnsavedEvents, AnEventAlreadyOnDiskIsNotWrittenTwice)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    const Session current = await(store->snapshot());
    auto locker = std::make_unique<Locker>(file());
    const SessionEvent first = await(store->append(questionPayload(QStringLiteral("event 0"))));
    EXPECT_EQ(await(store->writeState()).unsavedCount, 1);
    // What the failed try left behind had it committed after all.
    locker->db().run(QStringLiteral("INSERT INTO sessions (id, started_at) VALUES (?, ?)"),
        { SQLValue::text(uuidText(current.id)), SQLValue::real(referenceSeconds(current.startedAt)) });
    locker->db().run(
        QStringLiteral(
            "INSERT INTO events (id, session_id, timestamp, kind, payload) VALUES (?, ?, ?, ?, ?)"),
        { SQLValue::text(uuidText(first.id)), SQLValue::text(uuidText(current.id)),
            SQLValue::real(referenceSeconds(first.timestamp)), SQLValue::text(QStringLiteral("question")),
            SQLValue::text(StoredPayload::encoded(first.payload, SecretScrubber(QStringList {}))) });
    locker.reset();

    await(store->append(questionPayload(QStringLiteral("event 1"))));
    EXPECT_TRUE(await(store->writeState()).isSaved());
    EXPECT_EQ(stored(current.id), texts(0, 2));
}

// Events that wait for a session that a reset left behind go to that session, not to the new one.
TEST_F(UnsavedEvents, WaitingEventsKeepTheirSessionAcrossAReset)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    const QUuid first = await(store->snapshot()).id;
    auto locker = std::make_unique<Locker>(file());
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    await(store->reset());
    const QUuid second = await(store->snapshot()).id;
    locker.reset();
    await(store->append(questionPayload(QStringLiteral("event 1"))));

    EXPECT_TRUE(await(store->writeState()).isSaved());
    EXPECT_EQ(stored(first), texts(0, 1));
    EXPECT_EQ(stored(second), texts(1, 2));
    EXPECT_EQ(await(store->listSessions()).size(), 2);
}

// Deleting every session also drops what waited for them: nothing of them comes back when writing works
// again.
TEST_F(UnsavedEvents, DeletedSessionsTakeTheirWaitingEventsWithThem)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    auto locker = std::make_unique<Locker>(file());
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    locker.reset();
    await(store->deleteAll());
    EXPECT_TRUE(await(store->writeState()).isSaved());
    const QUuid current = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("event 1"))));

    const auto sessions = await(store->listSessions());
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions.front().id, current);
    EXPECT_EQ(stored(current), texts(1, 2));
}

} // namespace
