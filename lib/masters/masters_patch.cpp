#include "lib/masters/masters_patch.h"

#include "lib/masters/master_cells.h"
#include "lib/masters/master_files.h"
#include "lib/pairing/french_pairing.h"
#include "lib/pairing/reference_pairing.h"
#include "lib/patcher/file_access.h"
#include "lib/patcher/patch_error.h"
#include "lib/patcher/text_conversion.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <cstring>
#include <set>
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

// A master file's size and cells, read in pieces and checked.
struct MasterFile {
    std::uint64_t size = 0;
    PluginCells cells;
};

MasterFile readMaster(const std::string& pluginPath, const std::string& path, const MasterCellFilter& filter)
{
    MasterFile master;
    try {
        InputFile file(path);
        master.size = file.measuredSize();
        std::uint8_t type[4] = {};
        long long got = readAt(file.descriptor(), type, sizeof type, 0);
        if (got == 0 || master.size == 0)
            throw masterFailure(pluginPath, path, "it is empty, not a TES3 file");
        if (got < 4 || std::memcmp(type, "TES3", 4) != 0)
            throw masterFailure(pluginPath, path, "it is not a TES3 file");
        master.cells = readMasterCells(file, &filter);
    } catch (const RecordError& error) {
        throw masterFailure(pluginPath, path, std::string("it is cut short or damaged: ") + error.what());
    } catch (const PatchError& error) {
        if (error.kind() == PatchErrorKind::master)
            throw;
        const std::string& detail = error.failure().detail;
        throw masterFailure(pluginPath, path, detail == "it was changed while it was patched" ? "it was changed while it was read" : detail);
    }
    return master;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// What a pairing with one master can use of it: the plugin's exterior grids and the objects of its
// references of that master.
MasterCellFilter filterFor(const PluginCells& plugin, std::uint8_t position)
{
    MasterCellFilter filter;
    for (const auto& cell : plugin.cells) {
        if (!cell.interior())
            filter.grids.insert({cell.gridX, cell.gridY});
        for (const auto& reference : cell.references)
            if (reference.master() == position)
                filter.objects.insert(lowerAscii(reference.id));
    }
    return filter;
}

// English interior name -> the French names the masters give it, one char per byte.
using NameVotes = std::map<std::string, std::set<std::string>>;

// Finds, reads and pairs master `position` of the plugin: its use, and the new value of each FRMR
// and MVRF its pairing resolves (by the subrecord's offset) and the names it reveals, added to
// `newValues` and `names`.
MasterUse pairMaster(const std::string& pluginPath, const PluginCells& plugin, const MasterEntry& entry, std::uint8_t position,
                     const std::vector<std::string>& folders, std::unordered_map<std::size_t, std::uint32_t>& newValues, NameVotes& names)
{
    MasterUse use;
    use.name = latin1ToUtf8(entry.name);
    use.headerSize = entry.size;
    for (const auto& cell : plugin.cells)
        for (const auto& reference : cell.references)
            use.references += reference.master() == position;
    use.path = findMaster(entry.name, folders);
    if (!use.path) {
        if (use.references > 0)
            use.unresolved["master_not_found"] = use.references;
        return use;
    }
    MasterFile master = readMaster(pluginPath, *use.path, filterFor(plugin, position));
    use.size = master.size;
    // The pairing knows the master by its name; a header that names one file twice gives the first
    // position, and so only that position is paired.
    if (masterPosition(plugin.masters, entry.name) != position) {
        if (use.references > 0)
            use.unresolved["master_listed_twice"] = use.references;
        return use;
    }
    FrenchPairing pairing = pairWithFrench({&plugin}, master.cells, entry.name);
    for (const auto& cellPairing : pairing.cells) {
        const CellRecord& cell = plugin.cells[cellPairing.cell];
        for (const auto& resolved : cellPairing.resolved) {
            const CellReference& reference = cell.references[resolved.reference];
            const CellReference& french = master.cells.cells[*cellPairing.french].references[resolved.french];
            const std::uint32_t value = std::uint32_t(position) << 24 | french.index();
            newValues[reference.offset] = value;
            if (reference.moved)
                newValues[reference.moveOffset] = value;
            ++use.resolved;
            use.changed += value != reference.frmr;
        }
        for (const auto& unresolved : cellPairing.unresolved)
            ++use.unresolved[std::string(unresolvedName(unresolved.kind))];
    }
    for (const auto& name : pairing.names)
        names[name.english].insert(name.french);
    for (const auto& conflict : pairing.nameConflicts)
        for (const auto& french : conflict.french)
            names[conflict.english].insert(french);
    return use;
}

// The rewrites of the references (and MVRF) whose value the pairings changed, with their edits.
void planRewrites(const PluginCells& plugin, std::span<const std::uint8_t> content,
                  const std::unordered_map<std::size_t, std::uint32_t>& newValues, MastersPlan& plan)
{
    for (const auto& cell : plugin.cells)
        for (const auto& reference : cell.references) {
            auto found = newValues.find(reference.offset);
            if (reference.master() == 0 || found == newValues.end() || found->second == reference.frmr)
                continue;
            auto rewrite = [&](const char* subrecord, std::size_t offset) {
                plan.rewrites.push_back({reference.master(), latin1ToUtf8(cell.name), latin1ToUtf8(reference.id), subrecord, offset,
                                         reference.frmr, found->second});
                ByteEdit& edit = plan.edits.emplace_back();
                edit.offset = offset + 8;
                edit.length = 3;
                putU32(edit.bytes, found->second, 3);
            };
            if (reference.moved && readU32(content, reference.moveOffset + 8) == reference.frmr)
                rewrite("MVRF", reference.moveOffset);
            rewrite("FRMR", reference.offset);
        }
}

// Each MAST's DATA set to the size of the master found, where it differs.
void planHeaderSizes(const std::vector<MasterEntry>& entries, MastersPlan& plan)
{
    for (std::size_t k = 0; k < entries.size() && k < plan.masters.size(); ++k) {
        const MasterUse& use = plan.masters[k];
        if (!use.path || !entries[k].sizeOffset || use.size == entries[k].size)
            continue;
        ByteEdit& edit = plan.edits.emplace_back();
        edit.offset = *entries[k].sizeOffset;
        edit.length = 8;
        putU32(edit.bytes, std::uint32_t(use.size), 4);
        putU32(edit.bytes, std::uint32_t(use.size >> 32), 4);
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

MastersPlan planFromMasters(const std::string& pluginPath, std::span<const std::uint8_t> content, const MastersOptions& options)
{
    MastersPlan plan;
    const std::vector<MasterEntry> entries = readMasterList(pluginPath, content);
    if (entries.empty())
        return plan;
    const PluginCells plugin = readPluginCells(pluginPath, content);
    const std::vector<std::string> folders = masterFolders(options.dataDirs, pluginPath, options.openmwConfig);
    std::unordered_map<std::size_t, std::uint32_t> newValues;
    NameVotes names;
    for (std::size_t k = 0; k < entries.size() && k < 255; ++k)
        plan.masters.push_back(pairMaster(pluginPath, plugin, entries[k], std::uint8_t(k + 1), folders, newValues, names));
    planRewrites(plugin, content, newValues, plan);
    planHeaderSizes(entries, plan);
    InteriorNames certain = certainNames(names, plan);
    if (!certain.empty()) {
        plan.renames = planRenames(pluginPath, content, certain);
        plan.edits.insert(plan.edits.end(), plan.renames.edits.begin(), plan.renames.edits.end());
    }
    std::sort(plan.rewrites.begin(), plan.rewrites.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    sortEdits(plan.edits, content.size());
    return plan;
}
