/*
 * Supplies the dry run with its audit of the rewrites and with its help text.
 */
#include "cli/dry_run_report.h"


// The content has to be the bytes from before the rewrites, since the old indices are looked for
// in it. It is taken by value and moved on, so a caller that moves its buffer in pays for no copy.
RewriteAudit auditPatchedPlugin(const std::string& input, std::vector<std::uint8_t> content, const std::vector<Rewrite>& rewrites,
                                std::string_view master)
{
    // Without rewrites there is nothing to locate or to doubt, so the content is not even parsed.
    if (rewrites.empty())
        return {};
    return auditRewrites(input, std::move(content), rewrites, master);
}

// The caller passes the default folder in, so the help shows the one that applies to this
// installation.
std::string dryRunUsage(const std::string& defaultAppDir)
{
    return "usage: quillmend-cli patch --dry-run [options] PLUGIN...\n"
           "\n"
           "Runs the patch on each plugin and writes nothing; lists per cell the references that would be\n"
           "rewritten, and warns about rewrites of references that are not the master's.\n"
           "\n"
           "options:\n"
           "  --app-dir DIR  application folder (default: " + defaultAppDir + ")\n"
           "  --db FILE      cell database (default: APP_DIR/assets/Morrowind_cells)\n"
           "  --master NAME  the master the database maps (default: Morrowind.esm)\n"
           "  --strict       the record-aware patch instead (see patch --strict --help)\n"
           "  --json         one JSON object per plugin on stdout\n"
           "  --french-names then give the interiors their French names from the database (see build-db)\n"
           "  -h, --help     show this help\n";
}

