#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One input of the whole-run fuzz target: a few options, a small cell database and a plugin, in a
// byte layout that every byte sequence decodes to (missing bytes read as zero):
//   flags (bit 0: an earlier output exists, bit 1: dry run), table count % 4, per table:
//   name length % 32, the name's bytes (ISO 8859-1, stored as UTF-8 like a cell's name), schema % 8,
//   row count % 8, per row two values; then the plugin: every byte that is left.
//   value: kind % 5 (blob, text, integer, real, null); a blob or a text: length % 6, its bytes;
//   an integer or a real: one byte.

struct FuzzValue {
    enum class Kind { blob, text, integer, real, null };
    Kind kind = Kind::null;
    std::vector<std::uint8_t> bytes; // of a blob or a text
    std::int8_t number = 0;          // of an integer or a real (tenths)
    bool operator==(const FuzzValue&) const = default;
};

struct FuzzTable {
    // Columns and form of a table: 0 (en, fr); 1 (en BLOB, fr BLOB); 2 (en TEXT COLLATE NOCASE, fr);
    // 3 (en, fr) with an index on en; 4 (en BLOB PRIMARY KEY, fr) WITHOUT ROWID; 5 (english, fr);
    // 6 (en, french); 7 a full-text virtual table (en, fr).
    enum Schema { plain, typed, textAffinity, indexed, withoutRowid, noEn, noFr, virtualTable, schemaCount };
    std::vector<std::uint8_t> name;
    int schema = plain;
    std::vector<std::pair<FuzzValue, FuzzValue>> rows; // en, fr
    bool operator==(const FuzzTable&) const = default;
};

struct PatchInput {
    bool earlierOutput = false;
    bool dryRun = false;
    std::vector<FuzzTable> tables;
    std::vector<std::uint8_t> plugin;
};

PatchInput decodePatchInput(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encodePatchInput(const PatchInput& input);

// A blob value.
FuzzValue blobValue(std::vector<std::uint8_t> bytes);
