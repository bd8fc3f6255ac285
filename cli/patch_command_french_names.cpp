#include "cli/patch_command_french_names.h"

#include "lib/patcher/file_access.h"
#include "lib/patcher/sqlite_access.h"
#include "lib/utils.h"
#include "lib/renaming/interior_renaming.h"

#include <filesystem>

void giveFrenchNames(PluginReport& report, const PatchArguments& parsed, const PatchPaths& paths)
{
    try {
        InteriorNames names;
        if (paths.databaseExists)
            names = readInteriorNames(openDatabaseNow(paths.database));
        RenameResult result = renameInteriors(report.input, readFileWhole(parsed.dryRun ? report.input : report.output), names);
        if (!parsed.dryRun && !result.renames.empty()) {
            WriteOptions options;
            options.input = report.input;
            options.fsync = parsed.fsync;
            writeFileReplacing(report.output, result.output, options);
        }
        report.frenchNames = std::move(result);
    } catch (const std::runtime_error& error) { // RecordError, SqlError, PatchError
        std::error_code ignored;
        if (!parsed.dryRun)
            std::filesystem::remove(pathFromUtf8(report.output), ignored);
        report.error = "french_names";
        report.message = "cannot rename interiors: " + std::string(error.what()) + (parsed.dryRun ? "" : "; " + report.output + " removed");
    }
}
