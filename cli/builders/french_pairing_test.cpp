#include "cli/builders/french_tables.h"

#include "core/run_loop.h"
#include "lib/pairing/french_pairing.h"
#include "lib/patch.h"
#include "lib/database/sqlite_access.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"
#include "cli/builders/cell_names.h"
#include "testing/record_writer.h"
#include "lib/run/database_source.h"
#include "testing/synthetic_pair.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <set>

namespace {

FrenchBuild buildFor(const SyntheticPair& pair, const std::vector<std::string>& names = {})
{
    std::vector<EditionFile> plugins;
    for (const auto& plugin : pair.plugins)
        if (names.empty() || std::find(names.begin(), names.end(), plugin.name) != names.end())
            plugins.push_back(editionOf(plugin.name, plugin.english));
    return planFromFrench(editionOf("french/Morrowind.esm", pair.french), std::move(plugins), "Morrowind.esm");
}

std::map<std::string, std::map<std::uint32_t, std::uint32_t>> rowsOf(const CellDatabasePlan& plan)
{
    std::map<std::string, std::map<std::uint32_t, std::uint32_t>> rows;
    for (const auto& table : plan.tables)
        for (const auto& row : table.rows)
            rows[table.name][row.en] = row.fr;
    return rows;
}

Bytes bytePatch(const std::string& plugin, const std::string& database)
{
    TempFolder app;
    PatchOptions options;
    options.appDir = app.str();
    options.databasePath = database;
    core::RunLoop loop;
    loop.run(patch(plugin, options));
    return app.read("output/PATCHED " + plugin.substr(plugin.find_last_of("/\\") + 1));
}

struct GeneratedPair {
    std::string label;
    SyntheticOptions options;
};

void PrintTo(const GeneratedPair& pair, std::ostream* out)
{
    *out << pair.label;
}

class FrenchOnlyBuild : public testing::TestWithParam<GeneratedPair> {
protected:
    SyntheticPair pair = makeSyntheticPair(GetParam().options);
};

// Patches every plugin of `plugins` with a database built from them and checks the outputs against
// the expected French plugins: equal at every reference the database resolves, equal to the English
// plugin everywhere else. Gives per plugin the share of its master references that are resolved.
std::map<std::string, double> checkPatches(const SyntheticPair& pair, const std::vector<std::string>& plugins)
{
    FrenchBuild build = buildFor(pair, plugins);
    auto rows = rowsOf(build.plan.plan);
    for (const auto& [table, mapping] : rows)
        for (const auto& [en, fr] : mapping) {
            bool known = pair.mapping.contains(table) && pair.mapping.at(table).contains(en);
            EXPECT_TRUE(known) << table << " " << en;
            if (known) {
                EXPECT_EQ(pair.mapping.at(table).at(en), fr) << table << " " << en;
            }
        }
    for (const auto& name : build.plan.plan.interiorNames)
        EXPECT_EQ(pair.interiorNames.at(name.english), name.french) << name.english;
    EXPECT_TRUE(build.pairing.nameConflicts.empty());

    TempFolder folder;
    std::string database = folder.file("Morrowind_cells");
    writeCellDatabase(database, build.plan.plan);
    std::map<std::string, double> shares;
    for (const auto& plugin : pair.plugins) {
        if (std::find(plugins.begin(), plugins.end(), plugin.name) == plugins.end())
            continue;
        SCOPED_TRACE(plugin.name);
        folder.write(plugin.name, plugin.english);
        SqliteConnection connection(database);
        Bytes strict = strictPatch(plugin.name, plugin.english, connection).output;
        Bytes bytes = bytePatch(folder.file(plugin.name), database);
        // Where the patches may differ from the English plugin: the index bytes of resolved references.
        std::set<std::size_t> rewritable;
        std::size_t masterReferences = 0, resolved = 0;
        for (const auto& cell : readPluginCells(plugin.name, plugin.english).cells) {
            std::string table = cellTableName(cell.bytes);
            for (const auto& reference : cell.references) {
                if (reference.master() != 1)
                    continue;
                ++masterReferences;
                if (!rows[table].contains(reference.index()))
                    continue;
                ++resolved;
                for (std::size_t at = reference.offset + 8; at < reference.offset + 11; ++at)
                    rewritable.insert(at);
            }
        }
        // The MVRF of a moved reference: the record-aware patch rewrites it, the byte-level one cannot.
        std::set<std::size_t> moved;
        for (const auto& record : readRecords(plugin.name, plugin.english))
            for (const auto& subrecord : record.subrecords)
                if (record.is("CELL") && subrecord.is("MVRF") && rows[cellTableName(record.bytes)].contains(readU32(subrecord.data) & 0xFFFFFF))
                    for (std::size_t at = subrecord.dataOffset(); at < subrecord.dataOffset() + 3; ++at)
                        moved.insert(at);
        EXPECT_EQ(strict.size(), plugin.english.size());
        EXPECT_EQ(bytes.size(), plugin.english.size());
        std::optional<std::size_t> strictWrong, bytesWrong;
        for (std::size_t at = 0; at < strict.size() && at < bytes.size(); ++at) {
            bool rewrite = rewritable.contains(at);
            if (!strictWrong && strict[at] != (rewrite || moved.contains(at) ? plugin.french[at] : plugin.english[at]))
                strictWrong = at;
            if (!bytesWrong && bytes[at] != (rewrite ? plugin.french[at] : plugin.english[at]))
                bytesWrong = at;
        }
        EXPECT_EQ(strictWrong, std::nullopt) << "the record-aware patch";
        EXPECT_EQ(bytesWrong, std::nullopt) << "the byte-level patch";
        shares[plugin.name] = double(resolved) / double(masterReferences);
    }
    return shares;
}

// The acceptance of the French-only build on a generated edition pair: no wrong row and no wrong
// name, whether the database is built for one plugin or for all; the patched plugins as above; at
// least 90% of the master references that a plugin changes resolved by a database built for it. The
// plugin made to need the record-aware patch holds references of its own with the indices of the
// master's, whose rows are withheld, so its share is not asked for.
TEST_P(FrenchOnlyBuild, HasNoWrongRowAndPatchesAsTheExpectedFrenchPlugins)
{
    // The French edition lists its cells in another order than the English one.
    auto order = [](const ByteVector& master) {
        std::vector<std::string> cells;
        for (const auto& cell : readPluginCells("Morrowind.esm", master).cells)
            cells.push_back(cell.interior() ? "interior" : std::to_string(cell.gridX) + "," + std::to_string(cell.gridY));
        return cells;
    };
    ASSERT_NE(order(pair.english), order(pair.french));
    std::vector<std::string> all;
    for (const auto& plugin : pair.plugins)
        all.push_back(plugin.name);
    checkPatches(pair, all);
    for (const auto& plugin : pair.plugins) {
        auto shares = checkPatches(pair, {plugin.name});
        if (!plugin.needsStrict) {
            EXPECT_GE(shares[plugin.name], 0.9) << plugin.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, FrenchOnlyBuild, testing::Values(
    GeneratedPair{"seed_1", {.seed = 1}},
    GeneratedPair{"seed_1_ambiguous_stack", {.seed = 1, .ambiguousStack = true}},
    GeneratedPair{"seed_2", {.seed = 2}},
    GeneratedPair{"seed_17", {.seed = 17}},
    GeneratedPair{"seed_2024", {.seed = 2024}},
    GeneratedPair{"seed_3_four_copies", {.seed = 3, .copies = 4}},
    GeneratedPair{"seed_5_overhaul", {.seed = 5, .overhaul = true}},
    GeneratedPair{"seed_6_overhaul_ambiguous_stack_two_copies", {.seed = 6, .ambiguousStack = true, .copies = 2, .overhaul = true}}),
    [](const auto& info) { return info.param.label; });

} // namespace

namespace {

// A small French edition: two interiors with the same content (a copy), one of their own, and an
// exterior; references numbered from 1 in file order.
struct Placed {
    std::string id;
    std::array<float, 3> position;
    ByteVector extra = {};
};

ByteVector frenchCell(std::uint32_t& next, bool interior, std::string_view name, const std::vector<Placed>& references,
                      std::int32_t x = 0)
{
    RecordBuilder cell("CELL");
    cell.text("NAME", name).raw("DATA", cellData(interior, x, 0));
    for (const auto& reference : references)
        addReference(cell, {.frmr = next++, .id = reference.id, .position = reference.position, .extra = reference.extra});
    return cell.build();
}

const std::vector<Placed> furniture{{"chair", {0, 0, 0}}, {"table", {100, 0, 0}}, {"rug", {0, 100, 0}}};

ByteVector smallFrench()
{
    std::uint32_t next = 1;
    ByteVector file = headerRecord(1, "", "", 4);
    append(file, frenchCell(next, true, "Moulin", furniture));                 // 1-3
    append(file, frenchCell(next, true, "Grange", furniture));                 // 4-6
    append(file, frenchCell(next, true, "Cave", {{"barrel", {0, 0, 0}}, {"barrel", {0, 0, 0}},
                                                 {"gold", {40, 0, 0}, subrecordBytes("NAM9", le32(5))},
                                                 {"gold", {40, 0, 0}, subrecordBytes("NAM9", le32(9))},
                                                 {"lamp", {300, 300, 0}}}));   // 7-11
    append(file, frenchCell(next, false, "", {{"rock", {10, 10, 0}}}, 3));     // 12
    return file;
}

struct DecisionCase {
    std::string label;
    std::vector<ByteVector> cells;       // the plugin's CELL records
    std::string evidence;                // of the first cell: how it was paired or why not
    std::vector<std::string> references; // of the first cell: "index -> french index (rule)" or "index: kind"
};

void PrintTo(const DecisionCase& c, std::ostream* out)
{
    *out << c.label;
}

ByteVector pluginCell(bool interior, std::string_view name, const std::vector<ReferenceSpec>& references, std::int32_t x = 0)
{
    RecordBuilder cell("CELL");
    cell.text("NAME", name).raw("DATA", cellData(interior, x, 0));
    for (const auto& reference : references)
        addReference(cell, reference);
    return cell.build();
}

class FrenchDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(FrenchDecision, PairsOnlyWhatIsCertain)
{
    ByteVector plugin = headerRecord(0, "", "", std::uint32_t(GetParam().cells.size()), {{"Morrowind.esm", 1}});
    for (const auto& cell : GetParam().cells)
        append(plugin, cell);
    ByteVector french = smallFrench();
    PluginCells pluginCells = readPluginCells("Test.esp", plugin);
    PluginCells frenchCells = readPluginCells("Morrowind.esm", french);
    FrenchPairing pairing = pairWithFrench({&pluginCells}, frenchCells, "Morrowind.esm");
    const PluginCellPairing& first = pairing.cells.at(0);
    EXPECT_EQ(first.evidence, GetParam().evidence);
    std::vector<std::string> references;
    for (const auto& resolved : first.resolved)
        references.push_back(std::to_string(pluginCells.cells[0].references[resolved.reference].index()) + " -> " +
                             std::to_string(frenchCells.cells[*first.french].references[resolved.french].index()) + " (" +
                             std::string(matchName(resolved.match)) + ")");
    for (const auto& unresolved : first.unresolved)
        references.push_back(std::to_string(pluginCells.cells[0].references[unresolved.reference].index()) + ": " +
                             std::string(unresolvedName(unresolved.kind)));
    EXPECT_EQ(references, GetParam().references);
}

constexpr std::uint32_t m = 0x01000000; // the master's references

INSTANTIATE_TEST_SUITE_P(Cases, FrenchDecision, testing::Values(
    DecisionCase{"copies_cannot_be_told_apart",
                 {pluginCell(true, "Mill", {{.frmr = m | 50, .id = "chair", .position = {0, 0, 16}}, {.frmr = m | 51, .id = "table", .position = {100, 0, 16}}})},
                 "no clear margin: 2 of its 2 placed references found in French interior \"Moulin\" (next best 2)",
                 {"50: cell_unpaired", "51: cell_unpaired"}},
    DecisionCase{"moved_references_deleted_and_a_stack",
                 {pluginCell(true, "Cellar", {{.frmr = m | 60, .id = "lamp", .position = {330, 280, 0}},
                                              {.frmr = m | 61, .id = "barrel", .position = {5, 0, 0}},
                                              {.frmr = m | 62, .id = "gold", .position = {40, 0, 20}, .extra = subrecordBytes("NAM9", le32(9))},
                                              {.frmr = m | 63, .id = "lamp", .deleted = true},
                                              {.frmr = m | 64, .id = "barrel", .deleted = true},
                                              {.frmr = m | 65, .id = "bucket", .position = {0, 0, 0}}})},
                 "3 of its 4 placed references found in French interior \"Cave\" (next best 0)",
                 {"60 -> 11 (placement)", "62 -> 10 (placement_and_data)", "61: stack", "63: duplicate", "64: deleted", "65: missing"}},
    DecisionCase{"exterior_by_grid_unique_id_elsewhere",
                 {pluginCell(false, "", {{.frmr = m | 70, .id = "rock", .position = {900, 900, 0}}, {.frmr = 71, .id = "rock"}}, 3)},
                 "grid (3, 0)",
                 {"70 -> 12 (unique_id)"}},
    DecisionCase{"two_names_for_one_interior",
                 {pluginCell(true, "Cellar", {{.frmr = m | 80, .id = "lamp", .position = {300, 300, 8}}, {.frmr = m | 81, .id = "gold", .position = {40, 0, 0}}}),
                  pluginCell(true, "Basement", {{.frmr = m | 80, .id = "lamp", .position = {300, 300, 8}}, {.frmr = m | 81, .id = "gold", .position = {40, 0, 0}}})},
                 "its references point at French interior \"Cave\", which English interior \"Basement\" points at too",
                 {"80: cell_unpaired", "81: cell_unpaired"}}),
    [](const auto& info) { return info.param.label; });

TEST(FrenchPlan, PluginsThatDisagreeAboutAReferenceGetNoRowForIt)
{
    auto plugin = [](std::vector<ReferenceSpec> references) {
        return joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}}), pluginCell(true, "Cellar", references));
    };
    ByteVector a = plugin({{.frmr = m | 60, .id = "lamp", .position = {300, 300, 8}},
                           {.frmr = m | 61, .id = "gold", .position = {40, 0, 0}, .extra = subrecordBytes("NAM9", le32(5))}});
    ByteVector b = plugin({{.frmr = m | 60, .id = "gold", .position = {40, 0, 0}, .extra = subrecordBytes("NAM9", le32(9))},
                           {.frmr = m | 61, .id = "lamp", .position = {300, 300, 0}}});
    ByteVector french = smallFrench();
    PluginCells cellsA = readPluginCells("A.esp", a), cellsB = readPluginCells("B.esp", b);
    PluginCells frenchCells = readPluginCells("Morrowind.esm", french);
    FrenchPairing pairing = pairWithFrench({&cellsA, &cellsB}, frenchCells, "Morrowind.esm");
    ASSERT_EQ(pairing.cells.size(), 2u);
    EXPECT_EQ(pairing.cells[0].resolved.size(), 2u);
    EXPECT_EQ(pairing.cells[1].resolved.size(), 2u);

    FrenchPlan plan = planFrenchDatabase({&cellsA, &cellsB}, frenchCells, pairing);
    EXPECT_TRUE(plan.plan.tables.empty());
    ASSERT_EQ(plan.withheld.size(), 2u);
    EXPECT_EQ(plan.withheld[0].en, 60u);
    EXPECT_EQ(plan.withheld[0].fr, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(plan.withheld[0].reason, "the plugins' references of this index are found at different French references");
    ASSERT_EQ(plan.plan.interiorNames.size(), 1u);
    EXPECT_EQ(plan.plan.interiorNames[0].french, "Cave");
}

} // namespace

