#pragma once

#include "cli/patch_report.h"
#include "lib/patch.h"
#include "tools/rewrite_audit.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// `quillmend-cli patch --dry-run [options] PLUGIN...`: runs the byte-level patch on each plugin and
// writes nothing (no output file, and no database file: a missing database counts as an empty
// one). Reports per cell the references that would be rewritten, with their object ID and old and
// new index, the counts, and warnings about rewrites that a record-aware reading finds doubtful
// (references of the plugin itself or of other masters, occurrences outside cell records, moved
// references whose MVRF keeps the English index). --json writes one object per plugin. Runs with
// the arguments the patch command has read; returns 0 when every plugin was read, 1 when any failed.
int runDryRun(const PatchArguments& parsed, const PatchPaths& paths, std::ostream& out, std::ostream& err);

// The offsets and warnings for the rewrites of a byte-level run on the plugin at `input` (read again
// here; a plugin that cannot be read gives no offsets and one warning of kind unreadable).
RewriteAudit auditPatchedPlugin(const std::string& input, const std::vector<Rewrite>& rewrites,
                                std::string_view master = "Morrowind.esm");

std::string dryRunUsage(const std::string& defaultAppDir);
