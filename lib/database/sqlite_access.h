#pragma once

#include "core/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

// Our access layer over SQLite: one connection per path for the process, raw statements with
// positional parameters, rows by column name, every operation asynchronous (carried out on the
// worker thread while the caller waits).

struct SqlNull {
    bool operator==(const SqlNull&) const = default;
};
using SqlBlob = std::vector<std::uint8_t>;
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::map<std::string, SqlValue, std::less<>>;

// A failure of SQLite or of opening the file, with SQLite's own message.
class SqlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SqliteConnection {
public:
    enum class Access { readWrite, readOnly };
    // Opens the file with a busy timeout of busyTimeoutMs; throws SqlError. readWrite creates the file
    // and may be shared between threads; readOnly opens an existing file for one thread at a time.
    explicit SqliteConnection(std::string path, Access access = Access::readWrite);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_.get(); }

    // Runs `sql` with `parameters` bound in order (?1, ?2, ...) and returns every row. Blocking.
    std::vector<SqlRow> queryNow(const std::string& sql, const std::vector<SqlValue>& parameters = {});
    // The same on the worker thread.
    core::Task<std::vector<SqlRow>> query(std::string sql, std::vector<SqlValue> parameters = {});

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::string path_;
    std::unique_ptr<sqlite3, Closer> db_;
};

// A read transaction on a connection, from construction to destruction: every statement in between
// reads one state of the database even while other processes commit. Throws SqlError when it
// cannot begin.
class ReadTransaction {
public:
    explicit ReadTransaction(SqliteConnection& connection);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    SqliteConnection& connection_;
};

// How long a statement waits for a lock that another connection holds before it fails with
// "database is locked".
inline constexpr int busyTimeoutMs = 5000;

// The connection for `path`, opened on first use and kept until the process ends: a later call for
// the same path gives the same connection. When no file exists at the path, its folder is created
// first (a failure to create it is left for opening to report).
core::Task<SqliteConnection*> openDatabase(std::string path);
SqliteConnection& openDatabaseNow(const std::string& path);
