#include "bench/plugin_gen.h"

#include "lib/database/cell_database.h"
#include "lib/files/text_conversion.h"

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

[[noreturn]] void fail(sqlite3* db, const std::string& path, const std::string& what)
{
    throw std::runtime_error("cannot " + what + " in database " + path + ": " + sqlite3_errmsg(db));
}

void execute(sqlite3* db, const std::string& path, const std::string& sql)
{
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, path, "run \"" + sql + "\"");
}

} // namespace

void writeDatabase(const std::string& path, const std::vector<CellTable>& tables)
{
    // An old file would still hold its tables and make CREATE TABLE fail.
    std::remove(path.c_str());
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before rc is tested, since SQLite usually hands out a handle even when opening fails,
    // and it must be closed.
    Database db(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot create database " + path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    execute(db.get(), path, "PRAGMA journal_mode=OFF");
    execute(db.get(), path, "PRAGMA synchronous=OFF");
    execute(db.get(), path, "BEGIN");
    for (const auto& table : tables) {
        std::string name = quoteIdentifier(latin1ToUtf8(table.name));
        execute(db.get(), path, "CREATE TABLE " + name + " (en BLOB, fr BLOB)");
        sqlite3_stmt* rawInsert = nullptr;
        std::string insert = "INSERT INTO " + name + " (en, fr) VALUES (?, ?)";
        if (sqlite3_prepare_v2(db.get(), insert.c_str(), -1, &rawInsert, nullptr) != SQLITE_OK)
            fail(db.get(), path, "prepare \"" + insert + "\"");
        // Declared after db and so finalized before it: sqlite3_close refuses to close while a
        // statement is open.
        Statement statement(rawInsert);
        for (const auto& row : table.rows) {
            // SQLITE_STATIC makes SQLite read the row's bytes in place, so they must stay
            // unchanged until the step is done.
            sqlite3_bind_blob(rawInsert, 1, row.en.data(), int(row.en.size()), SQLITE_STATIC);
            sqlite3_bind_blob(rawInsert, 2, row.fr.data(), int(row.fr.size()), SQLITE_STATIC);
            if (sqlite3_step(rawInsert) != SQLITE_DONE)
                fail(db.get(), path, "insert a row into table " + name);
            sqlite3_reset(rawInsert);
        }
    }
    execute(db.get(), path, "COMMIT");
}
