#pragma once

#include "lib/database/cell_database.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/patcher/patch_options.h"
#include "lib/patcher/stretch_walk.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The patch run as a value: a function from a plugin, a cell database and options to a result, with
// progress told to a sink. The window's patch(path) and every mode of the command line are this one
// run; a mode is a policy of it (PatchOptions): a dry run walks the same objects and writes nothing.
//
// A run has three stages: open() scans the plugin through one descriptor (in chunks, by a few
// threads, keeping only the cut positions), opens the database in one read transaction and starts
// reading the tables of the cells whose references it will look up, while a thread copies the plugin
// into the output in the kernel; step() finishes one object, reading only CELL and FRMR objects,
// from a window of the plugin; finish() checks that the plugin did not change, puts the rewritten
// bytes in the copy and puts the output in place. runPatch() does all three at
// once; the window's run yields between steps. Memory stays bounded whatever the plugin's size (a
// dry run holds the plugin whole, for its record-aware check).
//
// A new mode (such as renaming the plugin's interior cells) is one more policy: a field of
// PatchOptions that step() and finish() follow, and what its report needs in PatchResult.

// A reference the run is rewriting, told to the sink before its bytes change. The details that cost
// (the object's ID) are read only when asked for, while the call lasts.
class RewriteSite {
public:
    RewriteSite(std::size_t object, std::size_t offset, std::uint32_t oldIndex, std::uint32_t newIndex, const std::string& cell,
                std::span<const std::uint8_t> bytes)
        : object(object), offset(offset), oldIndex(oldIndex), newIndex(newIndex), cell(cell), object_(bytes)
    {
    }
    // A site whose object's ID is known (UTF-8), as the record-aware run knows it.
    RewriteSite(std::size_t object, std::size_t offset, std::uint32_t oldIndex, std::uint32_t newIndex, const std::string& cell,
                std::string_view objectId)
        : object(object), offset(offset), oldIndex(oldIndex), newIndex(newIndex), cell(cell), knownId_(objectId), idKnown_(true)
    {
    }
    // A site whose object is read from the run's plugin only when its ID is asked for.
    RewriteSite(std::size_t object, std::size_t offset, std::uint32_t oldIndex, std::uint32_t newIndex, const std::string& cell,
                const class PatchRun& run)
        : object(object), offset(offset), oldIndex(oldIndex), newIndex(newIndex), cell(cell), run_(&run)
    {
    }

    const std::size_t object;     // index in the objects list
    const std::size_t offset;     // of the object (its FRMR) in the file
    const std::uint32_t oldIndex; // the four index bytes, little-endian, before
    const std::uint32_t newIndex; // and after
    const std::string& cell;      // the cell's name, UTF-8

    // The referenced object's ID (getName of the object), UTF-8.
    std::string objectId() const;
    Rewrite rewrite() const;

private:
    std::span<const std::uint8_t> object_;
    const PatchRun* run_ = nullptr;
    std::string_view knownId_;
    bool idKnown_ = false;
};

// What a run tells while it works. Every function has an empty default.
class PatchSink {
public:
    virtual ~PatchSink() = default;
    // Once the plugin is read and cut, before any table is read (on the thread that runs open()).
    virtual void opened(std::span<const std::uint8_t> /*content*/, std::int64_t /*objects*/) {}
    // How many objects the run has finished, in ascending order: after each object when the run
    // steps; now and then, and at the end of each stretch, when it walks in stretches.
    virtual void processed(std::int64_t /*count*/) {}
    // For every reference that is rewritten (or would be, in a dry run), in file order.
    virtual void rewritten(const RewriteSite& /*site*/) {}
};

struct PatchResult {
    std::string output;          // the output's path (the one a dry run would write)
    std::int64_t objects = 0;    // of the plugin; 0 when it could not be read
    std::int64_t processed = 0;  // objects finished, those before a failure
    std::int64_t rewritten = 0;
    std::string lastLabel;       // the object ID (UTF-8) of the last rewritten reference; empty when none
    std::int64_t cells = 0;      // CELL objects met
    std::int64_t knownCells = 0; // of those, the ones whose name has a table in the database
    std::vector<Rewrite> rewrites; // every rewrite, when PatchOptions::keepRewrites
};

// A run's result, and its failure when it failed (the result then counts what was done before).
struct PatchOutcome {
    PatchResult result;
    std::optional<PatchFailure> failure;
};

class RunTables;
class RunOutput;
struct ScanNotes;

