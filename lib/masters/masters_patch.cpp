#include "lib/masters/masters_patch.h"

#include "lib/masters/master_cells.h"
#include "lib/run/record_run.h"
#include "lib/masters/master_files.h"
#include "lib/pairing/french_pairing.h"
#include "lib/pairing/reference_pairing.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/files/text_conversion.h"
#include "lib/records/parallel_for.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

bool MastersPlan::anyMasterFound() const
{
    return std::any_of(masters.begin(), masters.end(), [](const MasterUse& use) { return use.path.has_value(); });
}

std::size_t MastersPlan::unchangedReferences() const
{
    std::size_t count = 0;
    for (const auto& use : masters)
        count += use.references - use.resolved;
    return count;
}

namespace {

// Runs `work` on a master file, with the master's faults as failures of kind master.
template <typename Work>
auto onMaster(const std::string& pluginPath, const std::string& path, Work&& work)
{
    try {
        return work();
    } catch (const RecordError& error) {
        throw masterFailure(pluginPath, path, PatchProblem::damaged, std::string("it is cut short or damaged: ") + error.what());
    } catch (const PatchError& error) {
        if (error.kind() == PatchErrorKind::master)
            throw;
        // The file access words a change as the plugin's; a master is only read.
        const PatchFailure& failure = error.failure();
        throw masterFailure(pluginPath, path, failure.problem,
                            failure.problem == PatchProblem::changed ? "it was changed while it was read" : failure.detail);
    }
}

// Opens a master file and checks that it is a TES3 file; gives its size.
std::uint64_t openMaster(const std::string& pluginPath, const std::string& path, std::unique_ptr<InputFile>& file)
{
    file = std::make_unique<InputFile>(path);
    const std::uint64_t size = file->measuredSize();
    std::uint8_t type[4] = {};
    long long got = readAt(file->descriptor(), type, sizeof type, 0);
    if (got == 0 || size == 0)
        throw masterFailure(pluginPath, path, PatchProblem::empty, "it is empty, not a TES3 file");
    if (got < 4 || std::memcmp(type, "TES3", 4) != 0)
        throw masterFailure(pluginPath, path, PatchProblem::notTes3, "it is not a TES3 file");
    return size;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

FrenchOptions pairingOptions(std::size_t threads)
{
    FrenchOptions options;
    options.threads = threads;
    return options;
}

// English interior name -> the French names the masters give it, one char per byte.
using NameVotes = std::map<std::string, std::set<std::string>>;

// The new value of each reference of the plugin, by cell and reference; 0 for none (a value has
// its master byte, never 0).
using NewValues = std::vector<std::vector<std::uint32_t>>;

// The files found for the masters `names` of the plugin at `pluginPath` (the first 255), by
// position: those it was given (`located`), when they name the same masters, else looked for now.
std::vector<std::optional<std::string>> masterPathsOf(const std::string& pluginPath, const std::vector<std::string>& names,
                                                      const std::vector<LocatedMaster>* located, const MastersOptions& options)
{
    const std::size_t count = std::min<std::size_t>(names.size(), 255);
    std::vector<std::optional<std::string>> paths;
    paths.reserve(count);
    if (located && located->size() == names.size() &&
        std::equal(names.begin(), names.begin() + std::ptrdiff_t(count), located->begin(),
                   [](const std::string& name, const LocatedMaster& master) { return name == master.entry.name; })) {
        for (std::size_t k = 0; k < count; ++k)
            paths.push_back((*located)[k].path);
        return paths;
    }
    const std::vector<std::string> folders = masterFolders(options.dataDirs, pluginPath, options.openmwConfig);
    for (std::size_t k = 0; k < count; ++k)
        paths.push_back(findMaster(names[k], folders));
    return paths;
}

} // namespace

// A master file read once for the plugins of a library.
struct MasterLibrary::Master {
    std::string path;
    std::unique_ptr<InputFile> file;
    std::uint64_t size = 0;
    MasterCellFilter filter;
    std::unique_ptr<MasterCells> cells;      // until every plugin is paired
    std::unique_ptr<FrenchIndex> index;      // of its cells, for every plugin's pairing
    std::optional<PatchFailure> unusable;    // why it is no usable master (openMaster's failure)
    std::exception_ptr error;                // or what its reading threw

