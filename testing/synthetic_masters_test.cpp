#include "testing/synthetic_masters.h"

#include "lib/masters/masters_patch.h"
#include "lib/pairing/french_pairing.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

namespace {

using MasterList = std::vector<std::pair<std::string, std::uint64_t>>;

const SyntheticMasters& small()
{
    static const SyntheticMasters masters = makeSyntheticMasters();
    return masters;
}

// The MAST names and DATA sizes of a file's header.
MasterList mastersOf(const ByteVector& file)
{
    RecordReader reader("file", file);
    MasterList masters;
    std::optional<Record> header = reader.next();
    for (const Subrecord& subrecord : header->subrecords) {
        if (subrecord.is("MAST"))
            masters.push_back({readText(subrecord.data), 0});
        else if (subrecord.is("DATA") && !masters.empty() && subrecord.data.size() == 8)
            masters.back().second = readU32(subrecord.data) | std::uint64_t(readU32(subrecord.data, 4)) << 32;
    }
    return masters;
}

const CellRecord* cellAt(const PluginCells& cells, std::int32_t x, std::int32_t y)
{
    for (const CellRecord& cell : cells.cells)
        if (!cell.interior() && cell.gridX == x && cell.gridY == y)
            return &cell;
    return nullptr;
}

std::multiset<std::uint32_t> frmrsOf(const CellRecord& cell)
{
    std::multiset<std::uint32_t> frmrs;
    for (const CellReference& reference : cell.references)
        frmrs.insert(reference.frmr);
    return frmrs;
}

struct FileCase {
    const char* label;
    std::function<const ByteVector&(const SyntheticMasters&)> file;
    std::function<MasterList(const SyntheticMasters&)> masters;
};

class FileTest : public testing::TestWithParam<FileCase> {};

TEST_P(FileTest, ReadsBackAndListsItsMastersWithTheSizesOfItsEdition)
{
    const SyntheticMasters& masters = small();
    const ByteVector& file = GetParam().file(masters);
    PluginCells cells;
    ASSERT_NO_THROW(cells = readPluginCells(GetParam().label, file));
    EXPECT_FALSE(cells.cells.empty());
    EXPECT_EQ(mastersOf(file), GetParam().masters(masters));
}

MasterList both(const SyntheticMasters& m, bool frenchMorrowind, bool frenchTribunal)
{
    return {{"Morrowind.esm", (frenchMorrowind ? m.morrowind.french : m.morrowind.english).size()},
            {"Tribunal.esm", (frenchTribunal ? m.tribunal.french : m.tribunal.english).size()}};
}

INSTANTIATE_TEST_SUITE_P(Files, FileTest, testing::Values(
    FileCase{"morrowind_english", [](const auto& m) -> const ByteVector& { return m.morrowind.english; }, [](const auto&) { return MasterList{}; }},
    FileCase{"morrowind_french", [](const auto& m) -> const ByteVector& { return m.morrowind.french; }, [](const auto&) { return MasterList{}; }},
    FileCase{"tribunal_english", [](const auto& m) -> const ByteVector& { return m.tribunal.english; },
             [](const auto& m) { return MasterList{{"Morrowind.esm", m.morrowind.english.size()}}; }},
    FileCase{"tribunal_french", [](const auto& m) -> const ByteVector& { return m.tribunal.french; },
             [](const auto& m) { return MasterList{{"Morrowind.esm", m.morrowind.french.size()}}; }},
    FileCase{"everything", [](const auto& m) -> const ByteVector& { return m.everything; }, [](const auto& m) { return both(m, false, false); }},
    FileCase{"everything_french", [](const auto& m) -> const ByteVector& { return m.everythingFrench; },
             [](const auto& m) { return both(m, true, true); }},
    FileCase{"everything_french_without_tribunal", [](const auto& m) -> const ByteVector& { return m.everythingFrenchWithoutTribunal; },
             [](const auto& m) { return both(m, true, false); }},
    FileCase{"french_plugin", [](const auto& m) -> const ByteVector& { return m.french; }, [](const auto& m) { return both(m, true, true); }}),
    [](const auto& info) { return std::string(info.param.label); });

// An interior by its French name, an exterior by its grid: what a cell is in both editions.
using CellKey = std::tuple<std::string, std::int32_t, std::int32_t>;

CellKey keyOf(const CellRecord& cell, const SyntheticMasters& masters, bool english)
{
    if (!cell.interior())
        return {"", cell.gridX, cell.gridY};
    return {english ? masters.interiors.at(cell.name).french : cell.name, 0, 0};
}

TEST(SyntheticMasters, TheFrenchEditionsListTheCellsInAnotherOrderAndNumberEveryReferenceDifferently)
{
    const SyntheticMasters& masters = small();
    for (const SyntheticMaster* master : {&masters.morrowind, &masters.tribunal}) {
        SCOPED_TRACE(master->name);
        PluginCells english = readPluginCells("english", master->english);
        PluginCells french = readPluginCells("french", master->french);
        std::vector<CellKey> englishOrder, frenchOrder;
        for (const CellRecord& cell : english.cells)
            englishOrder.push_back(keyOf(cell, masters, true));
        for (const CellRecord& cell : french.cells)
            frenchOrder.push_back(keyOf(cell, masters, false));
        EXPECT_NE(englishOrder, frenchOrder);
        std::sort(englishOrder.begin(), englishOrder.end());
        std::sort(frenchOrder.begin(), frenchOrder.end());
        EXPECT_EQ(englishOrder, frenchOrder);

        std::map<std::uint32_t, Placement> frenchPlaces;
        for (const CellRecord& cell : french.cells)
            for (const CellReference& reference : cell.references)
                frenchPlaces[reference.frmr] = *reference.placement;
        std::size_t references = 0, shifted = 0;
        for (const CellRecord& cell : english.cells)
            for (const CellReference& reference : cell.references) {
                ++references;
                ASSERT_EQ(reference.master(), 0u);
                std::uint32_t fr = master->indices.at(reference.frmr);
                EXPECT_NE(fr, reference.frmr);
                const Placement& there = frenchPlaces.at(fr);
                float dx = there.position[0] - reference.placement->position[0];
                EXPECT_TRUE(dx == 0.0f || dx == 0.5f) << reference.frmr;
                EXPECT_EQ(there.position[1], reference.placement->position[1]);
                EXPECT_EQ(there.rotation, reference.placement->rotation);
                shifted += dx != 0.0f;
            }
        EXPECT_EQ(references, master->indices.size());
        EXPECT_EQ(frenchPlaces.size(), master->indices.size());
        EXPECT_EQ(shifted, 6u); // two in each of three cells
    }
}

TEST(SyntheticMasters, ACellBothMastersFillHoldsOneEnglishIndexForAReferenceOfEach)
{
    const SyntheticMasters& masters = small();
    const SharedIndex& shared = masters.sharedIndex;
    EXPECT_NE(shared.frenchMorrowind, shared.frenchTribunal);
    auto holds = [&](const ByteVector& file, std::uint32_t frmr) {
        PluginCells cells = readPluginCells("file", file);
        const CellRecord* cell = cellAt(cells, shared.gridX, shared.gridY);
        return cell && frmrsOf(*cell).contains(frmr);
    };
    EXPECT_TRUE(holds(masters.morrowind.english, shared.english));
    EXPECT_TRUE(holds(masters.tribunal.english, shared.english));
    EXPECT_TRUE(holds(masters.morrowind.french, shared.frenchMorrowind));
    EXPECT_TRUE(holds(masters.tribunal.french, shared.frenchTribunal));
    for (std::uint32_t frmr : {0x01000000 | shared.english, 0x02000000 | shared.english, shared.english})
        EXPECT_TRUE(holds(masters.everything, frmr)) << std::hex << frmr;
    for (std::uint32_t frmr : {0x01000000 | shared.frenchMorrowind, 0x02000000 | shared.frenchTribunal, shared.english})
        EXPECT_TRUE(holds(masters.everythingFrench, frmr)) << std::hex << frmr;
}

// What each expected output must hold of Everything.esp's references and cells, from the truth alone.
TEST(SyntheticMasters, TheExpectedOutputsHoldTheFrenchIndicesAndNamesOfTheMastersFound)
{
    const SyntheticMasters& masters = small();
    PluginCells english = readPluginCells("Everything.esp", masters.everything);
    std::set<std::uint32_t> stacked;
    for (const auto& unresolvable : masters.unresolvable)
        stacked.insert(0x01000000 | unresolvable.english);
    for (bool withTribunal : {true, false}) {
        SCOPED_TRACE(withTribunal ? "with Tribunal.esm" : "without Tribunal.esm");
        PluginCells french = readPluginCells("Everything.esp", withTribunal ? masters.everythingFrench : masters.everythingFrenchWithoutTribunal);
        ASSERT_EQ(french.cells.size(), english.cells.size());
        for (std::size_t c = 0; c < english.cells.size(); ++c) {
            const CellRecord& before = english.cells[c];
            const CellRecord& after = french.cells[c];
            std::string name = before.name;
            if (before.interior() && masters.interiors.contains(name)) {
                const auto& revealedBy = masters.interiors.at(name).revealedBy;
                if (std::count(revealedBy.begin(), revealedBy.end(), "Morrowind.esm") > 0 ||
                    (withTribunal && std::count(revealedBy.begin(), revealedBy.end(), "Tribunal.esm") > 0))
                    name = masters.interiors.at(name).french;
            }
            EXPECT_EQ(after.name, name);
            ASSERT_EQ(after.references.size(), before.references.size()) << before.name;
            for (std::size_t r = 0; r < before.references.size(); ++r) {
                const CellReference& reference = before.references[r];
                std::uint32_t frmr = reference.frmr;
                if (reference.master() == 1 && !stacked.contains(frmr))
                    frmr = 0x01000000 | masters.morrowind.indices.at(reference.index());
                else if (reference.master() == 2 && withTribunal)
                    frmr = 0x02000000 | masters.tribunal.indices.at(reference.index());
                EXPECT_EQ(after.references[r].frmr, frmr) << before.name << " reference " << r;
                EXPECT_EQ(after.references[r].details, reference.details);
            }
        }
    }
}

struct WorldCase {
    const char* label;
    SyntheticMastersOptions options;
};

class PairingTest : public testing::TestWithParam<WorldCase> {};

// The truth is what pairing the plugins with each French master finds: every reference of the
// master that the plugin holds resolved to its French index but the stack, and the names revealed.
TEST_P(PairingTest, PairingThePluginsWithEachFrenchMasterFindsTheTruth)
{
    SyntheticMasters masters = GetParam().label == std::string("small") ? small() : makeSyntheticMasters(GetParam().options);
    PluginCells everything = readPluginCells("Everything.esp", masters.everything);
    PluginCells frenchPlugin = readPluginCells("French.esp", masters.french);
    for (const SyntheticMaster* master : {&masters.morrowind, &masters.tribunal}) {
        SCOPED_TRACE(master->name);
        PluginCells french = readPluginCells(master->name, master->french);
        std::vector<std::uint32_t> stack;
        for (const auto& unresolvable : masters.unresolvable)
            if (unresolvable.master == master->name)
                stack.push_back(unresolvable.english);
        std::map<std::string, std::string> names, frenchNames;
        for (const auto& [english, interior] : masters.interiors)
            if (std::count(interior.revealedBy.begin(), interior.revealedBy.end(), master->name) > 0) {
                names[english] = interior.french;
                frenchNames[interior.french] = interior.french;
            }

        for (bool native : {false, true}) {
            const PluginCells& plugin = native ? frenchPlugin : everything;
            FrenchPairing pairing = pairWithFrench({&plugin}, french, master->name);
            std::size_t resolved = 0;
            std::vector<std::uint32_t> unresolved;
            for (const PluginCellPairing& cell : pairing.cells) {
                for (const ResolvedReference& found : cell.resolved) {
                    std::uint32_t index = plugin.cells[cell.cell].references[found.reference].index();
                    std::uint32_t frenchIndex = french.cells[*cell.french].references[found.french].index();
                    EXPECT_EQ(frenchIndex, native ? index : master->indices.at(index)) << plugin.cells[cell.cell].name;
                    ++resolved;
                }
                for (const UnresolvedReference& missed : cell.unresolved)
                    unresolved.push_back(plugin.cells[cell.cell].references[missed.reference].index());
            }
            EXPECT_EQ(resolved + stack.size(), master->changed.size());
            if (!native)
                EXPECT_EQ(unresolved, stack);
            else
                EXPECT_EQ(unresolved.size(), stack.size());
            std::map<std::string, std::string> found;
            for (const InteriorName& name : pairing.names)
                found[name.english] = name.french;
            EXPECT_EQ(found, native ? frenchNames : names);
            EXPECT_TRUE(pairing.nameConflicts.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Worlds, PairingTest, testing::Values(
    WorldCase{"small", {}},
    WorldCase{"seed_7_three_copies", {.seed = 7, .copies = 3}},
    WorldCase{"filled", {.seed = 3, .masterMiB = 3, .expansionMiB = 1, .pluginMiB = 1, .expected = false}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SyntheticMasters, FillGrowsTheFrenchFilesToTheSizesAsked)
{
    SyntheticMasters masters = makeSyntheticMasters({.masterMiB = 3, .expansionMiB = 1, .pluginMiB = 1, .expected = false});
    constexpr double mib = 1024 * 1024;
    EXPECT_NEAR(double(masters.morrowind.french.size()) / mib, 3.0, 0.15);
    EXPECT_NEAR(double(masters.tribunal.french.size()) / mib, 1.0, 0.1);
    EXPECT_NEAR(double(masters.everything.size()) / mib, 1.0, 0.1);
    EXPECT_TRUE(masters.everythingFrench.empty());
    EXPECT_TRUE(masters.everythingFrenchWithoutTribunal.empty());
    EXPECT_FALSE(masters.french.empty());
}

// The dense world at a fiftieth of the real game's size, with a small batch.
const SyntheticMasters& dense()
{
    static const SyntheticMasters masters =
        makeSyntheticMasters({.seed = 5, .dense = true, .denseScale = 0.02, .batchPlugins = 2, .batchKiB = 16});
    return masters;
}

std::map<std::string, std::size_t, std::less<>> recordTypes(const ByteVector& file)
{
    RecordReader reader("file", file);
    std::map<std::string, std::size_t, std::less<>> types;
    while (std::optional<Record> record = reader.next())
        ++types[std::string(record->type)];
    return types;
}

// Of each master, beside the first copy's cells: 26 exteriors with their land and 34 interiors;
// 6 interiors. Each exterior on a square of its own, 30 to 110 references in a dense cell, fewer in
// the first copy's.
TEST(DenseWorld, HoldsTheRealGamesCountsAtItsScaleOnSquaresOfTheirOwn)
{
    const SyntheticMasters& masters = dense();
    struct Counts {
        const SyntheticMaster* master;
        std::size_t exteriors, interiors, dense, lands;
        double mib;
    };
    // The first copy: four exteriors and eight interiors of Morrowind.esm; two and four of
    // Tribunal.esm, which adds references to one exterior and one interior of Morrowind.esm too.
    for (const Counts& expected : {Counts{&masters.morrowind, 4 + 26, 8 + 34, 26 + 34, 26, 76 * 0.02},
                                   Counts{&masters.tribunal, 2 + 1, 4 + 1 + 6, 6, 0, 9.5 * 0.02}}) {
        SCOPED_TRACE(expected.master->name);
        PluginCells cells = readPluginCells("french", expected.master->french);
        std::set<std::pair<std::int32_t, std::int32_t>> squares;
        std::size_t exteriors = 0, interiors = 0, denseCells = 0;
        for (const CellRecord& cell : cells.cells) {
            if (cell.interior())
                ++interiors;
            else if (++exteriors; !squares.insert({cell.gridX, cell.gridY}).second)
                ADD_FAILURE() << "two exteriors at " << cell.gridX << ", " << cell.gridY;
            EXPECT_LE(cell.references.size(), 110u) << cell.name;
            denseCells += cell.references.size() >= 30;
        }
        EXPECT_EQ(exteriors, expected.exteriors);
        EXPECT_EQ(interiors, expected.interiors);
        EXPECT_EQ(denseCells, expected.dense);
        EXPECT_EQ(recordTypes(expected.master->french)["LAND"], expected.lands);
        EXPECT_NEAR(double(expected.master->french.size()) / (1024 * 1024), expected.mib, 0.02);
    }
    EXPECT_NEAR(double(masters.everything.size()) / (1024 * 1024), 10 * 0.02, 0.035);
    EXPECT_GT(recordTypes(masters.everything)["LAND"], 0u);
    // The first copy's 15 cells and 18 of the dense ones.
    EXPECT_EQ(readPluginCells("Everything.esp", masters.everything).cells.size(), 15u + 18u);
}

// The expected outputs are what the patch through the French masters beside each plugin makes of it.
TEST(DenseWorld, ThePatchThroughTheMastersMakesTheExpectedPlugins)
{
    const SyntheticMasters& masters = dense();
    TempFolder game;
    game.write("Morrowind.esm", masters.morrowind.french);
    game.write("Tribunal.esm", masters.tribunal.french);
    std::vector<std::tuple<std::string, const ByteVector*, const ByteVector*>> plugins{
        {"Everything.esp", &masters.everything, &masters.everythingFrench}};
    for (const BatchPlugin& plugin : masters.batch)
        plugins.push_back({plugin.name, &plugin.english, &plugin.french});
    ASSERT_EQ(plugins.size(), 3u);
    for (const auto& [name, english, french] : plugins) {
        SCOPED_TRACE(name);
        game.write(name, *english);
        MastersPlan plan = planFromMasters(game.file(name), *english, {});
        EXPECT_EQ(plan.unchangedReferences(), name == "Everything.esp" ? masters.unresolvable.size() : 0u);
        EXPECT_EQ(applyPlan(*english, plan), *french);
    }
}

// A plugin of the batch is about the size asked, of cells alone, and no two take the same cells.
TEST(DenseWorld, TheBatchsPluginsChangeCellsAloneOfTheSizeAsked)
{
    const SyntheticMasters& masters = dense();
    std::set<std::vector<std::string>> takes;
    for (const BatchPlugin& plugin : masters.batch) {
        SCOPED_TRACE(plugin.name);
        EXPECT_NEAR(double(plugin.english.size()) / 1024, 16, 6);
        EXPECT_EQ(mastersOf(plugin.english), both(masters, false, false));
        EXPECT_EQ(mastersOf(plugin.french), both(masters, true, true));
        PluginCells cells = readPluginCells(plugin.name, plugin.english);
        EXPECT_EQ(recordTypes(plugin.english), (std::map<std::string, std::size_t, std::less<>>{{"CELL", cells.cells.size()}, {"TES3", 1}}));
        std::vector<std::string> names;
        for (const CellRecord& cell : cells.cells)
            names.push_back(cell.name + std::to_string(cell.gridX) + "," + std::to_string(cell.gridY));
        takes.insert(names);
    }
    EXPECT_EQ(takes.size(), masters.batch.size());
}

TEST(DenseWorld, ABatchNeedsCellsToChange)
{
    try {
        makeSyntheticMasters({.batchPlugins = 1});
        FAIL() << "a batch without fill";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "the batch's plugins need the fill of the dense world or of the sizes asked");
    }
}

} // namespace
