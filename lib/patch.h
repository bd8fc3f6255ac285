#pragma once

#include "core/observable.h"
#include "core/task.h"
#include "lib/files/patch_error.h"
#include "lib/masters/master_files.h"
#include "lib/patcher/patch_options.h"
#include "lib/patcher/plugin_scanner.h"

#include <cstdint>
#include <string>
#include <vector>

// The module's source `patch`: the window's patch run and the progress state it feeds. The scanner's
// getObjectsList and getName, the run's options and its errors come with it.

// --- Progress state ---------------------------------------------------------------------------

// The label of the last rewritten reference, as UTF-8 (the ISO 8859-1 name converted). Created at
// first use holding "Chargement des ressources"; tells its listeners only when it changes.
core::ValueNotifier<std::string>& currentRef();
// The number of objects of the file, 1 until the first run has split its file.
extern std::int64_t objectCount;
// Raised by 1 for every object a run has finished with. Nothing resets it.
extern std::int64_t processedCount;

// --- Patch run ----------------------------------------------------------------------------------

// Patches the plugin at `path` and writes appDir/output/PATCHED <base name>. Completes with the
// number of rewritten references once the output file is complete and has replaced any earlier one
// (in the system's cache: see WriteOptions::fsync); fails with a PatchError. Must run on a thread
// with a current event loop: it yields once per object. The one writer of the progress state above.
core::Task<std::int64_t> patch(std::string path);
core::Task<std::int64_t> patch(std::string path, PatchOptions options);

// Where a run's tables came from: the cell database when it has a table for one of the plugin's
// cells, else the masters the plugin names (found beside it), else none.
enum class TableSource { database, masters, none };

// What the window shows of a run beyond its count.
struct PatchSummary {
    std::int64_t rewritten = 0;
    // No cell of the plugin has a table in the database, no master helped, and nothing was rewritten.
    bool noCellInDatabase = false;
    TableSource source = TableSource::database;
    // With the masters: the names of those found and of those not found, the references of them that
    // stayed as they were, and whether the output differs from the plugin at all.
    std::vector<std::string> mastersUsed;
    std::vector<std::string> mastersMissing;
    std::int64_t unchanged = 0;
    bool changed = true;
    // With the masters, when one the plugin names was not found: every place it was looked for in.
    std::vector<MasterPlace> searched;
};
// patch(path, options) with that summary.
core::Task<PatchSummary> patchWithSummary(std::string path, PatchOptions options = {});

// writeFileReplacing on the worker thread. Fails with a PatchError of kind write.
core::Task<void> saveFile(std::string path, std::vector<std::uint8_t> bytes);
