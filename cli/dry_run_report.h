#pragma once

#include "lib/patcher/patch_options.h"
#include "cli/rewrite_audit.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// `quillmend-cli patch --dry-run [options] PLUGIN...` runs the byte-level patch on each plugin and
// writes nothing (no output file, and no database file: a missing database counts as an empty
// one). It reports per cell the references that would be rewritten, with their object ID and old
// and new index, the counts, and warnings about rewrites that a record-aware reading finds doubtful
// (references of the plugin itself or of other masters, occurrences outside cell records, moved
// references whose MVRF keeps the English index).

// The offsets and warnings for the rewrites of a byte-level run on `content`, the plugin at `input`
// as the run read it (before its rewrites).
RewriteAudit auditPatchedPlugin(const std::string& input, std::vector<std::uint8_t> content, const std::vector<Rewrite>& rewrites,
                                std::string_view master = "Morrowind.esm");

std::string dryRunUsage(const std::string& defaultAppDir);
