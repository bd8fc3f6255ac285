#pragma once

#include "lib/records/byte_edits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SqliteConnection;

// Gives a plugin's interior cells their French names. The French game finds an interior by its
// name, so an English-named interior of a plugin is a new, separate cell there. Read record by
// record, the plugin gets the French name in each place that names an interior of the table:
// - the NAME of each interior CELL record (DATA flag 0x01);
// - the NAME of each PGRD record of an interior (its DATA grid is 0, 0);
// - in a CELL record, in exteriors too, each DNAM of its references (a door's destination, after
//   its DODT) and each CNAM right after an MVRF (a moved reference's new cell). Inside a reference
//   CNAM is the owner's faction, and the CNDT after an MVRF is a grid: both stay;
// - in NPC_ and CREA records, each DNAM right after a DODT (a travel destination; a DODT alone goes
//   to an exterior) and each CNDT right after an AI_E or AI_F (the cell of an escort or follow
//   package);
// - in INFO records, the ANAM (the cell filter of a response), a "not in cell" SCVR condition, and
//   each quoted cell name of the result script (BNAM). The game compares these without regard to
//   ASCII case, so they are renamed when they equal a name so. INFO DNAM is a faction and stays.
// Each new subrecord holds the French name followed by what the old one held after the name (its
// zero byte, any padding); the sizes of the subrecord and of its record are set anew and nothing
// else moves. Exterior names stay as they are. These stay too and are reported:
// - scripts (SCPT: SCTX text, SCDT compiled) that name an interior: the compiled data would need
//   recompiling, and only the author can tell what a text means;
// - a BNAM's mention of an interior that is not a whole quoted text;
// - an ANAM that is only the start of interior names (the game takes it as a prefix of the cell's
//   name, so it stands for several cells that may not share a French start).

// English name -> French name, one char per byte (ISO 8859-1), as the records hold them.
using InteriorNames = std::map<std::string, std::string>;

enum class RenameKind { cell, pathGrid, door, moveTarget, travel, aiPackage, dialogueCell, notCell, resultText };
// "cell", "path_grid", "door", "move_target", "travel", "ai_package", "dialogue_cell", "not_cell",
// "result_text"
std::string_view renameKindName(RenameKind kind);

// One name given its French name. A BNAM that quotes several names gives one rename for each, all
// at the BNAM's offset.
struct InteriorRename {
    RenameKind kind = RenameKind::cell;
    std::size_t record = 0;     // its number in the file (the TES3 header is 0)
    std::size_t offset = 0;     // of the subrecord in the input
    std::string english;        // as the record held it, UTF-8
    std::string french;         // UTF-8
};

// A text of a script or a dialogue response that names an English interior and stays as it is.
struct InteriorMention {
    std::size_t record = 0;
    std::string type;           // "SCPT" or "INFO"
    std::string id;             // the script's name or the INFO's INAM, UTF-8
    std::string subrecord;      // "SCTX", "SCDT", "BNAM" or "ANAM"
    std::size_t offset = 0;     // of the name's first byte in the input
    std::string name;           // as the table holds it (for ANAM, as the record holds it), UTF-8
};

struct RenameResult {
    std::vector<std::uint8_t> output;      // filled by renameInteriors only
    // Sorted by offset and apart: for each renamed subrecord a splice of the whole subrecord (tag,
    // size, data), and for each record whose size changes a write of its 4-byte size field (at the
    // record's offset + 4). Nothing else is covered, so a caller may add same-length writes of its
    // own elsewhere (reference indices, a master's size) and sort them all with sortEdits.
    std::vector<ByteEdit> edits;
    std::vector<InteriorRename> renames;   // in file order
    std::vector<InteriorMention> mentions; // in file order
    std::size_t count(RenameKind kind) const;
};

// Finds the renames, the mentions and the edits that make them, without writing the output. Throws
// RecordError (naming the file, the record and the offset) when the plugin is damaged, or when a
// CELL record has no 12-byte DATA.
RenameResult planRenames(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names);

// planRenames, and the output: the content with the edits put in. Throws as planRenames.
RenameResult renameInteriors(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names);

// The interior names a cell database holds (its table interiorNamesTable); none when it has no such
// table. Throws SqlError.
InteriorNames readInteriorNames(SqliteConnection& database);

// The renames of the plugin `input`'s interiors from `names` as the edits a run puts into its
// output (PatchOptions::planEdits): planRenames on the content the run gives, a plugin it cannot
// read failing the run as damaged (PatchError). `planned`, when given, is told what was planned.
std::function<std::vector<ByteEdit>(std::span<const std::uint8_t>)> renamesAsEdits(
    std::string input, InteriorNames names, std::function<void(RenameResult)> planned = {});
