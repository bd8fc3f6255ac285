#include "lib/patch.h"

#include "core/event_loop.h"
#include "core/worker.h"
#include "lib/patcher/file_access.h"
#include "lib/patcher/patch_run.h"
#include "lib/utils.h"

#include <algorithm>
#include <chrono>
#include <optional>

std::int64_t objectCount = 1;
std::int64_t processedCount = 0;

core::ValueNotifier<std::string>& currentRef()
{
    static core::ValueNotifier<std::string> label("Chargement des ressources");
    return label;
}

std::string latin1ToUtf8(std::string_view latin1)
{
    // Object IDs are nearly always ASCII, which is already UTF-8: one copy, not a byte at a time.
    if (std::all_of(latin1.begin(), latin1.end(), [](char c) { return std::uint8_t(c) < 0x80; }))
        return std::string(latin1);
    std::string utf8;
    utf8.reserve(latin1.size() * 2);
    for (char c : latin1) {
        auto byte = std::uint8_t(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += char(0xC0 | (byte >> 6));
            utf8 += char(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

std::string outputPathFor(const std::string& appDir, const std::string& inputPath)
{
    auto slash = inputPath.find_last_of("/\\");
    std::string base = slash == std::string::npos ? inputPath : inputPath.substr(slash + 1);
    return appDir + pathSeparator + "output" + pathSeparator + "PATCHED " + base;
}

std::string defaultDatabasePath(const std::string& appDir)
{
    return appDir + pathSeparator + "assets" + pathSeparator + "Morrowind_cells";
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
    while (!run.done()) {
        co_await core::delay(std::chrono::microseconds(1));
        run.step();
    }
    co_await core::offload([&] { run.finish(); });
    const PatchResult& result = run.result();
    co_return PatchSummary{result.rewritten, result.knownCells == 0 && result.rewritten == 0};
}
