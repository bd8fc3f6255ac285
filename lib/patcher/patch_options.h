#pragma once

#include "lib/records/byte_edits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// What a patch run is asked to do, and the paths of an application folder it works in.

// One reference that a run rewrites (or would rewrite, in a dry run).
struct Rewrite {
    std::size_t object;         // index in the objects list
    std::string cell;           // the cell's name, UTF-8
    std::string objectId;       // the referenced object's ID (getName of the object), UTF-8
    std::uint32_t oldIndex;     // the four index bytes, little-endian, before
    std::uint32_t newIndex;     // and after
    std::size_t offset = 0;     // of the object (its FRMR) in the file
};

struct PatchOptions {
    // The application folder; empty means getAppPath().
    std::string appDir;
    // The cell reference database; empty means defaultDatabasePath(appDir).
    std::string databasePath;
    // Run everything but write no file (the dry-run mode).
    bool dryRun = false;
    // Called for every reference that is rewritten, in file order.
    std::function<void(const Rewrite&)> onRewrite;
    // The result lists every rewrite.
    bool keepRewrites = false;
    // Flush the output to the disk before it replaces the old one (see WriteOptions::fsync).
    bool fsync = false;
    // The stretch of the plugin a run holds at a time; 0 means 4 MiB. (Small ones are for tests.)
    std::size_t windowBytes = 0;
    // Where a plugin that the database does not serve has its masters looked for: these folders
    // first, then its own folder, then the data= folders of this openmw.cfg (none when it is empty;
    // without one, the user's usual openmw.cfg).
    std::vector<std::string> dataDirs;
    std::optional<std::string> openmwConfig;
    // MastersOptions::sizesToBe of a run through the masters.
    std::vector<std::pair<std::string, std::uint64_t>> masterSizesToBe;
    // After a run the database served, give the output's interiors their French names from the
    // database's table of interior names, when it has one (the window's run).
    bool frenchNames = false;
    // Edits of the plugin's bytes (splices, which may change its size) that the run puts into its
    // output with its rewrites, in the one write: planned from the whole plugin, rewritten, once the
    // walk is done (a dry run plans them too, and writes nothing). A run given them holds the whole
    // plugin. It throws PatchError only.
    std::function<std::vector<ByteEdit>(std::span<const std::uint8_t> content)> planEdits;
};

// The cell reference database of an application folder: APP_DIR/assets/Morrowind_cells.
std::string defaultDatabasePath(const std::string& appDir);

// The output path for `inputPath`: appDir + "/output/PATCHED " + the text after the input's last
// slash or backslash.
std::string outputPathFor(const std::string& appDir, const std::string& inputPath);
