#pragma once

#include "lib/records/plugin_cells.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The record-aware run asks a source, for each reference of a plugin's cells, for its new index or
// the reason it stays. Two sources answer: the pairing of the plugin with its masters
// (lib/masters/), and the cell database read record by record (database_source.h).

// One reference of the plugin, as the run reads it from its cell record: its master (the FRMR's
// high byte), its cell, its index, its object and its place.
struct ReferenceQuery {
    const CellRecord& cell;
    std::size_t cellIndex = 0;      // in the plugin's cells, in file order
    const CellReference& reference;
    std::size_t referenceIndex = 0; // in its cell's references
};

enum class AnswerKind : std::uint8_t {
    rewrite,       // newIndex replaces the reference's index
    keep,          // the source gives the index it has
    unknown,       // the source knows nothing of it (a cell without a table, a row missing, a master not paired)
    ownReference,  // the source would change it, but it is the plugin's own (master byte 0)
    otherMaster,   // the source would change it, but it belongs to another master than the source's
    notBlob,       // a failure: the source's value is no blob (valueType says what it is)
    wrongLength,   // a failure: the source's value is a blob of another length than three
};

struct SourceAnswer {
    SourceAnswer(AnswerKind kind = AnswerKind::unknown, std::uint32_t newIndex = 0, std::uint32_t length = 0, std::string valueType = {})
        : kind(kind), newIndex(newIndex), length(length), valueType(std::move(valueType))
    {
    }

    AnswerKind kind = AnswerKind::unknown;
    std::uint32_t newIndex = 0;     // rewrite: the whole new value, master byte included
    std::uint32_t length = 0;       // wrongLength: the value's length
    std::string valueType;          // notBlob: "a text", "an integer", "a real number", "null"
};

class ReferenceSource {
public:
    virtual ~ReferenceSource() = default;
    virtual SourceAnswer answer(const ReferenceQuery& query) = 0;
    // The name the rewrites of `cell` are reported under, UTF-8.
    virtual std::string cellLabel(const CellRecord& cell) const = 0;
};

// One index the run rewrites: a same-length write of the three low bytes of a FRMR (or of the MVRF
// that announces a moved reference, which holds the same value).
struct IndexRewrite {
    std::size_t offset = 0;            // of the subrecord in the plugin
    std::uint32_t oldIndex = 0;        // the whole u32, master byte included
    std::uint32_t newIndex = 0;
    std::uint32_t cell = 0;            // the cell's label and the object's ID, by their numbers in the run's texts
    std::uint32_t objectId = 0;
    bool moved = false;                // the MVRF of a moved reference rather than its FRMR

    std::uint8_t master() const { return std::uint8_t(oldIndex >> 24); }
    std::string_view subrecord() const { return moved ? "MVRF" : "FRMR"; }
};