    // Its cells, or its failure thrown for the plugin at `pluginPath`.
    MasterCells& cellsFor(const std::string& pluginPath) const
    {
        if (unusable)
            throw masterFailure(pluginPath, path, unusable->problem, unusable->detail);
        if (error)
            std::rethrow_exception(error);
        return *cells;
    }
};

namespace {

// What pairing one master gives: its use, and the names it reveals (the new values of the
// references it resolves go into the plan's NewValues, which no other master's pairing writes).
struct MasterPairing {
    MasterUse use;
    NameVotes names;
};

NewValues noNewValues(const PluginCells& plugin)
{
    NewValues values(plugin.cells.size());
    for (std::size_t c = 0; c < plugin.cells.size(); ++c)
        values[c].resize(plugin.cells[c].references.size());
    return values;
}

// Reads (or takes `shared`, its reading) and pairs master `position` of the plugin, named `name` in
// its header and found at `path`: its use but for the header's size, the new value of each
// reference its pairing resolves, written into `newValues`, and the names it reveals. The pairing
// runs on `threads` threads.
MasterPairing pairMaster(const std::string& pluginPath, const PluginCells& plugin, const std::string& name, std::uint8_t position,
                         const std::optional<std::string>& path, NewValues& newValues, const MasterLibrary::Master* shared,
                         std::size_t threads)
{
    MasterPairing result;
    MasterUse& use = result.use;
    use.name = latin1ToUtf8(name);
    for (const auto& cell : plugin.cells)
        for (const auto& reference : cell.references)
            use.references += reference.master() == position;
    use.path = path;
    if (!use.path) {
        if (use.references > 0)
            use.unresolved["master_not_found"] = use.references;
        return result;
    }
    // The pairing knows the master by its name; a header that names one file twice gives the first
    // position, and so only that position is paired (the file is read for each all the same).
    const bool paired = masterPosition(plugin.masters, name) == position;
    std::unique_ptr<InputFile> file;
    FrenchPairing pairing = onMaster(pluginPath, *use.path, [&] {
        FrenchPairing found;
        if (shared) {
            MasterCells& master = shared->cellsFor(pluginPath);
            use.size = shared->size;
            if (paired)
                found = pairWithFrench({&plugin}, master, *shared->index, name, pairingOptions(threads));
            shared->file->checkUnchanged();
            return found;
        }
        use.size = openMaster(pluginPath, *use.path, file);
        MasterCells master(*file, masterCellFilter(plugin, position));
        releaseFreeMemory(); // what the reading's threads held for a while, before the pairing takes more
        if (paired)
            found = pairWithFrench({&plugin}, master, name, pairingOptions(threads));
        file->checkUnchanged();
        return found;
    });
    if (!paired) {
        if (use.references > 0)
            use.unresolved["master_listed_twice"] = use.references;
        return result;
    }
    for (const auto& cellPairing : pairing.cells) {
        const CellRecord& cell = plugin.cells[cellPairing.cell];
        for (const auto& resolved : cellPairing.resolved) {
            const CellReference& reference = cell.references[resolved.reference];
            const std::uint32_t value = std::uint32_t(position) << 24 | resolved.index;
            newValues[cellPairing.cell][resolved.reference] = value;
            ++use.resolved;
            use.changed += value != reference.frmr;
        }
        for (const auto& unresolved : cellPairing.unresolved)
            ++use.unresolved[std::string(unresolvedName(unresolved.kind))];
    }
    for (const auto& name : pairing.names)
        result.names[name.english].insert(name.french);
    for (const auto& conflict : pairing.nameConflicts)
        for (const auto& french : conflict.french)
            result.names[conflict.english].insert(french);
    return result;
}

// The pairings of the plugin's masters as the record-aware run's source: a reference's new value
// is the one its master's pairing found for it, under its cell's real name.
class PairedSource final : public ReferenceSource {
public:
    explicit PairedSource(const NewValues& values) : values_(values) {}
    SourceAnswer answer(const ReferenceQuery& query) override
    {
        const std::uint32_t value = values_[query.cellIndex][query.referenceIndex];
        if (value == 0)
            return {AnswerKind::unknown};
        return {value == query.reference.frmr ? AnswerKind::keep : AnswerKind::rewrite, value};
    }
    std::string cellLabel(const CellRecord& cell) const override { return latin1ToUtf8(cell.name); }
    // The rewrites the answers make, FRMR and MVRF.
    std::size_t rewrites(const PluginCells& plugin) const
    {
        std::size_t count = 0;
        for (std::size_t c = 0; c < plugin.cells.size(); ++c)
            for (std::size_t r = 0; r < plugin.cells[c].references.size(); ++r) {
                const CellReference& reference = plugin.cells[c].references[r];
                if (values_[c][r] != 0 && values_[c][r] != reference.frmr)
                    count += reference.moved ? 2 : 1;
            }
        return count;
    }

private:
    const NewValues& values_;
};

// The rewrites of the references (and MVRF) whose value the pairings changed.
void planRewrites(const std::string& pluginPath, const PluginCells& plugin, const NewValues& newValues, MastersPlan& plan)
{
    PairedSource source(newValues);
    IndexRewrites planned = planIndexRewrites(pluginPath, plugin, source, {}, source.rewrites(plugin));
    plan.rewrites = std::move(planned.rewrites);
    plan.texts = std::move(planned.texts);
}

// The placed references of master `position` in the plugin's interiors, which a filter's squares take.
std::size_t placesOf(const PluginCells& plugin, std::uint8_t position)
{
    std::size_t count = 0;
    for (const auto& cell : plugin.cells)
        if (cell.interior())
            for (const auto& reference : cell.references)
                count += reference.master() == position && !reference.moved && reference.placement;
    return count;
}

} // namespace

// A plugin of a library paired with its masters.
struct MasterLibrary::Paired {
    std::string path;
    const PluginCells* cells = nullptr;
    std::optional<std::size_t> bytesHash;
    std::vector<std::optional<std::string>> paths; // of its masters, by position: the files found
    std::vector<MasterPairing> masters;             // by position
    std::vector<std::exception_ptr> errors;         // by position: what its pairing threw
    NewValues newValues;                            // until its rewrites are planned
    std::vector<IndexRewrite> rewrites;             // as planRewrites plans them, once every pairing is made
    std::vector<std::string> texts;
    std::exception_ptr rewritesError;               // or what planning them threw
};

MasterLibrary::MasterLibrary(const std::vector<Plugin>& plugins, const MastersOptions& options)
{
    std::vector<Master*> order;
    std::map<Master*, std::string> firstPlugin;
    std::vector<Paired*> toPair;
    // The masters each plugin names, found, and the places of its references each master's filter
    // takes, so that the filter makes room for them once.
    std::vector<std::vector<std::optional<std::string>>> found;
    std::map<std::string, std::size_t> placed;
    for (const Plugin& plugin : plugins) {
        auto& paths = found.emplace_back(masterPathsOf(plugin.path, plugin.cells->masters, plugin.located, options));
        for (std::size_t k = 0; k < paths.size(); ++k)
            if (paths[k])
                placed[*paths[k]] += placesOf(*plugin.cells, std::uint8_t(k + 1));
    }
    for (std::size_t p = 0; p < plugins.size(); ++p) {
        const Plugin& plugin = plugins[p];
        auto [given, fresh] = plugins_.try_emplace(plugin.path);
        if (fresh) {
            given->second = std::make_unique<Paired>(Paired{plugin.path, plugin.cells, plugin.bytesHash, found[p], {}, {}, {}, {}, {}, {}});
            toPair.push_back(given->second.get());
        }
        for (std::size_t k = 0; k < found[p].size(); ++k) {
            const std::optional<std::string>& path = found[p][k];
            if (!path)
                continue;
            std::unique_ptr<Master>& master = masters_[*path];
            if (!master) {
                master = std::make_unique<Master>();
                master->path = *path;
                master->filter.squares.reserve(placed[*path]);
                order.push_back(master.get());
                firstPlugin[master.get()] = plugin.path;
            }
        }
    }
    // A few small plugins pair faster side by side than each on many threads; a pairing gives the
    // same for any number of them.
    std::vector<std::pair<std::size_t, std::size_t>> pairings; // (plugin in toPair, master position - 1)
    for (std::size_t p = 0; p < toPair.size(); ++p) {
        Paired* plugin = toPair[p];
        plugin->masters.resize(plugin->paths.size());
        plugin->errors.resize(plugin->paths.size());
        plugin->newValues = noNewValues(*plugin->cells);
        for (std::size_t k = 0; k < plugin->paths.size(); ++k)
            pairings.emplace_back(p, k);
    }
    // A plugin's rewrites are planned by the pairing that ends last of its own, beside the others'
    // pairings; they depend only on its pairings, all made by then.
    auto plan = [](Paired& plugin) {
        if (std::none_of(plugin.errors.begin(), plugin.errors.end(), [](const auto& error) { return bool(error); })) {
            try {
                MastersPlan planned;
                planRewrites(plugin.path, *plugin.cells, plugin.newValues, planned);
                plugin.rewrites = std::move(planned.rewrites);
                plugin.texts = std::move(planned.texts);
            } catch (...) {
                plugin.rewritesError = std::current_exception();
            }
        }
        NewValues().swap(plugin.newValues);
    };
    std::vector<std::atomic<std::size_t>> unpaired(toPair.size());
    for (std::size_t p = 0; p < toPair.size(); ++p)
        unpaired[p] = toPair[p]->paths.size();
    // A master's reading is let go by the pairing that ends last of those that read it.
    std::map<const Master*, std::size_t> numberOf;
    for (std::size_t m = 0; m < order.size(); ++m)
        numberOf[order[m]] = m;
    std::vector<std::atomic<std::size_t>> readers(order.size());
    std::vector<std::vector<std::size_t>> waitingFor(order.size()); // the pairings of each master, until it is read
    std::deque<std::size_t> ready;                                   // pairings whose master is read (or none is)
    for (std::size_t i = 0; i < pairings.size(); ++i) {
        auto [p, k] = pairings[i];
        if (const std::optional<std::string>& path = toPair[p]->paths[k]; path && find(*path)) {
            ++readers[numberOf[find(*path)]];
            waitingFor[numberOf[find(*path)]].push_back(i);
        } else {
            ready.push_back(i);
        }
    }
    auto letGo = [](Master& master) {
        master.index.reset();
        master.cells.reset();
        master.file.reset();
    };
    // Each master on its own thread, its filter made (its plugins added in their order) while its
    // file is walked.
    auto read = [&](Master& master) {
        try {
            master.size = openMaster(firstPlugin[&master], master.path, master.file);
            master.cells = std::make_unique<MasterCells>(*master.file, [&] {
                for (std::size_t p = 0; p < plugins.size(); ++p)
                    for (std::size_t k = 0; k < found[p].size(); ++k)
                        if (found[p][k] == master.path)
                            addToFilter(master.filter, *plugins[p].cells, std::uint8_t(k + 1));
                master.filter.squares.finish();
                return std::move(master.filter);
            });
            master.index = std::make_unique<FrenchIndex>(*master.cells, pairingOptions(1).tolerance);
            releaseFreeMemory(); // what the reading's threads held for a while, before the pairings take more
        } catch (const PatchError& error) {
            if (error.kind() == PatchErrorKind::master)
                master.unusable = error.failure();
            else
                master.error = std::current_exception();
        } catch (...) { // a RecordError, or anything else: its pairings, waiting for it, throw it
            master.error = std::current_exception();
        }
    };
    const std::size_t threads = workerThreads();
    const std::size_t each = std::max<std::size_t>(1, threads / std::max<std::size_t>(1, pairings.size()));
    auto pair = [&](std::size_t i) {
        auto [p, k] = pairings[i];
        Paired& plugin = *toPair[p];
        const std::optional<std::string>& path = plugin.paths[k];
        try {
            plugin.masters[k] = pairMaster(plugin.path, *plugin.cells, plugin.cells->masters[k], std::uint8_t(k + 1), path,
                                           plugin.newValues, path ? find(*path) : nullptr, each);
        } catch (...) {
            plugin.errors[k] = std::current_exception();
        }
        if (Master* master = path ? find(*path) : nullptr; master && --readers[numberOf.at(master)] == 0)
            letGo(*master);
        if (--unpaired[p] == 0)
            plan(plugin);
    };
    // The masters are read side by side, and the pairings of each start as soon as it is read,
    // beside the reading of the others.
    std::mutex readyMutex;
    std::condition_variable readyWaits;
    std::size_t unread = order.size();
    std::atomic<std::size_t> nextMaster{0};
    forEachInParallel(threads, threads, [&](std::size_t, std::size_t) {
        for (std::size_t m; (m = nextMaster++) < order.size();) {
            read(*order[m]);
            {
                std::lock_guard lock(readyMutex);
                ready.insert(ready.end(), waitingFor[m].begin(), waitingFor[m].end());
                --unread;
            }
            readyWaits.notify_all();
        }
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(readyMutex);
                readyWaits.wait(lock, [&] { return !ready.empty() || unread == 0; });
                if (ready.empty())
                    return;
                i = ready.front();
                ready.pop_front();
            }
            pair(i);
        }
    });
    for (Paired* plugin : toPair)
        if (plugin->paths.empty())
            plan(*plugin);
    for (auto& [path, master] : masters_)
        letGo(*master);
}

