// Events the store could not write wait in memory and are written again, oldest first, before the next
// event and on the retry timer, so that a session saved again has no gap and nothing twice. The lock of a
// second connection is real; the waits are the store's own, shortened.
#include "StoreTestSupport.h"

#include "Persistence/ReferenceDate.h"
#include "Persistence/SecretScrubber.h"
#include "Persistence/StoredPayload.h"
#include "Persistence/UnsavedEventsFile.h"

#include "support/StderrCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <iostream>
#include <optional>
#include <unistd.h>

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

    QString keptFile() const
    {
        return dir() + QLatin1Char('/') + PersistentSessionStore::unsavedEventsFileName;
    }

    std::shared_ptr<PersistentSessionStore> open(PersistentStoreTiming timing, QStringList secrets = {},
        qint64 unsavedByteLimit = PersistentSessionStore::defaultUnsavedByteLimit)
    {
        auto opening
            = PersistentSessionStore::open(dir(), true, std::nullopt, secrets, timing, unsavedByteLimit);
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

    // The file of events kept aside, one parsed object a line; a line that is not a JSON object fails.
    std::vector<QJsonObject> keptLines()
    {
        std::vector<QJsonObject> out;
        QFile f(keptFile());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        const QByteArray data = f.readAll();
        EXPECT_TRUE(data.isEmpty() || data.endsWith('\n'));
        for (const QByteArray& line : data.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
            EXPECT_TRUE(doc.isObject()) << line.toStdString();
            out.push_back(doc.object());
        }
        return out;
    }

    // The question texts of the kept lines, in file order.
    QStringList keptTexts()
    {
        QStringList out;
        for (const QJsonObject& line : keptLines())
            out.append(
                line.value(QStringLiteral("payload")).toObject().value(QStringLiteral("text")).toString());
        return out;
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

// How the store ends: the quit's own step with its bound (then the store goes), or only its teardown, as
// when the quit was cut at its cap before the store's turn or a store is simply let go.
struct QuitCase {
    const char* name;
    bool quitStep;
};

class UnsavedEventsAtQuit : public UnsavedEvents, public testing::WithParamInterface<QuitCase> {
protected:
    void quit(std::shared_ptr<PersistentSessionStore>& store, std::chrono::milliseconds limit = 100ms)
    {
        if (GetParam().quitStep)
            await(store->saveForQuit(limit));
        store.reset();
    }
};

// Five events wait behind another program's lock at quit: they are not dropped but kept, one JSON object a
// line, in a file of the user's only beside the database, with what the database would have held (the
// secret masked as there), and the log says how many and where.
TEST_P(UnsavedEventsAtQuit, EventsStillUnsavedAreKeptInAFileBesideTheDatabase)
{
    const QString secret = QStringLiteral("sk-quit-test-0123456789");
    auto store = open({ 20ms, std::chrono::hours(1) }, { secret });
    const Session session = await(store->snapshot());
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    Locker locker(file());
    std::vector<SessionEvent> waiting;
    for (int i = 1; i <= 5; ++i)
        waiting.push_back(await(store->append(questionPayload(
            i == 3 ? QStringLiteral("event 3 with %1").arg(secret) : QStringLiteral("event %1").arg(i)))));
    ASSERT_EQ(await(store->writeState()).unsavedCount, 5);

    StderrCapture capture(path(QStringLiteral("log")));
    quit(store);
    const QStringList log = capture.lines();
    locker.release();

    const QString expectedLine
        = QStringLiteral("[persistence] 5 events that could not be recorded are kept in ") + keptFile()
        + QStringLiteral(" instead (at quit)");
    ASSERT_EQ(log.filter(QStringLiteral("[persistence]")).size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.filter(QStringLiteral("[persistence]")).front().endsWith(expectedLine))
        << log.join(u'\n').toStdString();

    EXPECT_EQ(modeOf(keptFile()), 0600u);
    const std::vector<QJsonObject> lines = keptLines();
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const QJsonObject& line = lines[i];
        const SessionEvent& event = waiting[i];
        EXPECT_EQ(line.value(QStringLiteral("id")).toString(), uuidText(event.id));
        EXPECT_EQ(line.value(QStringLiteral("session_id")).toString(), uuidText(session.id));
        EXPECT_EQ(QDateTime::fromString(
                      line.value(QStringLiteral("session_started_at")).toString(), Qt::ISODateWithMs),
            session.startedAt);
        EXPECT_EQ(
            QDateTime::fromString(line.value(QStringLiteral("timestamp")).toString(), Qt::ISODateWithMs),
            event.timestamp);
        EXPECT_EQ(line.value(QStringLiteral("kind")).toString(), QStringLiteral("question"));
        EXPECT_EQ(StoredPayload::fromJson(line.value(QStringLiteral("payload")).toObject()),
            StoredPayload(event.payload, SecretScrubber({ secret })));
    }
    EXPECT_EQ(keptTexts(),
        (QStringList { QStringLiteral("event 1"), QStringLiteral("event 2"),
            QStringLiteral("event 3 with ***"), QStringLiteral("event 4"), QStringLiteral("event 5") }));
    QFile kept(keptFile());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_FALSE(kept.readAll().contains(secret.toUtf8()));
    // What was on disk stays, and nothing kept aside is in the database as well.
    EXPECT_EQ(stored(session.id), texts(0, 1));
}

// A last write that succeeds leaves nothing to keep aside: the lock ended before the quit, or during the
// quit step's wait (the teardown does not wait on a lock, the quit's bound having passed).
TEST_P(UnsavedEventsAtQuit, ALastWriteThatSucceedsLeavesNoFile)
{
    for (const bool releasedDuringQuit : { false, true }) {
        if (releasedDuringQuit && !GetParam().quitStep)
            continue;
        SCOPED_TRACE(releasedDuringQuit ? "released during the quit" : "released before the quit");
        auto store = open({ 20ms, std::chrono::hours(1) });
        const QUuid session = await(store->snapshot()).id;
        auto locker = std::make_unique<Locker>(file());
        QObject context; // the timer goes with the round
        for (int i = 0; i < 5; ++i)
            await(store->append(questionPayload(QStringLiteral("event %1").arg(i))));
        ASSERT_EQ(await(store->writeState()).unsavedCount, 5);
        if (releasedDuringQuit)
            QTimer::singleShot(200ms, &context, [&] { locker.reset(); });
        else
            locker.reset();
        quit(store, 10s);

        EXPECT_FALSE(QFileInfo::exists(keptFile()));
        EXPECT_EQ(stored(session), texts(0, 5));
        // The next run's store.
        store = open({});
        await(store->deleteAll());
        store.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, UnsavedEventsAtQuit,
    testing::Values(QuitCase { "QuitStep", true }, QuitCase { "TeardownOnly", false }),
    [](const auto& info) { return std::string(info.param.name); });

// The events that wait are bounded in bytes: past the bound the oldest go to the file, with the same
// warning, and the rest stay waiting and are written in order once the lock ends.
TEST_F(UnsavedEvents, PastTheByteBoundTheOldestWaitingEventsAreKeptInTheFile)
{
    // Two events' payloads fit under the bound, a third does not.
    const auto text = [](int i) { return QStringLiteral("event %1 ").arg(i) + QString(200, u'x'); };
    const qint64 one = StoredPayload::encoded(questionPayload(text(1)), SecretScrubber(QStringList {})).size()
        * qint64(sizeof(QChar));
    const qint64 bound = 2 * one + one / 2;
    auto store = open({ 20ms, std::chrono::hours(1) }, {}, bound);
    const QUuid session = await(store->snapshot()).id;
    await(store->append(questionPayload(text(0))));
    auto locker = std::make_unique<Locker>(file());
    StderrCapture capture(path(QStringLiteral("log")));
    for (int i = 1; i <= 5; ++i)
        await(store->append(questionPayload(text(i))));
    EXPECT_EQ(await(store->writeState()).unsavedCount, 2);
    EXPECT_EQ(keptTexts(), (QStringList { text(1), text(2), text(3) }));
    EXPECT_EQ(modeOf(keptFile()), 0600u);

    // One event larger than the whole bound goes itself, after the ones that waited before it.
    await(store->append(questionPayload(QStringLiteral("event 6 ") + QString(1000, u'y'))));
    EXPECT_EQ(await(store->writeState()).unsavedCount, 0);
    const QStringList log = capture.lines().filter(QStringLiteral("[persistence]"));
    const QString spilled
        = QStringLiteral(" instead (the events waiting to be recorded passed %1 bytes)").arg(bound);
    EXPECT_EQ(
        log.filter(QStringLiteral("1 event that could not be recorded is kept in ") + keptFile() + spilled)
            .size(),
        3)
        << log.join(u'\n').toStdString();
    EXPECT_EQ(
        log.filter(QStringLiteral("3 events that could not be recorded are kept in ") + keptFile() + spilled)
            .size(),
        1)
        << log.join(u'\n').toStdString();
    EXPECT_EQ(keptLines().size(), 6u);

    locker.reset();
    await(store->append(questionPayload(text(7))));
    EXPECT_TRUE(await(store->writeState()).isSaved());
    const QStringList onDisk = stored(session);
    EXPECT_EQ(onDisk, (QStringList { text(0), text(7) }));
}

// The file is the user's only: one that exists is appended to (and made private), a symbolic link planted
// in its place is not followed, and the events are then reported lost rather than written elsewhere.
TEST_F(UnsavedEvents, TheFileIsAppendedToAndASymbolicLinkInItsPlaceIsNotFollowed)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    {
        QFile existing(keptFile());
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("{\"earlier\":true}\n");
        existing.close();
        ASSERT_TRUE(existing.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    }
    auto locker = std::make_unique<Locker>(file());
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    store.reset();
    const auto lines = keptLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].value(QStringLiteral("earlier")).toBool());
    EXPECT_EQ(keptTexts().back(), QStringLiteral("event 0"));
    EXPECT_EQ(modeOf(keptFile()), 0600u);

    ASSERT_TRUE(QFile::remove(keptFile()));
    const QString target = path(QStringLiteral("elsewhere"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(keptFile()).constData()), 0);
    locker.reset();
    store = open({ 20ms, std::chrono::hours(1) });
    locker = std::make_unique<Locker>(file());
    await(store->append(questionPayload(QStringLiteral("event 1"))));
    StderrCapture capture(path(QStringLiteral("log")));
    store.reset();
    const QStringList log = capture.lines().filter(QStringLiteral("[persistence]"));
    EXPECT_FALSE(QFileInfo::exists(target));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(
        log.front().contains(QStringLiteral("1 event that could not be recorded is lost (at quit): ")))
        << log.front().toStdString();
}

