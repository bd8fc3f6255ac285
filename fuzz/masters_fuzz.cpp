#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_folder.h"
#include "lib/masters/master_cells.h"
#include "lib/masters/master_files.h"
#include "lib/masters/masters_patch.h"
#include "lib/pairing/french_pairing.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/records/byte_edits.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

// A plugin and its master as outside input: the fuzzer's bytes are a u16 (little-endian) length of
// the plugin, the plugin's bytes, and the master's bytes (all that is left). The master is written as
// DATA/Morrowind.esm; the plan looks for the plugin's masters in DATA only (the plugin's own folder
// does not exist, and no openmw.cfg is read). Every run must keep to these:
// - readMasterList, readPluginCells and the plan throw RecordError (naming the plugin) for a damaged
//   plugin; a master the plugin names that is not a TES3 file fails the plan with a PatchError of
//   kind master that says so; one that readPluginCells reads whole never fails it, and one it cannot
//   read fails it as damaged or not at all (the plan parses only the cells its pairing can use);
//   nothing else is thrown;
// - the master read from its file in pieces (MasterCells, as the plan reads it) has the cells
//   readPluginCells finds in the whole of it, wherever that can read it, and the pairing with it is
//   the pairing with the whole file;
// - the pairing's indices lie inside the cells and references it was given;
// - the plan's edits are sorted and apart inside the plugin; each rewrite is of a FRMR or MVRF of a
//   master found, keeps its master byte, and is the only change of a reference's index in the
//   output; the output reads as records again, with the same records, cells and references, and
//   the header's size of each master found is the size of the file.

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string masterName = "Morrowind.esm";

// The folders of the runs, made once for the process and removed when it ends.
struct World {
    FuzzFolder root{"quillmend-fuzz-masters-"};
    std::string dataDir = (root.path() / "data").string();
    std::string masterPath = (root.path() / "data" / masterName).string();
    std::string pluginPath = (root.path() / "mods" / "plugin.esp").string();

    World() { fs::create_directories(dataDir); }
};

World& world()
{
    static World instance;
    return instance;
}

void writeFile(const std::string& path, std::span<const std::uint8_t> content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    FUZZ_CHECK(out.good(), "the master can be written");
}

[[noreturn]] void unexpected(const char* where, const std::exception* error)
{
    std::fprintf(stderr, "%s threw: %s\n", where, error ? error->what() : "something that is not a std::exception");
    FUZZ_CHECK(false, "only RecordError and PatchError of kind master are thrown");
    std::abort();
}

// Runs `body`; a RecordError gives nothing, any other exception is a finding.
template <typename T, typename Body>
std::optional<T> unlessDamaged(const char* where, std::string_view fileName, Body body, std::string* message = nullptr)
{
    try {
        return body();
    } catch (const RecordError& error) {
        FUZZ_CHECK(std::string_view(error.what()).substr(0, fileName.size() + 2) == std::string(fileName) + ": ",
                   "a RecordError names the file it was read from");
        if (message)
            *message = error.what();
        return std::nullopt;
    } catch (const std::exception& error) {
        unexpected(where, &error);
    } catch (...) {
        unexpected(where, nullptr);
    }
}

bool sameAsciiName(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// What the plan may say of the master file when the plugin names it: nothing of a usable one; of a
// damaged one nothing or the detail followed by the reader's words; of one that is no TES3 file
// exactly the detail.
struct MasterVerdict {
    enum Kind { usable, damaged, notTes3 };
    Kind kind = usable;
    std::string detail;
};

MasterVerdict masterVerdict(std::span<const std::uint8_t> master, bool readableWhole)
{
    if (master.empty())
        return {MasterVerdict::notTes3, "it is empty, not a TES3 file"};
    if (master.size() < 4 || std::string_view(reinterpret_cast<const char*>(master.data()), 4) != "TES3")
        return {MasterVerdict::notTes3, "it is not a TES3 file"};
    if (!readableWhole)
        return {MasterVerdict::damaged, "it is cut short or damaged: "};
    return {};
}

bool samePlacement(const std::optional<Placement>& a, const std::optional<Placement>& b)
{
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(Placement)) == 0);
}

