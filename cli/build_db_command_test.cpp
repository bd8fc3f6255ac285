#include "cli/build_db_command.h"

#include "cli/json.h"
#include "cli/patch_command.h"
#include "lib/database/cell_database.h"
#include "lib/database/sqlite_access.h"
#include "testing/temp_folder.h"
#include "cli/builders/cell_tables.h"
#include "lib/records/plugin_cells.h"
#include "lib/renaming/interior_renaming.h"
#include "testing/record_writer.h"
#include "testing/synthetic_pair.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>

namespace {

// Keeps the two streams apart, so that a test can tell a report from an error or a warning.
struct Run {
    int status;
    std::string out;
    std::string err;
};

// Calls the command's function directly instead of starting a process, so the status is the
// function's return value and nothing reaches the real console.
Run buildDb(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    int status = runBuildDb(args, out, err);
    return {status, out.str(), err.str()};
}

// The build from two editions. googletest makes a new fixture object for each test, so a file that
// one test damages is whole again in the next.
class BuildDb : public testing::Test {
protected:
    void SetUp() override
    {
        // Both editions have the same file name, so each needs a folder of its own; a shared one
        // would leave only the French file.
        folder.write("en/Morrowind.esm", pair.english);
        folder.write("fr/Morrowind.esm", pair.french);
    }
    // Extra arguments go after a command line that is already complete, which lets a test add a
    // flag such as --json without repeating the paths.
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> all{"--en", folder.file("en/Morrowind.esm"), "--fr", folder.file("fr/Morrowind.esm"), "-o", output()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    // Nothing creates this file in SetUp, so its existence after a run shows that the run wrote
    // it.
    std::string output() const { return folder.file("cells.db"); }

    // The counts in the tests below hold for this data: the fixed seed keeps them the same from
    // run to run, and ambiguousStack is what puts the stack of three bottles into the expected
    // reports.
    SyntheticPair pair = makeSyntheticPair({.seed = 1, .ambiguousStack = true});
    TempFolder folder;
};

// The four pairing rules have to add up to the total: 6 by grid, 1 by name, 5 through doors and 4
// by overlap make the 16 paired cells, which leaves none unpaired on either side.
TEST_F(BuildDb, ReportsEveryRuleAndWritesTheDatabase)
{
    auto run = buildDb(args());

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Each line is searched for separately, so the order of the sections is not checked; a failure
    // prints the line sought and the whole report.
    for (const char* line : {
             "cells paired: 16\n",
             "  by grid: 6\n",
             "  by identical name: 1\n",
             "  through door destinations: 5\n",
             "  by reference overlap: 4\n",
             "cells left unpaired: 0 English, 0 French\n",
             "references left unpaired: 0 English, 0 French (in unpaired cells included)\n",
             "ambiguous stacks (one object at one place, nothing tells them apart; not written): 1, 3 English and 3 French references\n",
             "conflicts (an English index without one certain French index; no row written): 0\n",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
    // The search text stops before the coordinates, which come from the generator and are not
    // fixed here.
    EXPECT_NE(run.out.find("    \"Arrille's Tradehouse\": 3 x misc_com_bottle_01 at "), std::string::npos) << run.out;
    // The expected number of rows is summed from the generator's own mapping rather than written
    // as a constant. The stacked bottles are reported as not written, so that sum has to be
    // without them.
    std::size_t rows = 0;
    for (const auto& [table, mapping] : pair.mapping)
        rows += mapping.size();
    EXPECT_NE(run.out.find("wrote 13 tables, " + std::to_string(rows) + " rows -> " + output() + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::exists(output()));
}

// The beginning of the object is compared exactly, field order included, while the later parts are
// only searched for. Paths go through jsonEscaped because a Windows path holds backslashes, which
// JSON doubles.
TEST_F(BuildDb, JsonReport)
{
    auto run = buildDb(args({"--json"}));

    ASSERT_EQ(run.status, 0) << run.err;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(run.out.rfind("{\"english\": \"" + jsonEscaped(folder.file("en/Morrowind.esm")) + "\", \"french\": \"" + jsonEscaped(folder.file("fr/Morrowind.esm")) +
                                "\", \"output\": \"" + jsonEscaped(output()) + "\", \"cells\": {\"english\": 16, \"french\": 16, \"paired\": "
                                "{\"grid\": 6, \"name\": 1, \"door\": 5, \"overlap\": 4}, \"unconfirmed\": [], \"unpaired_english\": [], "
                                "\"unpaired_french\": []}",
                            0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("\"stacks\": [{\"cell\": \"Arrille's Tradehouse\", \"id\": \"misc_com_bottle_01\""), std::string::npos);
    EXPECT_NE(run.out.find("\"conflicts\": [], \"tables\": 13"), std::string::npos);
    // The object has to end its line, so that a reader can take the output line by line.
    EXPECT_EQ(run.out.back(), '\n');
}

// Cutting 10 bytes off the end leaves the last record, a CELL, with a stated size that reaches
// beyond the file. The error has to name the file, the record and its offset, and no database may
// be left behind.
TEST_F(BuildDb, ADamagedEditionFailsAndWritesNothing)
{
    ByteVector damaged = pair.french;
    damaged.resize(damaged.size() - 10);
    folder.write("fr/Morrowind.esm", damaged);

    auto run = buildDb(args());

    EXPECT_EQ(run.status, 1);
    // No part of a report may come out before the failure, or a reader could take it for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: " + folder.file("fr/Morrowind.esm") + ": record ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" (CELL) at offset 0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("runs past the end of the file (" ), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output()));
}

// With --json the error goes to standard output as an object, here of the kind "read". The end of
// the message is left open because the reason comes from the system.
TEST_F(BuildDb, AMissingEditionFails)
{
    auto run = buildDb({"--en", folder.file("none.esm"), "--fr", folder.file("fr/Morrowind.esm"), "-o", output(), "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("{\"error\": \"read\", \"message\": \"cannot read file " + jsonEscaped(folder.file("none.esm")) + ": ", 0), 0u) << run.out;
}

// The output path is that of the English input. The run has to stop before it opens the output for
// writing, and the comparison of the bytes at the end shows that the edition is untouched.
TEST_F(BuildDb, NeverWritesOverAnEdition)
{
    std::string english = folder.file("en/Morrowind.esm");
    auto run = buildDb({"--en", english, "--fr", folder.file("fr/Morrowind.esm"), "-o", english});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quillmend-cli: error: cannot write database " + english + ": it is the edition " + english + " itself\n");
    EXPECT_EQ(folder.read("en/Morrowind.esm"), pair.english);
}

// One rejected command line: label becomes part of the test's name, and problem is the message
// without the program's prefix.
struct UsageCase {
    std::string label;
    std::vector<std::string> args;
    std::string problem;
};
// googletest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of UsageCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class BuildDbUsage : public testing::TestWithParam<UsageCase> {};

// Status 2 marks a wrong command line, as against 1 for a run that failed. The comparison is
// exact, so the usage text has to follow the one error line and nothing else may.
TEST_P(BuildDbUsage, IsRejected)
{
    auto run = buildDb(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quillmend-cli: error: " + GetParam().problem + "\n" + buildDbUsage());
}

// The file names here are never created, because parsing has to fail before a file is read. Where
// several things are wrong one problem is reported: the empty command line lacks all three files,
// and the English edition is the one named. The labels have to be unique and made of letters,
// digits and underscores, as googletest requires of test names.
INSTANTIATE_TEST_SUITE_P(Cases, BuildDbUsage, testing::Values(
    UsageCase{"nothing", {}, "no English edition given (--en FILE)"},
    UsageCase{"no_french", {"--en", "a.esm", "-o", "x"}, "no French edition given (--fr FILE)"},
    UsageCase{"no_output", {"--en=a.esm", "--fr=b.esm"}, "no output file given (-o FILE)"},
    UsageCase{"value_missing", {"--en"}, "--en needs a file"},
    UsageCase{"unknown", {"--frobnicate"}, "unexpected argument --frobnicate"},
    UsageCase{"en_and_plugin", {"--en", "a.esm", "--fr", "b.esm", "--plugin", "c.esp", "-o", "x"},
              "--en and --plugin do not go together: build from both editions, or from the French edition and plugins"},
    UsageCase{"plugin_without_french", {"--plugin", "c.esp", "-o", "x"}, "no French edition given (--fr FILE)"},
    UsageCase{"master_without_plugin", {"--en", "a.esm", "--fr", "b.esm", "--master", "M.esm", "-o", "x"}, "--master goes with --plugin"},
    UsageCase{"master_value_missing", {"--master"}, "--master needs a file name"}),
    [](const auto& info) { return info.param.label; });

// The build from the French edition and plugins. No English edition is written here, so these runs
// cannot fall back on one.
class BuildDbFromFrench : public testing::Test {
protected:
    void SetUp() override
    {
        folder.write("fr/Morrowind.esm", pair.french);
        for (const auto& plugin : pair.plugins)
            folder.write(plugin.name, plugin.english);
    }
    // Each plugin gets a --plugin of its own, in the order given, and the JSON test expects the
    // report to list them in that order.
    std::vector<std::string> args(const std::vector<std::string>& plugins, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> all{"--fr", folder.file("fr/Morrowind.esm"), "-o", output()};
        for (const auto& plugin : plugins) {
            all.push_back("--plugin");
            all.push_back(folder.file(plugin));
        }
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    std::string output() const { return folder.file("cells.db"); }

    SyntheticPair pair = makeSyntheticPair();
    TempFolder folder;
};

// The totals combine both plugins: 7 cells of Demo.esp and 5 of Interiors.esp make 12, paired 5 by
// grid, 5 by content and 2 by content and doors. Their 17 and 10 references of the master make 27,
// of which one deleted reference stays unresolved, so 26 rows are written (26 / 27 is 96%).
TEST_F(BuildDbFromFrench, ReportsEveryCellAndUnresolvedReferenceAndWritesRowsAndNames)
{
    auto run = buildDb(args({"Demo.esp", "Interiors.esp"}));

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The names are expected as UTF-8, with \xc3\xa9 for an e with an acute accent, although the
    // records hold ISO 8859-1.
    for (const std::string& line : {
             "plugin " + folder.file("Demo.esp") + ": 7 cells, 17 references of Morrowind.esm (master 1), 2 of its own, 0 of other masters\n",
             std::string("cells paired: 12 of 12\n  by grid: 5\n  by content: 5\n  through doors: 0\n  by content and doors: 2\n"),
             "    " + folder.file("Interiors.esp") + ": \"Ald'ruhn, Guild of Mages\" -> \"Ald'ruhn, Guilde des mages\": a door of the plugins "
             "leads to it, and the French door at its place leads to \"Ald'ruhn, Guilde des mages\"; 1 of its 1 placed reference found in "
             "French interior \"Ald'ruhn, Guilde des mages\" (next best 0)\n",
             std::string("references of Morrowind.esm resolved: 26 of 27 (96%)\n"),
             std::string("references left unresolved: 1\n  deleted: 1\n"),
             std::string("interior names: 7\n"),
             std::string("    \"Gnisis, Caf\xc3\xa9 d'Ald\" -> \"Gnisis, le caf\xc3\xa9 d'Ald\"\n"),
             "wrote 11 tables, 26 rows and 7 interior names -> " + output() + "\n",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
    // The index is left out of the search because it depends on the generated data. The reference
    // stays unresolved because a deletion gives no place, and two French references of the same
    // object remain possible.
    EXPECT_NE(run.out.find(": \"Old Mill\": ex_common_house_01 index "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": deleted (DELE) without a place, and the French cell has 2 references of ex_common_house_01\n"), std::string::npos);

    // Opens the finished file itself, so the test covers what was stored and not just what the
    // report claims.
    SqliteConnection database(output());
    auto tables = listTablesNow(database);
    EXPECT_NE(std::find(tables.begin(), tables.end(), interiorNamesTable), tables.end());
    // at() throws for a missing name, so an absent row fails the test instead of comparing as an
    // empty string.
    EXPECT_EQ(readInteriorNames(database).at("Old Mill"), "Vieux moulin");
}

// Strict.esp brings the cases where a row is withheld. Of 9 cells (4 and 5) 7 are paired, 3 by
// grid, 2 by content and 2 by content and doors, and the remaining 2 have to appear with a null
// French cell and a reason.
TEST_F(BuildDbFromFrench, JsonReportAndWithheldRows)
{
    auto run = buildDb(args({"Strict.esp", "Interiors.esp"}, {"--json"}));

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("{\"french\": \"" + jsonEscaped(folder.file("fr/Morrowind.esm")) + "\", \"master\": \"Morrowind.esm\", \"output\": \"" +
                                jsonEscaped(output()) + "\", \"plugins\": [{\"path\": \"" + jsonEscaped(folder.file("Strict.esp")) +
                                "\", \"master_position\": 1, \"cells\": 4, \"master_references\": 6, \"own_references\": 2, "
                                "\"other_master_references\": 1}, {\"path\": \"" + jsonEscaped(folder.file("Interiors.esp")) +
                                "\", \"master_position\": 1, \"cells\": 5, \"master_references\": 10, \"own_references\": 1, "
                                "\"other_master_references\": 0}], \"cells\": {\"total\": 9, \"paired\": 7, \"by_rule\": "
                                "{\"grid\": 3, \"content\": 2, \"door\": 0, \"content_and_door\": 2}, \"unpaired\": 2, \"list\": [",
                            0),
              0u)
        << run.out;
    // A single match is no proof when the plugin moved that reference, even with no rival cell, so
    // the cell stays unpaired. The quotes inside the reason appear escaped, as the reason is
    // itself a JSON string.
    EXPECT_NE(run.out.find("\"french\": null, \"reason\": \"1 of its 1 placed reference found in French interior \\\"Vieux moulin\\\" (next best 0); "
                           "a single reference that the plugin moved is not enough\""),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"resolved\": false, \"kind\": \"moved\", \"reason\": \"moved to another cell (MVRF), and "), std::string::npos);
    // The byte-level patch cannot tell the plugin's own reference from the master's when their
    // index bytes agree, so the row is left out although the reference may be resolvable.
    EXPECT_NE(run.out.find("\"reason\": \"a reference of the plugin's own (misc_demo_token) in a cell of this table has the same index, "
                           "and the byte-level patch would rewrite it too\"}"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"warnings\": []}\n"), std::string::npos);
}

// A master that the plugin does not list is a warning and not an error: the status stays 0, and
// the database is still written, with no tables and no names.
TEST_F(BuildDbFromFrench, WarnsAboutAPluginThatDoesNotListTheMaster)
{
    auto run = buildDb(args({"Demo.esp"}, {"--master", "Bloodmoon.esm"}));

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "quillmend-cli: warning: " + folder.file("Demo.esp") +
                           " does not list Bloodmoon.esm among its masters, so none of its references is looked for\n");
    EXPECT_NE(run.out.find("wrote 0 tables, 0 rows and 0 interior names -> "), std::string::npos) << run.out;
}

// The same rule as for a damaged edition, with a plugin cut short by 5 bytes: status 1, an error
// that names the plugin, and no database.
TEST_F(BuildDbFromFrench, ADamagedPluginFailsAndWritesNothing)
{
    ByteVector damaged = pair.plugins[0].english;
    damaged.resize(damaged.size() - 5);
    folder.write("Demo.esp", damaged);

    auto run = buildDb(args({"Demo.esp"}));

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: " + folder.file("Demo.esp") + ": record ", 0), 0u) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output()));
}

// Plugins are protected as the editions are, but the message calls the file an input here.
TEST_F(BuildDbFromFrench, NeverWritesOverAPlugin)
{
    auto run = buildDb({"--fr", folder.file("fr/Morrowind.esm"), "--plugin", folder.file("Demo.esp"), "-o", folder.file("Demo.esp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quillmend-cli: error: cannot write database " + folder.file("Demo.esp") + ": it is the input " +
                           folder.file("Demo.esp") + " itself\n");
}

// A plugin that only rents out a bed of an interior (owner, global variable, count on the one
// reference it changes) gets that bed's French index and the interior's French name from the
// masters and from a database built from them alike.
TEST(BuildDbAndTheMasters, AgreeOnAReferenceThePluginSetAnOwnerOn)
{
    auto interior = [](std::string_view name, const ReferenceSpec& reference) {
        RecordBuilder cell("CELL");
        cell.text("NAME", name).raw("DATA", cellData(true));
        addReference(cell, reference);
        return cell.build();
    };
    auto text = [](std::string_view value) { return joined(textBytes(value), {0}); };
    const std::array<float, 3> at{4596.33f, 4100, 13768.59f}, turned{0, 0, 2.012f};
    const ByteVector french = joined(headerRecord(1, "", "", 1), interior("Khuul, comptoir de Thongar", {.frmr = 0x2001, .id = "active_de_p_bed_28", .position = at, .rotation = turned}));
    const ByteVector rented = subrecordBytes("ANAM", text("thongar")) + subrecordBytes("BNAM", text("Rent_Khuul_Thongar")) +
                              subrecordBytes("INTV", le32(0)) + subrecordBytes("NAM9", le32(1));
    const ByteVector plugin = joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", french.size()}}),
                                     interior("Khuul, Thongar's Tradehouse",
                                              {.frmr = 0x01018ED4, .id = "active_de_p_bed_28", .position = at, .rotation = turned, .extra = rented}));
    TempFolder game, masters, database;
    game.write("Morrowind.esm", french);
    game.write("Rent.esp", plugin);
    auto patch = [&](const TempFolder& app, std::vector<std::string> more) {
        std::vector<std::string> args{"--app-dir", app.str(), "--openmw-cfg", app.file("no openmw.cfg")};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(game.file("Rent.esp"));
        std::ostringstream out, err;
        EXPECT_EQ(runPatchCommand(args, out, err), 0) << err.str();
        return app.read("output/PATCHED Rent.esp");
    };

    const ByteVector throughTheMasters = patch(masters, {});
    std::filesystem::create_directories(database.path() / "assets");
    const auto built = buildDb({"--fr", game.file("Morrowind.esm"), "--plugin", game.file("Rent.esp"), "-o", database.file("assets/Morrowind_cells")});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.out.find("references of Morrowind.esm resolved: 1 of 1 (100%)\n"), std::string::npos) << built.out;
    const ByteVector throughTheDatabase = patch(database, {"--french-names"});

    const PluginCells patched = readPluginCells("Rent.esp", throughTheMasters);
    ASSERT_EQ(patched.cells.size(), 1u);
    EXPECT_EQ(patched.cells[0].name, "Khuul, comptoir de Thongar");
    ASSERT_EQ(patched.cells[0].references.size(), 1u);
    EXPECT_EQ(patched.cells[0].references[0].frmr, 0x01002001u);
    EXPECT_EQ(throughTheDatabase, throughTheMasters);
}

} // namespace
