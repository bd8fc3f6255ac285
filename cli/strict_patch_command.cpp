#include "cli/strict_patch_command.h"

#include "cli/patch_report.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/patcher/patch_options.h"
#include "lib/database/sqlite_access.h"
#include "lib/utils.h"
#include "lib/records/record_reader.h"
#include "lib/records/plugin_cells.h"
#include "lib/run/database_source.h"
#include "lib/renaming/interior_renaming.h"

#include <memory>

// The defaults shown for --db and --master are plain text here. The one for --master repeats the
// initial value of PatchArguments::master, so the two must change together.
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
           "  --fsync        flush each output to the disk before it replaces the old one\n"
           "  --json         one JSON object per plugin on stdout\n"
           "  --french-names then give the interiors their French names from the database (see build-db)\n"
           "  -h, --help     show this help\n";
}

PluginReport strictRun(const std::string& input, const PatchArguments& parsed, const PatchPaths& paths)
{
    PluginReport report;
    report.input = input;
    report.output = outputPathFor(paths.appDir, input);
    report.mode = "strict";
    report.dryRun = parsed.dryRun;
    report.master = parsed.master;
    IndexRewrites planned;
    std::uint8_t position = 0;
    try {
        InputFile file(input);
        std::vector<std::uint8_t> content = file.readWhole();
        std::vector<ByteEdit> renames;
        // A dry run creates no database file; a real run opens it as the default mode does.
        std::unique_ptr<SqliteConnection> empty;
        try {
            SqliteConnection* connection = nullptr;
            if (parsed.dryRun && !paths.databaseExists) {
                empty = std::make_unique<SqliteConnection>(":memory:");
                connection = empty.get();
            } else {
                connection = &openDatabaseNow(paths.database);
            }
            ReadTransaction transaction(*connection);
            const PluginCells plugin = readPluginCells(input, content);
            position = masterPosition(plugin.masters, parsed.master);
            DatabaseSource source(*connection, position);
            planned = planIndexRewrites(input, plugin, source);
            // With --french-names the renames are edits of the same plugin, put in with the rewrites
            // in one pass.
            if (parsed.frenchNames) {
                RenameResult renamed = planRenames(input, content, readInteriorNames(*connection));
                renames = renamed.edits;
                sortEdits(renames, content.size());
                report.frenchNames = std::move(renamed);
            }
        } catch (const SqlError& error) {
            throw databaseFailure(input, paths.database, error.what());
        } catch (const PatchError& error) {
            PatchFailure failure = error.failure();
            failure.database = paths.database;
            throw PatchError(std::move(failure));
        }
        finishRecordRun(file, content, planned.rewrites, renames, report.output, !parsed.dryRun, parsed.fsync);
    } catch (const RecordError& error) {
        report.error = "damaged";
        report.message = error.what();
        report.offset = error.offset();
        return report;
    } catch (const PatchError& error) {
        report.error = std::string(kindName(error.kind()));
        report.message = error.what();
        report.offset = error.failure().offset;
        return report;
    }
    addRewrites(report.rewrites, planned.rewrites, planned.texts);
    report.rewritten = std::int64_t(planned.rewritten);
    report.moved = std::int64_t(planned.moved);
    report.ownLeftAlone = std::int64_t(planned.ownLeftAlone);
    report.otherMastersLeftAlone = std::int64_t(planned.otherMastersLeftAlone);
    report.masterPosition = position;
    if (position == 0)
        report.notes.push_back(input + " does not list " + parsed.master + " among its masters, so none of its references is rewritten");
    if (parsed.dryRun && !paths.databaseExists)
        report.notes.push_back("database " + paths.database + " does not exist; a real run creates it empty and rewrites nothing");
    return report;
}