// MARK: - The next start takes the kept events in

class RecoveredEvents : public UnsavedEvents {
protected:
    QString rejectedFile() const
    {
        return dir() + QLatin1Char('/') + PersistentSessionStore::unreadableEventsFileName;
    }

    // The session as the store gives it back, by a store of its own.
    StoredSession load(const QUuid& id)
    {
        auto store = open({});
        auto stored = await(store->loadSession(id));
        EXPECT_TRUE(stored.has_value());
        return stored.value_or(StoredSession {});
    }

    static QStringList questionTexts(const QList<SessionEvent>& events)
    {
        QStringList out;
        for (const SessionEvent& event : events)
            out.append(event.payload.asQuestion() ? event.payload.asQuestion()->text : QStringLiteral("?"));
        return out;
    }

    // A line as the store writes it, for an event of `session`.
    static QByteArray keptLine(const Session& session, const QString& text, std::optional<qint64> position,
        const QDateTime& at = QDateTime::currentDateTimeUtc())
    {
        return UnsavedEventsFile::line(
            { QUuid::createUuid(), session.id, session.startedAt, at, QStringLiteral("question"),
                StoredPayload::encoded(questionPayload(text), SecretScrubber(QStringList {})), position });
    }

    void writeKept(const QByteArray& lines)
    {
        ASSERT_TRUE(QDir().mkpath(dir()));
        UnsavedEventsFile::append(keptFile(), lines);
    }

