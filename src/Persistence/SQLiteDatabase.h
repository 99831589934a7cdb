#pragma once

#include "Persistence/PersistenceError.h"

#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessary {

// A value bound to a statement parameter.
struct SQLValue {
    struct Null {
        bool operator==(const Null&) const = default;
    };
    std::variant<std::int64_t, double, QString, Null> value;

    static SQLValue integer(std::int64_t v) { return { v }; }
    static SQLValue real(double v) { return { v }; }
    static SQLValue text(QString v) { return { std::move(v) }; }
    static SQLValue null() { return { Null {} }; }

    bool operator==(const SQLValue&) const = default;
};

// The current row of a running query, by 0-based column.
class SQLRow {
public:
    explicit SQLRow(sqlite3_stmt* statement)
        : statement_(statement)
    {
    }

    QString text(int column) const; // NULL reads as empty text
    std::optional<QString> optionalText(int column) const; // NULL reads as none
    double real(int column) const;
    std::int64_t integer(int column) const;
    QUuid uuid(int column) const; // throws corruptRecord("invalid UUID")

private:
    sqlite3_stmt* statement_;
};

// One SQLite connection with fixed settings; every failure is a PersistenceError carrying SQLite's code
// and message. Values only ever reach SQL through bound parameters. Not thread-safe by design: its owner
// calls it from one executor.
class SQLiteDatabase {
public:
    // How long a statement waits for another connection's lock before it fails with SQLITE_BUSY. Another
    // program's write (a database browser, a backup tool, a checkpoint) usually ends within moments; a
    // longer hold is the session store's to ride out with its retries, not a wait that holds up a write.
    static constexpr std::chrono::milliseconds defaultBusyTimeout { 2000 };

    // Opens or creates the file (0600), then the busy timeout, secure delete, foreign keys, write-ahead
    // log, full sync.
    explicit SQLiteDatabase(const QString& path, std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // One or more statements without values or results.
    void execute(const QString& sql);
    // One statement run to completion; the number of rows it changed. A statement yielding a row fails.
    int run(const QString& sql, const std::vector<SQLValue>& bind = {});
    // Every row mapped, in order; a failure of map ends the query with it.
    template <class F>
    auto query(const QString& sql, const std::vector<SQLValue>& bind, F map)
        -> std::vector<std::invoke_result_t<F&, const SQLRow&>>
    {
        std::vector<std::invoke_result_t<F&, const SQLRow&>> out;
        forEachRow(sql, bind, [&](const SQLRow& row) { out.push_back(map(row)); });
        return out;
    }
    // BEGIN IMMEDIATE, body, COMMIT; ROLLBACK when the body or the commit fails (the first error wins).
    void transaction(const std::function<void()>& body);
    // From now on; zero fails at once on a lock.
    void setBusyTimeout(std::chrono::milliseconds timeout);

    sqlite3* handle() const { return handle_; }

private:
    sqlite3_stmt* prepare(const QString& sql);
    void bindValues(const std::vector<SQLValue>& values, sqlite3_stmt* statement);
    void forEachRow(
        const QString& sql, const std::vector<SQLValue>& bind, const std::function<void(const SQLRow&)>& f);
    QString errorMessage() const;

    sqlite3* handle_ = nullptr;
};

} // namespace tessary
