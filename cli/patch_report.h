#pragma once

#include "lib/masters/masters_patch.h"
#include "lib/renaming/interior_renaming.h"
#include "cli/rewrite_audit.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// What `patch --dry-run` and `patch --strict` report, in text and as JSON, and the options they share
// with `patch`.

struct PatchArguments {
    std::string appDir;
    std::string databasePath;
    std::string master = "Morrowind.esm";
    bool json = false;
    bool dryRun = false;
    bool fsync = false;
    bool strict = false;
    bool frenchNames = false;
    bool help = false;
    bool install = false;                     // --install
    std::vector<std::string> dataDirs;        // --data-dir, in order
    std::optional<std::string> openmwConfig;  // --openmw-cfg; else the usual place
    std::vector<std::string> inputs;
    // No option: the sizes --install's plugins named as masters are to have (PatchOptions::masterSizesToBe).
    std::vector<std::pair<std::string, std::uint64_t>> masterSizesToBe;
};

// Parses the arguments after "patch"; gives the problem when they are not usable.
std::optional<std::string> parsePatchArguments(const std::vector<std::string>& args, PatchArguments& parsed);

// Where a patch command works: the application folder (the given one without trailing separators,
// or `defaultAppDir`), the cell database (the given one, or the application folder's), and whether
// that database exists yet.
struct PatchPaths {
    std::string appDir;
    std::string database;
    bool databaseExists = false;
};
PatchPaths resolvePatchPaths(const PatchArguments& parsed, const std::string& defaultAppDir);

// One rewritten (or, in a dry run, to be rewritten) reference.
struct ReportedRewrite {
    std::string cell;                 // UTF-8
    std::string objectId;             // UTF-8
    std::string subrecord = "FRMR";   // or MVRF
    std::size_t offset = 0;           // of the subrecord in the file
    std::uint32_t oldIndex = 0;
    std::uint32_t newIndex = 0;
    std::optional<std::size_t> object; // in the byte-level patch's objects list
};

// The record-aware run's rewrites as the report lists them (their texts by number in `texts`).
void addRewrites(std::vector<ReportedRewrite>& rows, std::span<const IndexRewrite> rewrites, const std::vector<std::string>& texts);

// Per cell, in the order the cells first appear: "  cell "X": N" then one line per reference.
void writeRewritesText(std::ostream& out, const std::vector<ReportedRewrite>& rewrites);
// [{"cell": "X", "rewritten": N, "references": [{"id": ..., "subrecord": ..., "offset": ..., "old_index": ..., "new_index": ...}]}]
std::string rewritesJson(const std::vector<ReportedRewrite>& rewrites);

// "quillmend-cli: warning: INPUT: MESSAGE" lines, at most `perKind` of each kind and then a count of
// the others.
void writeWarningsText(std::ostream& err, const std::string& input, const std::vector<RewriteWarning>& warnings,
                       std::size_t perKind = 20);
// [{"kind": ..., "offset": ..., "cell": ..., "id": ..., "old_index": ..., "message": ...}]
std::string warningsJson(const std::vector<RewriteWarning>& warnings);

// What one plugin's run gives the report, in every mode. The one report writer below makes its text
// and its JSON line.
struct PluginReport {
    std::string input;
    std::string output;           // written, or that a dry run would write
    std::string mode = "default"; // or "strict"
    bool dryRun = false;
    // A failure: its JSON name (a failure kind, or "damaged" for a plugin the records show damaged),
    // its message, and where it is.
    std::optional<std::string> error;
    std::string message;
    std::optional<std::size_t> object;
    std::optional<std::size_t> offset;
    // The byte-level run's figures (default mode, with or without --dry-run).
    std::int64_t objects = 0;
    std::int64_t processed = 0;
    std::int64_t rewritten = 0;
    std::string currentRef;
    // The rewrites, listed by a dry run and by the strict mode.
    std::vector<ReportedRewrite> rewrites;
    // Warnings built (the shown ones; a dry run builds all), and per kind those only counted.
    std::vector<RewriteWarning> warnings;
    std::vector<std::pair<RewriteWarningKind, std::size_t>> uncounted;
    // Remarks about the run as a whole (a missing database, a master the plugin does not list).
    std::vector<std::string> notes;
    // The strict mode's figures.
    std::string master;
    std::int64_t masterPosition = 0;
    std::int64_t moved = 0;
    std::int64_t ownLeftAlone = 0;
    std::int64_t otherMastersLeftAlone = 0;
    // With --french-names, or with the masters as the source: what the renaming of the interiors did
    // (or, in a dry run, would do).
    std::optional<RenameResult> frenchNames;
    // Where the default mode's tables came from: "database", "masters" or "none"; and, when the
    // masters were looked for, what became of each.
    std::string source;
    std::vector<MasterUse> masters;
    bool mastersLookedFor = false;
    std::int64_t headerSizes = 0;  // MAST DATA set to the size of the master found
    std::string databasePath;      // the database that served or was asked
    bool changed = true;           // false: the output is the plugin byte for byte (masters as the source)
    // When the masters were looked for: the place each was found in (by the masters' order), every
    // place looked in, and the records of the game that gave none.
    std::vector<std::optional<MasterPlace>> foundIn;
    std::vector<MasterPlace> searched;
    std::vector<std::string> noGameFolder;
};

// Fills the report's foundIn, searched and noGameFolder from where `options` looks for the masters
// of report.input, and adds the search's warnings to its notes (a --data-dir that cannot be listed,
// an openmw.cfg line not read, a master whose name several files match only without regard to case).
void addMasterPlaces(PluginReport& report, const MastersOptions& options);
// "INPUT: its masters were looked for in FOLDER (what named it); ...; and NO GAME FOLDER; ...": the note
// of a plugin none of whose masters was found.
std::string searchedNote(const PluginReport& report);

// Writes the report: with `json`, one JSON object on `out` (warnings of the default mode also on
// `err`); else the text lines on `out` and the errors and warnings on `err`.
void writeReport(const PluginReport& report, bool json, std::ostream& out, std::ostream& err);


// "0x01000a8c"
std::string indexHex(std::uint32_t index);
// The JSON array of already formed items.
std::string jsonArray(const std::vector<std::string>& items);