    static QByteArray contentsOf(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    qint64 eventRows()
    {
        SQLiteDatabase db(file());
        return db
            .query(QStringLiteral("SELECT COUNT(*) FROM events"), {},
                [](const SQLRow& r) { return r.integer(0); })
            .front();
    }
};

class RecoveredAfterQuit : public RecoveredEvents, public testing::WithParamInterface<QuitCase> { };

// Five events wait behind another program's lock at quit and go to the file; the next start writes them
// into their session after the one stored before, in order, each once, removes the file and says so.
TEST_P(RecoveredAfterQuit, TheFiveKeptEventsAreInTheirSessionInOrderAtTheNextStart)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    const Session session = await(store->snapshot());
    std::vector<SessionEvent> appended { await(store->append(questionPayload(QStringLiteral("event 0")))) };
    {
        Locker locker(file());
        for (int i = 1; i <= 5; ++i)
            appended.push_back(await(store->append(questionPayload(QStringLiteral("event %1").arg(i)))));
        ASSERT_EQ(await(store->writeState()).unsavedCount, 5);
        if (GetParam().quitStep)
            await(store->saveForQuit(100ms));
        store.reset();
    }
    ASSERT_EQ(keptTexts(), texts(1, 6));
    ASSERT_EQ(stored(session.id), texts(0, 1));

