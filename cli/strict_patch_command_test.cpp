#include "cli/strict_patch_command.h"

#include "cli/json.h"
#include "cli/patch_command.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"
#include "testing/record_writer.h"
#include "testing/synthetic_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

Run strict(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    std::vector<std::string> command{"--strict"};
    command.insert(command.end(), args.begin(), args.end());
    int status = runPatchCommand(command, out, err);
    return {status, out.str(), err.str()};
}

// The three references share the low 24 bits 0x12A and differ only in the top byte: 1 for the
// first listed master, 0 for the plugin itself, 2 for the second master. A patch that ignored that
// byte would change all three. `frmrData` replaces only the first FRMR; the MVRF before it keeps
// 0x0100012A.
ByteVector oldMillPlugin(const ByteVector& frmrData = le32(0x0100012A))
{
    RecordBuilder cell("CELL");
    cell.text("NAME", "Old Mill").raw("DATA", cellData(true));
    cell.u32("MVRF", 0x0100012A).raw("CNDT", joined(le32(1), le32(2)));
    cell.raw("FRMR", frmrData).text("NAME", "bottle_01").raw("DATA", ByteVector(24, 0));
    addReference(cell, {0x0000012A, "own_token", {}, {}, false, {}});
    addReference(cell, {0x0200012A, "tribunal_token", {}, {}, false, {}});
    return joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}, {"Tribunal.esm", 2}}), cell.build());
}

class StrictPatch : public testing::Test {
protected:
    void SetUp() override
    {
        // The table is named after the cell, and each index is stored as three bytes, lowest
        // first: 2A 01 00 is 0x12A and 35 02 00 is 0x235. The master byte is not part of the
        // mapping.
        runSql(db(), "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
        mods.write("Old Mill.esp", oldMillPlugin());
    }
    std::string db() const { return app.file("cells.db"); }
    std::string input() const { return mods.file("Old Mill.esp"); }

    // Plugins live apart from the application folder, so a test can check that no output folder
    // appeared there.
    TempFolder app;
    TempFolder mods;
};

TEST_F(StrictPatch, RewritesTheMastersReferenceWithItsMvrfAndNothingElse)
{
    auto run = strict({"--app-dir", app.str(), "--db", db(), input()});

    EXPECT_EQ(run.status, 0) << run.err;
    std::string output = app.file("output/PATCHED Old Mill.esp");
    EXPECT_EQ(run.out, input() + ": 1 rewritten, with 1 moved reference (MVRF) (strict) -> " + output +
                           "\n  left alone, though the default mode would rewrite them: 1 of the plugin's own references, "
                           "1 of other masters\n");
    EXPECT_EQ(run.err, "");
    // The helper builds the new FRMR, but its MVRF is fixed and has to be patched by hand. The
    // MVRF subrecord starts at 0x1c4 and its value follows 8 bytes of type and size. 0x0100012A is
    // stored as 2A 01 00 01, so only the first two bytes change to reach 0x01000235.
    ByteVector expected = oldMillPlugin(le32(0x01000235));
    std::size_t mvrf = 0x1c4 + 8; // the header lists two masters: the cell starts at 0x18f
    expected[mvrf] = 0x35;
    expected[mvrf + 1] = 0x02;
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), expected);
}

TEST_F(StrictPatch, DryRunListsAsJsonAndWritesNothing)
{
    auto run = strict({"--dry-run", "--json", "--app-dir", app.str(), "--db", db(), input()});

    EXPECT_EQ(run.status, 0) << run.err;
    // The totals count one rewritten reference, while the cell counts two because its MVRF and
    // FRMR are separate entries. Their offsets 452 and 480 are 0x1c4 and 0x1e0. The whole line is
    // compared, so the order of the keys matters as well.
    EXPECT_EQ(run.out, "{\"input\": \"" + jsonEscaped(input()) + "\", \"output\": \"" + jsonEscaped(app.file("output/PATCHED Old Mill.esp")) +
                           "\", \"mode\": \"strict\", \"dry_run\": true, \"master\": \"Morrowind.esm\", \"master_position\": 1, "
                           "\"rewritten\": 1, \"moved\": 1, \"left_alone\": {\"own\": 1, \"other_masters\": 1}, "
                           "\"cells\": [{\"cell\": \"Old Mill\", \"rewritten\": 2, \"references\": ["
                           "{\"id\": \"bottle_01\", \"subrecord\": \"MVRF\", \"offset\": 452, \"old_index\": 16777514, \"new_index\": 16777781}, "
                           "{\"id\": \"bottle_01\", \"subrecord\": \"FRMR\", \"offset\": 480, \"old_index\": 16777514, \"new_index\": 16777781}]}], "
                           "\"warnings\": []}\n");
    EXPECT_FALSE(std::filesystem::exists(app.path() / "output"));
}

ByteVector withoutLast(ByteVector bytes, std::size_t count)
{
    // `count` must not exceed the size, as the subtraction is unsigned and would wrap around.
    bytes.resize(bytes.size() - count);
    return bytes;
}