MasterLibrary::~MasterLibrary() = default;

MasterLibrary::Master* MasterLibrary::find(const std::string& path) const
{
    auto found = masters_.find(path);
    return found == masters_.end() ? nullptr : found->second.get();
}

const MasterLibrary::Paired* MasterLibrary::paired(const std::string& path, std::span<const std::uint8_t> content) const
{
    auto found = plugins_.find(path);
    if (found == plugins_.end())
        return nullptr;
    return paired(path, found->second->bytesHash ? pluginBytesHash(content) : 0);
}

const MasterLibrary::Paired* MasterLibrary::paired(const std::string& path, std::size_t contentHash) const
{
    auto found = plugins_.find(path);
    if (found == plugins_.end())
        return nullptr;
    const Paired& plugin = *found->second;
    return !plugin.bytesHash || *plugin.bytesHash == contentHash ? &plugin : nullptr;
}

std::size_t pluginBytesHash(std::span<const std::uint8_t> content)
{
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

namespace {

// The size the master found at `path` (of `size` bytes now) is to have.
std::uint64_t sizeToBe(const std::string& path, std::uint64_t size, const MastersOptions& options)
{
    auto nameOf = [](std::string_view text) { return text.substr(text.find_last_of("/\\") + 1); };
    for (const auto& [other, sizeToBe] : options.sizesToBe)
        if (sameIgnoringCase(nameOf(path), nameOf(other)) && sameFile(path, other)) // a stat only for the same name
            return sizeToBe;
    return size;
}

// Each MAST's DATA set to the size of the master found (or the size it is to have), where it differs.
void planHeaderSizes(const std::vector<MasterEntry>& entries, const MastersOptions& options, MastersPlan& plan)
{
    for (std::size_t k = 0; k < entries.size() && k < plan.masters.size(); ++k) {
        const MasterUse& use = plan.masters[k];
        if (!use.path || !entries[k].sizeOffset)
            continue;
        const std::uint64_t size = sizeToBe(*use.path, use.size, options);
        if (size == entries[k].size)
            continue;
        ByteEdit& edit = plan.edits.emplace_back();
        edit.offset = *entries[k].sizeOffset;
        edit.length = 8;
        putU32(edit.bytes, std::uint32_t(size), 4);
        putU32(edit.bytes, std::uint32_t(size >> 32), 4);
        ++plan.headerSizes;
    }
}

// The names to give: those every master agrees on. Those they disagree on are noted; those they
// give as the plugin has them need nothing (a plugin made for these masters), not even a report.
InteriorNames certainNames(const NameVotes& names, MastersPlan& plan)
{
    InteriorNames certain;
    for (const auto& [english, french] : names) {
        if (french.size() == 1 && *french.begin() == english)
            continue;
        if (french.size() == 1)
            certain[english] = *french.begin();
        else
            plan.nameConflicts.push_back(latin1ToUtf8(english));
    }
    return certain;
}

} // namespace

namespace {

class HeldBytes : public PluginBytes {
public:
    explicit HeldBytes(std::span<const std::uint8_t> content) : content_(content) {}
    std::span<const std::uint8_t> bytes() override { return content_; }

private:
    std::span<const std::uint8_t> content_;
};

// The masters' pairings put into the plan in the header's order; gives the names they reveal.
NameVotes gatherPairings(std::vector<MasterPairing> pairings, const std::vector<MasterEntry>& entries, MastersPlan& plan)
{
    NameVotes names;
    for (std::size_t k = 0; k < pairings.size(); ++k) {
        pairings[k].use.headerSize = entries[k].size;
        plan.masters.push_back(std::move(pairings[k].use));
        for (auto& [english, french] : pairings[k].names)
            names[english].merge(french);
    }
    return names;
}

// Whether the library paired the plugin with the masters its header names.
bool pairedWith(const MasterLibrary::Paired& paired, const std::vector<MasterEntry>& entries)
{
    const std::size_t count = std::min<std::size_t>(entries.size(), 255);
    if (paired.cells->masters.size() < count || paired.masters.size() != count)
        return false;
    for (std::size_t k = 0; k < count; ++k)
        if (paired.cells->masters[k] != entries[k].name)
            return false;
    return true;
}

// Reads, pairs and plans the plugin's masters without a library, and the interiors' French names
// they agree on: the plugin's bytes are let go while its masters are read and paired, and
// `content` is what is read again. Whether any interior is renamed.
bool planAlone(const std::string& pluginPath, PluginBytes& bytes, std::span<const std::uint8_t>& content,
               const std::vector<MasterEntry>& entries, const MastersOptions& options, MastersPlan& plan)
{
    PluginCells plugin = readPluginCells(pluginPath, content);
    for (CellRecord& cell : plugin.cells)
        cell.bytes = {};
    bytes.release();
    std::vector<std::string> names;
    for (const MasterEntry& entry : entries)
        names.push_back(entry.name);
    const std::vector<std::optional<std::string>> paths = masterPathsOf(pluginPath, names, &options.located, options);
    NewValues newValues = noNewValues(plugin);
    // Each master on its own thread; what they give is put together in the header's order.
    std::vector<MasterPairing> pairings(std::min<std::size_t>(entries.size(), 255));
    forEachInParallel(pairings.size(), workerThreads(), [&](std::size_t k, std::size_t) {
        pairings[k] = pairMaster(pluginPath, plugin, entries[k].name, std::uint8_t(k + 1), paths[k],
                                 newValues, nullptr, workerThreads());
    });
    const InteriorNames certain = certainNames(gatherPairings(std::move(pairings), entries, plan), plan);
    // The plugin's bytes are read again, and its interiors' renames planned from them, while the
    // rewrites are planned from its cells.
    std::exception_ptr readError;
    std::jthread reading([&] {
        try {
            content = bytes.bytes();
            if (!certain.empty())
                plan.renames = planRenames(pluginPath, content, certain);
        } catch (...) {
            readError = std::current_exception();
        }
    });
    planRewrites(pluginPath, plugin, newValues, plan);
    PluginCells().cells.swap(plugin.cells);
    NewValues().swap(newValues);
    reading.join();
    if (readError)
        std::rethrow_exception(readError);
    return !certain.empty();
}

MastersPlan planWith(const std::string& pluginPath, PluginBytes& bytes, const MastersOptions& options, const MasterLibrary* library)
{
    MastersPlan plan;
    std::span<const std::uint8_t> content = bytes.bytes();
    const std::vector<MasterEntry> entries = readMasterList(pluginPath, content);
    if (entries.empty())
        return plan;
    const MasterLibrary::Paired* paired = nullptr;
    if (library) {
        const std::optional<std::size_t> hash = bytes.knownHash();
        paired = hash ? library->paired(pluginPath, *hash) : library->paired(pluginPath, content);
    }
    bool renamed = false;
    if (paired && pairedWith(*paired, entries)) {
        for (const std::exception_ptr& error : paired->errors)
            if (error)
                std::rethrow_exception(error);
        NameVotes names = gatherPairings(paired->masters, entries, plan);
        if (paired->rewritesError)
            std::rethrow_exception(paired->rewritesError);
        plan.rewrites = paired->rewrites;
        plan.texts = paired->texts;
        const InteriorNames certain = certainNames(names, plan);
        if (!certain.empty()) {
            plan.renames = planRenames(pluginPath, content, certain);
            renamed = true;
        }
    } else {
        renamed = planAlone(pluginPath, bytes, content, entries, options, plan);
    }
    planHeaderSizes(entries, options, plan);
    if (renamed)
        plan.edits.insert(plan.edits.end(), plan.renames.edits.begin(), plan.renames.edits.end());
    auto byOffset = [](const auto& a, const auto& b) { return a.offset < b.offset; };
    if (!std::is_sorted(plan.rewrites.begin(), plan.rewrites.end(), byOffset)) // planned in file order, MVRF before its FRMR
        std::sort(plan.rewrites.begin(), plan.rewrites.end(), byOffset);
    sortEdits(plan.edits, content.size());
    // The rewrites and the edits come from one reading of the plugin: they never meet.
    auto after = plan.edits.begin(); // the first edit past the rewrite's index, for the rewrites in order
    for (const IndexRewrite& rewrite : plan.rewrites) {
        while (after != plan.edits.end() && after->offset <= rewrite.offset + 8)
            ++after;
        if ((after != plan.edits.end() && after->offset < rewrite.offset + 11) ||
            (after != plan.edits.begin() && std::prev(after)->offset + std::prev(after)->length > rewrite.offset + 8))
            throw std::logic_error("an edit meets the rewrite at offset " + std::to_string(rewrite.offset));
    }
    return plan;
}

} // namespace

MastersPlan planFromMasters(const std::string& pluginPath, std::span<const std::uint8_t> content, const MastersOptions& options)
{
    HeldBytes held(content);
    return planWith(pluginPath, held, options, nullptr);
}

MastersPlan planFromMasters(const std::string& pluginPath, PluginBytes& bytes, const MastersOptions& options)
{
    return planWith(pluginPath, bytes, options, nullptr);
}

MastersPlan planFromMasters(const std::string& pluginPath, std::span<const std::uint8_t> content, const MastersOptions& options,
                            MasterLibrary& library)
{
    HeldBytes held(content);
    return planWith(pluginPath, held, options, &library);
}

MastersPlan planFromMasters(const std::string& pluginPath, PluginBytes& bytes, const MastersOptions& options, MasterLibrary& library)
{
    return planWith(pluginPath, bytes, options, &library);
}

void writeRewrites(std::span<std::uint8_t> content, const MastersPlan& plan)
{
    writeIndexRewrites(content, plan.rewrites);
}

std::vector<std::uint8_t> applyPlan(std::span<const std::uint8_t> content, const MastersPlan& plan)
{
    std::vector<std::uint8_t> rewritten(content.begin(), content.end());
    writeRewrites(rewritten, plan);
    return plan.edits.empty() ? rewritten : applyEdits(rewritten, plan.edits);
}
