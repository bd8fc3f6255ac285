#include "lib/masters/masters_run.h"

#include "lib/masters/master_files.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/patcher/patch_run.h"
#include "lib/patcher/plugin_scanner.h"
#include "lib/records/parallel_for.h"
#include "lib/records/record_reader.h"
#include "lib/run/record_run.h"
#include "lib/utils.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <thread>

MastersOptions mastersOptionsOf(const PatchOptions& options)
{
    MastersOptions masters;
    masters.dataDirs = options.dataDirs;
    masters.openmwConfig = options.openmwConfig ? *options.openmwConfig : defaultOpenmwConfig();
    masters.sizesToBe = options.masterSizesToBe;
    return masters;
}

MastersRun::MastersRun(std::string inputPath, PatchOptions options, MastersOptions masters, PatchSink& sink,
                       std::unique_ptr<InputFile> input, MasterLibrary* library)
    : inputPath_(std::move(inputPath)), options_(std::move(options)), masters_(std::move(masters)), sink_(sink), library_(library),
      input_(std::move(input))
{
    const std::string appDir = options_.appDir.empty() ? getAppPath() : options_.appDir;
    output_ = outputPathFor(appDir, inputPath_);
}

MastersRun::~MastersRun() = default;

namespace {

constexpr std::size_t librarySliceBytes = std::size_t(4) << 20;

} // namespace

std::vector<std::uint8_t> MastersRun::read()
{
    try {
        return input_->readWhole();
    } catch (const std::bad_alloc&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(input_->measuredSize()) + " bytes) does not fit in memory", PatchProblem::tooLarge);
    }
}

std::span<const std::uint8_t> MastersRun::bytes()
{
    if (released_) {
        releaseFreeMemory(); // what the pairing held, before the plugin is read again
        content_ = read();
        released_ = false;
        // The objects are cut beside the check of the bytes and what the plan does with them next.
        cutting_ = std::jthread([this] {
            try {
                cut();
            } catch (...) {
                cuttingError_ = std::current_exception();
            }
        });
        if (pluginBytesHash(content_) != contentHash_)
            throw readFailure(inputPath_, "it was changed while it was patched", PatchProblem::changed);
    }
    return content_;
}

void MastersRun::cut()
{
    std::size_t threads = workerThreads();
    // The runs through a library go side by side, each on a thread: a small plugin is cut on its
    // own rather than starting threads that cost more than the cutting.
    if (library_)
        threads = std::min(threads, content_.size() / librarySliceBytes + 1);
    cuts_ = cutPositions(content_, threads);
}

std::optional<std::size_t> MastersRun::knownHash() const
{
    return hashKnown_ ? std::optional<std::size_t>(contentHash_) : std::nullopt;
}

void MastersRun::release()
{
    if (hashing_.joinable())
        hashing_.join();
    if (hashingError_)
        std::rethrow_exception(hashingError_);
    InputFile::releaseWhole(content_);
    released_ = true;
}

void MastersRun::open()
{
    if (!input_)
        input_ = std::make_unique<InputFile>(inputPath_);
    content_ = read();
    if (library_) {
        // The hash is what finds the plugin's plan in the library, and that plan keeps the bytes:
        // found at once, on this thread.
        contentHash_ = pluginBytesHash(content_);
        hashKnown_ = true;
    } else {
        // The check of the bytes read again is found beside the reading of the plugin's cells,
        // before its bytes are let go; the objects (for the window's progress) once they are read
        // again, beside the plan of the rewrites, so that they are not held while the masters are
        // paired.
        hashing_ = std::jthread([this] {
            try {
                contentHash_ = pluginBytesHash(content_);
            } catch (...) {
                hashingError_ = std::current_exception();
            }
        });
    }
    try {
        PluginBytes& bytes = *this;
        plan_ = library_ ? planFromMasters(inputPath_, bytes, masters_, *library_) : planFromMasters(inputPath_, bytes, masters_);
    } catch (const RecordError& error) {
        throw damagedFailure(inputPath_, error.offset(), error.what());
    }
    if (hashing_.joinable())
        hashing_.join();
    if (hashingError_)
        std::rethrow_exception(hashingError_);
    if (cutting_.joinable())
        cutting_.join();
    if (cuttingError_)
        std::rethrow_exception(cuttingError_);
    if (cuts_.empty()) // the plan did not let the bytes go
        cut();
    else
        releaseFreeMemory(); // what the plan let go of (the plugin's cells), before the output is written
    sink_.opened(content_, objects());
    rewrittenObjects_.reserve(plan_.rewrites.size());
    // The rewrites are in file order, as the cuts: each cut is looked for from the last one found.
    auto at = cuts_.begin();
    for (const IndexRewrite& rewrite : plan_.rewrites) {
        if (rewrite.moved)
            continue;
        while (at != cuts_.end() && *at < rewrite.offset)
            ++at;
        std::size_t object = std::size_t(at - cuts_.begin());
        if (at == cuts_.end() || *at != rewrite.offset)
            --object; // a cut always lies at a FRMR; this keeps the object that holds it otherwise
        rewrittenObjects_.emplace_back(object, rewrite.objectId);
        sink_.processed(std::int64_t(object));
        sink_.rewritten(RewriteSite(object, rewrite.offset, rewrite.oldIndex, rewrite.newIndex, plan_.text(rewrite.cell),
                                    std::string_view(plan_.text(rewrite.objectId))));
    }
    sink_.processed(objects());
}

void MastersRun::finish()
{
    finishRecordRun(*input_, content_, plan_.rewrites, plan_.edits, output_, !options_.dryRun, options_.fsync);
}