bool sameCells(const PluginCells& a, const PluginCells& b)
{
    auto sameReference = [](const CellReference& x, const CellReference& y) {
        return x.frmr == y.frmr && x.offset == y.offset && x.id == y.id && samePlacement(x.placement, y.placement) &&
               x.deleted == y.deleted && x.temporary == y.temporary && x.moved == y.moved && x.moveOffset == y.moveOffset &&
               x.doorDestination == y.doorDestination && x.details == y.details;
    };
    auto sameCell = [&](const CellRecord& x, const CellRecord& y) {
        return x.record == y.record && x.offset == y.offset && x.name == y.name && x.flags == y.flags && x.gridX == y.gridX &&
               x.gridY == y.gridY &&
               std::equal(x.references.begin(), x.references.end(), y.references.begin(), y.references.end(), sameReference);
    };
    return a.masters == b.masters && std::equal(a.cells.begin(), a.cells.end(), b.cells.begin(), b.cells.end(), sameCell);
}

// Two pairings of one plugin with one master, given with their French cells (which may hold
// other cells and references: French cells and references are compared by their record and index).
bool samePairing(const FrenchPairing& a, const FrenchCells& aCells, const FrenchPairing& b, const FrenchCells& bCells)
{
    auto record = [](const FrenchCells& cells, std::optional<std::size_t> cell) {
        return cell ? std::optional(cells.header(*cell).record) : std::nullopt;
    };
    auto sameCell = [&](const PluginCellPairing& x, const PluginCellPairing& y) {
        auto sameResolved = [](const ResolvedReference& p, const ResolvedReference& q) {
            return p.reference == q.reference && p.match == q.match && p.index == q.index;
        };
        auto sameUnresolved = [](const UnresolvedReference& p, const UnresolvedReference& q) {
            return p.reference == q.reference && p.kind == q.kind && p.reason == q.reason;
        };
        return x.cell == y.cell && record(aCells, x.french) == record(bCells, y.french) && x.match == y.match && x.evidence == y.evidence &&
               std::equal(x.resolved.begin(), x.resolved.end(), y.resolved.begin(), y.resolved.end(), sameResolved) &&
               std::equal(x.unresolved.begin(), x.unresolved.end(), y.unresolved.begin(), y.unresolved.end(), sameUnresolved);
    };
    auto sameName = [](const InteriorName& x, const InteriorName& y) { return x.english == y.english && x.french == y.french; };
    return std::equal(a.cells.begin(), a.cells.end(), b.cells.begin(), b.cells.end(), sameCell) &&
           std::equal(a.names.begin(), a.names.end(), b.names.begin(), b.names.end(), sameName);
}

void checkPairing(const FrenchPairing& pairing, const PluginCells& plugin, const PluginCells& french)
{
    FUZZ_CHECK(pairing.plugins.size() == 1, "one summary for the one plugin");
    FUZZ_CHECK(pairing.cells.size() == plugin.cells.size(), "every cell of the plugin has its pairing");
    for (const PluginCellPairing& cell : pairing.cells) {
        FUZZ_CHECK(cell.plugin == 0 && cell.cell < plugin.cells.size(), "a pairing names a cell of the plugin");
        const std::size_t references = plugin.cells[cell.cell].references.size();
        FUZZ_CHECK(!cell.french || *cell.french < french.cells.size(), "a paired cell is a cell of the master");
        FUZZ_CHECK(cell.french || cell.resolved.empty(), "only a paired cell has resolved references");
        for (const ResolvedReference& resolved : cell.resolved) {
            FUZZ_CHECK(resolved.reference < references, "a resolved reference is one of the cell's");
            FUZZ_CHECK(resolved.french < french.cells[*cell.french].references.size() &&
                           resolved.index == french.cells[*cell.french].references[resolved.french].index(),
                       "a resolved reference's French one is one of the French cell's, with its index");
        }
        for (const UnresolvedReference& unresolved : cell.unresolved)
            FUZZ_CHECK(unresolved.reference < references, "an unresolved reference is one of the cell's");
    }
}

