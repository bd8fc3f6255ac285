#include "cli/dry_run_report.h"

#include "cli/json.h"
#include "cli/patch_command.h"
#include "testing/database_builders.h"
#include "testing/temp_folder.h"
#include "testing/record_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Puts --dry-run first, so that the tests pass only what follows it.
Run dryRun(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    std::vector<std::string> command{"--dry-run"};
    command.insert(command.end(), args.begin(), args.end());
    int status = runPatchCommand(command, out, err);
    return {status, out.str(), err.str()};
}

// A plugin of Morrowind.esm with, in "Old Mill", a reference of the master and one of its own that
// share the low index bytes 2A 01 00. The first FRMR lies at 0x19f, the second at 0x1dd.
ByteVector oldMillPlugin()
{
    RecordBuilder cell("CELL");
    cell.text("NAME", "Old Mill").raw("DATA", cellData(true));
    // The top byte of an index is the position of the master: 01 is Morrowind.esm, and 00 in the
    // next line is the plugin itself.
    addReference(cell, {0x0100012A, "bottle_01", {}, {}, false, {}});
    addReference(cell, {0x0000012A, "own_token", {}, {}, false, {}});
    return joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}}), cell.build());
}

class DryRun : public testing::Test {
protected:
    void SetUp() override
    {
        // The blobs hold the three low index bytes, lowest first: 2A 01 00 is 0x00012A and 35 02
        // 00 is 0x000235. The top byte is not part of the row, so 0x0100012A becomes 0x01000235
        // and 0x0000012A becomes 0x00000235.
        runSql(db(), "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
        mods.write("Old Mill.esp", oldMillPlugin());
    }
    std::string db() const { return app.file("cells.db"); }

    TempFolder app;
    TempFolder mods;
};

// The whole output is compared, so spacing and order count as well. Both references are listed as
// rewritten, because the dry run shows what the patch would really do; that the second is the
// plugin's own appears only as a warning.
TEST_F(DryRun, ListsTheRewritesPerCellWarnsAndWritesNothing)
{
    std::string input = mods.file("Old Mill.esp");
    auto run = dryRun({"--app-dir", app.str(), "--db", db(), input});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, input + ": 4 objects, 2 would be rewritten (dry run, nothing written; output would be " +
                           app.file("output/PATCHED Old Mill.esp") + ")\n"
                           "  cell \"Old Mill\": 2\n"
                           "    bottle_01  0x0100012a -> 0x01000235  at 0x19f\n"
                           "    own_token  0x0000012a -> 0x00000235  at 0x1dd\n");
    EXPECT_EQ(run.err, "quillmend-cli: warning: " + input +
                           ": reference own_token at offset 0x1dd (index 0x0000012a) in cell \"Old Mill\" belongs to the plugin "
                           "itself (master byte 0) but was rewritten\n");
    // The report names an output path in this folder, so the folder must not have been made on the
    // way.
    EXPECT_FALSE(std::filesystem::exists(app.path() / "output"));
}

TEST_F(DryRun, JsonGivesTheSameAsData)
{
    std::string input = mods.file("Old Mill.esp");
    auto run = dryRun({"--json", "--app-dir", app.str(), "--db", db(), input});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "{\"input\": \"" + jsonEscaped(input) + "\", \"output\": \"" + jsonEscaped(app.file("output/PATCHED Old Mill.esp")) +
                  "\", \"mode\": \"default\", \"dry_run\": true, \"objects\": 4, \"processed\": 4, \"rewritten\": 2, \"current_ref\": \"own_token\", \"source\": \"database\", "
                  "\"cells\": [{\"cell\": \"Old Mill\", \"rewritten\": 2, \"references\": ["
                  "{\"id\": \"bottle_01\", \"subrecord\": \"FRMR\", \"offset\": 415, \"object\": 2, \"old_index\": 16777514, \"new_index\": 16777781}, "
                  "{\"id\": \"own_token\", \"subrecord\": \"FRMR\", \"offset\": 477, \"object\": 3, \"old_index\": 298, \"new_index\": 565}]}], "
                  "\"warnings\": [{\"kind\": \"own_reference\", \"offset\": 477, \"cell\": \"Old Mill\", \"id\": \"own_token\", "
                  "\"old_index\": 298, \"message\": \"reference own_token at offset 0x1dd (index 0x0000012a) in cell \\\"Old Mill\\\" "
                  "belongs to the plugin itself (master byte 0) but was rewritten\"}]}\n");
    EXPECT_EQ(run.err, "");
}

// Without --db the path falls back to the default below the application folder. SQLite creates a
// missing file when it opens one for writing, so the check covers the whole assets folder.
TEST_F(DryRun, AMissingDatabaseIsNotCreated)
{
    std::string missing = app.file("assets/Morrowind_cells");
    auto run = dryRun({"--app-dir", app.str(), mods.file("Old Mill.esp")});

    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(", 0 would be rewritten"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "quillmend-cli: warning: database " + missing +
                           " does not exist; a real run creates it empty and rewrites nothing\n");
    EXPECT_FALSE(std::filesystem::exists(app.path() / "assets"));
}

// A plugin that cannot be read gives status 1 and no report, not a report with zero objects.
TEST_F(DryRun, AFailedRunIsAnError)
{
    auto run = dryRun({"--app-dir", app.str(), "--db", db(), mods.file("none.esp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: cannot read file " + mods.file("none.esp") + ": ", 0), 0u) << run.err;
}

// The usage text has to be that of the dry run, not that of the plain patch command.
TEST_F(DryRun, BadUsage)
{
    auto run = dryRun({"--frobnicate"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: unknown option --frobnicate\nusage: quillmend-cli patch --dry-run", 0), 0u);
}

} // namespace
