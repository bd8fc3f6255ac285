#include "testing/database_builders.h"

#include "lib/database/cell_database.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace {
// sqlite3_open creates a missing file. The returned pointer closes the connection when it goes out
// of scope, also during a throw.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> openForTest(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    return {db, sqlite3_close};
}
} // namespace

void runSql(const std::string& path, const std::string& sql)
{
    auto db = openForTest(path);
    char* error = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied before being freed and then thrown.
        std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw std::runtime_error("sql failed: " + message);
    }
}

void insertRow(const std::string& path, const std::string& table, const Bytes& en, const Bytes& fr)
{
    auto db = openForTest(path);
    // A table name cannot be a bound parameter, so it is quoted into the text.
    std::string sql = "INSERT INTO " + quoteIdentifier(table) + " (en, fr) VALUES (?, ?)";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    sqlite3_bind_blob(statement, 1, en.data(), int(en.size()), SQLITE_TRANSIENT);
    if (fr.empty())
        sqlite3_bind_zeroblob(statement, 2, 0); // a NULL pointer would bind NULL, not an empty blob
    else
        sqlite3_bind_blob(statement, 2, fr.data(), int(fr.size()), SQLITE_TRANSIENT);
    int status = sqlite3_step(statement);
    // Finalized before the status is checked, because sqlite3_close refuses a connection that
    // still has statements.
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE)
        throw std::runtime_error("insert failed");
}
