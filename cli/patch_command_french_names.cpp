#include "cli/patch_command_french_names.h"

#include "cli/json.h"
#include "lib/file_access.h"
#include "lib/sqlite_access.h"
#include "lib/utils.h"
#include "tools/interior_renaming.h"

#include <filesystem>
#include <ostream>

int giveFrenchNames(const std::string& input, const std::string& output, const PatchArguments& parsed, const PatchPaths& paths,
                    std::ostream& out, std::ostream& err)
{
    try {
        InteriorNames names;
        if (paths.databaseExists)
            names = readInteriorNames(openDatabaseNow(paths.database));
        RenameResult result = renameInteriors(input, readFileWhole(parsed.dryRun ? input : output), names);
        if (!parsed.dryRun && !result.renames.empty()) {
            WriteOptions options;
            options.input = input;
            options.fsync = parsed.fsync;
            writeFileReplacing(output, result.output, options);
        }
        if (parsed.json)
            out << interiorRenamesJson(input, result, parsed.dryRun) << "\n";
        else
            writeInteriorRenamesText(out, err, input, result, parsed.dryRun);
        return 0;
    } catch (const std::runtime_error& error) { // RecordError, SqlError, PatchError
        std::error_code ignored;
        if (!parsed.dryRun)
            std::filesystem::remove(pathFromUtf8(output), ignored);
        std::string message = std::string(error.what()) + (parsed.dryRun ? "" : "; " + output + " removed");
        if (parsed.json)
            out << JsonLine().field("input", input).field("error", "french_names").field("message", message).str() << "\n";
        else
            err << "quillmend-cli: error: cannot rename interiors: " << message << "\n";
        return 1;
    }
}
