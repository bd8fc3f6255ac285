#pragma once

#include "cli/patch_report.h"

#include <iosfwd>
#include <string>

// patch --french-names: after the index rewrite of any mode, the interiors of a plugin's output get
// their French names from the database's table of interior names (tools/interior_renaming.h); a dry
// run lists what it would rename in the plugin itself, since the index rewrite moves no byte.

// Renames and reports for one plugin whose run succeeded and wrote `output` (or, in a dry run, would
// have). Returns 1 when the plugin's records or the database cannot be read (a written output is then
// removed), else 0.
int giveFrenchNames(const std::string& input, const std::string& output, const PatchArguments& parsed, const PatchPaths& paths,
                    std::ostream& out, std::ostream& err);
