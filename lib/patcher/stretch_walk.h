#pragma once

#include "lib/database/cell_database.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The walk of a windowed run's objects in stretches, on a few threads: each stretch is walked as the
// run's step() would walk its objects one by one, but with the index bytes the scan noted, so it
// reads nothing of the file and tells nothing; the run then tells what each stretch found, in file
// order.

// What the walk reads of the run. Every span stays valid while the walk lasts.
struct StretchInput {
    std::span<const std::size_t> cuts;         // 0, every cut, the file's size
    std::span<const std::uint8_t> kinds;       // the CutKind of each cut
    std::span<const std::uint32_t> references; // bytes 8 to 11 of every FRMR cut, in file order
    std::span<const std::uint32_t> cellOrder;  // of every CELL object, the id of its name
    std::span<const std::string> cellNames;    // by id
    const std::vector<bool>& cellKnown;        // by id: whether the name has a table
    bool unnamedKnown = false;                 // whether the empty name (before any CELL) has one
};

// One stretch of objects: where it begins, and what the walk found there, up to its end or to its
// first failure.
struct Stretch {
    struct Found {
        std::uint32_t object; // from the stretch's beginning
        std::uint32_t oldIndex;
        std::uint32_t newIndex;
        std::uint32_t cell; // the id of its cell's name, or none before any CELL
    };
    static constexpr std::uint32_t noCell = UINT32_MAX;

    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t firstCell = 0;      // the place in cellOrder of the first CELL object from `begin`
    std::size_t firstReference = 0; // the place in references of the first FRMR cut from `begin`
    std::size_t stop = 0;           // `end`, or the object that failed
    std::optional<PatchError> failure;
    std::vector<Found> rewrites;
    std::vector<SmallWrite> writes; // the new index bytes of each rewrite, in the same order
    std::optional<PatchFailure> writeFailure; // when `writes` could not be put in the output
    std::int64_t cells = 0;
    std::int64_t knownCells = 0;
};

class StretchWalk {
public:
    // The table of a cell as the run has it (taken from its readers, read before or read now), or
    // none with SQLite's message in `failure`; `connection` guards the run's connection and lookup.
    using TableFor = std::function<CellLookup::Table*(const std::string& cell, std::string& failure, std::mutex& connection)>;
    // The run's error for the object `index`, with the fields `fill` sets.
    using ErrorAt = std::function<PatchError(PatchErrorKind kind, std::size_t index, const std::function<void(PatchFailure&)>& fill)>;

    // What is done with a stretch that was walked to its end, on the thread that walked it, before
    // it is told.
    using Walked = std::function<void(Stretch& stretch)>;

    // Throws std::bad_alloc.
    StretchWalk(StretchInput input, CellLookup& lookup, TableFor tableFor, ErrorAt errorAt, Walked walked = {});

    // Walks `stretches` (the first on this thread, the others on threads of their own while there
    // are threads to have) and calls `told` on this thread for each, in order, as soon as it is
    // walked; what `told` throws ends the walk. Returns the first stretch that could not be walked
    // for want of memory or a thread, for the run to go on object by object from its beginning
    // (that stretch and those after it are not told); none when every stretch was told.
    std::optional<std::size_t> walk(std::vector<Stretch>& stretches, const std::function<void(Stretch&)>& told);

private:
    void walkStretch(Stretch& stretch);
    void takeTable(std::size_t slot);

    StretchInput input_;
    CellLookup& lookup_;
    TableFor tableFor_;
    ErrorAt errorAt_;
    Walked walked_;

    // The cells' tables, each taken once, by the first walker that needs it. Slot 0 is the table of
    // the empty name, slot 1 + id a cell's.
    enum : std::uint8_t { untaken, taking, taken };
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::uint8_t> state_;
    std::vector<CellLookup::Table*> tables_;
    std::vector<std::optional<std::string>> failures_;
    std::mutex connection_; // the run's connection and lookup, for one walker at a time
};
