#include "hardening/cli_fixture.h"

#include <sqlite3.h>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

// Outside text on its way through the CLI: paths of every kind of character for inputs and
// application folders, and plugin and database names that look like SQL or like paths.

namespace {

struct PathCase {
    std::string label;
    std::string folder;     // holds the input, and names the application folder beside it
    std::string file;       // the input's name
    std::string outputBase; // the output's name after "PATCHED "
};

void PrintTo(const PathCase& path, std::ostream* out)
{
    *out << path.label;
}

class Paths : public CliTest, public testing::WithParamInterface<PathCase> {};

TEST_P(Paths, PatchesIntoTheApplicationFolder)
{
    const PathCase& path = GetParam();
    fs::path folder = root() / path.folder;
    fs::path appFolder = root() / (path.folder + " app");
    fs::create_directories(appFolder / "assets");
    fs::copy_file(database, appFolder / "assets" / "Morrowind_cells");
    input = str(folder / path.file);
    writeFile(input, plugin);
    app = appFolder;
    std::string expectedOutput = str(appFolder / "output" / ("PATCHED " + path.outputBase));

    ChildResult result = runChild(options(true));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, successLine(input, expectedOutput));
    EXPECT_TRUE(readFile(expectedOutput) == patched);
    EXPECT_TRUE(readFile(input) == plugin);
    EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Names, Paths,
    testing::Values(PathCase{"spaces", "My Morrowind Mods", "Old Mill v2 .esp", "Old Mill v2 .esp"},
                    PathCase{"apostrophes", "Mods d'Ald'ruhn", "Smith's Forge.esp", "Smith's Forge.esp"},
                    PathCase{"accents", "Modèles d'été", "Café Ébène.esm", "Café Ébène.esm"},
                    PathCase{"other_scripts", "Моды 日本語", "Ördög ☃ 城.esp", "Ördög ☃ 城.esp"},
                    PathCase{"outside_the_basic_plane", "🛡 mods", "💾 save.esp", "💾 save.esp"},
                    PathCase{"quotes_and_newline", "a \"quoted\" folder", "line\nbreak \"q\".esp", "line\nbreak \"q\".esp"},
                    PathCase{"option_like", "--app-dir", "--json.esp", "--json.esp"},
                    // A backslash is a separator to the output name, as on Windows.
                    PathCase{"backslash", "back\\slash", "mods\\Old Mill.esp", "Old Mill.esp"}),
    [](const auto& info) { return info.param.label; });

// A file name that is no valid UTF-8 (a Latin-1 byte) is kept as it is on disk; the JSON line, which
// must be UTF-8, shows U+FFFD in its place.
TEST_F(CliTest, NameThatIsNoUtf8IsWrittenAsItIs)
{
    input = str(mods / "Caf\xE9.esp");
    writeFile(input, plugin);
    ChildResult result = runChild(options(true));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Caf\xEF\xBF\xBD.esp"), std::string::npos) << result.out;
    EXPECT_TRUE(readFile(app / "output" / "PATCHED Caf\xE9.esp") == patched);
}

std::vector<std::vector<std::string>> rows(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    std::vector<std::vector<std::string>> result;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int count, char** values, char**) {
            std::vector<std::string> row;
            for (int i = 0; i < count; ++i)
                row.push_back(values[i] ? values[i] : "NULL");
            static_cast<std::vector<std::vector<std::string>>*>(out)->push_back(row);
            return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    return result;
}

// Cell names that try to end the table name early name exactly their own table and nothing else:
// x" ; DROP TABLE "y is looked up in the table of that name (not in x), a cell without a table is
// never looked up, and every table is still there afterwards with its rows.
TEST_F(CliTest, CellNamesReachSqlOnlyAsTheNameOfTheirTable)
{
    const std::string sneaky = "x\" ; DROP TABLE \"y";
    const std::string unlisted = "y\"); DROP TABLE x; --";
    runSql(database, "CREATE TABLE x (en, fr); CREATE TABLE y (en, fr); CREATE TABLE \"x\"\" ; DROP TABLE \"\"y\" (en, fr);"
                     "INSERT INTO x VALUES (x'2A0100', x'111111'); INSERT INTO y VALUES (x'2A0100', x'222222');"
                     "INSERT INTO \"x\"\" ; DROP TABLE \"\"y\" VALUES (x'2A0100', x'333333');");
    const std::string before = "SELECT type, name FROM sqlite_schema ORDER BY name";
    auto schema = rows(database, before);
    plugin = header() + cellRecord(sneaky) + reference(0x12A, "a") + cellRecord(unlisted) + reference(0x12A, "b") +
             cellRecord("x") + reference(0x12A, "c");
    writeFile(input, plugin);

    ChildResult result = runChild(options(false));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(readFile(output) == header() + cellRecord(sneaky) + reference(0x333333, "a") + cellRecord(unlisted) +
                                         reference(0x12A, "b") + cellRecord("x") + reference(0x111111, "c"));
    EXPECT_EQ(rows(database, before), schema);
    EXPECT_EQ(rows(database, "SELECT hex(en), hex(fr) FROM y"), (std::vector<std::vector<std::string>>{{"2A0100", "222222"}}));
    EXPECT_EQ(rows(database, "SELECT hex(en), hex(fr) FROM x"), (std::vector<std::vector<std::string>>{{"2A0100", "111111"}}));
}

// Names that hold paths (cells, referenced IDs, tables; absolute and relative to the run's working
// folder) are only ever compared and copied: inotify sees no file of theirs opened, read or made.
TEST_F(CliTest, NamesHoldingPathsAreNeverOpened)
{
    fs::path bait = root() / "bait";
    for (const char* name : {"cell", "ref", "table"})
        writeFile(bait / name, bytes("bait"));
    const std::string absoluteCell = str(bait / "cell");
    const std::string relativeCell = "../bait/cell";
    runSql(database, "CREATE TABLE \"" + absoluteCell + "\" (en, fr); CREATE TABLE \"" + relativeCell + "\" (en, fr);" +
                         "CREATE TABLE \"" + str(bait / "table") + "\" (en, fr);" + "INSERT INTO \"" + absoluteCell +
                         "\" VALUES (x'2A0100', x'350200'); INSERT INTO \"" + relativeCell + "\" VALUES (x'2A0100', x'350200');");
    plugin = header() + cellRecord(absoluteCell) + reference(0x12A, str(bait / "ref")) + cellRecord(relativeCell) +
             reference(0x12A, "ref") + cellRecord("cell") + reference(0x12A, "../bait/new file");
    writeFile(input, plugin);

    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        GTEST_SKIP() << "inotify is not available here";
    ASSERT_GE(::inotify_add_watch(watch, bait.c_str(), IN_ALL_EVENTS), 0);
    ChildOptions run = options(true);
    run.workingFolder = bait;
    ChildResult result = runChild(run);
    alignas(inotify_event) char events[4096];
    ssize_t got = ::read(watch, events, sizeof events);
    int readError = errno;
    ::close(watch);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\"rewritten\": 2, \"current_ref\": \"ref\""), std::string::npos) << result.out;
    EXPECT_EQ(got, -1) << "the run touched a file named in the plugin or the database";
    EXPECT_EQ(readError, EAGAIN);
    EXPECT_FALSE(fs::exists(bait / "new file"));
}

} // namespace
