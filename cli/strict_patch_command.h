#pragma once

#include "cli/patch_report.h"

#include <string>

// `quillmend-cli patch --strict [options] PLUGIN...`: the record-aware patch. Rewrites only the FRMR
// subrecords of cell records whose master byte is the plugin's position of Morrowind.esm (or of
// --master NAME), and the MVRF of moved references with them; leaves every other byte alone. Writes
// APP_DIR/output/PATCHED <name> as the default mode does, unless --dry-run is given. A damaged
// plugin is an error that names the file, the record and the offset. The plugin is read once, through
// the same input, database and writer as the byte-level run, and reported by the same writer.
PluginReport strictRun(const std::string& input, const PatchArguments& parsed, const PatchPaths& paths);

std::string strictUsage(const std::string& defaultAppDir);
