#include "lib/database/cell_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>


namespace {

std::uint32_t keyOf(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16;
}

std::string lookupStatement(const std::string& cell)
{
    return "SELECT fr FROM " + quoteIdentifier(cell) + " WHERE en = ?";
}

constexpr const char* listTablesStatement = "SELECT name FROM sqlite_schema WHERE type='table'";

// The names a listing gave (a name stored as a blob is read as its bytes).
std::vector<std::string> tableNames(const std::vector<SqlRow>& rows)
{
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (auto& row : rows) {
        auto& value = row.at("name");
        if (auto* text = std::get_if<std::string>(&value))
            names.push_back(*text);
        else if (auto* blob = std::get_if<SqlBlob>(&value))
            names.emplace_back(blob->begin(), blob->end());
    }
    return names;
}

} // namespace

const char* const interiorNamesTable = "interior names 'en' -> 'fr'";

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

core::Task<std::vector<std::string>> listTables(SqliteConnection& connection)
{
    co_return tableNames(co_await connection.query(listTablesStatement));
}

std::vector<std::string> listTablesNow(SqliteConnection& connection)
{
    return tableNames(connection.queryNow(listTablesStatement));
}

namespace {

std::string lowered(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

FrValue frOf(sqlite3_stmt* statement, int column)
{
    FrValue fr;
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_BLOB: {
        fr.type = FrValue::Type::blob;
        fr.length = std::uint32_t(sqlite3_column_bytes(statement, column));
        if (fr.length == 3)
            std::memcpy(fr.bytes.data(), sqlite3_column_blob(statement, column), 3);
        break;
    }
    case SQLITE_INTEGER:
        fr.type = FrValue::Type::integer;
        break;
    case SQLITE_FLOAT:
        fr.type = FrValue::Type::real;
        break;
    case SQLITE_TEXT:
        fr.type = FrValue::Type::text;
        break;
    default:
        fr.type = FrValue::Type::null;
    }
    return fr;
}

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Statement prepareStatement(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
        throw SqlError(sqlite3_errmsg(db));
    return Statement(raw);
}

} // namespace

CellLookup::Table* CellLookup::readTable(const std::string& cell)
{
    auto found = tables_.find(cell);
    return found == tables_.end() ? nullptr : found->second.get();
}

CellLookup::Table& CellLookup::prepare(const std::string& cell)
{
    if (Table* known = readTable(cell))
        return *known;
    sqlite3* db = connection_.handle();
    if (!schemaRead_) {
        // Without an index, a rowid table answers "WHERE en = ?" with a scan in rowid order, the order
        // in which it is read here. Any index, a WITHOUT ROWID table or a virtual table could change
        // that order, so such tables get a statement for each lookup.
        // (LIKE is blind to ASCII case, as the words are.) SQLite picks them out of the schema: one
        // of many thousands of tables would cost more to copy out and look through here.
        auto schema = prepareStatement(
            db, "SELECT tbl_name FROM sqlite_schema WHERE type = 'index' OR sql LIKE '%without%' OR sql LIKE '%virtual%'");
        int status;
        while ((status = sqlite3_step(schema.get())) == SQLITE_ROW) {
            auto value = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 0));
            searchedTables_.push_back(lowered(value ? std::string(value) : std::string()));
        }
        if (status != SQLITE_DONE)
            throw SqlError(sqlite3_errmsg(db));
        schemaRead_ = true;
    }
    auto created = std::make_unique<Table>();
    Table& table = *created;
    table.cell = cell;
    table.perLookup = std::find(searchedTables_.begin(), searchedTables_.end(), lowered(cell)) != searchedTables_.end();
    if (table.perLookup) {
        // Fails as the lookup would when the table lacks a column.
        prepareStatement(db, lookupStatement(cell));
    } else {
        auto statement = prepareStatement(db, "SELECT en, fr FROM " + quoteIdentifier(cell));
        sqlite3_stmt* raw = statement.get();
        int status;
        while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
            if (sqlite3_column_type(raw, 0) != SQLITE_BLOB || sqlite3_column_bytes(raw, 0) != 3)
                continue; // only a three-byte blob can equal the bound index bytes
            table.rows.emplace_back(keyOf(static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 0))), frOf(raw, 1));
        }
        if (status != SQLITE_DONE)
            throw SqlError(sqlite3_errmsg(db));
        // The first row yielded for each en counts. Tables are mostly stored in the order of their
        // index bytes already.
        auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(table.rows.begin(), table.rows.end(), byKey))
            std::stable_sort(table.rows.begin(), table.rows.end(), byKey);
        auto last = std::unique(table.rows.begin(), table.rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
        table.rows.erase(last, table.rows.end());
    }
    tables_.emplace(cell, std::move(created));
    return table;
}

const FrValue* CellLookup::find(Table& table, std::array<std::uint8_t, 3> index)
{
    if (table.perLookup) {
        auto statement = prepareStatement(connection_.handle(), lookupStatement(table.cell));
        sqlite3_bind_blob(statement.get(), 1, index.data(), 3, SQLITE_TRANSIENT);
        int status = sqlite3_step(statement.get());
        if (status == SQLITE_DONE)
            return nullptr;
        if (status != SQLITE_ROW)
            throw SqlError(sqlite3_errmsg(connection_.handle()));
        lastFound_ = frOf(statement.get(), 0);
        return &lastFound_;
    }
    auto key = keyOf(index.data());
    auto row = std::lower_bound(table.rows.begin(), table.rows.end(), key, [](const auto& entry, std::uint32_t k) { return entry.first < k; });
    return row == table.rows.end() || row->first != key ? nullptr : &row->second;
}

std::unique_ptr<CellLookup::Table> CellLookup::release(const std::string& cell)
{
    auto found = tables_.find(cell);
    if (found == tables_.end())
        return nullptr;
    auto table = std::move(found->second);
    tables_.erase(found);
    return table;
}

void CellLookup::adopt(std::unique_ptr<Table> table)
{
    std::string cell = table->cell;
    tables_.try_emplace(std::move(cell), std::move(table));
}

std::string describeValue(const FrValue& value)
{
    switch (value.type) {
    case FrValue::Type::null:
        return "null";
    case FrValue::Type::integer:
        return "an integer";
    case FrValue::Type::real:
        return "a real number";
    case FrValue::Type::text:
        return "a text";
    case FrValue::Type::blob:
        return "a blob";
    }
    return "unknown";
}
