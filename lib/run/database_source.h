#pragma once

#include "lib/database/cell_database.h"
#include "lib/patcher/plugin_scanner.h"
#include "lib/run/record_run.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class SqliteConnection;

// The cell database as a source of the record-aware run: a reference's cell is the table the
// byte-level run would read for its CELL record (cellTableName), and its index bytes the row looked
// up there, under the same rule (verdictOf). Only the references of one master (its position in
// the plugin's list) are rewritten; those of the plugin itself and of other masters that a row would
// change are left alone, and counted.
class DatabaseSource : public ReferenceSource {
public:
    DatabaseSource(SqliteConnection& database, std::uint8_t masterPosition);

    SourceAnswer answer(const ReferenceQuery& query) override;
    std::string cellLabel(const CellRecord& cell) const override { return cellTableName(cell.bytes); }

private:
    CellLookup::Table* tableOf(const ReferenceQuery& query);

    CellLookup lookup_;
    std::unordered_set<std::string> tables_;
    std::uint8_t masterPosition_;
    std::optional<std::size_t> cell_; // the cell whose table is current
    CellLookup::Table* table_ = nullptr;
};

// What the record-aware patch of a plugin with the database gives.
struct StrictPatchResult : IndexRewrites {
    std::vector<std::uint8_t> output;       // the plugin with the rewrites
    std::uint8_t masterPosition = 0;        // 0 when the plugin does not list the master
};

// The record-aware patch of `content` with `database`: the references of `master` in cell records,
// with the MVRF of moved ones. Throws RecordError when the plugin is damaged (naming the file, the
// record and the offset), SqlError when the database fails, and PatchError (kind type or fr_length)
// when a table's fr value is not a three-byte blob.
StrictPatchResult strictPatch(const std::string& fileName, std::span<const std::uint8_t> content, SqliteConnection& database,
                              std::string_view master = "Morrowind.esm");
