#include "lib/masters/masters_patch.h"

#include "lib/files/patch_error.h"
#include "lib/records/plugin_cells.h"
#include "testing/record_writer.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

struct BadMasterCase {
    const char* label;
    // Puts a master that cannot be used at `path`.
    std::function<void(const fs::path& path)> arrange;
    PatchProblem problem;
    std::string detail; // after the master's path, for a damaged one
};
void PrintTo(const BadMasterCase& c, std::ostream* out) { *out << c.label; }

class BadMaster : public testing::TestWithParam<BadMasterCase> {};

// The failure says what is wrong as a value the window reads, and in the words the command line shows.
TEST_P(BadMaster, FailsThePlanWithItsProblem)
{
    const BadMasterCase& c = GetParam();
    TempFolder folder;
    const fs::path master = folder.path() / "Morrowind.esm";
    c.arrange(master);
    RecordBuilder cell("CELL");
    cell.text("NAME", "Old Mill").raw("DATA", cellData(true));
    addReference(cell, {.frmr = 0x01000007, .id = "barrel_01"});
    const Bytes plugin = joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 100}}), cell.build());
    const std::string pluginPath = folder.file("Old Mill.esp");
    try {
        planFromMasters(pluginPath, plugin, MastersOptions{{folder.str()}, ""});
        FAIL() << "the plan was made";
    } catch (const PatchError& error) {
        EXPECT_EQ(error.kind(), PatchErrorKind::master);
        EXPECT_EQ(error.failure().problem, c.problem);
        EXPECT_EQ(error.failure().master, master.string());
        const std::string detail = c.problem == PatchProblem::damaged ? "it is cut short or damaged: " + master.string() + c.detail : c.detail;
        EXPECT_EQ(error.what(), "master " + master.string() + " of " + pluginPath + ": " + detail);
    }
}

