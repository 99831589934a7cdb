#include "Persistence/Migrations.h"
#include "Persistence/SQLiteDatabase.h"

#include "support/TempDir.h"

#include <QFile>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace tessary;

namespace {

class SQLiteDatabaseTest : public tessary::test::TempDirTest {
protected:
    QString file() const { return path(QStringLiteral("test.sqlite")); }
};

mode_t modeOf(const QString& p)
{
    struct stat st {};
    ::stat(QFile::encodeName(p).constData(), &st);
    return st.st_mode & 0777;
}

std::vector<QString> texts(SQLiteDatabase& db, const QString& sql)
{
    return db.query(sql, {}, [](const SQLRow& r) { return r.text(0); });
}

} // namespace

TEST_F(SQLiteDatabaseTest, FailedOpenCarriesSQLitesCodeAndMessage)
{
    try {
        SQLiteDatabase db(path(QStringLiteral("missing/folder/x.sqlite")));
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind, PersistenceError::Kind::sqlite);
        EXPECT_EQ(e.code, SQLITE_CANTOPEN);
        EXPECT_FALSE(e.message.isEmpty());
    }
}

TEST_F(SQLiteDatabaseTest, NewFileIsPrivateWALWithForeignKeys)
{
    SQLiteDatabase db(file());
    db.execute(QStringLiteral("CREATE TABLE t (x)"));
    db.run(QStringLiteral("INSERT INTO t VALUES (?)"), { SQLValue::integer(1) });
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(file() + QStringLiteral("-wal")), 0600u);
    EXPECT_EQ(modeOf(file() + QStringLiteral("-shm")), 0600u);
    EXPECT_EQ(texts(db, QStringLiteral("PRAGMA journal_mode")), std::vector<QString> { QStringLiteral("wal") });
    EXPECT_EQ(texts(db, QStringLiteral("PRAGMA foreign_keys")), std::vector<QString> { QStringLiteral("1") });
    EXPECT_EQ(texts(db, QStringLiteral("PRAGMA secure_delete")), std::vector<QString> { QStringLiteral("1") });
    EXPECT_EQ(texts(db, QStringLiteral("PRAGMA synchronous")), std::vector<QString> { QStringLiteral("2") }); // FULL
}

TEST_F(SQLiteDatabaseTest, RunCountsChangesAndRefusesRows)
{
    SQLiteDatabase db(file());
    db.execute(QStringLiteral("CREATE TABLE t (x INTEGER)"));
    for (int i = 0; i < 3; ++i)
        db.run(QStringLiteral("INSERT INTO t VALUES (?)"), { SQLValue::integer(i) });
    EXPECT_EQ(db.run(QStringLiteral("DELETE FROM t WHERE x = ?"), { SQLValue::integer(42) }), 0);
    EXPECT_EQ(db.run(QStringLiteral("DELETE FROM t WHERE x < ?"), { SQLValue::integer(2) }), 2);
    try {
        db.run(QStringLiteral("SELECT x FROM t"));
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind, PersistenceError::Kind::sqlite);
        EXPECT_EQ(e.code, SQLITE_ROW);
    }
}

TEST_F(SQLiteDatabaseTest, ValuesRoundTripIncludingUTF8AndNull)
{
    SQLiteDatabase db(file());
    db.execute(QStringLiteral("CREATE TABLE t (a, b, c, d)"));
    const QString text = QStringLiteral("Привет, 世界 🎉 'quoted'; DROP TABLE t; --");
    db.run(QStringLiteral("INSERT INTO t VALUES (?, ?, ?, ?)"),
           { SQLValue::integer(1LL << 40), SQLValue::real(0.25), SQLValue::text(text), SQLValue::null() });
    const auto rows = db.query(QStringLiteral("SELECT a, b, c, d FROM t"), {}, [](const SQLRow& r) {
        return std::tuple(r.integer(0), r.real(1), r.text(2), r.optionalText(3), r.text(3));
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), 1LL << 40);
    EXPECT_EQ(std::get<1>(rows[0]), 0.25);
    EXPECT_EQ(std::get<2>(rows[0]), text);
    EXPECT_EQ(std::get<3>(rows[0]), std::nullopt);
    EXPECT_EQ(std::get<4>(rows[0]), QString());
}

TEST_F(SQLiteDatabaseTest, InvalidUUIDColumnIsCorruptRecord)
{
    SQLiteDatabase db(file());
    EXPECT_THROW(db.query(QStringLiteral("SELECT 'nope'"), {}, [](const SQLRow& r) { return r.uuid(0); }), PersistenceError);
}

TEST_F(SQLiteDatabaseTest, FailingTransactionRollsBackWithTheStatementsError)
{
    SQLiteDatabase db(file());
    db.execute(QStringLiteral("CREATE TABLE t (x INTEGER UNIQUE)"));
    db.run(QStringLiteral("INSERT INTO t VALUES (1)"));
    try {
        db.transaction([&] {
            db.run(QStringLiteral("INSERT INTO t VALUES (2)"));
            db.run(QStringLiteral("INSERT INTO t VALUES (1)"));
        });
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.code, SQLITE_CONSTRAINT);
        EXPECT_TRUE(e.message.contains(QStringLiteral("UNIQUE")));
    }
    EXPECT_EQ(texts(db, QStringLiteral("SELECT x FROM t")), std::vector<QString> { QStringLiteral("1") });
    db.run(QStringLiteral("INSERT INTO t VALUES (3)")); // still usable
}

