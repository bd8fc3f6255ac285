#include "lib/renaming/interior_renaming.h"

#include "lib/database/sqlite_access.h"
#include "testing/temp_folder.h"
#include "cli/builders/cell_tables.h"
#include "cli/builders/french_tables.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"
#include "testing/record_writer.h"
#include "testing/synthetic_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>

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
    EXPECT_EQ(interiors.count(RenameKind::resultText), 1u);
    std::vector<std::string> mentions;
    for (const auto& mention : interiors.mentions)
        mentions.push_back(mention.type + " " + mention.id + " " + mention.subrecord + " " + mention.name);
    EXPECT_EQ(mentions, (std::vector<std::string>{
                            "SCPT demo_travel SCDT Seyda Neen, Census and Excise Office",
                            "SCPT demo_travel SCTX Seyda Neen, Census and Excise Office",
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
    std::vector<std::string> mentions = {}; // subrecord and name
};

void PrintTo(const RenameCase& c, std::ostream* out)
{
    *out << c.label;
}

const InteriorNames recordNames{
    {"Old Mill", "Vieux moulin"}, {"Seyda Neen", "Seyda Nine"}, {"Vivec, Arena Pit", "Vivec, fosse de l'ar\xE8ne"}};

ByteVector testHeader()
{
    return headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}});
}

class RenameRecord : public testing::TestWithParam<RenameCase> {};

TEST_P(RenameRecord, RenamesOnlyInteriorNames)
{
    RenameResult result = renameInteriors("Test.esp", joined(testHeader(), GetParam().record), recordNames);
    EXPECT_EQ(result.output, joined(testHeader(), GetParam().expected));
    std::vector<std::string> renames, mentions;
    for (const auto& rename : result.renames)
        renames.push_back(std::string(renameKindName(rename.kind)) + " " + rename.french);
    for (const auto& mention : result.mentions)
        mentions.push_back(mention.subrecord + " " + mention.name);
    EXPECT_EQ(renames, GetParam().renames);
    EXPECT_EQ(mentions, GetParam().mentions);
}

// The edits alone give the output, and each covers a renamed subrecord whole or a record's size
// field: a caller's writes of reference indices elsewhere in the record must not collide with them.
TEST_P(RenameRecord, EditsReplaceOnlyTheRenamedSubrecordsAndTheRecordSize)
{
    ByteVector input = joined(testHeader(), GetParam().record);
    RenameResult plan = planRenames("Test.esp", input, recordNames);
    EXPECT_TRUE(plan.output.empty());
    ByteVector output = applyEdits(input, plan.edits);
    EXPECT_EQ(output, joined(testHeader(), GetParam().expected));
    EXPECT_NO_THROW(readRecords("Test.esp", output));

    const Record record = readRecords("Test.esp", input).at(1);
    std::set<std::size_t> renamed;
    for (const auto& rename : plan.renames)
        renamed.insert(rename.offset);
    std::set<std::size_t> spliced;
    bool sizeWritten = false;
    for (std::size_t i = 0; i < plan.edits.size(); ++i) {
        const ByteEdit& edit = plan.edits[i];
        if (i > 0) {
            EXPECT_LE(plan.edits[i - 1].offset + plan.edits[i - 1].length, edit.offset);
        }
        if (edit.offset == record.offset + 4) {
            EXPECT_EQ(edit.length, 4u);
            EXPECT_EQ(edit.bytes, le32(std::uint32_t(GetParam().expected.size() - 16)));
            sizeWritten = true;
            continue;
        }
        auto subrecord = std::find_if(record.subrecords.begin(), record.subrecords.end(),
                                      [&](const Subrecord& s) { return s.offset == edit.offset; });
        ASSERT_NE(subrecord, record.subrecords.end()) << "an edit at " << edit.offset << " starts no subrecord";
        EXPECT_EQ(edit.length, 8 + subrecord->data.size());
        EXPECT_EQ(renamed.count(edit.offset), 1u) << subrecord->tag << " is spliced but not renamed";
        spliced.insert(edit.offset);
    }
    EXPECT_EQ(spliced, renamed);
    EXPECT_EQ(sizeWritten, GetParam().expected.size() != GetParam().record.size());
}

ByteVector cell(bool interior, std::string_view name, std::string_view door = {}, std::uint32_t frmr = 0x01000007)
{
    RecordBuilder record("CELL");
    record.text("NAME", name).raw("DATA", cellData(interior, 3, 4));
    if (!door.empty())
        addReference(record, {.frmr = frmr, .id = "door_com_01", .extra = subrecordBytes("DNAM", joined(textBytes(door), {0}))});
    return record.build();
}