    StderrCapture capture(path(QStringLiteral("log")));
    store = open({});
    const QStringList log = capture.lines().filter(QStringLiteral("[persistence]"));
    for (const QString& line : log)
        std::cerr << line.toStdString() << '\n';

    EXPECT_EQ(store->recovery(), (UnsavedEventsRecovery { 5, 0, {}, std::nullopt, {} }));
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
    EXPECT_FALSE(QFileInfo::exists(rejectedFile()));
    ASSERT_EQ(log.size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.front().endsWith(QStringLiteral("[persistence] 5 events kept in ") + keptFile()
        + QStringLiteral(" recorded in their sessions")))
        << log.front().toStdString();

    const auto loaded = await(store->loadSession(session.id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->session.startedAt, session.startedAt);
    ASSERT_EQ(loaded->session.events.size(), 6);
    for (qsizetype i = 0; i < loaded->session.events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loaded->session.events[i].id, appended[size_t(i)].id);
        EXPECT_EQ(loaded->session.events[i].timestamp, appended[size_t(i)].timestamp);
        EXPECT_EQ(loaded->session.events[i].payload, appended[size_t(i)].payload);
    }
    std::cerr << "session " << uuidText(session.id).toStdString() << ": "
              << questionTexts(loaded->session.events).join(QStringLiteral(", ")).toStdString() << '\n';
    EXPECT_EQ(await(store->listSessions()).size(), 1);

    // The start after that has nothing left to recover.
    store.reset();
    store = open({});
    EXPECT_TRUE(store->recovery().isEmpty());
    EXPECT_EQ(eventRows(), 6);
}

INSTANTIATE_TEST_SUITE_P(Ends, RecoveredAfterQuit,
    testing::Values(QuitCase { "QuitStep", true }, QuitCase { "TeardownOnly", false }),
    [](const auto& info) { return std::string(info.param.name); });

