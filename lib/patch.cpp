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
#include <exception>
#include <memory>
#include <mutex>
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

// What the run through the masters tells on the worker, handed to the loop's thread: the objects,
// how many are finished (in file order), and the ID of each rewritten reference by its object.
class MastersRelay final : public PatchSink {
public:
    void opened(std::span<const std::uint8_t>, std::int64_t objects) override
    {
        std::lock_guard lock(mutex_);
        objects_ = objects;
    }
    void processed(std::int64_t count) override
    {
        std::lock_guard lock(mutex_);
        finished_ = count;
    }
    void rewritten(const RewriteSite& site) override
    {
        std::lock_guard lock(mutex_);
        labels_.emplace_back(site.object, site.objectId());
    }
    void end()
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

    struct State {
        std::optional<std::int64_t> objects;
        std::int64_t finished = 0;
        bool ended = false;
    };
    State state()
    {
        std::lock_guard lock(mutex_);
        return {objects_, finished_, ended_};
    }
    // Gives `label` the ID of each reference rewritten in `object`, in order.
    template <typename Label>
    void labelsOf(std::int64_t object, Label&& label)
    {
        std::lock_guard lock(mutex_);
        for (; next_ < labels_.size() && std::int64_t(labels_[next_].first) <= object; ++next_)
            label(labels_[next_].second);
    }

private:
    std::mutex mutex_;
    std::optional<std::int64_t> objects_;
    std::int64_t finished_ = 0;
    bool ended_ = false;
    std::vector<std::pair<std::size_t, std::string>> labels_;
    std::size_t next_ = 0;
};

// The run through the masters (a plugin the database does not serve): it reads and pairs them, and
// writes the output, on the worker while the loop steps through the objects it has finished, one
// per turn as the database's run does, each rewritten reference becoming the label.
core::Task<PatchSummary> patchFromMasters(std::string path, PatchOptions options, SourceChoice choice)
{
    std::unique_ptr<InputFile> plugin = std::move(choice.input);
    MastersOptions masters = mastersOptionsOf(options);
    masters.located = std::move(choice.masters);
    const MastersOptions lookedIn = masters;
    const std::string pluginPath = path;
    MastersRelay relay;
    MastersRun run(std::move(path), std::move(options), std::move(masters), relay, std::move(plugin));
    std::exception_ptr failure;
    // The output is written on the worker while the loop still steps: it needs nothing the steps do.
    core::runOnWorker([&] {
        try {
            run.open();
            run.finish();
        } catch (...) {
            failure = std::current_exception();
        }
        relay.end();
    });
    // The worker's job holds the run: this loop ends only once the job has.
    bool counted = false;
    std::int64_t stepped = 0;
    for (;;) {
        const MastersRelay::State state = relay.state();
        if (state.objects && !counted) {
            objectCount = std::max<std::int64_t>(*state.objects, 1);
            counted = true;
        }
        if (stepped < state.finished) {
            co_await core::delay(std::chrono::microseconds(1));
            relay.labelsOf(stepped, [](const std::string& label) { currentRef().setValue(label); });
            ++processedCount;
            ++stepped;
            continue;
        }
        if (state.ended)
            break;
        co_await core::delay(std::chrono::milliseconds(1));
    }
    if (failure)
        std::rethrow_exception(failure);
    const MastersPlan& plan = run.plan();
    PatchSummary summary;
    summary.rewritten = std::int64_t(run.rewrittenObjects().size());
    summary.source = plan.anyMasterFound() ? TableSource::masters : TableSource::none;
    summary.noCellInDatabase = summary.source == TableSource::none;
    for (const auto& use : plan.masters)
        (use.path ? summary.mastersUsed : summary.mastersMissing).push_back(use.name);
    if (!summary.mastersMissing.empty())
        co_await core::offload([&] { summary.searched = masterSearch(lookedIn.dataDirs, pluginPath, lookedIn.openmwConfig).places; });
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
        co_return co_await patchFromMasters(std::move(path), std::move(options), std::move(choice));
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
