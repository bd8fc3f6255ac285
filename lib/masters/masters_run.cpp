#include "lib/masters/masters_run.h"

#include "lib/masters/master_files.h"
#include "lib/patcher/file_access.h"
#include "lib/patcher/patch_error.h"
#include "lib/patcher/patch_run.h"
#include "lib/patcher/plugin_scanner.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string_view>
#include <thread>

MastersOptions mastersOptionsOf(const PatchOptions& options)
{
    MastersOptions masters;
    masters.dataDirs = options.dataDirs;
    masters.openmwConfig = options.openmwConfig ? *options.openmwConfig : defaultOpenmwConfig();
    return masters;
}

std::vector<LocatedMaster> locatePluginMasters(const std::string& pluginPath, const MastersOptions& options)
{
    return locateMasters(pluginPath, masterFolders(options.dataDirs, pluginPath, options.openmwConfig));
}

TablesChoice chooseTables(const PatchRun& run, const std::string& pluginPath, const PatchOptions& options)
{
    TablesChoice choice;
    if (run.databaseServes())
        return choice;
    choice.masters = locatePluginMasters(pluginPath, mastersOptionsOf(options));
    choice.throughMasters =
        std::any_of(choice.masters.begin(), choice.masters.end(), [](const LocatedMaster& master) { return master.path.has_value(); });
    return choice;
}

MastersRun::MastersRun(std::string inputPath, PatchOptions options, MastersOptions masters)
    : inputPath_(std::move(inputPath)), options_(std::move(options)), masters_(std::move(masters))
{
    const std::string appDir = options_.appDir.empty() ? getAppPath() : options_.appDir;
    output_ = outputPathFor(appDir, inputPath_);
}

MastersRun::~MastersRun()
{
    if (cutting_.joinable())
        cutting_.join();
}

namespace {

std::size_t hashOf(std::span<const std::uint8_t> bytes)
{
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

std::vector<std::uint8_t> MastersRun::read()
{
    try {
        return input_->readWhole();
    } catch (const std::bad_alloc&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(input_->measuredSize()) + " bytes) does not fit in memory");
    }
}

std::span<const std::uint8_t> MastersRun::bytes()
{
    if (released_) {
        releaseFreeMemory(); // what the pairing held, before the plugin is read again
        content_ = read();
        released_ = false;
        if (hashOf(content_) != contentHash_)
            throw readFailure(inputPath_, "it was changed while it was patched");
    }
    return content_;
}

void MastersRun::release()
{
    if (cutting_.joinable())
        cutting_.join();
    if (cuttingError_)
        std::rethrow_exception(cuttingError_);
    std::vector<std::uint8_t>().swap(content_);
    released_ = true;
}

void MastersRun::open()
{
    input_ = std::make_unique<InputFile>(inputPath_);
    content_ = read();
    // The objects (for the window's progress) and the check of the bytes read again are found
    // beside the reading of the plugin's cells, before its bytes are let go.
    cutting_ = std::thread([this] {
        try {
            const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
            cuts_ = cutPositions(content_, threads);
            contentHash_ = hashOf(content_);
        } catch (...) {
            cuttingError_ = std::current_exception();
        }
    });
    try {
        plan_ = planFromMasters(inputPath_, static_cast<PluginBytes&>(*this), masters_);
    } catch (const RecordError& error) {
        if (cutting_.joinable())
            cutting_.join();
        throw damagedFailure(inputPath_, error.offset(), error.what());
    } catch (...) {
        if (cutting_.joinable())
            cutting_.join();
        throw;
    }
    if (cutting_.joinable())
        cutting_.join();
    if (cuttingError_)
        std::rethrow_exception(cuttingError_);
    rewrittenObjects_.reserve(plan_.rewrites.size());
    for (const MasterRewrite& rewrite : plan_.rewrites) {
        if (rewrite.moved)
            continue;
        auto at = std::lower_bound(cuts_.begin(), cuts_.end(), rewrite.offset);
        std::size_t object = std::size_t(at - cuts_.begin());
        if (at == cuts_.end() || *at != rewrite.offset)
            --object; // a cut always lies at a FRMR; this keeps the object that holds it otherwise
        rewrittenObjects_.emplace_back(object, rewrite.objectId);
    }
}

void MastersRun::finish()
{
    input_->checkUnchanged();
    if (options_.dryRun)
        return;
    if (sameFile(output_, inputPath_))
        throw writeFailure(inputPath_, output_, "it is the input file itself");
    WriteOptions write;
    write.input = inputPath_;
    write.fsync = options_.fsync;
    writeRewrites(content_, plan_);
    writeEditedReplacing(output_, content_, plan_.edits, write);
}