// A start cut short after its commit left the file: the next one writes nothing twice, counts only what
// it wrote, and removes the file then. So does a file that holds an event the database has already.
TEST_F(RecoveredEvents, AStartCutShortAfterTheCommitWritesNothingTwice)
{
    const Session session = Session::makeNew();
    writeKept(keptLine(session, QStringLiteral("a"), 0) + keptLine(session, QStringLiteral("b"), 1));
    const QByteArray before = contentsOf(keptFile());
    open({}).reset();
    ASSERT_EQ(eventRows(), 2);

    // As if the removal had not happened, with one more event kept since.
    writeKept(before + keptLine(session, QStringLiteral("c"), 2));
    auto store = open({});
    EXPECT_EQ(store->recovery().recoveredCount, 1);
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
    EXPECT_EQ(eventRows(), 3);
    EXPECT_EQ(questionTexts(await(store->loadSession(session.id))->session.events),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
}

// Past the bound of what waits in memory the oldest waiting events went to the file while later ones were
// written: the next start puts them back between their neighbours, not after the session's end.
TEST_F(RecoveredEvents, EventsKeptAsideDuringARunGoBackBetweenTheirNeighbours)
{
    const auto text = [](int i) { return QStringLiteral("event %1 ").arg(i) + QString(200, u'x'); };
    const qint64 one = StoredPayload::encoded(questionPayload(text(1)), SecretScrubber(QStringList {})).size()
        * qint64(sizeof(QChar));
    auto store = open({ 20ms, std::chrono::hours(1) }, {}, 2 * one + one / 2);
    const QUuid session = await(store->snapshot()).id;
    await(store->append(questionPayload(text(0))));
    auto locker = std::make_unique<Locker>(file());
    for (int i = 1; i <= 5; ++i)
        await(store->append(questionPayload(text(i))));
    locker.reset();
    await(store->append(questionPayload(text(6))));
    ASSERT_TRUE(await(store->writeState()).isSaved());
    ASSERT_EQ(keptTexts(), (QStringList { text(1), text(2), text(3) }));
    store.reset();

    QStringList expected;
    for (int i = 0; i <= 6; ++i)
        expected.append(text(i));
    EXPECT_EQ(questionTexts(load(session).session.events), expected);
}

// The first event of a session met the lock: the session has no row. Its kept events bring it along, with
// the start they carry.
TEST_F(RecoveredEvents, ASessionTheStoreNeverHadComesWithItsEvents)
{
    auto store = open({ 20ms, std::chrono::hours(1) });
    const Session session = await(store->snapshot());
    {
        Locker locker(file());
        for (int i = 0; i < 3; ++i)
            await(store->append(questionPayload(QStringLiteral("event %1").arg(i))));
        store.reset();
    }
    store = open({});
    EXPECT_EQ(store->recovery().recoveredCount, 3);
    const auto sessions = await(store->listSessions());
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions.front().id, session.id);
    EXPECT_EQ(sessions.front().startedAt, session.startedAt);
    EXPECT_EQ(sessions.front().eventCount, 3);
    EXPECT_EQ(stored(session.id), texts(0, 3));
}

// A line of an earlier version has no place in its session: it goes after what the session holds, in the
// order of the file.
TEST_F(RecoveredEvents, LinesWithoutAPlaceFollowTheirSession)
{
    auto store = open({});
    const Session session = await(store->snapshot());
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    await(store->append(questionPayload(QStringLiteral("event 1"))));
    store.reset();
    writeKept(keptLine(session, QStringLiteral("event 2"), std::nullopt)
        + keptLine(session, QStringLiteral("event 3"), std::nullopt));
    store = open({});
    EXPECT_EQ(store->recovery().recoveredCount, 2);
    EXPECT_EQ(questionTexts(await(store->loadSession(session.id))->session.events), texts(0, 4));
}

struct UnreadableCase {
    const char* name;
    QByteArray line; // without its newline
};

class RecoveredUnreadable : public RecoveredEvents, public testing::WithParamInterface<UnreadableCase> { };

