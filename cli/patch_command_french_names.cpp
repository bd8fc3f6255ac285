#include "cli/patch_command_french_names.h"

#include "lib/patcher/patch_error.h"
#include "lib/patcher/sqlite_access.h"
#include "lib/records/record_reader.h"

#include <memory>

bool planFrenchNames(const std::string& input, const PatchPaths& paths, PatchOptions& options, FrenchNamesOutcome& outcome)
{
    auto names = std::make_shared<InteriorNames>();
    try {
        if (paths.databaseExists)
            *names = readInteriorNames(openDatabaseNow(paths.database));
    } catch (const SqlError& error) {
        outcome.failure = error.what();
        return false;
    }
    // Planned even when the database names no interior: the plugin's records are read for it all
    // the same, and a plugin they show damaged fails.
    options.planEdits = [&outcome, input, names](std::span<const std::uint8_t> content) {
        try {
            outcome.result = planRenames(input, content, *names);
        } catch (const RecordError& error) {
            outcome.result.reset();
            outcome.failure = error.what();
            throw damagedFailure(input, error.offset(), error.what());
        }
        return outcome.result->edits;
    };
    return true;
}

void reportFrenchNames(PluginReport& report, const FrenchNamesOutcome& outcome)
{
    if (outcome.failure) {
        report.error = "french_names";
        report.message = "cannot rename interiors: " + *outcome.failure;
        return;
    }
    if (report.error || !outcome.result)
        return;
    report.frenchNames = *outcome.result;
    report.changed = report.changed || !outcome.result->renames.empty();
}
