#pragma once

#include "cli/patch_report.h"

#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>

// patch --french-names: after the index rewrite of any mode, the interiors of each plugin's output
// get their French names from the database's table of interior names (tools/interior_renaming.h);
// a dry run lists what it would rename in the plugin itself, since the rewrite moves no byte.

// When each plugin's output was last written, for those that exist: taken before the mode runs, so
// that only the outputs this run wrote are renamed (a failed run leaves an earlier one as it was).
using OutputTimes = std::map<std::string, std::filesystem::file_time_type>;
OutputTimes outputTimes(const PatchArguments& parsed, const PatchPaths& paths);

// Renames and reports per plugin; returns 1 when a plugin's records or the database cannot be read
// (its output is then removed), else 0.
int renameInteriorsOfOutputs(const PatchArguments& parsed, const PatchPaths& paths, const OutputTimes& before, std::ostream& out,
                             std::ostream& err);
