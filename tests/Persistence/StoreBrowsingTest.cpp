/*
 * Exercises a store over a real SQLite file in a temporary folder: what it lists, how it files
 * screenshots, what it deletes or purges by age, and what it refuses. The fixture opens the store
 * with a retention of one day and reaches the same database through a second connection, to plant
 * rows behind the store's back or to read what is left. Tests also look straight at the sessions
 * folder, because rows and files have to come and go together. The current session is the one
 * snapshot() returns; it is listed only once something has been stored in it.
 */
#include "StoreTestSupport.h"

#include "Persistence/ReferenceDate.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

class StoreBrowsing : public TempDirTest {
protected:
    void SetUp() override
    {
        // The base goes first because dir() is built on its path().
        TempDirTest::SetUp();
        store = await(openStore(dir(), true, 1));
    }
    QString dir() const { return path(QStringLiteral("store")); }
    QString root() const { return dir() + QStringLiteral("/sessions"); }
    // A second connection to the live store's database file; the caller owns it.
    std::unique_ptr<SQLiteDatabase> side() { return std::make_unique<SQLiteDatabase>(dir() + QStringLiteral("/sessions.sqlite")); }

    // A stored session of another run, last active `hoursAgo` hours ago, with a screenshot folder.
    QUuid addOldSession(double hoursAgo)
    {
        const QUuid id = QUuid::createUuid();
        // Times are stored as seconds, so 25 hours ago is 90000 below the present value.
        const double t = referenceSeconds(QDateTime::currentDateTimeUtc()) - hoursAgo * 3600;
        auto db = side();
        // The start lies 60 seconds before the event, so the event marks the last activity.
        db->run(QStringLiteral("INSERT INTO sessions (id, started_at) VALUES (?, ?)"), { SQLValue::text(uuidText(id)), SQLValue::real(t - 60) });
        db->run(QStringLiteral("INSERT INTO events (id, session_id, timestamp, kind, payload) VALUES (?, ?, ?, 'error', ?)"),
                { SQLValue::text(uuidText(QUuid::createUuid())), SQLValue::text(uuidText(id)), SQLValue::real(t),
                  SQLValue::text(QStringLiteral(R"({"text":"old","type":"error"})")) });
        // The folder is empty and has no screenshot row; it is there so that tests can see whether
        // the store removes it along with the session.
        QDir().mkpath(root() + QLatin1Char('/') + uuidText(id));
        return id;
    }

    std::shared_ptr<PersistentSessionStore> store;
};

// The \x89 escape stops at the P, which is no hex digit, so the default data begins with one byte
// 0x89 followed by "PNG data".
ImageAttachment image(QString mime, QByteArray data = "\x89PNG data", std::optional<QString> name = std::nullopt)
{
    return { std::move(name), std::move(mime), std::move(data) };
}

} // namespace

TEST_F(StoreBrowsing, ListSummarisesEventsAndScreenshots)
{
    // A fresh store has a current session already, but with nothing stored in it the list stays
    // empty.
    EXPECT_TRUE(await(store->listSessions()).isEmpty());
    const SessionEvent e = await(store->append(questionPayload(QStringLiteral("q"))));
    auto list = await(store->listSessions());
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].eventCount, 1);
    EXPECT_EQ(list[0].screenshotCount, 0);
    EXPECT_EQ(list[0].lastActivityAt, e.timestamp);

    // Moves on to a second session, so that the screenshot does not land in the one holding the
    // event.
    await(store->reset());
    const auto shot = await(store->saveScreenshot(image(QStringLiteral("image/png"))));
    ASSERT_TRUE(shot);
    list = await(store->listSessions());
    ASSERT_EQ(list.size(), 2);
    // The newer session is at index 0. A screenshot alone gets it listed and, with no event there,
    // sets its last activity.
    EXPECT_EQ(list[0].eventCount, 0);
    EXPECT_EQ(list[0].screenshotCount, 1);
    EXPECT_EQ(list[0].lastActivityAt, shot->createdAt);
}

