#include "Persistence/Migrations.h"

#include "Persistence/SQLiteDatabase.h"

namespace tessary::Migrations {

const std::vector<Migration>& all()
{
    static const std::vector<Migration> migrations {
        Migration { 1,
                    {
                        QStringLiteral("CREATE TABLE sessions (\n"
                                       "    id TEXT PRIMARY KEY,\n"
                                       "    started_at REAL NOT NULL\n"
                                       ")"),
                        QStringLiteral("CREATE TABLE events (\n"
                                       "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                       "    id TEXT NOT NULL UNIQUE,\n"
                                       "    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
                                       "    timestamp REAL NOT NULL,\n"
                                       "    kind TEXT NOT NULL,\n"
                                       "    payload TEXT NOT NULL\n"
                                       ")"),
                        QStringLiteral("CREATE INDEX events_by_session ON events(session_id, seq)"),
                    } },
        Migration { 2,
                    {
                        QStringLiteral("CREATE TABLE screenshots (\n"
                                       "    id TEXT PRIMARY KEY,\n"
                                       "    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
                                       "    relative_path TEXT NOT NULL,\n"
                                       "    mime_type TEXT NOT NULL,\n"
                                       "    name TEXT,\n"
                                       "    byte_count INTEGER NOT NULL,\n"
                                       "    created_at REAL NOT NULL\n"
                                       ")"),
                        QStringLiteral("CREATE INDEX screenshots_by_session ON screenshots(session_id)"),
                    } },
        // Each event's place in its session, as appended: an event written late (kept in the file beside the
        // database, recorded at the next start) goes back between its neighbours. Rows of earlier versions
        // take their place from the order they were written in.
        Migration { 3,
                    {
                        QStringLiteral("ALTER TABLE events ADD COLUMN position INTEGER"),
                        QStringLiteral("UPDATE events SET position = r.place\n"
                                       "FROM (SELECT seq, ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY seq) - 1\n"
                                       "      AS place FROM events) AS r\n"
                                       "WHERE r.seq = events.seq"),
                        QStringLiteral("DROP INDEX events_by_session"),
                        QStringLiteral("CREATE INDEX events_by_position ON events(session_id, position, seq)"),
                    } },
    };
    return migrations;
}

int latestVersion() { return all().back().version; }

void migrate(SQLiteDatabase& database)
{
    const auto versions = database.query(QStringLiteral("PRAGMA user_version"), {},
                                         [](const SQLRow& row) { return static_cast<int>(row.integer(0)); });
    const int current = versions.empty() ? 0 : versions.front();
    const int latest = latestVersion();
    if (current > latest)
        throw PersistenceError::unsupportedSchemaVersion(current, latest);
    for (const Migration& migration : all()) {
        if (migration.version <= current)
            continue;
        database.transaction([&] {
            for (const QString& statement : migration.statements)
                database.execute(statement);
            // A number from our own table, not outside input; PRAGMA takes no bound parameters.
            database.execute(QStringLiteral("PRAGMA user_version = %1").arg(migration.version));
        });
    }
}

} // namespace tessary::Migrations
