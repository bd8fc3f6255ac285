#include "lib/patch.h"

#include "core/event_loop.h"
#include "core/worker.h"
#include "lib/files/file_access.h"
#include "lib/masters/master_files.h"
#include "lib/masters/masters_run.h"
#include "lib/masters/source_choice.h"
#include "lib/database/cell_database.h"
#include "lib/patcher/patch_run.h"
#include "lib/database/sqlite_access.h"
#include "lib/utils.h"
#include "lib/renaming/interior_renaming.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

std::int64_t objectCount = 1;
std::int64_t processedCount = 0;

core::ValueNotifier<std::string>& currentRef()
{
    static core::ValueNotifier<std::string> label("Chargement des ressources");
    return label;
}

core::Task<void> saveFile(std::string path, std::vector<std::uint8_t> bytes)
{
    co_await core::offload([&] { writeFileReplacing(path, bytes); });
}

namespace {

// Feeds the progress state the home screen reads. Runs on the loop's thread: the adapter below takes
// the object count from open() once it is back there, and steps on that thread.
class ProgressStateSink final : public PatchSink {
public:
    void opened(std::span<const std::uint8_t>, std::int64_t objects) override { objects_ = objects; }
    void processed(std::int64_t) override { ++processedCount; }
    void rewritten(const RewriteSite& site) override { currentRef().setValue(site.objectId()); }

    void publishObjects() const
    {
        if (objects_)
            objectCount = *objects_;
    }

private:
    std::optional<std::int64_t> objects_;
};

} // namespace

core::Task<std::int64_t> patch(std::string path)
{
    return patch(std::move(path), PatchOptions{});
}

core::Task<std::int64_t> patch(std::string path, PatchOptions options)
{
    co_return (co_await patchWithSummary(std::move(path), std::move(options))).rewritten;
}

namespace {

// The run through the masters (a plugin the database does not serve): they are read and paired on
// the worker while the progress view shows its first label, then the objects are stepped as the
// database's run steps them, each rewritten reference becoming the label.
core::Task<PatchSummary> patchFromMasters(std::string path, PatchOptions options, std::unique_ptr<InputFile> plugin)
{
    MastersOptions masters = mastersOptionsOf(options);
    MastersRun run(std::move(path), std::move(options), std::move(masters), std::move(plugin));
    co_await core::offload([&] { run.open(); });
    objectCount = std::max<std::int64_t>(run.objects(), 1);
    const auto& rewritten = run.rewrittenObjects();
    std::size_t next = 0;
    for (std::int64_t object = 0; object < run.objects(); ++object) {
        co_await core::delay(std::chrono::microseconds(1));
        for (; next < rewritten.size() && std::int64_t(rewritten[next].first) == object; ++next)
            currentRef().setValue(run.plan().text(rewritten[next].second));
        ++processedCount;
    }
    co_await core::offload([&] { run.finish(); });
    const MastersPlan& plan = run.plan();
    PatchSummary summary;
    summary.rewritten = std::int64_t(rewritten.size());
    summary.source = plan.anyMasterFound() ? TableSource::masters : TableSource::none;
    summary.noCellInDatabase = summary.source == TableSource::none;
    for (const auto& use : plan.masters)
        (use.path ? summary.mastersUsed : summary.mastersMissing).push_back(use.name);
    summary.unchanged = std::int64_t(plan.unchangedReferences());
    summary.changed = run.changesAnything();
    co_return summary;
}

// The renames of the plugin's interiors from the database's table of interior names, as edits the
// run puts into its output with its rewrites; none when the database names no interior.
void planNamesFromDatabase(const std::string& input, PatchOptions& options)
{
    const std::string database =
        options.databasePath.empty() ? defaultDatabasePath(options.appDir.empty() ? getAppPath() : options.appDir) : options.databasePath;
    std::error_code ignored;
    if (!std::filesystem::exists(pathFromUtf8(database), ignored))
        return;
    InteriorNames names;
    try {
        names = readInteriorNames(openDatabaseNow(database));
    } catch (const SqlError& error) {
        throw databaseFailure(input, database, error.what());
    }
    if (!names.empty())
        options.planEdits = renamesAsEdits(input, std::move(names));
}

} // namespace

core::Task<PatchSummary> patchWithSummary(std::string path, PatchOptions options)
{
    SourceChoice choice;
    co_await core::offload([&] { choice = choosePluginSource(path, options); });
    if (choice.source == PluginSource::masters)
        co_return co_await patchFromMasters(std::move(path), std::move(options), std::move(choice.input));
    ProgressStateSink sink;
    if (options.frenchNames && !options.dryRun)
        co_await core::offload([&] { planNamesFromDatabase(path, options); });
    PatchRun run(path, std::move(options), sink, std::move(choice.input));
    try {
        co_await core::offload([&] { run.open(); });
    } catch (...) {
        sink.publishObjects();
        throw;
    }
    sink.publishObjects();
    // The objects are walked ahead on a few threads; the steps then only tell what was found.
    co_await core::offload([&] { run.walkAhead(); });
    while (!run.done()) {
        co_await core::delay(std::chrono::microseconds(1));
        run.step();
    }
    co_await core::offload([&] { run.finish(); });
    const PatchResult& result = run.result();
    PatchSummary summary;
    summary.rewritten = result.rewritten;
    summary.noCellInDatabase = result.knownCells == 0 && result.rewritten == 0;
    co_return summary;
}
