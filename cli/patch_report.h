#pragma once

#include "tools/interior_renaming.h"
#include "tools/rewrite_audit.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// What `patch --dry-run` and `patch --strict` report, in text and as JSON, and the options they share
// with `patch`.

struct PatchArguments {
    std::string appDir;
    std::string databasePath;
    std::string master = "Morrowind.esm";
    bool json = false;
    bool dryRun = false;
    bool strict = false;
    bool frenchNames = false;
    bool help = false;
    std::vector<std::string> inputs;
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

// What patch --french-names renamed (or, in a dry run, would rename) in one plugin: a line for its
// counts, then one per rename; the texts that name interiors as warnings on `err`.
void writeInteriorRenamesText(std::ostream& out, std::ostream& err, const std::string& input, const RenameResult& result, bool dryRun);
// {"input": ..., "french_names": {"cells": N, "path_grids": N, "doors": N, "move_targets": N, "renames": [...], "mentions": [...]}}
std::string interiorRenamesJson(const std::string& input, const RenameResult& result, bool dryRun);

// "0x01000a8c"
std::string indexHex(std::uint32_t index);
// The JSON array of already formed items.
std::string jsonArray(const std::vector<std::string>& items);
