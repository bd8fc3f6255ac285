#include "cli/builders/cell_tables.h"

#include "lib/database/cell_database.h"
#include "lib/files/file_system.h"
#include "lib/files/text_conversion.h"
#include "lib/utils.h"
#include "cli/builders/cell_names.h"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;


namespace {

std::string foldAscii(const std::string& name)
{
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return folded;
}

struct IndexUse {
    std::set<std::uint32_t> fr;
    std::size_t uncertain = 0;
    std::vector<std::size_t> cells;
};

} // namespace

std::vector<std::uint8_t> indexBytes(std::uint32_t index)
{
    return {std::uint8_t(index), std::uint8_t(index >> 8), std::uint8_t(index >> 16)};
}

CellDatabasePlan planCellDatabase(const PluginCells& english, const PluginCells& french, const PairingResult& pairing)
{
    CellDatabasePlan plan;
    std::unordered_map<std::size_t, const CellPairing*> pairOf;
    for (const auto& pair : pairing.pairs)
        pairOf[pair.en] = &pair;

    // Tables in the order of their first English cell.
    std::vector<CellTable> tables;
    std::unordered_map<std::string, std::size_t> tableIndex;
    for (std::size_t i = 0; i < english.cells.size(); ++i) {
        const CellRecord& cell = english.cells[i];
        std::string name = cellTableName(cell.bytes);
        std::string recordName = recordTableName(cell.name);
        if (name != recordName)
            plan.renamed.push_back({i, recordName, name});
        auto [slot, added] = tableIndex.try_emplace(name, tables.size());
        if (added)
            tables.push_back(CellTable{name, {}, {}});
        tables[slot->second].cells.push_back(i);
    }

    for (CellTable& table : tables) {
        std::map<std::uint32_t, IndexUse> uses;
        std::vector<std::uint32_t> order;
        auto use = [&](std::uint32_t en, std::size_t cell) -> IndexUse& {
            auto [slot, added] = uses.try_emplace(en);
            if (added)
                order.push_back(en);
            if (slot->second.cells.empty() || slot->second.cells.back() != cell)
                slot->second.cells.push_back(cell);
            return slot->second;
        };
        for (std::size_t cellIndex : table.cells) {
            const CellRecord& cell = english.cells[cellIndex];
            auto found = pairOf.find(cellIndex);
            if (found == pairOf.end()) {
                for (const auto& reference : cell.references)
                    if (reference.master() == 0)
                        ++use(reference.index(), cellIndex).uncertain;
                continue;
            }
            const CellPairing& pair = *found->second;
            // Walk the references in file order so that rows follow the English file.
            std::vector<std::optional<std::uint32_t>> partner(cell.references.size());
            for (const auto& reference : pair.references)
                partner[reference.en] = french.cells[pair.fr].references[reference.fr].index();
            for (std::size_t r = 0; r < cell.references.size(); ++r) {
                const auto& reference = cell.references[r];
                if (reference.master() != 0)
                    continue;
                IndexUse& entry = use(reference.index(), cellIndex);
                if (partner[r])
                    entry.fr.insert(*partner[r]);
                else
                    ++entry.uncertain;
            }
        }
        for (std::uint32_t en : order) {
            const IndexUse& entry = uses[en];
            if (entry.fr.size() == 1 && entry.uncertain == 0) {
                table.rows.push_back({en, *entry.fr.begin()});
                continue;
            }
            if (entry.fr.empty())
                continue;
            plan.conflicts.push_back({table.name, en, {entry.fr.begin(), entry.fr.end()}, entry.uncertain, entry.cells});
        }
    }

    admitTables(std::move(tables), plan);
    return plan;
}

void admitTables(std::vector<CellTable> tables, CellDatabasePlan& plan)
{
    std::unordered_map<std::string, std::string> folded; // SQLite's names ignore ASCII case
    for (CellTable& table : tables) {
        if (table.rows.empty())
            continue;
        std::string reason;
        if (table.name.find('\0') != std::string::npos)
            reason = "the name holds a zero character, which SQLite cannot take in a table name";
        else if (foldAscii(table.name).rfind("sqlite_", 0) == 0)
            reason = "SQLite reserves names that begin with sqlite_";
        else if (auto [slot, added] = folded.try_emplace(foldAscii(table.name), table.name); !added)
            reason = "it differs from table \"" + slot->second + "\" only in letter case, and SQLite cannot hold both";
        if (!reason.empty()) {
            plan.skipped.push_back({table.name, reason, table.rows.size()});
            continue;
        }
        plan.rows += table.rows.size();
        plan.tables.push_back(std::move(table));
    }
}

