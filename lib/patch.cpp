#include "lib/patch.h"

#include "core/event_loop.h"
#include "core/worker.h"
#include "lib/patcher/file_access.h"
#include "lib/patcher/patch_run.h"

#include <chrono>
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

core::Task<PatchSummary> patchWithSummary(std::string path, PatchOptions options)
{
    ProgressStateSink sink;
    PatchRun run(std::move(path), std::move(options), sink);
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
    co_return PatchSummary{result.rewritten, result.knownCells == 0 && result.rewritten == 0};
}
