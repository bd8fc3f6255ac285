#include "lib/renaming/interior_renaming.h"

#include "lib/patcher/sqlite_access.h"
#include "testing/temp_folder.h"
#include "cli/builders/cell_tables.h"
#include "cli/builders/french_tables.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"
#include "testing/record_writer.h"
#include "testing/synthetic_pair.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

const SyntheticPlugin& pluginNamed(const SyntheticPair& pair, const std::string& name)
{
    for (const auto& plugin : pair.plugins)
        if (plugin.name == name)
            return plugin;
    throw std::logic_error("no plugin " + name);
}

// The chain on the generated pair: the names that the French-only build finds, written to and read
// back from the database, rename each patched plugin into its expected French-named form.
TEST(InteriorRenaming, GivesTheExpectedFrenchNamedPluginsWithTheNamesTheBuildFinds)
{
    SyntheticPair pair = makeSyntheticPair();
    std::vector<EditionFile> plugins;
    for (const auto& plugin : pair.plugins)
        plugins.push_back(editionOf(plugin.name, plugin.english));
    FrenchBuild build = planFromFrench(editionOf("Morrowind.esm", pair.french), std::move(plugins), "Morrowind.esm");
    TempFolder folder;
    writeCellDatabase(folder.file("cells"), build.plan.plan);
    SqliteConnection database(folder.file("cells"));
    InteriorNames names = readInteriorNames(database);
    ASSERT_EQ(names.size(), build.plan.plan.interiorNames.size());

    for (const auto& plugin : pair.plugins) {
        SCOPED_TRACE(plugin.name);
        RenameResult result = renameInteriors(plugin.name, plugin.french, names);
        EXPECT_EQ(result.output, plugin.frenchNames);
        EXPECT_NO_THROW(readPluginCells(plugin.name, result.output)); // every record and subrecord size right
    }

    RenameResult interiors = renameInteriors("Interiors.esp", pluginNamed(pair, "Interiors.esp").french, names);
    EXPECT_EQ(interiors.count(RenameKind::cell), 3u);
    EXPECT_EQ(interiors.count(RenameKind::pathGrid), 1u); // the exterior's path grid keeps its name
    EXPECT_EQ(interiors.count(RenameKind::door), 3u);     // two doors of the master, one of the plugin's own
    std::vector<std::string> mentions;
    for (const auto& mention : interiors.mentions)
        mentions.push_back(mention.type + " " + mention.id + " " + mention.subrecord + " " + mention.name);
    EXPECT_EQ(mentions, (std::vector<std::string>{
                            "SCPT demo_travel SCDT Seyda Neen, Census and Excise Office",
                            "SCPT demo_travel SCTX Seyda Neen, Census and Excise Office",
                            "INFO demo_info_1 BNAM Smugglers' Den",
                        }));
    const auto& bytes = pluginNamed(pair, "Interiors.esp").french;
    for (const auto& mention : interiors.mentions)
        EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(mention.offset), bytes.begin() + std::ptrdiff_t(mention.offset + mention.name.size())),
                  mention.name);
}

struct RenameCase {
    std::string label;
    ByteVector record;        // one record after the header
    ByteVector expected;      // the record after renaming
    std::vector<std::string> renames; // kind and French name
};

void PrintTo(const RenameCase& c, std::ostream* out)
{
    *out << c.label;
}

class RenameRecord : public testing::TestWithParam<RenameCase> {};

TEST_P(RenameRecord, RenamesOnlyInteriorNames)
{
    InteriorNames names{{"Old Mill", "Vieux moulin"}, {"Seyda Neen", "Seyda Nine"}};
    ByteVector header = headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}});
    RenameResult result = renameInteriors("Test.esp", joined(header, GetParam().record), names);
    EXPECT_EQ(result.output, joined(header, GetParam().expected));
    std::vector<std::string> renames;
    for (const auto& rename : result.renames)
        renames.push_back(std::string(renameKindName(rename.kind)) + " " + rename.french);
    EXPECT_EQ(renames, GetParam().renames);
}

