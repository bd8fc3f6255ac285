#pragma once

#include "cli/builders/cell_pairing.h"
#include "lib/pairing/french_pairing.h"
#include "lib/database/cell_database.h"
#include "lib/records/plugin_cells.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// What the cell reference database holds for a pair of editions: one table per name under which the
// byte-level patch looks up English cells (cellTableName), with a row for each English index whose
// French index is known for certain. All English cells whose records read as the same name share
// one table, exteriors included: unnamed exteriors share the table named by the empty text, and
// exteriors of one region name share that name's table.
//
// A row is written only when every English reference of that index among the table's cells is
// paired, and to the same French index. An index that two of them map to different French indices,
// or that a reference without a certain partner also has (an unpaired cell or reference, an
// ambiguous stack), is a conflict: no row, since the patch cannot tell those references apart.

struct TableRow {
    std::uint32_t en = 0; // low 24 bits of the index, as the table's blobs hold them
    std::uint32_t fr = 0;
};

struct CellTable {
    std::string name;                    // UTF-8
    std::vector<std::size_t> cells;      // English cells, in file order
    std::vector<TableRow> rows;          // in the order of the English references
};

struct Conflict {
    std::string table;
    std::uint32_t en = 0;
    std::vector<std::uint32_t> fr;       // the French indices that paired references give, ascending
    std::size_t uncertain = 0;           // references of that index without a certain partner
    std::vector<std::size_t> cells;      // English cells with a reference of that index
};

// A table that cannot be written as SQLite names tables.
struct SkippedTable {
    std::string name;
    std::string reason;
    std::size_t rows = 0;
};

// An English cell whose record name differs from the name the byte-level patch reads for it.
struct RenamedCell {
    std::size_t cell = 0;
    std::string recordName;              // UTF-8, "'" as "%"
    std::string tableName;
};

struct CellDatabasePlan {
    std::vector<CellTable> tables;       // tables to write, each with at least one row
    std::vector<InteriorName> interiorNames; // written to interiorNamesTable when there are any
    std::vector<Conflict> conflicts;
    std::vector<SkippedTable> skipped;
    std::vector<RenamedCell> renamed;
    std::size_t rows = 0;
};

CellDatabasePlan planCellDatabase(const PluginCells& english, const PluginCells& french, const PairingResult& pairing);

// Moves the tables that have rows into `plan`, except those SQLite cannot hold as they are named
// (a zero character, the reserved prefix sqlite_, a name that differs from another only in ASCII
// case), which are listed as skipped; counts the rows.
void admitTables(std::vector<CellTable> tables, CellDatabasePlan& plan);

// A failure to write the database, with the path and SQLite's or the system's reason.
class DatabaseWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the planned tables (columns en and fr, both three-byte blobs) and the interior names into a new SQLite file at
// `path`: built under a temporary name in the same folder, then renamed over `path`. On failure the
// earlier file at `path` is as it was and the temporary file is gone. Throws DatabaseWriteError.
void writeCellDatabase(const std::string& path, const CellDatabasePlan& plan);

// The three blob bytes of an index: its low 24 bits, little-endian.
std::vector<std::uint8_t> indexBytes(std::uint32_t index);
