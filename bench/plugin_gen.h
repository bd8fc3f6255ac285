#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Generates Morrowind plugins that look like a large real one (a landmass and interior overhaul
// with dialogue), and the cell reference database that matches them. Deterministic for a seed.

struct GenOptions {
    double sizeMib = 100;    // target size of the plugin; met exactly unless the fixed part is larger
    double coverage = 0.9;   // share of the references in cells with a table that have a row
    double extraRows = 0.25; // rows for master references the plugin does not hold, per covered one
    std::uint64_t seed = 1;
};

using IndexBytes = std::array<std::uint8_t, 3>;

struct TableRow {
    IndexBytes en;
    IndexBytes fr;
};

// One table of the database. `name` is the cell's name as the plugin holds it, one char per byte
// (ISO 8859-1), with every "'" replaced by "%"; the database stores it as UTF-8.
struct CellTable {
    std::string name;
    std::vector<TableRow> rows;
};

struct GenStats {
    std::size_t records = 0; // after the header
    std::size_t interiorCells = 0;
    std::size_t exteriorCells = 0;
    std::size_t references = 0;
    std::size_t rows = 0;
};

struct GeneratedPlugin {
    std::vector<std::uint8_t> bytes;
    std::vector<CellTable> tables;
    GenStats stats;
};

GeneratedPlugin generatePlugin(const GenOptions& options);

// Writes the tables into a new SQLite file at `path` (an existing file is replaced): one table per
// cell with the columns en and fr, both blobs. Throws std::runtime_error naming the path.
void writeDatabase(const std::string& path, const std::vector<CellTable>& tables);

// What a patch of `plugin` with `tables` does, computed independently of the patch engine: the
// objects (cuts at every occurrence of the 37 tags, a tag's own occurrences not overlapping), the
// references looked up (FRMR objects while the last CELL object's name has a table), those that
// find a row, and those rewritten (the first row's fr differs from the index bytes).
struct PatchExpectation {
    std::size_t objects = 0;
    std::size_t lookups = 0;
    std::size_t found = 0;
    std::size_t rewritten = 0;
};

PatchExpectation expectPatch(std::span<const std::uint8_t> plugin, const std::vector<CellTable>& tables);

