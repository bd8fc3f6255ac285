#pragma once

#include "cli/patch_report.h"
#include "lib/patcher/patch_options.h"
#include "lib/renaming/interior_renaming.h"

#include <optional>
#include <string>

// patch --french-names in the default mode: the interiors of the plugin get their French names from
// the database's table of interior names (lib/renaming/interior_renaming.h), planned by the run once
// its walk is done and put into its output with the index rewrites, in its one write; a dry run
// lists what it would rename.

// What the renaming of one plugin came to.
struct FrenchNamesOutcome {
    std::optional<RenameResult> result; // planned
    std::optional<std::string> failure; // why the names could not be read
};

// Sets `options.planEdits` for the plugin `input`, keeping in `outcome` what it plans; false, with
// outcome.failure, when the database's names table cannot be read.
bool planFrenchNames(const std::string& input, const PatchPaths& paths, PatchOptions& options, FrenchNamesOutcome& outcome);

// Puts the renaming's outcome into the report of a run that had it: the renames of a run that
// succeeded, or a failure of kind "french_names" (no output written) when the records could not be
// read for it.
void reportFrenchNames(PluginReport& report, const FrenchNamesOutcome& outcome);