struct DamagedCase {
    std::string label;
    ByteVector content;
    std::string message; // after "<input>: "
};
void PrintTo(const DamagedCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class StrictDamaged : public StrictPatch, public testing::WithParamInterface<DamagedCase> {};

TEST_P(StrictDamaged, NamesFileRecordAndOffsetAndFails)
{
    // Overwrites the sound plugin that SetUp wrote under the same name.
    mods.write("Old Mill.esp", GetParam().content);
    auto run = strict({"--app-dir", app.str(), "--db", db(), input()});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quillmend-cli: error: " + input() + ": " + GetParam().message + "\n");
    EXPECT_FALSE(std::filesystem::exists(app.path() / "output"));
}

// The FRMR offset holds for the 3-byte case because everything before it is unchanged. Cutting 30
// bytes leaves the cell's stated size at 256 with 226 bytes present. In the text file the first
// four letters are taken as the record type, hence "hell". GoogleTest allows only letters, digits
// and underscores in the labels used as names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, StrictDamaged, testing::Values(
    DamagedCase{"short_frmr", oldMillPlugin({0x2A, 0x01, 0x00}),
                "record 1 (CELL) at offset 0x18f: subrecord FRMR at offset 0x1e0 holds 3 bytes, not 4"},
    DamagedCase{"cut_short", withoutLast(oldMillPlugin(), 30),
                "record 1 (CELL) at offset 0x18f: its data of 256 bytes runs past the end of the file (226 bytes are left)"},
    DamagedCase{"no_plugin", textBytes("hello, world, this is text"),
                "record 0 (hell) at offset 0x0: the file begins with hell, not with a TES3 header; it is not a plugin"}),
    [](const auto& info) { return info.param.label; });

TEST_F(StrictPatch, DamagedJsonNamesTheOffset)
{
    mods.write("Old Mill.esp", oldMillPlugin({0x2A, 0x01, 0x00}));
    auto run = strict({"--json", "--app-dir", app.str(), "--db", db(), input()});
    EXPECT_EQ(run.status, 1);
    // The failure still goes to stdout in JSON mode. Its offset is that of the subrecord, 0x1e0 or
    // 480, not that of the record at 0x18f.
    EXPECT_EQ(run.out, "{\"input\": \"" + jsonEscaped(input()) + "\", \"mode\": \"strict\", \"dry_run\": false, \"error\": \"damaged\", \"message\": \"" +
                           jsonEscaped(input()) + ": record 1 (CELL) at offset 0x18f: subrecord FRMR at offset 0x1e0 holds 3 bytes, not 4\", \"offset\": 480}\n");
}

TEST_F(StrictPatch, APluginWithoutTheMasterIsLeftAsItIs)
{
    // Tribunal.esm is the first master here, so the top byte 1 means Tribunal. The cell and the
    // low bytes match the database row, and only the lookup of the master's position keeps the
    // reference from being rewritten.
    mods.write("Other.esp", joined(headerRecord(0, "", "", 0, {{"Tribunal.esm", 2}}),
                                   RecordBuilder("CELL").text("NAME", "Old Mill").raw("DATA", cellData(true)).u32("FRMR", 0x0100012A).build()));
    auto run = strict({"--app-dir", app.str(), "--db", db(), mods.file("Other.esp")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "quillmend-cli: warning: " + mods.file("Other.esp") +
                           " does not list Morrowind.esm among its masters, so none of its references is rewritten\n");
    // A plugin with nothing to rewrite still gets an output file, equal to its input byte for
    // byte.
    EXPECT_EQ(app.read("output/PATCHED Other.esp"), mods.read("Other.esp"));
}

TEST(StrictSyntheticPair, GivesTheExpectedFrenchPlugin)
{
    // The database comes from build-db in its own test; here it is written from the generator's mapping.
    SyntheticPair pair = makeSyntheticPair();
    TempFolder folder;
    std::string db = folder.file("cells.db");
    for (const auto& [table, rows] : pair.mapping) {
        runSql(db, "CREATE TABLE \"" + table + "\" (en, fr);");
        // Splits each number into its three low bytes, lowest first, the same layout as the blobs
        // in the fixture's table.
        for (auto [en, fr] : rows)
            insertRow(db, table, {std::uint8_t(en), std::uint8_t(en >> 8), std::uint8_t(en >> 16)},
                      {std::uint8_t(fr), std::uint8_t(fr >> 8), std::uint8_t(fr >> 16)});
    }
    for (const auto& plugin : pair.plugins) {
        folder.write(plugin.name, plugin.english);
        std::ostringstream out, err;
        // An assertion, because without a successful run there is no output worth comparing.
        ASSERT_EQ(runPatchCommand({"--strict", "--app-dir", folder.str(), "--db", db, folder.file(plugin.name)}, out, err), 0) << err.str();
        EXPECT_EQ(folder.read("output/PATCHED " + plugin.name), plugin.french) << plugin.name;
    }
}

} // namespace
