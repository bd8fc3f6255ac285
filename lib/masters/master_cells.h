#pragma once

#include "lib/pairing/french_pairing.h"
#include "lib/records/plugin_cells.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
// Adds to `filter` what a pairing of master `position` with `plugin` can use: a filter that several
// plugins added to keeps what each can use, so that each pairs with it as with the whole file.
// `filter.squares` must be finished after the last plugin is added.
void addToFilter(MasterCellFilter& filter, const PluginCells& plugin, std::uint8_t position);

// The cells of a master file as a pairing reads them, so that the masters of the real game's size
// take a fraction of their size in memory. The file is read once, each byte at most once, in pieces
// of a few hundred KiB: only its header and its CELL records are read (every other record is
// skipped by the size in its 16-byte header, which must lie within the file), and the CELL records
// are parsed in place on `threads` threads (0: workerThreads()), each holding one piece at a
// time; what they keep is merged in file order, so that it is the same for any number of threads.
// Of a cell it keeps its name and place and, in a few words per reference, the references the
// filter keeps; the places of the interiors' references for the search by content are gathered
// then.
//
// With a filter, only what it keeps is there: not the other cells and references, nor the
// references of an interior that no pairing can take (no place of it near the plugins', no door of
// the master leading to it); the filter's own sets are let go once the places are gathered.
//
// withReferences() answers from what was kept: the file is not read again, but the first time a
// cell is taken it is checked to be as it was read (its size, time and that cell's record header),
// so that a master changed meanwhile fails as changed. The file must stay open while this is used.
//
// Throws RecordError, worded as readPluginCells, for a file that is cut short or damaged (the first
// fault in the file's order), and PatchError (kind read) when the file cannot be read or changes
// while it is read.
class MasterCells : public FrenchCells {
public:
    explicit MasterCells(InputFile& file, std::optional<MasterCellFilter> filter = std::nullopt, std::size_t threads = 0);
    // The same with the filter `makeFilter` gives, made on a thread of its own while the records are
    // walked and read (what the walk reads meanwhile waits for it, a few MiB at most), so that the
    // reading does not wait for what chooses what it keeps. What `makeFilter` throws is thrown.
    MasterCells(InputFile& file, const std::function<MasterCellFilter()>& makeFilter, std::size_t threads = 0);
    MasterCells(const MasterCells&) = delete; // its places point into its filter
    MasterCells& operator=(const MasterCells&) = delete;
    ~MasterCells() override;

    const std::vector<std::string>& masters() const { return masters_; }
    std::size_t size() const override { return headers_.size(); }
    const CellRecord& header(std::size_t cell) const override { return headers_[cell]; }
    const CellRecord& withReferences(std::size_t cell) override;
    const CellRecord& withReferences(std::size_t cell, CellRecord& buffer) override;
    const FrenchPlaces& places() const override { return places_; }

    // A reference as it is kept: its texts by their numbers in its piece's, its offset from the
    // data of its cell's record; what few references have (flags, a door, a move) beside it.
    struct KeptReference {
        std::uint32_t frmr = 0;
        std::uint32_t offset = 0;
        std::uint32_t id = 0;
        std::uint32_t details = 0;
        std::array<float, 3> position{};
    };
    // What the cells of one piece keep: their texts, each once, and their references.
    struct Kept;

private:
    void read(std::size_t threads, const std::function<MasterCellFilter()>& makeFilter);
    void checkFile(std::size_t cell);
    void mergeParsed();
    void dropUntakable();

    InputFile& file_;
    std::optional<MasterCellFilter> filter_;
    std::vector<std::string> masters_;
    std::deque<CellRecord> headers_;       // without references; grown without a copy
    struct CellSpan {
        std::uint32_t kept = 0;            // index into kept_
        std::uint32_t first = 0, count = 0; // of its references in it
        std::uint64_t recordHeader = 0;    // its record's type and size, as first read
    };
    std::deque<CellSpan> spans_;
    std::vector<std::unique_ptr<Kept>> kept_; // grown under piecesMutex_ while the file is read
    std::mutex piecesMutex_;
    std::mutex merging_;                   // held by the thread that merges
    std::size_t merged_ = 0;               // of kept_
    std::exception_ptr pieceError_;
    FrenchPlaces places_;
    // Whether the file was checked unchanged; not a std::once_flag, whose call_once never returns
    // again once its function has thrown where the C++ runtime keeps it under one global lock
    // (mingw-w64's).
    std::atomic<bool> checked_{false};
    std::mutex checking_;
    std::optional<std::size_t> loadedCell_;
    CellRecord loaded_;
};
