#include "cli/patch_command_french_names.h"

#include "cli/json.h"
#include "lib/file_access.h"
#include "lib/patch.h"
#include "lib/sqlite_access.h"
#include "lib/utils.h"
#include "tools/interior_renaming.h"

#include <ostream>

OutputTimes outputTimes(const PatchArguments& parsed, const PatchPaths& paths)
{
    OutputTimes times;
    for (const auto& input : parsed.inputs) {
        std::error_code error;
        auto time = std::filesystem::last_write_time(pathFromUtf8(outputPathFor(paths.appDir, input)), error);
        if (!error)
            times[input] = time;
    }
    return times;
}

int renameInteriorsOfOutputs(const PatchArguments& parsed, const PatchPaths& paths, const OutputTimes& before, std::ostream& out,
                             std::ostream& err)
{
    int status = 0;
    OutputTimes after = outputTimes(parsed, paths);
    for (const auto& input : parsed.inputs) {
        std::string output = outputPathFor(paths.appDir, input);
        std::error_code ignored;
        // A run that failed has said so and left an earlier output as it was.
        if (!parsed.dryRun && (!after.contains(input) || (before.contains(input) && before.at(input) == after.at(input))))
            continue;
        try {
            InteriorNames names;
            if (paths.databaseExists)
                names = readInteriorNames(openDatabaseNow(paths.database));
            RenameResult result = renameInteriors(input, readFileWhole(parsed.dryRun ? input : output), names);
            if (!parsed.dryRun && !result.renames.empty())
                writeFileReplacing(output, result.output);
            if (parsed.json)
                out << interiorRenamesJson(input, result, parsed.dryRun) << "\n";
            else
                writeInteriorRenamesText(out, err, input, result, parsed.dryRun);
        } catch (const std::runtime_error& error) { // RecordError, SqlError, PatchError
            status = 1;
            if (!parsed.dryRun)
                std::filesystem::remove(pathFromUtf8(output), ignored);
            std::string message = std::string(error.what()) + (parsed.dryRun ? "" : "; " + output + " removed");
            if (parsed.json)
                out << JsonLine().field("input", input).field("error", "french_names").field("message", message).str() << "\n";
            else
                err << "quillmend-cli: error: cannot rename interiors: " << message << "\n";
        }
    }
    return status;
}
