#pragma once

#include "lib/pairing/french_pairing.h"
#include "lib/records/plugin_cells.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class InputFile;

// What a pairing with one plugin can use of a master: the exteriors at the plugin's grids, every
// interior (for its name) but, in every cell, only the master's own references (master byte 0) of
// an object the plugin refers to (object IDs in lower case). A pairing compares references by their
// object alone, so it finds the same with them as with the whole file. `details` are the details
// texts of the plugin's references: a French reference's can only equal one of those. `squares`
// are where the plugin's placed references in interiors lie (finished): the search by content only
// finds a French interior's reference within the tolerance of one of them.
struct MasterCellFilter {
    std::unordered_set<std::string> objects;                  // lower case
    std::set<std::pair<std::int32_t, std::int32_t>> grids;
    std::unordered_set<std::string> details;
    PlaceSquares squares{FrenchOptions{}.tolerance};
};

// What a pairing of master `position` (of the plugin's list, from 1) with the plugin can use of it.
MasterCellFilter masterCellFilter(const PluginCells& plugin, std::uint8_t position);

// The cells of a master file as a pairing reads them, so that the masters of the real game's size
// take a fraction of their size in memory. The file is read once in pieces of a few MiB: only its
// header and its CELL records are parsed, and of those only the cells' names and places and the
// places of the interiors' references are kept. A cell's references are read again from the file
// when the pairing takes the cell. Every other record is skipped by its size, which must lie within
// the file. With a filter, only what it keeps is read (the other cells and references are not
// there). The file must stay open while this is used.
//
// Throws RecordError, worded as readPluginCells, for a file that is cut short or damaged, and
// PatchError (kind read) when the file cannot be read or changes while it is read.
class MasterCells : public FrenchCells {
public:
    explicit MasterCells(InputFile& file, std::optional<MasterCellFilter> filter = std::nullopt);
    MasterCells(const MasterCells&) = delete; // its places point into its filter
    MasterCells& operator=(const MasterCells&) = delete;

    const std::vector<std::string>& masters() const { return masters_; }
    std::size_t size() const override { return headers_.size(); }
    const CellRecord& header(std::size_t cell) const override { return headers_[cell]; }
    const CellRecord& withReferences(std::size_t cell) override;
    const FrenchPlaces& places() const override { return places_; }

private:
    // The references of a CELL record read from the file that the filter keeps.
    CellRecord readCell(const RecordReader& reader, const Record& record) const;

    InputFile& file_;
    std::optional<MasterCellFilter> filter_;
    std::vector<std::string> masters_;
    std::vector<CellRecord> headers_;      // without references
    std::vector<std::size_t> lengths_;     // of each cell's record, header included
    FrenchPlaces places_;
    std::optional<std::size_t> loadedCell_;
    std::vector<std::uint8_t> loadedBytes_;
    CellRecord loaded_;
};
