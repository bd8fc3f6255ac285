#include "cli/strict_patch_command.h"

#include "cli/json.h"
#include "cli/patch_report.h"
#include "lib/file_access.h"
#include "lib/patch.h"
#include "lib/sqlite_access.h"
#include "lib/utils.h"
#include "tools/record_reader.h"
#include "tools/strict_patch.h"

#include <filesystem>
#include <memory>
#include <ostream>

namespace {

struct Failure {
    std::string kind; // as the default mode names them, and "damaged" for a plugin the records show damaged
    std::string message;
    std::optional<std::size_t> offset;
};

bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(pathFromUtf8(a), pathFromUtf8(b), error);
}

} // namespace

std::string strictUsage(const std::string& defaultAppDir)
{
    return "usage: quillmend-cli patch --strict [options] PLUGIN...\n"
           "\n"
           "Reads each plugin record by record and rewrites only the references of cell records that\n"
           "belong to the master the database maps, with the MVRF of moved references; the plugin's own\n"
           "references and those of other masters stay as they are. Writes APP_DIR/output/PATCHED <name>.\n"
           "\n"
           "options:\n"
           "  --app-dir DIR  application folder (default: " + defaultAppDir + ")\n"
           "  --db FILE      cell database (default: APP_DIR/assets/Morrowind_cells)\n"
           "  --master NAME  the master the database maps (default: Morrowind.esm)\n"
           "  --dry-run      write nothing, list what would be rewritten\n"
           "  --json         one JSON object per plugin on stdout\n"
           "  -h, --help     show this help\n";
}

int runStrictPatch(const PatchArguments& parsed, const PatchPaths& paths, std::ostream& out, std::ostream& err)
{
    auto& [appDir, database, databaseExists] = paths;

    int status = 0;
    for (const auto& input : parsed.inputs) {
        std::string output = outputPathFor(appDir, input);
        StrictPatchResult result;
        std::optional<Failure> failure;
        try {
            std::vector<std::uint8_t> content = readFileWhole(input);
            // A dry run creates no database file; a real run opens it as the default mode does.
            std::unique_ptr<SqliteConnection> empty;
            SqliteConnection* connection = nullptr;
            try {
                if (parsed.dryRun && !databaseExists) {
                    empty = std::make_unique<SqliteConnection>(":memory:");
                    connection = empty.get();
                } else {
                    connection = &openDatabaseNow(database);
                }
                result = strictPatch(input, content, *connection, parsed.master);
            } catch (const SqlError& error) {
                throw PatchError(PatchErrorKind::database, "database " + database + ": " + error.what());
            }
            if (!parsed.dryRun) {
                if (sameFile(output, input))
                    throw PatchError(PatchErrorKind::write, "cannot write file " + output + ": it is the input file itself");
                writeFileReplacing(output, result.output);
            }
        } catch (const RecordError& error) {
            failure = Failure{"damaged", error.what(), error.offset()};
        } catch (const PatchError& error) {
            failure = Failure{std::string(kindName(error.kind())), error.what(), std::nullopt};
        }
        if (failure) {
            status = 1;
            if (parsed.json) {
                JsonLine line;
                line.field("input", input).field("mode", "strict").rawField("dry_run", parsed.dryRun ? "true" : "false");
                line.field("error", failure->kind).field("message", failure->message);
                if (failure->offset)
                    line.field("offset", std::int64_t(*failure->offset));
                out << line.str() << "\n";
            } else {
                err << "quillmend-cli: error: " << failure->message << "\n";
            }
            continue;
        }

        std::vector<ReportedRewrite> reported;
        for (const auto& rewrite : result.rewrites)
            reported.push_back({rewrite.cell, rewrite.objectId, rewrite.subrecord, rewrite.offset, rewrite.oldIndex, rewrite.newIndex, std::nullopt});
        std::vector<std::string> notes;
        if (result.masterPosition == 0)
            notes.push_back(input + " does not list " + parsed.master + " among its masters, so none of its references is rewritten");
        if (parsed.dryRun && !databaseExists)
            notes.push_back("database " + database + " does not exist; a real run creates it empty and rewrites nothing");
        if (parsed.json) {
            JsonLine line;
            line.field("input", input);
            if (!parsed.dryRun)
                line.field("output", output);
            line.field("mode", "strict").rawField("dry_run", parsed.dryRun ? "true" : "false");
            line.field("master", parsed.master).field("master_position", std::int64_t(result.masterPosition));
            line.field("rewritten", std::int64_t(result.rewritten)).field("moved", std::int64_t(result.moved));
            JsonLine leftAlone;
            leftAlone.field("own", std::int64_t(result.ownLeftAlone)).field("other_masters", std::int64_t(result.otherMastersLeftAlone));
            line.rawField("left_alone", leftAlone.str()).rawField("cells", rewritesJson(reported));
            std::vector<std::string> warnings;
            for (const auto& note : notes)
                warnings.push_back(JsonLine().field("kind", "note").field("message", note).str());
            line.rawField("warnings", jsonArray(warnings));
            out << line.str() << "\n";
            continue;
        }
        out << input << ": " << result.rewritten << (parsed.dryRun ? " would be rewritten" : " rewritten");
        if (result.moved > 0)
            out << ", with " << result.moved << " moved reference" << (result.moved == 1 ? "" : "s") << " (MVRF)";
        if (parsed.dryRun)
            out << " (strict, dry run, nothing written; output would be " << output << ")\n";
        else
            out << " (strict) -> " << output << "\n";
        if (result.ownLeftAlone + result.otherMastersLeftAlone > 0)
            out << "  left alone, though the default mode would rewrite them: " << result.ownLeftAlone
                << " of the plugin's own references, " << result.otherMastersLeftAlone << " of other masters\n";
        if (parsed.dryRun)
            writeRewritesText(out, reported);
        for (const auto& note : notes)
            err << "quillmend-cli: warning: " << note << "\n";
    }
    return status;
}