TEST_F(StoreBrowsing, ScreenshotsArePrivateFilesBesideTheirSession)
{
    const QUuid session = await(store->snapshot()).id;
    const QByteArray data(1234, 'x');
    // The extension is chosen without regard to case while the record keeps the MIME type as
    // given. The name loses its key-like part although the store was opened with no secrets to
    // mask.
    const auto png = await(store->saveScreenshot(image(QStringLiteral("IMAGE/PNG"), data, QStringLiteral("sk-ABCDEFGH12 board"))));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->relativePath, QStringLiteral("sessions/") + uuidText(session) + QLatin1Char('/') + uuidText(png->id) + QStringLiteral(".png"));
    EXPECT_EQ(png->byteCount, 1234);
    EXPECT_EQ(png->mimeType, QStringLiteral("IMAGE/PNG"));
    EXPECT_EQ(png->name, QStringLiteral("*** board"));
    const QString file = store->fileURL(*png).toLocalFile();
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(file).absolutePath()), 0700u);
    EXPECT_EQ(modeOf(root()), 0700u);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), data);

    const auto webp = await(store->saveScreenshot(image(QStringLiteral("image/webp"))));
    const auto jpeg = await(store->saveScreenshot(image(QStringLiteral("image/jpg"))));
    // A type with no extension of its own here is still saved, under .bin.
    EXPECT_TRUE(webp->relativePath.endsWith(QStringLiteral(".bin")));
    EXPECT_TRUE(jpeg->relativePath.endsWith(QStringLiteral(".jpg")));
    const auto loaded = await(store->loadSession(session));
    ASSERT_TRUE(loaded);
    // Screenshots come back in the order they were saved, and without any events the session still
    // loads.
    EXPECT_EQ(loaded->screenshots, (QList<ScreenshotRecord> { *png, *webp, *jpeg }));
    EXPECT_TRUE(loaded->session.events.isEmpty());
}

TEST_F(StoreBrowsing, ScreenshotWithoutARowLeavesNoFile)
{
    // Makes the row's insert fail, so the save has to report the error and leave no file that no
    // row points to.
    side()->execute(QStringLiteral("CREATE TRIGGER block BEFORE INSERT ON screenshots BEGIN SELECT RAISE(ABORT, 'no'); END"));
    EXPECT_THROW(await(store->saveScreenshot(image(QStringLiteral("image/png")))), PersistenceError);
    const QString folder = root() + QLatin1Char('/') + uuidText(await(store->snapshot()).id);
    EXPECT_TRUE(QDir(folder).isEmpty());
    // The failure reached the caller as an exception; it does not count as a failed write as well.
    EXPECT_EQ(await(store->failedWriteCount()), 0);
}

struct BadPath {
    const char* name;
    QString relativePath; // {S}: the session id, {F}: the screenshot id
    // Lowers the whole path, once the ids are filled in.
    bool lowerCase = false;
};

class ScreenshotPaths : public StoreBrowsing, public ::testing::WithParamInterface<BadPath> { };

// fileURL judges the record by its own fields, so nothing has to be stored first. The error is
// caught by hand to compare its message too, not just its type.
TEST_P(ScreenshotPaths, OnlyTheStoresOwnFormResolves)
{
    ScreenshotRecord record { QUuid::createUuid(), QUuid::createUuid(), {}, QStringLiteral("image/png"), std::nullopt, 1, {} };
    record.relativePath = QString(GetParam().relativePath)
                              .replace(QStringLiteral("{S}"), uuidText(record.sessionID))
                              .replace(QStringLiteral("{F}"), uuidText(record.id));
    // Has to follow the replacements: lowered earlier, {S} would become {s} and no longer match.
    if (GetParam().lowerCase)
        record.relativePath = record.relativePath.toLower();
    try {
        store->fileURL(record);
        FAIL() << record.relativePath.toStdString();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e, PersistenceError::corruptRecord(QStringLiteral("invalid screenshot path")));
    }
}

