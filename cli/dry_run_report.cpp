#include "cli/dry_run_report.h"

#include "cli/json.h"
#include "cli/patch_report.h"
#include "core/run_loop.h"
#include "lib/file_access.h"
#include "lib/utils.h"

#include <filesystem>
#include <ostream>

namespace {

// SQLite's private in-memory database: what a missing file would be once created, without creating it.
constexpr const char* emptyDatabase = ":memory:";

} // namespace

RewriteAudit auditPatchedPlugin(const std::string& input, const std::vector<Rewrite>& rewrites, std::string_view master)
{
    if (rewrites.empty())
        return {};
    try {
        return auditRewrites(input, readFileWhole(input), rewrites, master);
    } catch (const PatchError& error) {
        RewriteAudit audit;
        audit.warnings.push_back({RewriteWarningKind::unreadable, 0, {}, {}, 0, std::string("the rewrites were not checked: ") + error.what()});
        return audit;
    }
}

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
           "  -h, --help     show this help\n";
}

int runDryRun(const PatchArguments& parsed, const PatchPaths& paths, std::ostream& out, std::ostream& err)
{
    auto& [appDir, database, databaseExists] = paths;

    int status = 0;
    core::RunLoop loop;
    for (const auto& input : parsed.inputs) {
        PatchOptions options;
        options.appDir = appDir;
        options.databasePath = databaseExists ? database : emptyDatabase;
        options.dryRun = true;
        std::vector<Rewrite> rewrites;
        options.onRewrite = [&](const Rewrite& rewrite) { rewrites.push_back(rewrite); };
        std::int64_t processedBefore = processedCount;
        std::int64_t rewritten = 0;
        try {
            rewritten = loop.run(patch(input, std::move(options)));
        } catch (const PatchError& failure) {
            status = 1;
            if (parsed.json) {
                JsonLine line;
                line.field("input", input).field("mode", "default").rawField("dry_run", "true");
                line.field("error", kindName(failure.kind())).field("message", failure.what());
                if (failure.object())
                    line.field("object", std::int64_t(*failure.object()));
                out << line.str() << "\n";
            } else {
                err << "quillmend-cli: error: " << failure.what() << "\n";
            }
            continue;
        }
        std::int64_t processed = processedCount - processedBefore;
        RewriteAudit audit = auditPatchedPlugin(input, rewrites, parsed.master);
        const std::vector<RewriteWarning>& warnings = audit.warnings;
        std::vector<ReportedRewrite> reported;
        for (std::size_t i = 0; i < rewrites.size(); ++i) {
            const Rewrite& rewrite = rewrites[i];
            std::size_t offset = i < audit.offsets.size() ? audit.offsets[i] : 0;
            reported.push_back({rewrite.cell, rewrite.objectId, "FRMR", offset, rewrite.oldIndex, rewrite.newIndex, rewrite.object});
        }
        std::string output = outputPathFor(appDir, input);
        std::string missing = databaseExists ? "" : "database " + database + " does not exist; a real run creates it empty and rewrites nothing";
        if (parsed.json) {
            JsonLine line;
            line.field("input", input).field("output", output).field("mode", "default").rawField("dry_run", "true");
            line.field("objects", objectCount).field("processed", processed).field("rewritten", rewritten);
            line.rawField("cells", rewritesJson(reported)).rawField("warnings", warningsJson(warnings));
            if (!missing.empty())
                line.field("database_missing", missing);
            out << line.str() << "\n";
            continue;
        }
        out << input << ": " << objectCount << " objects, " << rewritten << " would be rewritten (dry run, nothing written; output would be "
            << output << ")\n";
        writeRewritesText(out, reported);
        if (!missing.empty())
            err << "quillmend-cli: warning: " << missing << "\n";
        writeWarningsText(err, input, warnings);
    }
    return status;
}