ByteVector pathGrid(std::int32_t x, std::string_view name)
{
    return RecordBuilder("PGRD").raw("DATA", joined(joined(le32(std::uint32_t(x)), le32(0)), {0, 4, 0, 0})).text("NAME", name).build();
}

ByteVector subrecords(std::initializer_list<ByteVector> parts)
{
    ByteVector bytes;
    for (const ByteVector& part : parts)
        append(bytes, part);
    return bytes;
}

// A zero-terminated text subrecord.
ByteVector named(std::string_view tag, std::string_view text)
{
    return subrecordBytes(tag, joined(textBytes(text), {0}));
}

ByteVector actor(std::string_view type, const ByteVector& tail)
{
    return RecordBuilder(type).text("NAME", "test_actor").bytes(tail).build();
}

// A travel destination's place (position and rotation).
const ByteVector destination = subrecordBytes("DODT", ByteVector(24, 0));

ByteVector package(std::string_view tag)
{
    return subrecordBytes(tag, ByteVector(tag == "AI_W" ? 14 : 48, 0));
}

ByteVector infoRecord(const ByteVector& tail)
{
    return RecordBuilder("INFO").text("INAM", "test_info").text("PNAM", "").text("NNAM", "").raw("DATA", ByteVector(12, 0)).bytes(tail).build();
}

ByteVector condition(std::string_view text)
{
    return subrecordBytes("SCVR", textBytes(text));
}

ByteVector result(std::string_view text)
{
    return subrecordBytes("BNAM", textBytes(text));
}

ByteVector movedReferences(std::string_view target)
{
    RecordBuilder record("CELL");
    record.text("NAME", "").raw("DATA", cellData(false, 3, 4));
    // A moved reference's new cell is a CNAM for an interior, an 8-byte grid (CNDT) for an exterior.
    record.u32("MVRF", 0x01000009).text("CNAM", target);
    addReference(record, {.frmr = 0x01000009, .id = "misc_com_bucket_01"});
    record.u32("MVRF", 0x0100000A).raw("CNDT", textBytes("Old Mill"));
    addReference(record, {.frmr = 0x0100000A, .id = "misc_com_bucket_01"});
    return record.build();
}

