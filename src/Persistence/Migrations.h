#pragma once

#include <QStringList>

#include <vector>

namespace tessary {

class SQLiteDatabase;

// One schema step: its statements run in one transaction together with the user_version stamp.
struct Migration {
    int version = 0;
    QStringList statements;

    bool operator==(const Migration&) const = default;
};

// The schema of "sessions.sqlite" and how an older file is brought up to it.
namespace Migrations {

// Ascending by version; the last one is the current schema.
const std::vector<Migration>& all();
int latestVersion();

// Applies every migration newer than the file's user_version, each in its own transaction. A file from a
// newer build fails with unsupportedSchemaVersion and is left untouched.
void migrate(SQLiteDatabase& database);

} // namespace Migrations
} // namespace tessary
