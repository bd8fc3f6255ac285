#pragma once

#include "lib/records/byte_edits.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SqliteConnection;

// The record-aware patch. Where the byte-level patch rewrites every FRMR occurrence whose three low
// bytes have a row in the current cell's table, this one reads the plugin record by record and
// rewrites only the FRMR subrecords of CELL records whose master byte is the plugin's position of
// the master the database was made for (Morrowind.esm), and the MVRF of a moved reference with the
// same rule. The plugin's own references (master byte 0) and those of other masters stay as they
// are, and so does every other byte. It uses the same database, tables and lookup as the byte-level
// patch: a cell's table is the one the byte-level patch would read for the CELL record.

struct StrictRewrite {
    std::string cell;        // the table's name, UTF-8
    std::string objectId;    // the reference's NAME, UTF-8
    std::string subrecord;   // "FRMR" or "MVRF"
    std::size_t offset = 0;  // of the subrecord in the file
    std::uint32_t oldIndex = 0; // the whole u32, master byte included
    std::uint32_t newIndex = 0;
};

struct StrictPatchResult {
    std::vector<std::uint8_t> output;       // the plugin with the rewrites
    std::vector<ByteEdit> edits;            // the rewrites as edits of the plugin, sorted
    std::vector<StrictRewrite> rewrites;    // in file order
    std::size_t rewritten = 0;              // FRMR subrecords rewritten
    std::size_t moved = 0;                  // MVRF subrecords rewritten
    // References that a row of their cell would change but that this mode leaves alone: those of the
    // plugin itself, and those of other masters. The byte-level patch rewrites them.
    std::size_t ownLeftAlone = 0;
    std::size_t otherMastersLeftAlone = 0;
    std::uint8_t masterPosition = 0;        // 0 when the plugin does not list the master
};

// Patches `content` in memory. Throws RecordError when the plugin is damaged (naming the file, the
// record and the offset), SqlError when the database fails, and PatchError (kind type or fr_length)
// when a table's fr value is not a three-byte blob.
StrictPatchResult strictPatch(const std::string& fileName, std::span<const std::uint8_t> content, SqliteConnection& database,
                              std::string_view master = "Morrowind.esm");
