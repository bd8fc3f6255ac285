#include "cli/json.h"
#include "cli/patch_command.h"
#include "core/run_loop.h"
#include "lib/files/patch_error.h"
#include "lib/patch.h"
#include "lib/utils.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"
#include "cli/builders/cell_tables.h"
#include "cli/builders/french_tables.h"
#include "testing/synthetic_pair.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <sstream>

namespace {

// A path as it stands inside a JSON string (a Windows path's backslashes doubled).
std::string esc(const std::string& path)
{
    return jsonEscaped(path);
}

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Captures out and err separately, so a test can tell which of the two a message went to.
Run command(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    int status = runPatchCommand(args, out, err);
    return {status, out.str(), err.str()};
}

class PatchCommand : public testing::Test {
protected:
    void SetUp() override
    {
        // The table bears the cell's name, and a row pairs two indices of three bytes, low byte
        // first. 2A 01 00 is 0x00012A, the lower part of the reference 0x0100012A written below,
        // and its replacement 35 02 00 is 0x000235.
        runSql(db(), "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
        mods.write("Old Mill.esp", header() + cellRecord("Old Mill", reference(0x0100012A, "bottle_01")));
        // An empty file can be read but holds no record, which makes it the input that fails at
        // object 0.
        mods.write("empty.esp", {});
        // No expected line contains this text, so a label left over from before the run would
        // break the tests that compare current_ref.
        currentRef().setValue("Chargement des ressources");
    }
    std::string db() const { return app.file("cells.db"); }

    // The plugins are kept apart from the application folder, so a test can check what a run wrote
    // by looking under app alone.
    TempFolder app;
    TempFolder mods;
};

TEST_F(PatchCommand, PrintsOneJsonObjectPerInput)
{
    auto run = command({"--json", "--app-dir", app.str(), "--db", db(), mods.file("Old Mill.esp"), mods.file("empty.esp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "{\"input\": \"" + esc(mods.file("Old Mill.esp")) + "\", \"output\": \"" + esc(app.file("output/PATCHED Old Mill.esp")) +
                  "\", \"mode\": \"default\", \"dry_run\": false, \"objects\": 3, \"processed\": 3, \"rewritten\": 1, \"current_ref\": \"bottle_01\", \"source\": \"database\"}\n"
                  "{\"input\": \"" + esc(mods.file("empty.esp")) + "\", \"mode\": \"default\", \"dry_run\": false, \"error\": \"out_of_range\", \"message\": \"" +
                  esc(mods.file("empty.esp")) + ": object 0 (offset 0x0) is 0 bytes long, too short for a record\", \"object\": 0, "
                  "\"objects\": 1, \"processed\": 0}\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(PatchCommand, ReadFailureHasNoObject)
{
    // Also covers the --name=value form of the options; the other tests pass name and value as two
    // arguments.
    auto run = command({"--json", "--app-dir=" + app.str(), "--db=" + db(), mods.file("none.esp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\"error\": \"read\""), std::string::npos) << run.out;
    // The file could not be read, so there is no object for the failure to name.
    EXPECT_EQ(run.out.find("\"object\""), std::string::npos) << run.out;
}

TEST_F(PatchCommand, TextModeReportsEachFileAndErrorsOnStderr)
{
    // The slash added to the folder must not turn up doubled in the output path expected below.
    auto run = command({"--app-dir", app.str() + "/", "--db", db(), mods.file("Old Mill.esp"), mods.file("none.esp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, mods.file("Old Mill.esp") + ": 3 objects, 1 rewritten -> " + app.file("output/PATCHED Old Mill.esp") + "\n");
    // Searching backwards from position 0 can only match at the very start, so this tests how the
    // message begins and leaves open what follows the file name.
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: cannot read file " + mods.file("none.esp"), 0), 0u) << run.err;
}

TEST_F(PatchCommand, DryRunWritesNothing)
{
    auto run = command({"--dry-run", "--app-dir", app.str(), "--db", db(), mods.file("Old Mill.esp")});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("1 would be rewritten"), std::string::npos) << run.out;
    // Not even the output folder may be created.
    EXPECT_FALSE(std::filesystem::exists(app.path() / "output"));
}

TEST_F(PatchCommand, WarnsWhenARewriteTouchesTheOwnReferencesOfThePlugin)
{
    // A row holds three bytes and so no master byte. The reference 0x0000002B matches 2B 00 00
    // although its top byte 0 marks it as the plugin's own, which is the case the warning is for.
    runSql(db(), "INSERT INTO \"Old Mill\" VALUES (x'2B0000', x'360200');");
    mods.write("Own.esp", header() + cellRecord("Old Mill", reference(0x0000002B, "own_thing")));
    auto run = command({"--json", "--app-dir", app.str(), "--db", db(), mods.file("Own.esp")});
    // A warning leaves the status at 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\"rewritten\": 1"), std::string::npos) << run.out;
    // Warnings go to stderr even with --json.
    EXPECT_NE(run.err.find("quillmend-cli: warning: " + mods.file("Own.esp") + ": "), std::string::npos) << run.err;
}

struct UsageCase {
    std::string label;
    std::vector<std::string> args;
    // The text between the error prefix and the end of the first line; the usage follows it.
    std::string problem;
};
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class PatchUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(PatchUsageTest, IsBadUsage)
{
    auto run = command(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("quillmend-cli: error: " + GetParam().problem + "\n", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
}

// In the last two cases the option is the final argument, so nothing is left to be its value.
INSTANTIATE_TEST_SUITE_P(Usage, PatchUsageTest, testing::Values(
    UsageCase{"no_input", {"--json"}, "no plugin file given"},
    UsageCase{"unknown_option", {"--fast", "a.esp"}, "unknown option --fast"},
    UsageCase{"app_dir_without_value", {"a.esp", "--app-dir"}, "--app-dir needs a folder"},
    UsageCase{"db_without_value", {"a.esp", "--db"}, "--db needs a file"}),
    [](const auto& info) { return info.param.label; });

// patch --french-names on the generated pair, with the database that build-db makes from the
// French edition and the plugin.
class FrenchNames : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        // Points into pair, which must therefore not change afterwards. The lines below rely on
        // the pair having a plugin of this name, since the pointer would otherwise stay null.
        for (const auto& plugin : pair.plugins)
            if (plugin.name == "Interiors.esp")
                interiors = &plugin;
        mods.write("Interiors.esp", interiors->english);
        std::vector<EditionFile> plugins;
        plugins.push_back(editionOf("Interiors.esp", interiors->english));
        writeCellDatabase(db(), planFromFrench(editionOf("Morrowind.esm", pair.french), std::move(plugins), "Morrowind.esm").plan.plan);
    }
    std::string db() const { return app.file("cells.db"); }
    std::string output() const { return app.file("output/PATCHED Interiors.esp"); }

    SyntheticPair pair = makeSyntheticPair();
    const SyntheticPlugin* interiors = nullptr;
    TempFolder app;
    TempFolder mods;
};

TEST_P(FrenchNames, RenamesTheInteriorsOfTheOutputAndReportsTheScripts)
{
    std::vector<std::string> args{"--app-dir", app.str(), "--db", db(), "--french-names", mods.file("Interiors.esp")};
    if (!GetParam().empty())
        args.insert(args.begin(), GetParam());
    auto run = command(args);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(output()), interiors->frenchNames);
    std::string input = mods.file("Interiors.esp");
    EXPECT_NE(run.out.find(input + ": French names: 3 cells, 1 path grids, 3 door destinations, 1 result texts renamed\n"
                           "  door \"Arrille's Tradehouse\" -> \"Comptoir d'Arrille\"  at 0x"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("quillmend-cli: warning: " + input + ": script demo_travel (record 9, SCTX) names interior "
                           "\"Seyda Neen, Census and Excise Office\" at offset 0x"),
              std::string::npos)
        << run.err;
}

// GoogleTest does not accept an empty test name, so the empty parameter is called "default".
INSTANTIATE_TEST_SUITE_P(Modes, FrenchNames, testing::Values("", "--strict"),
                         [](const auto& info) { return info.param.empty() ? std::string("default") : std::string("strict"); });

TEST_F(FrenchNames, DryRunListsTheRenamesAndWritesNothing)
{
    auto run = command({"--dry-run", "--json", "--app-dir", app.str(), "--db", db(), "--french-names", mods.file("Interiors.esp")});

    ASSERT_EQ(run.status, 0) << run.err;
    // One JSON object for the plugin: the renames are a field of the mode's own line.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_NE(run.out.find("\"dry_run\": true, \"objects\": "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", \"french_names\": {\"cells\": 3, "
                           "\"path_grids\": 1, \"doors\": 3, \"move_targets\": 0, \"travel\": 0, \"ai_packages\": 0, \"dialogue_cells\": 0, "
                           "\"not_cells\": 0, \"result_texts\": 1, \"renames\": [{\"kind\": \"door\", \"record\": 2, "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"mentions\": [{\"record\": 9, \"type\": \"SCPT\", \"id\": \"demo_travel\", \"subrecord\": \"SCDT\""),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(app.path() / "output"));
}

// The window's run renames from the database's table as the command line does, in its one write;
// a plugin whose records the renaming cannot read fails as damaged and leaves an earlier output.
TEST_F(FrenchNames, TheWindowRenamesInItsOneWrite)
{
    PatchOptions options;
    options.appDir = app.str();
    options.databasePath = db();
    options.frenchNames = true;
    core::RunLoop loop;
    PatchSummary summary = loop.run(patchWithSummary(mods.file("Interiors.esp"), options));
    EXPECT_EQ(readFile(output()), interiors->frenchNames);
    EXPECT_EQ(summary.source, TableSource::database);

    mods.write("Bad.esp", header() + bytes("CELL") + u32(13) + u32(0) + u32(0) + nameSubrecord("Old Mill"));
    app.write("output/PATCHED Bad.esp", bytes("earlier"));
    try {
        loop.run(patchWithSummary(mods.file("Bad.esp"), options));
        ADD_FAILURE() << "the damaged plugin was patched";
    } catch (const PatchError& error) {
        EXPECT_EQ(error.kind(), PatchErrorKind::damaged);
    }
    EXPECT_EQ(app.read("output/PATCHED Bad.esp"), bytes("earlier"));
}

TEST_F(FrenchNames, APluginTheRecordsShowDamagedLeavesNoOutput)
{
    // The byte-level patch takes any bytes; the renaming reads records and finds a CELL without DATA.
    // The renames go into the run's one write: an output of an earlier run stays as it was.
    mods.write("Bad.esp", header() + bytes("CELL") + u32(13) + u32(0) + u32(0) + nameSubrecord("Old Mill"));
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier output" : "no output before");
        if (earlier)
            app.write("output/PATCHED Bad.esp", bytes("earlier"));
        auto run = command({"--app-dir", app.str(), "--db", db(), "--french-names", mods.file("Bad.esp")});

        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("quillmend-cli: error: cannot rename interiors: " + mods.file("Bad.esp") + ": record 1 (CELL) at offset 0x"),
                  std::string::npos)
            << run.err;
        if (earlier)
            EXPECT_EQ(app.read("output/PATCHED Bad.esp"), bytes("earlier"));
        else
            EXPECT_FALSE(std::filesystem::exists(app.file("output/PATCHED Bad.esp")));
    }
}

TEST_F(FrenchNames, AnEarlierOutputOfAFailedRunIsLeftAsItWas)
{
    // An empty plugin already fails in the index rewrite. giveFrenchNames is then not called, so
    // its clean-up cannot remove the output of an earlier run.
    mods.write("Bad.esp", {});
    writeFile(app.file("output/PATCHED Bad.esp"), interiors->english);
    auto run = command({"--app-dir", app.str(), "--db", db(), "--french-names", mods.file("Bad.esp")});

    EXPECT_EQ(run.status, 1);
    // In text mode the failure goes to stderr, and stdout has no line for the plugin.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(app.file("output/PATCHED Bad.esp")), interiors->english);
}

TEST(PatchHelp, ShowsTheDefaults)
{
    auto run = command({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("--app-dir DIR  application folder (default: " + getAppPath() + ")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(default: APP_DIR/assets/Morrowind_cells)"), std::string::npos);
}

} // namespace

namespace {

// The top-level keys of one JSON object line, each with the kind of its value: t(ext), i(nteger),
// b(ool), o(bject), a(rray).
std::vector<std::pair<std::string, char>> topLevelKeys(const std::string& line)
{
    // Reads the line character by character. The latest string is remembered, and a colon at depth
    // 1 makes it a key; the next character that is not a space gives the kind of its value. {"a":
    // 1, "b": {"c": 2}} gives a:i and b:o, while c is passed over at depth 2.
    std::vector<std::pair<std::string, char>> keys;
    int depth = 0;
    bool inText = false;
    std::string text;
    bool expectValue = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inText) {
            // Takes the character after a backslash as it is, so an escaped quote does not end the
            // string.
            if (c == '\\')
                text += line[++i];
            else if (c == '"')
                inText = false;
            else
                text += c;
            continue;
        }
        // Stands before the depth is changed below, so the brace or bracket that opens a value is
        // still seen at depth 1.
        if (depth == 1 && expectValue && c != ' ' && c != ':') {
            // Whatever starts with none of these characters counts as a number, and so would null.
            char kind = c == '"' ? 't' : c == '{' ? 'o' : c == '[' ? 'a' : (c == 't' || c == 'f') ? 'b' : 'i';
            keys.back().second = kind;
            expectValue = false;
        }
        if (c == '"') {
            inText = true;
            text.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':' && depth == 1 && keys.size() < 64) {
            // The question mark stays if no value follows, which then shows up in the comparison.
            keys.push_back({text, '?'});
            expectValue = true;
        }
    }
    return keys;
}

struct SchemaCase {
    std::string label;
    std::vector<std::string> args; // before the plugin
    std::string plugin;            // a file of the fixture
    std::string keys;              // the keys in order, each with its kind: "input:t output:t ..."
};

void PrintTo(const SchemaCase& c, std::ostream* out)
{
    *out << c.label;
}

// PatchCommand is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class JsonSchema : public PatchCommand, public testing::WithParamInterface<SchemaCase> {};

TEST_P(JsonSchema, EveryModeWritesTheDocumentedKeys)
{
    // The CELL header announces 4000 bytes of data, but the file ends right after it. It is
    // written for each case, though only the two damaged ones use it.
    mods.write("damaged.esp", header() + bytes("CELL") + u32(4000) + u32(0) + u32(0));
    std::vector<std::string> args = {"--json", "--app-dir", app.str(), "--db", db()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back(mods.file(GetParam().plugin));
    auto run = command(args);
    std::string keys;
    // Joined in the order of the line, so a key that moved fails the test just as a missing one
    // does.
    for (auto& [key, kind] : topLevelKeys(run.out))
        keys += (keys.empty() ? "" : " ") + key + ":" + kind;
    EXPECT_EQ(keys, GetParam().keys) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

const std::string byteLevelSuccess = "input:t output:t mode:t dry_run:b objects:i processed:i rewritten:i current_ref:t source:t";
const std::string strictSuccess =
    "input:t output:t mode:t dry_run:b master:t master_position:i rewritten:i moved:i left_alone:o cells:a warnings:a";

// A failed line has no output and no rewritten key. The object key appears only when the
// byte-level run failed at an object; a strict failure gives an offset instead. A failed renaming
// keeps the byte-level figures, because that run had come to its end.
INSTANTIATE_TEST_SUITE_P(Modes, JsonSchema, testing::Values(
    SchemaCase{"default", {}, "Old Mill.esp", byteLevelSuccess},
    SchemaCase{"default_failure", {}, "empty.esp", "input:t mode:t dry_run:b error:t message:t object:i objects:i processed:i"},
    SchemaCase{"default_read_failure", {}, "none.esp", "input:t mode:t dry_run:b error:t message:t objects:i processed:i"},
    SchemaCase{"dry_run", {"--dry-run"}, "Old Mill.esp", byteLevelSuccess + " cells:a warnings:a"},
    SchemaCase{"dry_run_failure", {"--dry-run"}, "empty.esp", "input:t mode:t dry_run:b error:t message:t object:i objects:i processed:i"},
    SchemaCase{"strict", {"--strict"}, "Old Mill.esp", strictSuccess},
    SchemaCase{"strict_dry_run", {"--strict", "--dry-run"}, "Old Mill.esp", strictSuccess},
    SchemaCase{"strict_damaged", {"--strict"}, "damaged.esp", "input:t mode:t dry_run:b error:t message:t offset:i"},
    SchemaCase{"french_names", {"--french-names"}, "Old Mill.esp", byteLevelSuccess + " french_names:o"},
    SchemaCase{"french_names_dry_run", {"--dry-run", "--french-names"}, "Old Mill.esp", byteLevelSuccess + " cells:a warnings:a french_names:o"},
    SchemaCase{"french_names_damaged", {"--french-names"}, "damaged.esp", "input:t mode:t dry_run:b error:t message:t objects:i processed:i"}),
    [](const auto& info) { return info.param.label; });

// A later plugin's line gives that plugin's own figures, never those of the one before.
TEST_F(PatchCommand, EachPluginsLineGivesItsOwnFigures)
{
    // The reference has the same index as the one in Old Mill.esp, but the database has no table
    // for this cell, so nothing is rewritten and the label stays empty.
    mods.write("plain.esp", header() + cellRecord("Elsewhere", reference(0x0100012A, "bottle_01")));
    auto run = command({"--json", "--app-dir", app.str(), "--db", db(), mods.file("Old Mill.esp"), mods.file("plain.esp"), mods.file("none.esp")});
    std::istringstream lines(run.out);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_NE(first.find("\"objects\": 3, \"processed\": 3, \"rewritten\": 1, \"current_ref\": \"bottle_01\""), std::string::npos) << first;
    EXPECT_NE(second.find("\"objects\": 3, \"processed\": 3, \"rewritten\": 0, \"current_ref\": \"\""), std::string::npos) << second;
    // The file that cannot be read comes last, so its zeros show that the 3 objects of the plugin
    // before it were not carried over.
    EXPECT_NE(third.find("\"objects\": 0, \"processed\": 0}"), std::string::npos) << third;
}

} // namespace
