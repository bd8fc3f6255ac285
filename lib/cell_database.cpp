/*
 * Finds the replacement value for a three-byte index in the SQLite table that bears a cell's name.
 * For each cell, prepare() asks SQLite how it would run the lookup, then either copies the table
 * into memory or marks it to be queried each time. find() answers from whichever was chosen, so
 * prepare() must have succeeded for that cell first. Both ways aim at the first row the plain
 * SELECT would yield.
 */
#include "lib/cell_database.h"

#include <sqlite3.h>

#include <cassert>

namespace {

// Low byte first: 2A 01 00 gives 0x12A. The top byte stays zero, so different triples never share
// a key.
std::uint32_t keyOf(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16;
}

// A table name cannot be a bound parameter, so it is quoted into the text; the index is bound.
std::string lookupStatement(const std::string& cell)
{
    return "SELECT fr FROM " + quoteIdentifier(cell) + " WHERE en = ?";
}

} // namespace

// Doubling inner quotes keeps the name one identifier: a"b becomes "a""b".
std::string quoteIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

// Names are accepted as text or blob, and a value of another type is skipped. The connection is
// held by reference across the await, so it must outlive the task.
core::Task<std::vector<std::string>> listTables(SqliteConnection& connection)
{
    auto rows = co_await connection.query("SELECT name FROM sqlite_schema WHERE type='table'");
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (auto& row : rows) {
        auto& value = row.at("name");
        if (auto* text = std::get_if<std::string>(&value))
            names.push_back(*text);
        else if (auto* blob = std::get_if<SqlBlob>(&value))
            names.emplace_back(blob->begin(), blob->end());
    }
    co_return names;
}

bool CellLookup::ready(const std::string& cell) const
{
    return tables_.contains(cell);
}

// The entry is stored last, so when a statement throws, the cell stays unprepared and a later call
// tries again. Copied rows do not follow later changes to the table.
void CellLookup::prepare(const std::string& cell)
{
    if (ready(cell))
        return;
    Table table;
    // The plan shows whether SQLite would scan the table (rows in table order) or search an index.
    // Preparing it also fails exactly as the lookup would (a missing table or column).
    auto plan = connection_.queryNow("EXPLAIN QUERY PLAN " + lookupStatement(cell), {SqlBlob{0, 0, 0}});
    for (auto& step : plan) {
        auto detail = step.find("detail");
        auto* text = detail == step.end() ? nullptr : std::get_if<std::string>(&detail->second);
        // One step that is not a plain table scan is enough to query per lookup: with duplicate en
        // values an index may yield another row first than table order does.
        if (!text || text->rfind("SCAN", 0) != 0 || text->find("INDEX") != std::string::npos)
            table.perLookup = true;
    }
    if (!table.perLookup) {
        sqlite3_stmt* raw = nullptr;
        // NOT INDEXED keeps SQLite from reading through an index, so rows arrive in table order.
        std::string sql = "SELECT en, fr FROM " + quoteIdentifier(cell) + " NOT INDEXED";
        sqlite3* db = connection_.handle();
        if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
            throw SqlError(sqlite3_errmsg(db));
        // Finalizes the statement on the throwing path as well.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
        int status;
        while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
            if (sqlite3_column_type(raw, 0) != SQLITE_BLOB || sqlite3_column_bytes(raw, 0) != 3)
                continue; // only a three-byte blob can equal the bound index bytes
            auto key = keyOf(static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 0)));
            if (table.rows.contains(key))
                continue; // the first row yielded counts
            FrValue fr;
            switch (sqlite3_column_type(raw, 1)) {
            case SQLITE_BLOB: {
                // SQLite's pointer holds only until the next step, so the bytes are copied. An
                // empty blob makes an empty range.
                auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 1));
                fr = SqlBlob(data, data + sqlite3_column_bytes(raw, 1));
                break;
            }
            case SQLITE_INTEGER:
                fr = std::int64_t(sqlite3_column_int64(raw, 1));
                break;
            case SQLITE_FLOAT:
                fr = sqlite3_column_double(raw, 1);
                break;
            case SQLITE_TEXT:
                // The explicit length keeps text with embedded zero bytes whole.
                fr = std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)), std::size_t(sqlite3_column_bytes(raw, 1)));
                break;
            default:
                fr = SqlNull{};
            }
            table.rows.emplace(key, std::move(fr));
        }
        // The loop also ends on an error, and a half-read table must not be stored as complete.
        if (status != SQLITE_DONE)
            throw SqlError(sqlite3_errmsg(db));
    }
    tables_.emplace(cell, std::move(table));
}

std::optional<FrValue> CellLookup::find(const std::string& cell, std::array<std::uint8_t, 3> index)
{
    auto found = tables_.find(cell);
    assert(found != tables_.end() && "prepare() runs before find()");
    if (found->second.perLookup) {
        auto rows = connection_.queryNow(lookupStatement(cell), {SqlBlob(index.begin(), index.end())});
        if (rows.empty())
            return std::nullopt;
        auto fr = rows.front().find("fr");
        // An empty optional means no matching row, while SqlNull means a row without a value;
        // callers can tell them apart.
        return fr == rows.front().end() ? FrValue{SqlNull{}} : fr->second;
    }
    auto row = found->second.rows.find(keyOf(index.data()));
    if (row == found->second.rows.end())
        return std::nullopt;
    return row->second;
}
