#pragma once

#include "core/task.h"
#include "lib/sqlite_access.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The cell reference database: one table per cell, named by the cell's name, with rows mapping the
// three index bytes a reference has in the English edition (`en`) to those of the French edition
// (`fr`), both stored as blobs.

// Lists the names of the database's tables, in the order SQLite yields them.
core::Task<std::vector<std::string>> listTables(SqliteConnection& connection);

// The "fr" value of the first row whose `en` equals a three-byte blob: a blob or, when the table
// holds something else there, the value as it is (the caller rejects it).
using FrValue = SqlValue;

// Looks up references of one run. Gives exactly what the statement
//   SELECT fr FROM "<cell>" WHERE en = ?   (the three bytes bound as a blob)
// gives as its first row, but reads each table only once: the rows are read on the first lookup in a
// cell in table order, which is the order the statement yields its rows in whenever SQLite answers
// it with a plain scan of the table. A table that SQLite would search through an index (in which the
// order of equal rows can differ) is answered by running the statement for each lookup instead.
class CellLookup {
public:
    explicit CellLookup(SqliteConnection& connection) : connection_(connection) {}

    // Whether the table of `cell` has been read, so that find() answers without waiting.
    bool ready(const std::string& cell) const;
    // Reads the table of `cell` (or finds that lookups in it need a statement each). Throws SqlError.
    void prepare(const std::string& cell);
    // The lookup itself; `prepare` must have run for `cell`. Throws SqlError.
    std::optional<FrValue> find(const std::string& cell, std::array<std::uint8_t, 3> index);

private:
    struct Table {
        bool perLookup = false;
        std::unordered_map<std::uint32_t, FrValue> rows;
    };
    SqliteConnection& connection_;
    std::unordered_map<std::string, Table> tables_;
};

// A table name as an SQL identifier: in double quotes, each `"` doubled.
std::string quoteIdentifier(const std::string& name);