// Inside a reference CNAM is the owner's faction.
ByteVector ownedChest(std::string_view cellName)
{
    RecordBuilder record("CELL");
    record.text("NAME", cellName).raw("DATA", cellData(true));
    addReference(record, {.frmr = 0x01000007, .id = "chest_small_01", .extra = named("CNAM", "Old Mill")});
    return record.build();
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
    RenameCase{"exterior_path_grid_stays", pathGrid(5, "Seyda Neen"), pathGrid(5, "Seyda Neen"), {}},
    RenameCase{"moved_reference_gets_its_new_cell_not_its_grid", movedReferences("Old Mill"), movedReferences("Vieux moulin"),
               {"move_target Vieux moulin"}},
    RenameCase{"owner_faction_of_a_reference_stays", ownedChest("Old Mill"), ownedChest("Vieux moulin"), {"cell Vieux moulin"}},
    RenameCase{"travel_to_an_interior", actor("NPC_", subrecords({destination, named("DNAM", "Old Mill")})),
               actor("NPC_", subrecords({destination, named("DNAM", "Vieux moulin")})), {"travel Vieux moulin"}},
    RenameCase{"travel_without_dnam_goes_to_an_exterior", actor("CREA", subrecords({destination, destination, named("DNAM", "Seyda Neen")})),
               actor("CREA", subrecords({destination, destination, named("DNAM", "Seyda Nine")})), {"travel Seyda Nine"}},
    RenameCase{"dnam_not_right_after_a_destination_stays", actor("NPC_", subrecords({destination, package("AI_W"), named("DNAM", "Old Mill")})),
               actor("NPC_", subrecords({destination, package("AI_W"), named("DNAM", "Old Mill")})), {}},
    RenameCase{"escort_and_follow_packages",
               actor("NPC_", subrecords({package("AI_E"), named("CNDT", "Old Mill"), package("AI_F"),
                                         subrecordBytes("CNDT", joined(textBytes("Vivec, Arena Pit"), {0, 0, 0}))})),
               actor("NPC_", subrecords({package("AI_E"), named("CNDT", "Vieux moulin"), package("AI_F"),
                                         subrecordBytes("CNDT", joined(textBytes("Vivec, fosse de l'ar\xE8ne"), {0, 0, 0}))})),
               {"ai_package Vieux moulin", "ai_package Vivec, fosse de l'ar\xC3\xA8ne"}},
    RenameCase{"package_without_a_cell", actor("CREA", subrecords({package("AI_E"), package("AI_W"), named("CNDT", "Old Mill"), package("AI_F")})),
               actor("CREA", subrecords({package("AI_E"), package("AI_W"), named("CNDT", "Old Mill"), package("AI_F")})), {}},
    RenameCase{"dialogue_cell_without_regard_to_case_and_not_the_faction", infoRecord(subrecords({named("ANAM", "old MILL"), named("DNAM", "Old Mill")})),
               infoRecord(subrecords({named("ANAM", "Vieux moulin"), named("DNAM", "Old Mill")})), {"dialogue_cell Vieux moulin"}},
    RenameCase{"dialogue_cell_that_only_begins_names_is_reported", infoRecord(named("ANAM", "vivec, Arena")), infoRecord(named("ANAM", "vivec, Arena")), {},
               {"ANAM vivec, Arena"}},
    RenameCase{"not_cell_conditions",
               infoRecord(subrecords({condition("0BX00old mill"), condition(std::string_view("1BX00Seyda Neen\0\0", 17))})),
               infoRecord(subrecords({condition("0BX00Vieux moulin"), condition(std::string_view("1BX00Seyda Nine\0\0", 17))})),
               {"not_cell Vieux moulin", "not_cell Seyda Nine"}},
    RenameCase{"other_conditions_stay", infoRecord(subrecords({condition("02lX0test_global_l"), condition("02sX0Old Mill"), condition("0BX00"), condition("0B")})),
               infoRecord(subrecords({condition("02lX0test_global_l"), condition("02sX0Old Mill"), condition("0BX00"), condition("0B")})), {}},
    RenameCase{"quoted_result_cells", infoRecord(result("PositionCell 0 0 0 0 \"old mill\"\r\ncoc \"Seyda Neen\"")),
               infoRecord(result("PositionCell 0 0 0 0 \"Vieux moulin\"\r\ncoc \"Seyda Nine\"")), {"result_text Vieux moulin", "result_text Seyda Nine"}},
    RenameCase{"result_cell_not_quoted_whole_is_reported", infoRecord(result("; back to Old Mill\r\nMessageBox \"Old Mill, again\"\r\ncoc \"Old Mill\"")),
               infoRecord(result("; back to Old Mill\r\nMessageBox \"Old Mill, again\"\r\ncoc \"Vieux moulin\"")), {"result_text Vieux moulin"},
               {"BNAM Old Mill", "BNAM Old Mill"}},
    RenameCase{"quote_left_open_ends_at_its_line", infoRecord(result("MessageBox \"a\r\ncoc \"Old Mill\"")),
               infoRecord(result("MessageBox \"a\r\ncoc \"Vieux moulin\"")), {"result_text Vieux moulin"}}),
    [](const auto& info) { return info.param.label; });

// The caller of planRenames writes new reference indices (FRMR) and the master's size (MAST DATA)
// into the same file: the edits of both go in together, in one sorted list.
TEST(InteriorRenaming, TheCallersOwnWritesGoAmongTheEdits)
{
    ByteVector file = subrecords({headerRecord(0, "", "", 2, {{"Morrowind.esm", 1}}), cell(true, "Old Mill", "Seyda Neen"), cell(true, "Seyda Neen")});
    std::vector<ByteEdit> edits = planRenames("Test.esp", file, recordNames).edits;
    std::vector<Record> records = readRecords("Test.esp", file);
    for (const Record& record : records)
        for (const Subrecord& subrecord : record.subrecords) {
            if (record.is("CELL") && subrecord.is("FRMR"))
                edits.push_back({subrecord.dataOffset(), 4, le32(0x01000042)});
            if (record.is("TES3") && subrecord.is("DATA"))
                edits.push_back({subrecord.dataOffset(), 8, le64(12345)});
        }
    ASSERT_NO_THROW(sortEdits(edits, file.size()));
    EXPECT_EQ(applyEdits(file, edits), subrecords({headerRecord(0, "", "", 2, {{"Morrowind.esm", 12345}}),
                                                   cell(true, "Vieux moulin", "Seyda Nine", 0x01000042), cell(true, "Seyda Nine")}));
}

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