ByteVector cell(bool interior, std::string_view name, std::string_view door = {})
{
    RecordBuilder record("CELL");
    record.text("NAME", name).raw("DATA", cellData(interior, 3, 4));
    if (!door.empty())
        addReference(record, {.frmr = 0x01000007, .id = "door_com_01", .extra = subrecordBytes("DNAM", joined(textBytes(door), {0}))});
    return record.build();
}

ByteVector pathGrid(std::int32_t x, std::string_view name)
{
    return RecordBuilder("PGRD").raw("DATA", joined(joined(le32(std::uint32_t(x)), le32(0)), {0, 4, 0, 0})).text("NAME", name).build();
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameRecord, testing::Values(
    RenameCase{"interior_and_its_door", cell(true, "Old Mill", "Old Mill"), cell(true, "Vieux moulin", "Vieux moulin"),
               {"cell Vieux moulin", "door Vieux moulin"}},
    RenameCase{"exterior_keeps_its_name_its_door_does_not", cell(false, "Seyda Neen", "Old Mill"), cell(false, "Seyda Neen", "Vieux moulin"),
               {"door Vieux moulin"}},
    RenameCase{"unknown_interior_stays", cell(true, "Old Mills"), cell(true, "Old Mills"), {}},
    RenameCase{"padding_after_the_name_is_kept",
               RecordBuilder("CELL").raw("NAME", joined(textBytes("Old Mill"), {0, 0, 0})).raw("DATA", cellData(true)).build(),
               RecordBuilder("CELL").raw("NAME", joined(textBytes("Vieux moulin"), {0, 0, 0})).raw("DATA", cellData(true)).build(),
               {"cell Vieux moulin"}},
    RenameCase{"interior_path_grid", pathGrid(0, "Old Mill"), pathGrid(0, "Vieux moulin"), {"path_grid Vieux moulin"}},
    RenameCase{"exterior_path_grid_stays", pathGrid(5, "Seyda Neen"), pathGrid(5, "Seyda Neen"), {}}),
    [](const auto& info) { return info.param.label; });

TEST(InteriorRenaming, FindsMentionsWithoutRegardToCaseAndNotInsideLongerWords)
{
    InteriorNames names{{"Old Mill", "Vieux moulin"}, {"Old Mill, Cellar", "Vieux moulin, cave"}};
    ByteVector script = RecordBuilder("SCPT")
                            .raw("SCHD", ByteVector(52, 0))
                            .raw("SCDT", joined({0x06, 0x01, 'x'}, textBytes("Old Mill")))
                            .raw("SCTX", textBytes("coc \"old mill\"\r\ncoc \"Old Mill, Cellar\"\r\ncoc \"Old Millstone\""))
                            .build();
    ByteVector file = joined(headerRecord(0, "", "", 1), script);
    RenameResult result = renameInteriors("Test.esp", file, names);
    EXPECT_EQ(result.output, file);
    std::vector<std::string> mentions;
    for (const auto& mention : result.mentions)
        mentions.push_back(mention.subrecord + " " + mention.name);
    // In compiled data the byte before a name is its length, whatever it reads as.
    EXPECT_EQ(mentions, (std::vector<std::string>{"SCDT Old Mill", "SCTX Old Mill", "SCTX Old Mill, Cellar"}));
}

TEST(InteriorRenaming, ADamagedPluginFailsWithItsPlace)
{
    ByteVector file = joined(headerRecord(0, "", "", 1), cell(true, "Old Mill"));
    file.resize(file.size() - 3);
    try {
        renameInteriors("Test.esp", file, {{"Old Mill", "Vieux moulin"}});
        FAIL() << "no error";
    } catch (const RecordError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Test.esp: record 1 (CELL) at offset 0x", 0), 0u) << error.what();
    }
}

} // namespace
