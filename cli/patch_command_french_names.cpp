#include "cli/patch_command_french_names.h"

#include "lib/files/patch_error.h"
#include "lib/database/sqlite_access.h"

bool planFrenchNames(const std::string& input, const PatchPaths& paths, PatchOptions& options, FrenchNamesOutcome& outcome)
{
    InteriorNames names;
    try {
        if (paths.databaseExists)
            names = readInteriorNames(openDatabaseNow(paths.database));
    } catch (const SqlError& error) {
        outcome.failure = error.what();
        return false;
    }
    // Planned even when the database names no interior: the plugin's records are read for it all
    // the same, and a plugin they show damaged fails.
    options.planEdits = renamesAsEdits(input, std::move(names), [&outcome](RenameResult result) { outcome.result = std::move(result); });
    return true;
}

void reportFrenchNames(PluginReport& report, const FrenchNamesOutcome& outcome)
{
    // The run's only records-aware step is the renaming: a plugin it found damaged fails it.
    if (outcome.failure || report.error == kindName(PatchErrorKind::damaged)) {
        report.message = "cannot rename interiors: " + (outcome.failure ? *outcome.failure : report.message);
        report.error = "french_names";
        return;
    }
    if (report.error || !outcome.result)
        return;
    report.frenchNames = *outcome.result;
    report.changed = report.changed || !outcome.result->renames.empty();
}