// A line that cannot be read between two that can: the two are recovered, the line is kept as it was in a
// file of its own beside the database (0600), the log says so, and the kept file goes.
TEST_P(RecoveredUnreadable, IsKeptAsideAndReportedAndTheOthersAreRecovered)
{
    const Session session = Session::makeNew();
    QByteArray bad = GetParam().line;
    bad.replace("SESSION", uuidText(session.id).toUtf8());
    // The cut-short case ends the file without a newline, as a write cut off would.
    const bool last = QByteArray(GetParam().name) == "CutShort";
    writeKept(keptLine(session, QStringLiteral("before"), 0) + (last ? QByteArray() : bad + '\n')
        + keptLine(session, QStringLiteral("after"), 1) + (last ? bad : QByteArray()));

    StderrCapture capture(path(QStringLiteral("log")));
    auto store = open({});
    const QStringList log = capture.lines().filter(QStringLiteral("[persistence]"));

    EXPECT_EQ(store->recovery(), (UnsavedEventsRecovery { 2, 1, rejectedFile(), std::nullopt, {} }));
    EXPECT_EQ(questionTexts(await(store->loadSession(session.id))->session.events),
        (QStringList { QStringLiteral("before"), QStringLiteral("after") }));
    EXPECT_EQ(contentsOf(rejectedFile()), bad + '\n');
    EXPECT_EQ(modeOf(rejectedFile()), 0600u);
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
    EXPECT_EQ(log.filter(QStringLiteral("1 line of ") + keptFile()
                     + QStringLiteral(" could not be read; kept in ") + rejectedFile())
                  .size(),
        1)
        << log.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Lines, RecoveredUnreadable,
    testing::Values(UnreadableCase { "NotJSON", "this is not json" },
        UnreadableCase {
            "CutShort", R"({"id":"6F2B1F64-3C1B-4C3A-9C59-3D3E0A4B5C6D","session_id":"SESSION","session_)" },
        UnreadableCase { "NotAnObject", "[1,2,3]" },
        UnreadableCase { "NoPayload",
            R"({"id":"6F2B1F64-3C1B-4C3A-9C59-3D3E0A4B5C6D","session_id":"SESSION","session_started_at":)"
            R"("2026-01-02T03:04:05.006Z","timestamp":"2026-01-02T03:04:06.007Z","kind":"question"})" },
        UnreadableCase { "BadID",
            R"({"id":"nope","session_id":"SESSION","session_started_at":"2026-01-02T03:04:05.006Z",)"
            R"("timestamp":"2026-01-02T03:04:06.007Z","kind":"question","payload":{"type":"question","text":"x"}})" },
        UnreadableCase { "BadDate",
            R"({"id":"6F2B1F64-3C1B-4C3A-9C59-3D3E0A4B5C6D","session_id":"SESSION","session_started_at":)"
            R"("yesterday","timestamp":"2026-01-02T03:04:06.007Z","kind":"question",)"
            R"("payload":{"type":"question","text":"x"}})" },
        UnreadableCase { "PayloadMissingItsText",
            R"({"id":"6F2B1F64-3C1B-4C3A-9C59-3D3E0A4B5C6D","session_id":"SESSION","session_started_at":)"
            R"("2026-01-02T03:04:05.006Z","timestamp":"2026-01-02T03:04:06.007Z","kind":"question",)"
            R"("payload":{"type":"question"}})" },
        UnreadableCase { "KindNotThePayloads",
            R"({"id":"6F2B1F64-3C1B-4C3A-9C59-3D3E0A4B5C6D","session_id":"SESSION","session_started_at":)"
            R"("2026-01-02T03:04:05.006Z","timestamp":"2026-01-02T03:04:06.007Z","kind":"answer",)"
            R"("payload":{"type":"question","text":"x"}})" },
        UnreadableCase { "NegativePosition",
            R"({"id":"6F2B1F64-3C1B-4C3A-9C59-3D3E0A4B5C6D","session_id":"SESSION","session_started_at":)"
            R"("2026-01-02T03:04:05.006Z","timestamp":"2026-01-02T03:04:06.007Z","kind":"question",)"
            R"("payload":{"type":"question","text":"x"},"position":-1})" }),
    [](const auto& info) { return std::string(info.param.name); });