// Each path breaks the expected form in one way. In ParentEscape the first two ".." undo {S} and
// sessions, and the third leaves the store's folder. OtherSession is well formed, but its folder
// is not the record's sessionID.
INSTANTIATE_TEST_SUITE_P(
    Refused, ScreenshotPaths,
    ::testing::Values(BadPath { "ParentEscape", QStringLiteral("sessions/{S}/../../../etc/passwd") },
                      BadPath { "Absolute", QStringLiteral("/etc/passwd") },
                      BadPath { "OtherSession", QStringLiteral("sessions/6F1C2B9E-2D7A-4E44-9B8C-0E5F4C3A2B10/{F}.png") },
                      BadPath { "LowerCaseIds", QStringLiteral("sessions/{S}/{F}.png"), true },
                      BadPath { "OtherExtension", QStringLiteral("sessions/{S}/{F}.sh") },
                      BadPath { "Nested", QStringLiteral("sessions/{S}/x/{F}.png") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreBrowsing, DeleteSessionRemovesRowsFilesAndOrphansButNeverFollowsLinks)
{
    // This session is not the one deleted first, so its row and folder have to outlive the
    // clean-up of strays.
    const QUuid old = addOldSession(2);
    const QUuid current = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("q"))));
    const auto shot = await(store->saveScreenshot(image(QStringLiteral("image/png"))));

    // Strays: a file, a hidden folder, a link to a folder outside and the lower-case form of a stored id.
    const QString outside = path(QStringLiteral("outside"));
    QDir().mkpath(outside);
    QFile keep(outside + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    QFile(root() + QStringLiteral("/stray.txt")).open(QIODevice::WriteOnly);
    QDir().mkpath(root() + QStringLiteral("/.hidden/inner"));
    ASSERT_TRUE(QFile::link(outside, root() + QStringLiteral("/link")));
    // Differs from a stored id only by case. On a file system that ignores case it is that
    // session's own folder, so removing it as a stray would lose stored files.
    const QString lower = root() + QLatin1Char('/') + uuidText(old).toLower();
    QDir().mkpath(lower);

    await(store->deleteSession(current));
    EXPECT_FALSE(await(store->loadSession(current)));
    // The path is worked out from the record alone, so it can still be asked for after the row is
    // gone.
    EXPECT_FALSE(QFileInfo::exists(store->fileURL(*shot).toLocalFile()));
    EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/stray.txt")));
    EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/.hidden")));
    EXPECT_FALSE(QFileInfo(root() + QStringLiteral("/link")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep.txt"))); // the link's target is untouched
    EXPECT_TRUE(QFileInfo::exists(lower));
    EXPECT_TRUE(QFileInfo::exists(root() + QLatin1Char('/') + uuidText(old)));

    // The current session was deleted: the run goes on in a new one.
    const Session next = await(store->snapshot());
    EXPECT_NE(next.id, current);
    EXPECT_TRUE(next.events.isEmpty());
    await(store->append(questionPayload(QStringLiteral("after"))));
    EXPECT_EQ(await(store->failedWriteCount()), 0);
    // The old session and the new one, which is listed because "after" was stored in it.
    EXPECT_EQ(await(store->listSessions()).size(), 2);

    // Deleting the last stored sessions removes the empty folder.
    await(store->deleteSession(old));
    // Cleared by hand so that no leftover of the test keeps the sessions folder from being empty
    // at the last delete.
    QDir(lower).removeRecursively();
    await(store->deleteSession(next.id));
    EXPECT_FALSE(QFileInfo::exists(root()));
    // An id the store does not know is no error, even with the sessions folder gone.
    EXPECT_NO_THROW(await(store->deleteSession(QUuid::createUuid())));
}

TEST_F(StoreBrowsing, DeleteAllLeavesAnEmptyCurrentDatabase)
{
    addOldSession(1);
    const QUuid current = await(store->snapshot()).id;
    await(store->append(questionPayload(QStringLiteral("q"))));
    await(store->saveScreenshot(image(QStringLiteral("image/jpeg"))));
    await(store->deleteAll());
    EXPECT_TRUE(await(store->listSessions()).isEmpty());
    EXPECT_NE(await(store->snapshot()).id, current);
    EXPECT_FALSE(QFileInfo::exists(root()));
    auto db = side();
    EXPECT_EQ(db->query(QStringLiteral("PRAGMA user_version"), {}, [](const SQLRow& r) { return r.integer(0); }).front(), 3);
    // COUNT(*) gives a row for an empty table too, so front() is valid; the query also shows that
    // the table itself is still there.
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM events"), {}, [](const SQLRow& r) { return r.integer(0); }).front(), 0);
}

TEST_F(StoreBrowsing, RetentionPurgesOldSessionsButNeverTheCurrentOne)
{
    // With a retention of 24 hours, 25 is just past the limit and the 23 of the next session just
    // within it.
    const QUuid old = addOldSession(25);
    const QUuid recent = addOldSession(23);
    await(store->append(questionPayload(QStringLiteral("q"))));
    EXPECT_EQ(await(store->purgeExpired(QDateTime::currentDateTimeUtc())), 1);
    EXPECT_FALSE(await(store->loadSession(old)));
    EXPECT_FALSE(QFileInfo::exists(root() + QLatin1Char('/') + uuidText(old)));
    EXPECT_TRUE(await(store->loadSession(recent)));

    // Three days on, everything but the current session has expired.
    EXPECT_EQ(await(store->purgeExpired(QDateTime::currentDateTimeUtc().addDays(3))), 1);
    const auto list = await(store->listSessions());
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].id, await(store->snapshot()).id);
}

TEST_F(StoreBrowsing, OpeningPurgesWithNoSessionKept)
{
    const QUuid old = addOldSession(30);
    const QUuid kept = addOldSession(1);
    // Lets go of the first store before the second opens the same folder. The old session was
    // added after the first opening, so only the second can purge it.
    store.reset();
    store = await(openStore(dir(), true, 1));
    EXPECT_FALSE(await(store->loadSession(old)));
    EXPECT_TRUE(await(store->loadSession(kept)));
}

TEST_F(StoreBrowsing, ExportsOfUnknownSessionsFail)
{
    const QUuid id = QUuid::createUuid();
    try {
        await(store->exportMarkdown(id));
        // Records the failure and returns; it does not throw a PersistenceError that the handler
        // below would take for the expected one.
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e, PersistenceError::sessionNotFound(id));
        EXPECT_EQ(e.description(), QStringLiteral("Session not found: ") + uuidText(id));
    }
}
