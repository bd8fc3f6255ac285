#include "testing/synthetic_pair.h"

#include "core/run_loop.h"
#include "lib/patch.h"
#include "lib/database/sqlite_access.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"
#include "cli/builders/cell_db_builder.h"
#include "cli/rewrite_audit.h"
#include "lib/run/database_source.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Mapping = std::map<std::string, std::map<std::uint32_t, std::uint32_t>>;

CellDatabaseBuild buildFor(const SyntheticPair& pair)
{
    return planFromEditions(editionOf("english/Morrowind.esm", pair.english), editionOf("french/Morrowind.esm", pair.french));
}

Mapping mappingOf(const CellDatabasePlan& plan)
{
    Mapping mapping;
    for (const auto& table : plan.tables)
        for (const auto& row : table.rows)
            mapping[table.name][row.en] = row.fr;
    return mapping;
}

// What the written file holds, read back through SQLite.
Mapping mappingIn(const std::string& path)
{
    Mapping mapping;
    SqliteConnection db(path);
    for (auto& table : db.queryNow("SELECT name FROM sqlite_schema WHERE type='table'")) {
        std::string name = std::get<std::string>(table.at("name"));
        for (auto& row : db.queryNow("SELECT en, fr FROM \"" + name + "\"")) {
            auto key = [&](const char* column) {
                const auto& blob = std::get<SqlBlob>(row.at(column));
                EXPECT_EQ(blob.size(), 3u);
                return std::uint32_t(blob[0]) | std::uint32_t(blob[1]) << 8 | std::uint32_t(blob[2]) << 16;
            };
            mapping[name][key("en")] = key("fr");
        }
    }
    return mapping;
}

Bytes runEngine(const TempFolder& app, const std::string& plugin, const std::string& database, std::vector<Rewrite>* rewrites = nullptr)
{
    PatchOptions options;
    options.appDir = app.str();
    options.databasePath = database;
    if (rewrites)
        options.onRewrite = [rewrites](const Rewrite& rewrite) { rewrites->push_back(rewrite); };
    core::RunLoop loop;
    loop.run(patch(plugin, options));
    return app.read("output/PATCHED " + plugin.substr(plugin.find_last_of("/\\") + 1));
}

class SyntheticPairTest : public testing::Test {
protected:
    void SetUp() override
    {
        database = folder.file("Morrowind_cells");
        for (const auto& plugin : pair.plugins)
            folder.write(plugin.name, plugin.english);
    }
    const SyntheticPlugin& plugin(const std::string& name) const
    {
        for (const auto& plugin : pair.plugins)
            if (plugin.name == name)
                return plugin;
        throw std::logic_error("no plugin " + name);
    }

    SyntheticPair pair = makeSyntheticPair();
    TempFolder folder;
    TempFolder app;
    std::string database;
};

TEST_F(SyntheticPairTest, BuildPairsEveryCellAndReferenceAndReproducesTheMapping)
{
    CellDatabaseBuild build = buildFor(pair);
    BuildCounts counts = countsOf(build);

    EXPECT_EQ(counts.cellsEn, pair.cells);
    EXPECT_EQ(counts.byGrid, 6u);
    EXPECT_EQ(counts.byName, 1u);
    EXPECT_EQ(counts.byDoor, 5u);
    EXPECT_EQ(counts.byOverlap, 4u);
    EXPECT_EQ(counts.unconfirmed + counts.unpairedCellsEn + counts.unpairedCellsFr, 0u);
    EXPECT_EQ(counts.referencesEn, pair.references);
    EXPECT_EQ(counts.byPlacement + counts.byOrder, pair.references);
    EXPECT_GT(counts.byOrder, 0u);
    EXPECT_EQ(counts.stacks + counts.unpairedReferencesEn + counts.unpairedReferencesFr + counts.conflicts, 0u);
    EXPECT_EQ(mappingOf(build.plan), pair.mapping);

    writeCellDatabase(database, build.plan);
    EXPECT_EQ(mappingIn(database), pair.mapping);
}

TEST_F(SyntheticPairTest, TheBytePatchWithTheBuiltDatabaseGivesTheFrenchPlugin)
{
    writeCellDatabase(database, buildFor(pair).plan);
    const SyntheticPlugin& demo = plugin("Demo.esp");
    ASSERT_FALSE(demo.needsStrict);
    ASSERT_NE(demo.english, demo.french);

    std::vector<Rewrite> rewrites;
    EXPECT_EQ(runEngine(app, folder.file("Demo.esp"), database, &rewrites), demo.french);
    EXPECT_TRUE(auditRewrites("Demo.esp", demo.english, rewrites).warnings.empty());
}

TEST_F(SyntheticPairTest, OnlyTheStrictPatchGivesTheFrenchPluginWhenThePluginAddsAndMovesReferences)
{
    writeCellDatabase(database, buildFor(pair).plan);
    const SyntheticPlugin& strict = plugin("Strict.esp");
    ASSERT_TRUE(strict.needsStrict);

    SqliteConnection connection(database);
    StrictPatchResult result = strictPatch("Strict.esp", strict.english, connection);
    EXPECT_EQ(result.output, strict.french);
    EXPECT_EQ(result.masterPosition, 1u);
    EXPECT_EQ(result.moved, 1u);
    EXPECT_EQ(result.ownLeftAlone, 2u);
    EXPECT_EQ(result.otherMastersLeftAlone, 1u);

    std::vector<Rewrite> rewrites;
    Bytes bytePatched = runEngine(app, folder.file("Strict.esp"), database, &rewrites);
    EXPECT_NE(bytePatched, strict.french);
    std::multiset<std::string> kinds;
    for (const auto& warning : auditRewrites("Strict.esp", strict.english, rewrites).warnings)
        kinds.insert(std::string(warningKindName(warning.kind)));
    EXPECT_EQ(kinds, (std::multiset<std::string>{"own_reference", "own_reference", "other_master", "moved_reference"}));
}

TEST(SyntheticPairStack, AnAmbiguousStackIsReportedAndGetsNoRows)
{
    SyntheticPair pair = makeSyntheticPair({.seed = 1, .ambiguousStack = true});
    ASSERT_EQ(pair.ambiguous.size(), 1u);
    const auto& [table, stacked] = *pair.ambiguous.begin();

    CellDatabaseBuild build = buildFor(pair);
    BuildCounts counts = countsOf(build);

    EXPECT_EQ(counts.stacks, 1u);
    EXPECT_EQ(counts.stackedEn, 3u);
    EXPECT_EQ(counts.stackedFr, 3u);
    EXPECT_EQ(counts.unpairedReferencesEn + counts.conflicts, 0u);
    EXPECT_EQ(mappingOf(build.plan), pair.mapping);
    for (std::uint32_t en : stacked)
        EXPECT_FALSE(mappingOf(build.plan)[table].contains(en)) << en;
}

TEST(SyntheticPairSeeds, OtherSeedsAndCopiesPairAsWell)
{
    for (std::uint64_t seed : {2u, 3u, 17u, 2024u}) {
        SyntheticPair pair = makeSyntheticPair({.seed = seed, .copies = seed == 3 ? 4u : 1u});
        CellDatabaseBuild build = buildFor(pair);
        EXPECT_EQ(mappingOf(build.plan), pair.mapping) << "seed " << seed;
        EXPECT_EQ(countsOf(build).unpairedCellsEn + countsOf(build).conflicts, 0u) << "seed " << seed;
    }
}

} // namespace