class PatchRun {
public:
    // `input`, when given, is the plugin at `inputPath` already open (by the choice of its source):
    // the run reads it through that descriptor instead of opening the path again.
    PatchRun(std::string inputPath, PatchOptions options, PatchSink& sink, std::unique_ptr<InputFile> input = nullptr);
    ~PatchRun();

    // Each stage throws PatchError.
    void open();
    bool done() const { return next_ >= objectTotal_; }
    void step();
    // Steps through every object left. A windowed run that tells each rewrite only to its sink walks
    // its stretches on a few threads and tells the sink in file order: what it tells, the result
    // and the failure (the first in file order) are those of step() after step().
    void walk();
    // For a run whose sink is told on a thread of its own (the window's): walks the objects in
    // stretches on a few threads, as walk() does, but tells nothing; step() then tells what they
    // found object by object, as it would have found it, and steps on where they stopped.
    void walkAhead();
    void finish();

    // After open(): whether the database has a table for at least one of the plugin's cells. A run
    // it does not serve may take its tables from elsewhere: abandon() then ends it without an output.
    bool databaseServes() const;
    // Ends an opened run before its walk: the copy is taken back (no temporary file, and no folder
    // the run made, stays) and the database is let go. The plugin is left as it is.
    void abandon();

    const PatchResult& result() const { return result_; }

private:
    friend class RewriteSite;
    bool canWalkInStretches() const;
    bool walkStretches(std::vector<Stretch>& stretches, std::size_t& toldCount, const std::function<void(Stretch&)>& told);
    void stretchTold(Stretch& stretch);
    const std::string& cellOf(const Stretch::Found& found) const;
    void walkInStretches();
    void stepAhead();
    void openWhole();
    void openInChunks();
    std::size_t windowBytes() const;
    std::vector<std::uint8_t> readObject(std::size_t index) const;
    std::span<std::uint8_t> walkObject(std::size_t index);
    // Removes the copy begun in open() and the folders the run made for it.
    void takeBackOutput();
    void prefetchTables();
    void prefetchTablesInStretches();
    void labelLastRewrite();
    const FrValue* lookUp(std::size_t index, std::array<std::uint8_t, 3> indexBytes);
    PatchError errorAt(PatchErrorKind kind, std::size_t index, const std::function<void(PatchFailure&)>& fill) const;

    std::string inputPath_;
    std::string appDir_;
    std::string databasePath_;
    PatchOptions options_;
    PatchSink& sink_;
    PatchResult result_;

    std::unique_ptr<InputFile> input_;
    // A plugin is held whole (a dry run, a file whose size says nothing, Windows) or, mostly, never:
    // scanned in chunks and copied into the output in the kernel, then its CELL and FRMR objects walked
    // through a window of it; the rewrites are put in the copy at the end.
    bool windowed_ = false;
    std::size_t fileSize_ = 0;
    std::vector<std::uint8_t> kinds_; // of each cut, when windowed
    std::unique_ptr<ScanNotes> notes_; // what the scan saw of the CELL and FRMR objects, when windowed
    std::vector<std::uint8_t> window_;
    std::size_t windowStart_ = 0;
    std::unique_ptr<RunOutput> output_; // of a windowed run
    std::vector<SmallWrite> writes_;       // the rewrites of a windowed run, stepped
    std::vector<std::vector<SmallWrite>> stretchWrites_; // and those of the stretches before
    ContentBuffer content_;
    std::vector<std::size_t> cuts_; // 0, every tag occurrence, the content's size
    std::span<const std::uint8_t> objectAt(std::size_t index) const;
    std::size_t objectTotal_ = 0;
    std::size_t next_ = 0;
    std::vector<ChangedRange> changes_;
    std::optional<std::size_t> lastRewrite_;
    std::array<std::uint8_t, 3> lastOldBytes_{};

    // The cells' names, each once, whether each has a table, and the name of every CELL object in order.
    std::vector<std::string> cellNames_;
    std::vector<bool> cellKnown_;
    std::vector<std::uint32_t> cellOrder_;
    std::size_t nextCell_ = 0;
    std::string cell_;
    bool knownCell_ = false;
    CellLookup::Table* table_ = nullptr;
    std::vector<Stretch> ahead_; // the stretches walked ahead, told by step()
    std::size_t aheadAt_ = 0;    // the stretch step() is in
    std::size_t foundAt_ = 0;    // its next rewrite
    // Last, so that its reader threads end first.
    std::unique_ptr<RunTables> tables_;
};

// Runs the whole patch of `inputPath` at once on the calling thread.
PatchOutcome runPatch(const std::string& inputPath, const PatchOptions& options, PatchSink& sink);