namespace {

// Where the plugins' references lie: a French reference is near one of the same object within the
// tolerance on every axis, whatever square it falls in, and near nothing else.
struct NearCase {
    const char* label;
    const char* id;
    std::array<float, 3> position;
    bool near;
};
void PrintTo(const NearCase& c, std::ostream* out) { *out << c.label; }

class Squares : public testing::TestWithParam<NearCase> {};

TEST_P(Squares, KnowWhatLiesNearThePlugins)
{
    TextPool texts;
    auto reference = [&](const char* id, std::array<float, 3> position) {
        CellReference made;
        made.id = texts.intern(id);
        made.placement = Placement{position, {}};
        return made;
    };
    PlaceSquares squares(64.0f);
    squares.add(reference("Chair", {127.0f, 10.0f, 0.0f})); // the one box: the search must still end
    squares.add(reference("chair", {std::nanf(""), 0.0f, 0.0f}));
    squares.finish();
    EXPECT_EQ(squares.near(reference(GetParam().id, GetParam().position)), GetParam().near);
}

INSTANTIATE_TEST_SUITE_P(Places, Squares, testing::Values(
    NearCase{"same_place_other_case", "CHAIR", {127.0f, 10.0f, 0.0f}, true},
    NearCase{"across_a_square_border", "chair", {190.0f, -50.0f, 60.0f}, true},
    NearCase{"just_beyond_on_x", "chair", {191.5f, 10.0f, 0.0f}, false},
    NearCase{"just_beyond_on_z", "chair", {127.0f, 10.0f, -64.5f}, false},
    NearCase{"another_object", "table", {127.0f, 10.0f, 0.0f}, false},
    NearCase{"far_away", "chair", {-5000.0f, 9000.0f, 0.0f}, false},
    NearCase{"no_number", "chair", {std::nanf(""), 0.0f, 0.0f}, false},
    NearCase{"the_tolerance_into_the_next_square", "chair", {191.0f, 10.0f, 0.0f}, true},
    NearCase{"the_tolerance_below_on_y", "chair", {127.0f, -54.0f, 64.0f}, true},
    NearCase{"just_beyond_below_on_y", "chair", {127.0f, -54.5f, 0.0f}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A place on or about a square's border, and points the tolerance away from it to the last bit, on
// each axis: the squares looked in must find it exactly when the comparison of the two places does.
TEST(Squares, FindWhatTheComparisonOfPlacesFinds)
{
    TextPool texts;
    auto reference = [&](std::array<float, 3> position) {
        CellReference made;
        made.id = texts.intern("chair");
        made.placement = Placement{position, {}};
        return made;
    };
    auto withUlps = [](float at) { return std::array<float, 3>{std::nextafter(at, -1e9f), at, std::nextafter(at, 1e9f)}; };
    std::size_t near = 0, far = 0;
    for (float border : {-128.0f, 0.0f, 128.0f, 1048576.0f})
        for (float offset : {-0.01f, 0.0f, 0.01f, 63.99f, 64.0f, 64.01f})
            for (float place : withUlps(border + offset))
                for (std::size_t axis : {0, 1}) {
                    std::array<float, 3> added{10.0f, 10.0f, 0.0f};
                    added[axis] = place;
                    PlaceSquares squares(64.0f);
                    squares.add(reference(added));
                    squares.finish();
                    for (float distance : {-64.0f, -63.99f, 63.99f, 64.0f})
                        for (float point : withUlps(place + distance)) {
                            std::array<float, 3> asked = added;
                            asked[axis] = point;
                            const bool expected = std::fabs(point - place) <= 64.0f;
                            (expected ? near : far) += 1;
                            ASSERT_EQ(squares.near(reference(asked)), expected) << place << " and " << point << " on axis " << axis;
                        }
                }
    EXPECT_GT(near, 0u);
    EXPECT_GT(far, 0u);
}

} // namespace