// Lines kept aside at an earlier start stay: later ones are added after them. Where they cannot be kept
// aside (a link in the file's place), they stay in the kept file, which the report names then.
TEST_F(RecoveredEvents, UnreadableLinesAreNeverDropped)
{
    const Session session = Session::makeNew();
    writeKept("first\n" + keptLine(session, QStringLiteral("a"), 0));
    open({}).reset();
    writeKept("second\n");
    open({}).reset();
    EXPECT_EQ(contentsOf(rejectedFile()), QByteArray("first\nsecond\n"));

    ASSERT_TRUE(QFile::remove(rejectedFile()));
    const QString target = path(QStringLiteral("elsewhere"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(rejectedFile()).constData()), 0);
    writeKept("third\n" + keptLine(session, QStringLiteral("b"), 1));
    auto store = open({});
    EXPECT_EQ(store->recovery(), (UnsavedEventsRecovery { 1, 1, keptFile(), std::nullopt, {} }));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(contentsOf(keptFile()).startsWith("third\n"));
    EXPECT_EQ(questionTexts(await(store->loadSession(session.id))->session.events),
        (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
}

// While the database cannot be written at the start (the lock is still there), or the file is not one of
// the user's own, nothing is taken and nothing lost: the file stays as it was, the report says why, and a
// later start takes it in.
TEST_F(RecoveredEvents, AFileThatCannotBeTakenInStaysForTheNextStart)
{
    const Session session = Session::makeNew();
    open({}).reset();
    writeKept(keptLine(session, QStringLiteral("a"), 0));
    const QByteArray kept = contentsOf(keptFile());
    {
        Locker locker(file());
        auto store = open({ 20ms, std::chrono::hours(1) });
        const UnsavedEventsRecovery& r = store->recovery();
        EXPECT_EQ(r.recoveredCount, 0);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->startsWith(QStringLiteral("Database error (5)"))) << r.error->toStdString();
        EXPECT_EQ(r.keptPath, keptFile());
        EXPECT_EQ(contentsOf(keptFile()), kept);
        store.reset();
    }

    // A link in its place is not followed.
    const QString target = path(QStringLiteral("planted"));
    ASSERT_TRUE(QFile::rename(keptFile(), target));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(keptFile()).constData()), 0);
    {
        auto store = open({});
        ASSERT_TRUE(store->recovery().error);
        EXPECT_TRUE(QFileInfo(keptFile()).isSymLink());
        EXPECT_EQ(eventRows(), 0);
    }

    ASSERT_TRUE(QFile::remove(keptFile()));
    ASSERT_TRUE(QFile::rename(target, keptFile()));
    auto store = open({});
    EXPECT_EQ(store->recovery().recoveredCount, 1);
    EXPECT_FALSE(store->recovery().error);
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
}

// A deleted session does not come back from the file at the next start; the other sessions' lines stay.
// Deleting everything takes the file and the unreadable lines with it.
TEST_F(RecoveredEvents, DeletedSessionsDoNotComeBackFromTheFile)
{
    auto store = open({ 20ms, std::chrono::hours(1) }, {}, 1); // every waiting event goes to the file
    const QUuid first = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("event 0"))));
    auto locker = std::make_unique<Locker>(file());
    await(store->append(questionPayload(QStringLiteral("event 1"))));
    await(store->reset());
    const QUuid second = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("event 2"))));
    ASSERT_EQ(keptTexts(), texts(1, 3));
    UnsavedEventsFile::append(keptFile(), "unreadable\n");
    locker.reset();
    await(store->deleteSession(first));
    const QList<QByteArray> left = contentsOf(keptFile()).split('\n');
    ASSERT_EQ(left.size(), 3); // two lines and the end
    EXPECT_TRUE(left[0].contains("event 2")) << left[0].toStdString();
    EXPECT_EQ(left[1], "unreadable");
    EXPECT_EQ(modeOf(keptFile()), 0600u);
    store.reset();

    store = open({});
    EXPECT_EQ(store->recovery(), (UnsavedEventsRecovery { 1, 1, rejectedFile(), std::nullopt, {} }));
    const auto sessions = await(store->listSessions());
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions.front().id, second);
    EXPECT_EQ(stored(second), texts(2, 3));

    UnsavedEventsFile::append(keptFile(), keptLine(await(store->snapshot()), QStringLiteral("later"), 0));
    await(store->deleteAll());
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
    EXPECT_FALSE(QFileInfo::exists(rejectedFile()));
}

} // namespace