namespace {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Creates table `name` with `columns` and inserts `count` rows, `bind` binding each row's two values.
void fillTable(sqlite3* db, const std::string& name, const char* columns, std::size_t count,
               const std::function<void(sqlite3_stmt*, std::size_t)>& bind)
{
    auto check = [&](int status, const std::string& what) {
        if (status != SQLITE_OK && status != SQLITE_DONE)
            throw DatabaseWriteError(what + ": " + sqlite3_errmsg(db));
    };
    std::string quoted = quoteIdentifier(name);
    check(sqlite3_exec(db, ("CREATE TABLE " + quoted + " (" + columns + ")").c_str(), nullptr, nullptr, nullptr),
          "cannot create table " + quoted);
    std::string insert = "INSERT INTO " + quoted + " (en, fr) VALUES (?1, ?2)";
    sqlite3_stmt* raw = nullptr;
    check(sqlite3_prepare_v2(db, insert.c_str(), int(insert.size()), &raw, nullptr), "cannot fill table " + quoted);
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
    for (std::size_t i = 0; i < count; ++i) {
        bind(raw, i);
        check(sqlite3_step(raw), "cannot fill table " + quoted);
        sqlite3_reset(raw);
    }
}

void writeTables(sqlite3* db, const CellDatabasePlan& plan)
{
    auto check = [&](int status, const std::string& what) {
        if (status != SQLITE_OK && status != SQLITE_DONE)
            throw DatabaseWriteError(what + ": " + sqlite3_errmsg(db));
    };
    // The file is new and is renamed into place only once complete, so it needs no journal.
    check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; BEGIN", nullptr, nullptr, nullptr), "cannot begin");
    for (const CellTable& table : plan.tables)
        fillTable(db, table.name, "en BLOB, fr BLOB", table.rows.size(), [&](sqlite3_stmt* statement, std::size_t i) {
            auto en = indexBytes(table.rows[i].en), fr = indexBytes(table.rows[i].fr);
            sqlite3_bind_blob(statement, 1, en.data(), 3, SQLITE_TRANSIENT);
            sqlite3_bind_blob(statement, 2, fr.data(), 3, SQLITE_TRANSIENT);
        });
    if (!plan.interiorNames.empty())
        fillTable(db, interiorNamesTable, "en TEXT, fr TEXT", plan.interiorNames.size(), [&](sqlite3_stmt* statement, std::size_t i) {
            std::string en = latin1ToUtf8(plan.interiorNames[i].english), fr = latin1ToUtf8(plan.interiorNames[i].french);
            sqlite3_bind_text(statement, 1, en.data(), int(en.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 2, fr.data(), int(fr.size()), SQLITE_TRANSIENT);
        });
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "cannot commit");
}

} // namespace

void writeCellDatabase(const std::string& path, const CellDatabasePlan& plan)
{
    static std::atomic<unsigned> counter{0};
    fs::path target = pathFromUtf8(path);
    auto fail = [&](const std::string& reason) { throw DatabaseWriteError("cannot write database " + path + ": " + reason); };
    if (std::error_code ignored; fs::is_directory(target, ignored))
        fail("a folder of that name exists");
    fs::path folder = target.parent_path();
    if (std::error_code error; !folder.empty() && !fs::is_directory(folder, error))
        fail("folder " + utf8FromPath(folder) + " does not exist");

    fs::path temporary = target;
    temporary += pathFromUtf8(".tmp-" + std::to_string(currentProcess()) + "-" + std::to_string(counter++));
    auto removeTemporary = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fs::path journal = temporary;
        fs::remove(journal += "-journal", ignored);
    };
    removeTemporary();
    try {
        sqlite3* raw = nullptr;
        int status = sqlite3_open_v2(utf8FromPath(temporary).c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
        if (status != SQLITE_OK)
            throw DatabaseWriteError(raw ? sqlite3_errmsg(raw) : "out of memory");
        writeTables(raw, plan);
        if (sqlite3_close(db.release()) != SQLITE_OK)
            throw DatabaseWriteError("cannot close the new file");
    } catch (const DatabaseWriteError& error) {
        removeTemporary();
        fail(error.what());
    }
    std::error_code renameError;
    replaceFile(temporary, target, renameError);
    if (renameError) {
        removeTemporary();
        fail(renameError.message());
    }
}
