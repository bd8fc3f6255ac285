#pragma once

#include "cli/patch_report.h"

// patch --french-names: after the index rewrite of any mode, the interiors of a plugin's output get
// their French names from the database's table of interior names (lib/renaming/interior_renaming.h); a dry
// run lists what it would rename in the plugin itself, since the index rewrite moves no byte.

// For the report of a plugin whose run succeeded: renames its output's interiors and keeps what was
// renamed in the report. When the plugin's records or the database cannot be read, the report becomes
// a failure (of kind "french_names") and the output this run wrote is removed.
void giveFrenchNames(PluginReport& report, const PatchArguments& parsed, const PatchPaths& paths);
