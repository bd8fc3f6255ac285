#pragma once

#include "core/task.h"
#include "lib/database/sqlite_access.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The cell reference database: one table per cell, named by the cell's name, with rows mapping the
// three index bytes a reference has in the English edition (`en`) to those of the French edition
// (`fr`), both stored as blobs.

// Lists the names of the database's tables, in the order SQLite yields them.
core::Task<std::vector<std::string>> listTables(SqliteConnection& connection);
// The same listing, at once on the calling thread.
std::vector<std::string> listTablesNow(SqliteConnection& connection);

// The "fr" value of the first row whose `en` equals a three-byte blob. Only a blob of three bytes is
// usable; the caller rejects anything else, so only its type and length are kept otherwise.
struct FrValue {
    enum class Type : std::uint8_t { null, integer, real, text, blob };
    Type type = Type::null;
    std::array<std::uint8_t, 3> bytes{}; // of a blob three bytes long
    std::uint32_t length = 0;            // of a blob (SQLite's are below 2^31 bytes)
};

// The value's type in words, for an error: "null", "an integer", "a real number", "a text", "a blob".
std::string describeValue(const FrValue& value);

// Looks up references of one run. Gives exactly what the statement
//   SELECT fr FROM "<cell>" WHERE en = ?   (the three bytes bound as a blob)
// gives as its first row, but reads each table only once: the rows are read on the first lookup in a
// cell in table order, which is the order the statement yields its rows in whenever SQLite answers
// it with a plain scan of the table. A table that SQLite would search through an index (in which the
// order of equal rows can differ) is answered by running the statement for each lookup instead.
class CellLookup {
public:
    struct Table {
        std::string cell;
        bool perLookup = false;                              // SQLite might search an index
        std::vector<std::pair<std::uint32_t, FrValue>> rows; // first row for each three-byte en, by en
    };

    explicit CellLookup(SqliteConnection& connection) : connection_(connection) {}

    // The table of `cell` once it has been read, so that find() answers without waiting; or null.
    Table* readTable(const std::string& cell);
    // Reads the table of `cell` (or finds that lookups in it need a statement each). Throws SqlError.
    Table& prepare(const std::string& cell);
    // The "fr" value of the first row for `index`, or null when there is none. The value stays valid
    // until the next find(). Throws SqlError.
    const FrValue* find(Table& table, std::array<std::uint8_t, 3> index);

    // Hands over the prepared table of `cell` (null when it is not prepared), for a lookup of the same
    // database on another connection: a table read by one of a few reader connections. A table of
    // the same cell that the lookup has already stays (it may be in use).
    std::unique_ptr<Table> release(const std::string& cell);
    void adopt(std::unique_ptr<Table> table);

private:
    SqliteConnection& connection_;
    // Tables that SQLite might answer through an index (or that are no plain rowid tables); known
    // after the first prepare().
    bool schemaRead_ = false;
    std::vector<std::string> searchedTables_;
    std::unordered_map<std::string, std::unique_ptr<Table>> tables_;
    FrValue lastFound_;
};

// A table name as an SQL identifier: in double quotes, each `"` doubled.
std::string quoteIdentifier(const std::string& name);

// The table of interior names: columns en and fr (text), English -> French. Its name holds an
// apostrophe, and cells reach their tables with every apostrophe turned into "%", so no cell can
// name it and the patch never reads it as a cell's table.
extern const char* const interiorNamesTable;

// The rule for one reference in a cell whose table has a row for its index bytes: the first row's fr
// value must be a blob of three bytes; when they differ from the index bytes, they replace them
// (the high byte, the master's, stays). The run's step and its walk in stretches both apply it.
struct RowVerdict {
    enum class Kind : std::uint8_t { keep, rewrite, notBlob, wrongLength } kind = Kind::keep;
    std::uint32_t newIndex = 0; // for rewrite: `oldIndex` with its three low bytes replaced
};
inline RowVerdict verdictOf(const FrValue& fr, std::array<std::uint8_t, 3> index, std::uint32_t oldIndex)
{
    if (fr.type != FrValue::Type::blob)
        return {RowVerdict::Kind::notBlob};
    if (fr.length != 3)
        return {RowVerdict::Kind::wrongLength};
    if (fr.bytes == index)
        return {RowVerdict::Kind::keep};
    return {RowVerdict::Kind::rewrite, (oldIndex & 0xFF000000u) | std::uint32_t(fr.bytes[0]) | std::uint32_t(fr.bytes[1]) << 8 |
                                           std::uint32_t(fr.bytes[2]) << 16};
}
