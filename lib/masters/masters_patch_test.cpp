#include "lib/masters/masters_patch.h"

#include "lib/patcher/patch_error.h"
#include "lib/records/plugin_cells.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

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