void checkPlan(const MastersPlan& plan, std::span<const std::uint8_t> plugin, const std::vector<MasterEntry>& entries,
               const std::vector<bool>& found, std::size_t masterSize)
{
    FUZZ_CHECK(plan.masters.size() == found.size(), "one use per master the header names, up to 255");
    std::size_t headerSizes = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const MasterUse& use = plan.masters[k];
        FUZZ_CHECK(use.path.has_value() == found[k], "a master is found exactly when the folder holds it");
        FUZZ_CHECK(use.headerSize == entries[k].size, "a use carries the header's size");
        FUZZ_CHECK(use.changed <= use.resolved && use.resolved <= use.references, "changed <= resolved <= references");
        if (found[k]) {
            FUZZ_CHECK(use.size == masterSize, "a master found has its file's size");
            headerSizes += entries[k].sizeOffset && entries[k].size != masterSize;
        }
    }
    FUZZ_CHECK(plan.headerSizes == headerSizes, "each master size that differs is set");

    for (std::size_t i = 0; i < plan.edits.size(); ++i) {
        const ByteEdit& edit = plan.edits[i];
        FUZZ_CHECK(edit.offset <= plugin.size() && edit.length <= plugin.size() - edit.offset, "an edit lies inside the plugin");
        FUZZ_CHECK(i == 0 || plan.edits[i - 1].offset + plan.edits[i - 1].length <= edit.offset, "the edits are sorted and apart");
    }

    std::map<std::size_t, std::uint32_t> newFrmr; // by the FRMR's offset in the plugin
    for (std::size_t i = 0; i < plan.rewrites.size(); ++i) {
        const IndexRewrite& rewrite = plan.rewrites[i];
        const std::string_view subrecord = rewrite.subrecord();
        FUZZ_CHECK(i == 0 || plan.rewrites[i - 1].offset < rewrite.offset, "the rewrites are in file order, each once");
        FUZZ_CHECK(rewrite.offset + 12 <= plugin.size() &&
                       std::equal(subrecord.begin(), subrecord.end(), plugin.begin() + std::ptrdiff_t(rewrite.offset)),
                   "a rewrite's offset is its subrecord's");
        FUZZ_CHECK(rewrite.cell < plan.texts.size() && rewrite.objectId < plan.texts.size(), "a rewrite's texts are the plan's");
        auto edit = std::upper_bound(plan.edits.begin(), plan.edits.end(), rewrite.offset + 8,
                                     [](std::size_t at, const ByteEdit& e) { return at < e.offset; });
        FUZZ_CHECK((edit == plan.edits.end() || edit->offset >= rewrite.offset + 11) &&
                       (edit == plan.edits.begin() || std::prev(edit)->offset + std::prev(edit)->length <= rewrite.offset + 8),
                   "no edit meets a rewrite");
        FUZZ_CHECK(readU32(plugin, rewrite.offset + 8) == rewrite.oldIndex, "a rewrite's old index is the plugin's");
        FUZZ_CHECK(rewrite.oldIndex != rewrite.newIndex, "a rewrite changes the index");
        FUZZ_CHECK(rewrite.master() != 0 && rewrite.master() == rewrite.newIndex >> 24, "a rewrite keeps its master byte, never 0");
        FUZZ_CHECK(rewrite.master() <= found.size() && found[rewrite.master() - 1], "a rewrite is of a master found");
        if (!rewrite.moved)
            newFrmr[rewrite.offset] = rewrite.newIndex;
    }

    const Bytes output = applyPlan(plugin, plan);
    FUZZ_CHECK(output.size() == std::size_t(std::ptrdiff_t(plugin.size()) + sizeChange(plan.edits)), "the output has the edits' size");
    const auto before = readRecords("plugin", plugin);
    auto after = unlessDamaged<std::vector<Record>>("readRecords", "output", [&] { return readRecords("output", output); });
    FUZZ_CHECK(after.has_value(), "the output of a readable plugin reads as records");
    FUZZ_CHECK(after->size() == before.size(), "the output has the plugin's records");
    for (std::size_t i = 0; i < before.size(); ++i)
        FUZZ_CHECK(before[i].type == (*after)[i].type, "each record keeps its type");

    const std::vector<MasterEntry> outputEntries = readMasterList("output", output);
    FUZZ_CHECK(outputEntries.size() == entries.size(), "the output names as many masters");
    for (std::size_t k = 0; k < entries.size(); ++k) {
        FUZZ_CHECK(outputEntries[k].name == entries[k].name, "the output names the same masters");
        const bool set = k < found.size() && found[k] && entries[k].sizeOffset;
        FUZZ_CHECK(outputEntries[k].size == (set ? masterSize : entries[k].size), "a master found has its size in the output's header");
    }

    const PluginCells cellsBefore = readPluginCells("plugin", plugin);
    auto cellsAfter = unlessDamaged<PluginCells>("readPluginCells", "output", [&] { return readPluginCells("output", output); });
    FUZZ_CHECK(cellsAfter && cellsAfter->cells.size() == cellsBefore.cells.size(), "the output has the plugin's cells");
    for (std::size_t c = 0; c < cellsBefore.cells.size(); ++c) {
        const auto& was = cellsBefore.cells[c].references;
        const auto& is = cellsAfter->cells[c].references;
        FUZZ_CHECK(was.size() == is.size(), "each cell keeps its references");
        for (std::size_t r = 0; r < was.size(); ++r) {
            auto rewritten = newFrmr.find(was[r].offset);
            FUZZ_CHECK(is[r].frmr == (rewritten == newFrmr.end() ? was[r].frmr : rewritten->second),
                       "a reference's index changes only by its rewrite");
            FUZZ_CHECK(is[r].moved == was[r].moved && is[r].id == was[r].id, "a reference stays moved or not, with its object");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t stated = size >= 2 ? std::size_t(data[0] | data[1] << 8) : 0;
    const std::span<const std::uint8_t> rest = input.subspan(std::min<std::size_t>(size, 2));
    const std::span<const std::uint8_t> plugin = rest.first(std::min(stated, rest.size()));
    const std::span<const std::uint8_t> master = rest.subspan(plugin.size());
    writeFile(w.masterPath, master);

    auto entries = unlessDamaged<std::vector<MasterEntry>>("readMasterList", w.pluginPath, [&] { return readMasterList(w.pluginPath, plugin); });
    for (const MasterEntry& entry : entries.value_or(std::vector<MasterEntry>{})) {
        if (!entry.sizeOffset)
            continue;
        const std::size_t at = *entry.sizeOffset;
        FUZZ_CHECK(at + 8 <= plugin.size() && readU32(plugin, at) == std::uint32_t(entry.size) &&
                       readU32(plugin, at + 4) == std::uint32_t(entry.size >> 32),
                   "a master's size is the DATA at its offset");
    }
    auto pluginCells = unlessDamaged<PluginCells>("readPluginCells", w.pluginPath, [&] { return readPluginCells(w.pluginPath, plugin); });
    auto masterCells = unlessDamaged<PluginCells>("readPluginCells", w.masterPath, [&] { return readPluginCells(w.masterPath, master); });
    // The master as the plan reads it: from its file, in pieces, and each cell again when it is
    // taken.
    std::optional<InputFile> masterFile;
    masterFile.emplace(w.masterPath);
    std::optional<MasterCells> pieces;
    unlessDamaged<bool>("MasterCells", w.masterPath, [&] {
        pieces.emplace(*masterFile);
        return true;
    });
    if (pieces) {
        PluginCells cells;
        cells.masters = pieces->masters();
        for (std::size_t c = 0; c < pieces->size(); ++c)
            cells.cells.push_back(pieces->withReferences(c));
        FUZZ_CHECK(!masterCells || sameCells(cells, *masterCells), "the master read in pieces has the cells of the whole file");
    } else {
        FUZZ_CHECK(!masterCells, "the master read in pieces reads wherever the whole file reads");
    }
    if (pluginCells && masterCells) {
        try {
            FrenchCellsInMemory whole(*masterCells);
            const FrenchPairing inMemory = pairWithFrench({&*pluginCells}, whole, masterName);
            checkPairing(inMemory, *pluginCells, *masterCells);
            FUZZ_CHECK(samePairing(pairWithFrench({&*pluginCells}, *pieces, masterName), *pieces, inMemory, whole),
                       "the pairing with the master read from its file is the pairing with the whole file");
            // As the plan reads it: only what a pairing with this plugin can use.
            if (const std::uint8_t position = masterPosition(pluginCells->masters, masterName)) {
                MasterCells filtered(*masterFile, masterCellFilter(*pluginCells, position));
                FUZZ_CHECK(samePairing(pairWithFrench({&*pluginCells}, filtered, masterName), filtered, inMemory, whole),
                           "the pairing with what the filter keeps of the master is the pairing with the whole file");
            }
        } catch (const std::exception& error) {
            unexpected("pairWithFrench", &error);
        }
    }

    // Which of the header's masters the folder holds: a file name is compared without regard to
    // ASCII case. The plan reads up to 255 of them.
    std::vector<bool> found;
    if (entries)
        for (std::size_t k = 0; k < entries->size() && k < 255; ++k)
            found.push_back(sameAsciiName((*entries)[k].name, masterName));
    const bool masterUsed = pluginCells && std::find(found.begin(), found.end(), true) != found.end();
    const MasterVerdict verdict = masterVerdict(master, masterCells.has_value());
    const bool notTes3 = verdict.kind == MasterVerdict::notTes3;

    MastersOptions options;
    options.dataDirs = {w.dataDir};
    std::optional<MastersPlan> plan;
    try {
        plan = planFromMasters(w.pluginPath, plugin, options);
    } catch (const PatchError& error) {
        FUZZ_CHECK(error.kind() == PatchErrorKind::master, "the plan fails only for a master");
        FUZZ_CHECK(masterUsed && verdict.kind != MasterVerdict::usable, "the plan fails for a master only when it is used and cannot be");
        FUZZ_CHECK(error.failure().master == w.masterPath && error.failure().input == w.pluginPath, "the failure names both files");
        // A damaged master's detail goes on with the reader's words, which name the master.
        const std::string expected =
            "master " + w.masterPath + " of " + w.pluginPath + ": " + verdict.detail + (notTes3 ? "" : w.masterPath + ": ");
        const std::string_view message = error.what();
        const bool says = notTes3 ? message == expected : message.substr(0, expected.size()) == expected;
        if (!says)
            std::fprintf(stderr, "message: %s\nexpected: %s%s\n", error.what(), expected.c_str(), notTes3 ? "" : "...");
        FUZZ_CHECK(says, "the message says what is wrong");
        return 0;
    } catch (const RecordError& error) {
        FUZZ_CHECK(std::string_view(error.what()).substr(0, w.pluginPath.size() + 2) == w.pluginPath + ": ",
                   "a RecordError of the plan names the plugin");
        FUZZ_CHECK(!entries || !entries->empty(), "a plugin without masters is not read further");
        return 0;
    } catch (const std::exception& error) {
        unexpected("planFromMasters", &error);
    } catch (...) {
        unexpected("planFromMasters", nullptr);
    }
    FUZZ_CHECK(entries.has_value(), "a plugin whose header cannot be read fails the plan");
    if (entries->empty()) {
        FUZZ_CHECK(plan->masters.empty() && plan->edits.empty(), "a plugin without masters is left as it is");
        return 0;
    }
    FUZZ_CHECK(pluginCells.has_value(), "a plugin whose cells cannot be read fails the plan");
    FUZZ_CHECK(!masterUsed || !notTes3, "a master that is no TES3 file fails the plan");
    checkPlan(*plan, plugin, *entries, found, master.size());
    return 0;
}
