/*
 * Wraps one SQLite connection: it opens the database file, applies the connection's settings, runs
 * SQL and turns SQLite result codes into PersistenceError exceptions. Statements with bound values
 * go through prepare, bindValues and sqlite3_step, with a guard that finalises them; execute hands
 * its SQL straight to sqlite3_exec. Rows reach callers as SQLRow views that read the statement's
 * current row. Everything shares the single handle, whose last error is also where messages come
 * from, so a message is read before further calls on it.
 */
#include "Persistence/SQLiteDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// Finalises a statement on every path out of a call.
struct StatementGuard {
    sqlite3_stmt* statement;
    ~StatementGuard() { sqlite3_finalize(statement); }
};

} // namespace

SQLiteDatabase::SQLiteDatabase(const QString& path, std::chrono::milliseconds busyTimeout)
{
    const QByteArray file = path.toUtf8();
    // Created by us first, so it is 0600 from its first byte; SQLite gives its -wal and -shm files the
    // database file's mode.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);

    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(file.constData(), &db, flags, nullptr);
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied out before that close.
    if (rc != SQLITE_OK || !db) {
        const QString message
            = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("could not open ") + path;
        if (db)
            sqlite3_close(db);
        throw PersistenceError::sqlite(rc, message);
    }
    handle_ = db;
    ::chmod(file.constData(), 0600); // best effort, also for a file that already existed

    // A throw from here leaves the constructor: close the connection ourselves.
    try {
        // First: switching to the write-ahead log takes a lock too.
        setBusyTimeout(busyTimeout);
        execute(QStringLiteral("PRAGMA secure_delete = ON"));
        execute(QStringLiteral("PRAGMA foreign_keys = ON"));
        execute(QStringLiteral("PRAGMA journal_mode = WAL"));
        execute(QStringLiteral("PRAGMA synchronous = FULL"));
    } catch (...) {
        // The destructor does not run for an object whose constructor threw.
        sqlite3_close(handle_);
        handle_ = nullptr;
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase()
{
    if (handle_)
        sqlite3_close(handle_);
}

QString SQLiteDatabase::errorMessage() const
{
    return QString::fromUtf8(sqlite3_errmsg(handle_));
}

void SQLiteDatabase::execute(const QString& sql)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(handle_, sql.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const QString text = message ? QString::fromUtf8(message) : errorMessage();
        sqlite3_free(message);
        throw PersistenceError::sqlite(rc, text);
    }
    sqlite3_free(message);
}

sqlite3_stmt* SQLiteDatabase::prepare(const QString& sql)
{
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(handle_, sql.toUtf8().constData(), -1, &statement, nullptr);
    // SQL that is empty or only a comment compiles to a null statement with SQLITE_OK, hence the
    // second test.
    if (rc != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        throw PersistenceError::sqlite(rc, errorMessage());
    }
    return statement;
}

void SQLiteDatabase::bindValues(const std::vector<SQLValue>& values, sqlite3_stmt* statement)
{
    // Parameters count from 1, while SQLRow columns count from 0.
    int index = 1;
    for (const SQLValue& v : values) {
        int rc = SQLITE_OK;
        if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
            rc = sqlite3_bind_int64(statement, index, *i);
        } else if (const auto* d = std::get_if<double>(&v.value)) {
            rc = sqlite3_bind_double(statement, index, *d);
        } else if (const auto* t = std::get_if<QString>(&v.value)) {
            const QByteArray utf8 = t->toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, because utf8 is gone before the
            // statement is stepped.
            rc = sqlite3_bind_text(
                statement, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(statement, index);
        }
        if (rc != SQLITE_OK)
            throw PersistenceError::sqlite(rc, errorMessage());
        ++index;
    }
}

int SQLiteDatabase::run(const QString& sql, const std::vector<SQLValue>& bind)
{
    StatementGuard guard { prepare(sql) };
    bindValues(bind, guard.statement);
    const int rc = sqlite3_step(guard.statement);
    if (rc != SQLITE_DONE)
        throw PersistenceError::sqlite(rc, errorMessage());
    // Rows removed by a foreign key's cascade are not counted: deleting one parent with 40
    // children returns 1.
    return sqlite3_changes(handle_);
}

void SQLiteDatabase::forEachRow(
    const QString& sql, const std::vector<SQLValue>& bind, const std::function<void(const SQLRow&)>& f)
{
    StatementGuard guard { prepare(sql) };
    bindValues(bind, guard.statement);
    for (;;) {
        const int rc = sqlite3_step(guard.statement);
        if (rc == SQLITE_DONE)
            return;
        if (rc != SQLITE_ROW)
            throw PersistenceError::sqlite(rc, errorMessage());
        // The view is good only during this call, as the next step replaces the row. If f throws,
        // the guard still finalises the statement.
        f(SQLRow(guard.statement));
    }
}

void SQLiteDatabase::transaction(const std::function<void()>& body)
{
    // Taking the write lock here makes a busy database fail before body has run. It stays outside
    // the try, since a failed BEGIN leaves nothing of ours to roll back.
    execute(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        body();
        // Inside the try because a COMMIT refused as busy leaves the transaction open until the
        // ROLLBACK.
        execute(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            execute(QStringLiteral("ROLLBACK"));
        } catch (...) {
            // the body's or the commit's error is the one that matters
        }
        throw;
    }
}

void SQLiteDatabase::setBusyTimeout(std::chrono::milliseconds timeout)
{
    // Keeps the count within int: -5 becomes 0, and 3000000000 becomes 2147483647.
    const auto ms
        = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max());
    const int rc = sqlite3_busy_timeout(handle_, static_cast<int>(ms));
    if (rc != SQLITE_OK)
        throw PersistenceError::sqlite(rc, errorMessage());
}

QString SQLRow::text(int column) const
{
    // Fetched before the byte count, since this call may convert the value to UTF-8 and the count
    // must describe the converted text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (!bytes)
        return {};
    return QString::fromUtf8(bytes, sqlite3_column_bytes(statement_, column));
}

std::optional<QString> SQLRow::optionalText(int column) const
{
    // The type is tested first because text alone cannot tell NULL from an empty string.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return std::nullopt;
    return text(column);
}

double SQLRow::real(int column) const
{
    return sqlite3_column_double(statement_, column);
}

std::int64_t SQLRow::integer(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

QUuid SQLRow::uuid(int column) const
{
    const QString t = text(column);
    const QUuid id = QUuid::fromString(t);
    // NULL and malformed text both parse to the null UUID, so both are rejected here.
    if (id.isNull())
        throw PersistenceError::corruptRecord(QStringLiteral("invalid UUID"));
    return id;
}

} // namespace tessary