class MigrationsTest : public SQLiteDatabaseTest {
protected:
    static int version(SQLiteDatabase& db)
    {
        return static_cast<int>(db.query(QStringLiteral("PRAGMA user_version"), {}, [](const SQLRow& r) { return r.integer(0); }).front());
    }
    static std::vector<QString> schemaNames(SQLiteDatabase& db)
    {
        return texts(db, QStringLiteral("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
    }
    // The schema as the migrations up to `version` leave it.
    static void applyUpTo(SQLiteDatabase& db, int version)
    {
        db.transaction([&] {
            for (const auto& migration : Migrations::all()) {
                if (migration.version > version)
                    break;
                for (const auto& s : migration.statements)
                    db.execute(s);
            }
            db.execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
        });
    }
    static void applyFirst(SQLiteDatabase& db) { applyUpTo(db, 1); }
};

TEST_F(MigrationsTest, NewFileReachesVersionThree)
{
    SQLiteDatabase db(file());
    Migrations::migrate(db);
    EXPECT_EQ(version(db), 3);
    EXPECT_EQ(schemaNames(db), (std::vector<QString> { QStringLiteral("events"), QStringLiteral("events_by_position"),
                                                       QStringLiteral("screenshots"), QStringLiteral("screenshots_by_session"),
                                                       QStringLiteral("sessions") }));
}

TEST_F(MigrationsTest, VersionOneWithDataKeepsItsRows)
{
    SQLiteDatabase db(file());
    applyFirst(db);
    db.run(QStringLiteral("INSERT INTO sessions (id, started_at) VALUES ('A', 1.5)"));
    db.run(QStringLiteral("INSERT INTO events (id, session_id, timestamp, kind, payload) VALUES ('E', 'A', 2.5, 'error', '{}')"));
    Migrations::migrate(db);
    EXPECT_EQ(version(db), 3);
    EXPECT_EQ(texts(db, QStringLiteral("SELECT id || started_at FROM sessions")), std::vector<QString> { QStringLiteral("A1.5") });
    EXPECT_EQ(texts(db, QStringLiteral("SELECT id || session_id || payload FROM events")), std::vector<QString> { QStringLiteral("EA{}") });
    EXPECT_EQ(schemaNames(db).size(), 5u);
}

// The rows of a version-two file take their places in their sessions from the order they were written in,
// sessions interleaved.
TEST_F(MigrationsTest, VersionTwoEventsTakeTheirPlacesInWrittenOrder)
{
    SQLiteDatabase db(file());
    applyUpTo(db, 2);
    db.run(QStringLiteral("INSERT INTO sessions (id, started_at) VALUES ('A', 1), ('B', 2)"));
    for (const char* row : { "a0 A", "b0 B", "a1 A", "a2 A", "b1 B" }) {
        const QStringList parts = QString::fromUtf8(row).split(u' ');
        db.run(QStringLiteral("INSERT INTO events (id, session_id, timestamp, kind, payload) VALUES (?, ?, 0, 'error', '{}')"),
            { SQLValue::text(parts[0]), SQLValue::text(parts[1]) });
    }
    Migrations::migrate(db);
    EXPECT_EQ(version(db), 3);
    EXPECT_EQ(texts(db, QStringLiteral("SELECT id || ':' || position FROM events ORDER BY seq")),
        (std::vector<QString> { QStringLiteral("a0:0"), QStringLiteral("b0:0"), QStringLiteral("a1:1"), QStringLiteral("a2:2"),
            QStringLiteral("b1:1") }));
}

TEST_F(MigrationsTest, CurrentFileIsNotWritten)
{
    {
        SQLiteDatabase db(file());
        Migrations::migrate(db);
    }
    SQLiteDatabase db(file());
    const int before = sqlite3_total_changes(db.handle());
    Migrations::migrate(db);
    EXPECT_EQ(sqlite3_total_changes(db.handle()), before);
    EXPECT_EQ(version(db), 3);
}

TEST_F(MigrationsTest, FutureFileIsRefusedUntouched)
{
    SQLiteDatabase db(file());
    db.execute(QStringLiteral("CREATE TABLE future (x); PRAGMA user_version = 4"));
    try {
        Migrations::migrate(db);
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e, PersistenceError::unsupportedSchemaVersion(4, 3));
        EXPECT_EQ(e.description(), QStringLiteral("Database schema version (4) is newer than the app supports (3)"));
    }
    EXPECT_EQ(version(db), 4);
    EXPECT_EQ(schemaNames(db), std::vector<QString> { QStringLiteral("future") });
}

TEST_F(MigrationsTest, FailingMigrationStaysAtTheEarlierVersion)
{
    SQLiteDatabase db(file());
    applyFirst(db);
    db.execute(QStringLiteral("CREATE TABLE screenshots (x)"));
    try {
        Migrations::migrate(db);
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind, PersistenceError::Kind::sqlite);
        EXPECT_TRUE(e.message.contains(QStringLiteral("already exists")));
    }
    EXPECT_EQ(version(db), 1);
}