std::vector<BadMasterCase> badMasters()
{
    std::vector<BadMasterCase> cases{
        {"empty", [](const fs::path& path) { writeFile(path, {}); }, PatchProblem::empty, "it is empty, not a TES3 file"},
        {"not_tes3", [](const fs::path& path) { writeFile(path, textBytes("TES4 and more")); }, PatchProblem::notTes3, "it is not a TES3 file"},
        {"shorter_than_a_type", [](const fs::path& path) { writeFile(path, textBytes("TE")); }, PatchProblem::notTes3, "it is not a TES3 file"},
        {"cut_short", [](const fs::path& path) { writeFile(path, textBytes(std::string_view("TES3\x08\0\0\0", 8))); }, PatchProblem::damaged,
         ": record 0 (TES3) at offset 0x0: the record header needs 16 bytes, only 8 are left in the file"},
    };
#ifndef _WIN32
    // Windows refuses to open a folder as a file at all: that master is one that cannot be read.
    cases.push_back({"a_folder", [](const fs::path& path) { fs::create_directories(path); }, PatchProblem::isFolder, "it is a folder"});
    cases.push_back({"a_fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, PatchProblem::notRegular,
                     "it is not a regular file"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Masters, BadMaster, testing::ValuesIn(badMasters()), [](const auto& info) { return std::string(info.param.label); });


const SyntheticMasters& world()
{
    static const SyntheticMasters masters = [] {
        SyntheticMastersOptions options;
        options.expected = false;
        return makeSyntheticMasters(options);
    }();
    return masters;
}

void expectSamePlan(const MastersPlan& a, const MastersPlan& b)
{
    ASSERT_EQ(a.masters.size(), b.masters.size());
    for (std::size_t k = 0; k < a.masters.size(); ++k) {
        EXPECT_EQ(a.masters[k].path, b.masters[k].path);
        EXPECT_EQ(a.masters[k].size, b.masters[k].size);
        EXPECT_EQ(a.masters[k].references, b.masters[k].references);
        EXPECT_EQ(a.masters[k].resolved, b.masters[k].resolved);
        EXPECT_EQ(a.masters[k].changed, b.masters[k].changed);
        EXPECT_EQ(a.masters[k].unresolved, b.masters[k].unresolved);
    }
    ASSERT_EQ(a.rewrites.size(), b.rewrites.size());
    for (std::size_t i = 0; i < a.rewrites.size(); ++i) {
        EXPECT_EQ(a.rewrites[i].offset, b.rewrites[i].offset);
        EXPECT_EQ(a.rewrites[i].newIndex, b.rewrites[i].newIndex);
        EXPECT_EQ(a.text(a.rewrites[i].cell), b.text(b.rewrites[i].cell));
        EXPECT_EQ(a.text(a.rewrites[i].objectId), b.text(b.rewrites[i].objectId));
    }
    EXPECT_EQ(a.nameConflicts, b.nameConflicts);
    EXPECT_EQ(a.headerSizes, b.headerSizes);
    ASSERT_EQ(a.edits.size(), b.edits.size());
    for (std::size_t i = 0; i < a.edits.size(); ++i) {
        EXPECT_EQ(a.edits[i].offset, b.edits[i].offset);
        EXPECT_EQ(a.edits[i].length, b.edits[i].length);
        EXPECT_EQ(a.edits[i].bytes, b.edits[i].bytes);
    }
}

class SharedMasters : public testing::Test {
protected:
    SharedMasters()
    {
        game.write("Data Files/Morrowind.esm", world().morrowind.french);
        game.write("Data Files/Tribunal.esm", world().tribunal.french);
        game.write("Data Files/Everything.esp", world().everything);
        game.write("Mods/French.esp", world().french);
        options.dataDirs = {game.file("Data Files")};
    }

    TempFolder game;
    MastersOptions options;
    const std::string everything = game.file("Data Files/Everything.esp");
    const std::string french = game.file("Mods/French.esp");
    const PluginCells everythingCells = readPluginCells(everything, world().everything);
    const PluginCells frenchCells = readPluginCells(french, world().french);
};

// Each plugin's plan through masters read once for several plugins is the plan it gets alone, and
// so is the plan of a plugin the library was not given.
TEST_F(SharedMasters, PlanEachPluginAsAlone)
{
    MasterLibrary library({{everything, &everythingCells}, {french, &frenchCells}}, options);
    ASSERT_NE(library.find(game.file("Data Files/Morrowind.esm")), nullptr);
    ASSERT_NE(library.find(game.file("Data Files/Tribunal.esm")), nullptr);
    const MastersPlan alone = planFromMasters(everything, world().everything, options);
    ASSERT_FALSE(alone.rewrites.empty());
    expectSamePlan(planFromMasters(everything, world().everything, options, library), alone);
    expectSamePlan(planFromMasters(french, world().french, options, library), planFromMasters(french, world().french, options));

    MasterLibrary onlyFrench({{french, &frenchCells}}, options);
    expectSamePlan(planFromMasters(everything, world().everything, options, onlyFrench), alone);
}

// The masters' files a plugin is given with are those the library reads for it, when they are
// given for the masters its cells name; given for other names, its masters are looked for again.
TEST_F(SharedMasters, ReadsTheMastersGivenForAPlugin)
{
    game.write("Elsewhere/Morrowind.esm", world().morrowind.french);
    game.write("Elsewhere/Tribunal.esm", world().tribunal.french);
    auto located = [&](const std::string& prefix, const std::string& folder) {
        std::vector<LocatedMaster> masters;
        for (const std::string& name : everythingCells.masters)
            masters.push_back({MasterEntry{prefix + name}, game.file(folder + "/" + name)});
        return masters;
    };
    const std::vector<LocatedMaster> elsewhere = located("", "Elsewhere");
    MasterLibrary given({{everything, &everythingCells, std::nullopt, &elsewhere}}, options);
    EXPECT_NE(given.find(game.file("Elsewhere/Morrowind.esm")), nullptr);
    EXPECT_NE(given.find(game.file("Elsewhere/Tribunal.esm")), nullptr);
    EXPECT_EQ(given.find(game.file("Data Files/Morrowind.esm")), nullptr);
    const MastersPlan plan = planFromMasters(everything, world().everything, options, given);
    ASSERT_FALSE(plan.masters.empty());
    EXPECT_EQ(plan.masters[0].path, game.file("Elsewhere/Morrowind.esm"));
    EXPECT_EQ(applyPlan(world().everything, plan), applyPlan(world().everything, planFromMasters(everything, world().everything, options)));

    const std::vector<LocatedMaster> renamed = located("Old ", "Elsewhere");
    MasterLibrary lookedFor({{everything, &everythingCells, std::nullopt, &renamed}}, options);
    EXPECT_EQ(lookedFor.find(game.file("Elsewhere/Morrowind.esm")), nullptr);
    EXPECT_NE(lookedFor.find(game.file("Data Files/Morrowind.esm")), nullptr);
}

// A plugin's pairings are found by the hash of its bytes as by the bytes themselves.
TEST_F(SharedMasters, FindsAPluginsPairingsByTheHashOfItsBytes)
{
    MasterLibrary library({{everything, &everythingCells, pluginBytesHash(world().everything)}}, options);
    const MasterLibrary::Paired* byBytes = library.paired(everything, world().everything);
    ASSERT_NE(byBytes, nullptr);
    EXPECT_EQ(library.paired(everything, pluginBytesHash(world().everything)), byBytes);
    EXPECT_EQ(library.paired(everything, pluginBytesHash(world().french)), nullptr);
    EXPECT_EQ(library.paired(french, pluginBytesHash(world().french)), nullptr);
}

// Plugins that change different interiors and exteriors of the masters, planned through one
// library, each get the plan they get alone and so their French edition; a plan of other bytes than
// those the library was given for a path is made alone.
TEST(SharedMastersOfABatch, PlanEachPluginAsAlone)
{
    static const SyntheticMasters dense =
        makeSyntheticMasters({.seed = 5, .expected = false, .dense = true, .denseScale = 0.02, .batchPlugins = 3, .batchKiB = 16});
    TempFolder game;
    game.write("Data Files/Morrowind.esm", dense.morrowind.french);
    game.write("Data Files/Tribunal.esm", dense.tribunal.french);
    game.write("Data Files/Everything.esp", dense.everything);
    const MastersOptions options{{game.file("Data Files")}, ""};
    std::vector<std::pair<std::string, const Bytes*>> plugins{{game.file("Data Files/Everything.esp"), &dense.everything}};
    for (const BatchPlugin& plugin : dense.batch) {
        game.write("Data Files/" + plugin.name, plugin.english);
        plugins.emplace_back(game.file("Data Files/" + plugin.name), &plugin.english);
    }
    std::vector<PluginCells> cells;
    cells.reserve(plugins.size());
    std::vector<MasterLibrary::Plugin> given;
    for (const auto& [path, bytes] : plugins)
        given.emplace_back(path, &cells.emplace_back(readPluginCells(path, *bytes)), pluginBytesHash(*bytes));
    MasterLibrary library(given, options);
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        const auto& [path, bytes] = plugins[i];
        SCOPED_TRACE(path);
        const MastersPlan shared = planFromMasters(path, *bytes, options, library);
        expectSamePlan(shared, planFromMasters(path, *bytes, options));
        if (i > 0) {
            EXPECT_EQ(applyPlan(*bytes, shared), dense.batch[i - 1].french);
        }
    }

    const auto& [path, bytes] = plugins[1];
    const Bytes& other = dense.batch[1].english;
    const MastersPlan alone = planFromMasters(path, other, options);
    ASSERT_FALSE(alone.rewrites.empty());
    expectSamePlan(planFromMasters(path, other, options, library), alone);
}

// A damaged master fails the plan of each plugin that uses it, named in its own words, as it fails
// a plan alone.
TEST_F(SharedMasters, ADamagedMasterFailsEachPlanInItsWords)
{
    Bytes damaged = world().tribunal.french;
    damaged.resize(damaged.size() - 5);
    game.write("Data Files/Tribunal.esm", damaged);
    MasterLibrary library({{everything, &everythingCells}, {french, &frenchCells}}, options);
    for (const auto& [path, bytes] : {std::pair(everything, &world().everything), std::pair(french, &world().french)}) {
        std::string alone, shared;
        try {
            planFromMasters(path, *bytes, options);
        } catch (const PatchError& error) {
            EXPECT_EQ(error.kind(), PatchErrorKind::master);
            alone = error.what();
        }
        try {
            planFromMasters(path, *bytes, options, library);
        } catch (const PatchError& error) {
            EXPECT_EQ(error.kind(), PatchErrorKind::master);
            shared = error.what();
        }
        const std::string master = game.file("Data Files/Tribunal.esm");
        EXPECT_EQ(alone.substr(0, alone.find(": record")),
                  "master " + master + " of " + path + ": it is cut short or damaged: " + master);
        EXPECT_EQ(shared, alone);
    }
}

} // namespace
