#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SqliteConnection;

// Gives a plugin's interior cells their French names. The French game finds an interior by its
// name, so an English-named interior of a plugin is a new, separate cell there. Read record by
// record, the plugin gets:
// - the NAME of each interior CELL record (DATA flag 0x01) that names an interior of the table;
// - the NAME of each PGRD record of an interior (its DATA grid is 0, 0) of such a name;
// - each DNAM (a door's destination) and each CNAM after an MVRF (a moved reference's new cell)
//   of a CELL record that names such an interior, in exteriors too.
// Each new subrecord holds the French name followed by what the old one held after the name (its
// zero byte); the sizes of the subrecord and of its record are set anew and nothing else moves.
// Exterior names stay as they are. Scripts (SCPT: SCTX text, SCDT compiled) and dialogue results
// (INFO BNAM) that name an interior are reported, not changed: the game compares a script's cell
// names with the cells' names, and only the author can tell what a text means.

// English name -> French name, one char per byte (ISO 8859-1), as the records hold them.
using InteriorNames = std::map<std::string, std::string>;

enum class RenameKind { cell, pathGrid, door, moveTarget };
// "cell", "path_grid", "door", "move_target"
std::string_view renameKindName(RenameKind kind);

struct InteriorRename {
    RenameKind kind = RenameKind::cell;
    std::size_t record = 0;     // its number in the file (the TES3 header is 0)
    std::size_t offset = 0;     // of the subrecord in the input
    std::string english;        // UTF-8
    std::string french;         // UTF-8
};

// A text of a script or a dialogue result that names an English interior.
struct InteriorMention {
    std::size_t record = 0;
    std::string type;           // "SCPT" or "INFO"
    std::string id;             // the script's name or the INFO's INAM, UTF-8
    std::string subrecord;      // "SCTX", "SCDT" or "BNAM"
    std::size_t offset = 0;     // of the name's first byte in the input
    std::string name;           // as the table holds it, UTF-8
};

struct RenameResult {
    std::vector<std::uint8_t> output;
    std::vector<InteriorRename> renames;   // in file order
    std::vector<InteriorMention> mentions; // in file order
    std::size_t count(RenameKind kind) const;
};

// Renames in memory. Throws RecordError (naming the file, the record and the offset) when the plugin
// is damaged, or when a CELL record has no 12-byte DATA.
RenameResult renameInteriors(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names);

// The interior names a cell database holds (its table interiorNamesTable); none when it has no such
// table. Throws SqlError.
InteriorNames readInteriorNames(SqliteConnection& database);
