#pragma once

#include "cli/patch_report.h"

#include <iosfwd>
#include <string>

// `quillmend-cli patch --strict [options] PLUGIN...`: the record-aware patch. Rewrites only the FRMR
// subrecords of cell records whose master byte is the plugin's position of Morrowind.esm (or of
// --master NAME), and the MVRF of moved references with them; leaves every other byte alone. Writes
// APP_DIR/output/PATCHED <name> as the default mode does, unless --dry-run is given. A damaged
// plugin is an error that names the file, the record and the offset. --json writes one object per
// plugin. Runs with the arguments the patch command has read; returns 0 when every plugin was patched,
// 1 when any failed.
int runStrictPatch(const PatchArguments& parsed, const PatchPaths& paths, std::ostream& out, std::ostream& err);

std::string strictUsage(const std::string& defaultAppDir);
