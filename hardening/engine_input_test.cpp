#include "core/run_loop.h"
#include "lib/patch.h"
#include "lib/database/cell_database.h"
#include "lib/database/sqlite_access.h"
#include "lib/utils.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>

// Outside text on its way through the patch engine itself, on every platform the program runs on:
// folders and file names in any script, and cell names that look like SQL.

namespace {

namespace fs = std::filesystem;

void writeUtf8(const std::string& path, const Bytes& content)
{
    writeFile(pathFromUtf8(path), content);
}

Bytes readUtf8(const std::string& path)
{
    return readFile(pathFromUtf8(path));
}

// Every entry under `root`, as UTF-8 paths relative to it.
std::set<std::string> entries(const fs::path& root)
{
    std::set<std::string> names;
    for (auto& entry : fs::recursive_directory_iterator(root))
        names.insert(utf8FromPath(fs::relative(entry.path(), root)));
    return names;
}

std::int64_t runPatch(const std::string& input, const std::string& appDir)
{
    core::RunLoop loop;
    PatchOptions options;
    options.appDir = appDir;
    return loop.run(patch(input, options));
}

struct FolderCase {
    std::string label;
    std::string folder;
    std::string file;
};

void PrintTo(const FolderCase& folder, std::ostream* out)
{
    *out << folder.label;
}

class NonAsciiPaths : public testing::TestWithParam<FolderCase> {
protected:
    std::string inRoot(const std::string& utf8) const { return utf8FromPath(root.path() / pathFromUtf8(utf8)); }
    std::string sep(const std::string& a, const std::string& b) const { return a + pathSeparator + b; }

    TempFolder root;
    const Bytes plugin = header() + cellRecord("Old Mill") + reference(0x12A, "bottle_01");
    const Bytes patched = header() + cellRecord("Old Mill") + reference(0x235, "bottle_01");
};

TEST_P(NonAsciiPaths, PatchWithTheDatabaseInPlace)
{
    std::string folder = inRoot(GetParam().folder);
    std::string input = sep(folder, GetParam().file);
    std::string appDir = sep(folder, "Quillmend");
    writeUtf8(input, plugin);
    std::string database = sep(sep(appDir, "assets"), "Morrowind_cells");
    fs::create_directories(pathFromUtf8(database).parent_path());
    SqliteConnection& connection = openDatabaseNow(database);
    connection.queryNow("CREATE TABLE \"Old Mill\" (en, fr)");
    connection.queryNow("INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200')");

    EXPECT_EQ(runPatch(input, appDir), 1);
    std::string output = sep(sep(appDir, "output"), "PATCHED " + GetParam().file);
    EXPECT_EQ(readUtf8(output), patched);
    EXPECT_EQ(readUtf8(input), plugin);
    std::string base = GetParam().folder;
    EXPECT_EQ(entries(root.path()), (std::set<std::string>{
                                        utf8FromPath(pathFromUtf8(base)),
                                        utf8FromPath(pathFromUtf8(base) / pathFromUtf8(GetParam().file)),
                                        utf8FromPath(pathFromUtf8(base) / "Quillmend"),
                                        utf8FromPath(pathFromUtf8(base) / "Quillmend" / "assets"),
                                        utf8FromPath(pathFromUtf8(base) / "Quillmend" / "assets" / "Morrowind_cells"),
                                        utf8FromPath(pathFromUtf8(base) / "Quillmend" / "output"),
                                        utf8FromPath(pathFromUtf8(output).lexically_relative(root.path())),
                                    }))
        << "a file or folder was made under a wrong name";
}

// A missing database is created empty, together with its folder, under the folder's real name.
TEST_P(NonAsciiPaths, MissingDatabaseIsCreatedInTheApplicationFolder)
{
    std::string folder = inRoot(GetParam().folder);
    std::string input = sep(folder, GetParam().file);
    std::string appDir = sep(folder, "Quillmend neu");
    writeUtf8(input, plugin);

    EXPECT_EQ(runPatch(input, appDir), 0);
    EXPECT_TRUE(fs::is_regular_file(pathFromUtf8(sep(sep(appDir, "assets"), "Morrowind_cells"))));
    EXPECT_EQ(readUtf8(sep(sep(appDir, "output"), "PATCHED " + GetParam().file)), plugin);
    for (const auto& name : entries(root.path()))
        EXPECT_EQ(name.rfind(utf8FromPath(pathFromUtf8(GetParam().folder)), 0), 0u) << "made outside its folder: " << name;
}

INSTANTIATE_TEST_SUITE_P(Folders, NonAsciiPaths,
                         testing::Values(FolderCase{"spaces", "My Morrowind Mods", "Old Mill v2.esp"},
                                         FolderCase{"apostrophes", "Mods d'Ald'ruhn", "Smith's Forge.esp"},
                                         FolderCase{"accents", "Modèles d'été", "Café Ébène.esm"},
                                         FolderCase{"other_scripts", "Моды 日本語", "Ördög ☃ 城.esp"},
                                         FolderCase{"outside_the_basic_plane", "🛡 mods", "💾 save.esp"}),
                         [](const auto& info) { return info.param.label; });

// Every statement the engine sends is the table listing or a lookup statement whose only outside
// text is the quoted name of a listed table.
TEST(CellNamesInSql, OnlyAsTheQuotedNameOfAListedTable)
{
    TempFolder root;
    std::string database = root.file("cells.db");
    const std::string sneaky = "x\" ; DROP TABLE \"y";
    SqliteConnection& connection = openDatabaseNow(database);
    connection.queryNow("CREATE TABLE x (en, fr)");
    connection.queryNow("CREATE TABLE y (en, fr)");
    connection.queryNow("CREATE TABLE " + quoteIdentifier(sneaky) + " (en, fr)");
    connection.queryNow("CREATE INDEX sneaky_en ON " + quoteIdentifier(sneaky) + " (en)");
    connection.queryNow("INSERT INTO x VALUES (x'2A0100', x'111111')");
    connection.queryNow("INSERT INTO " + quoteIdentifier(sneaky) + " VALUES (x'2A0100', x'333333')");

    struct Trace {
        std::mutex mutex;
        std::vector<std::string> statements;
    } trace;
    sqlite3_trace_v2(
        connection.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) {
            auto& t = *static_cast<Trace*>(context);
            std::lock_guard lock(t.mutex);
            t.statements.emplace_back(static_cast<const char*>(text));
            return 0;
        },
        &trace);

    const std::string unlisted = "y\"); DROP TABLE x; --";
    writeUtf8(root.file("in.esp"), header() + cellRecord(sneaky) + reference(0x12A, "a") + cellRecord(unlisted) +
                                       reference(0x12A, "b") + cellRecord("x") + reference(0x12A, "c") + reference(0x12A, "d"));
    core::RunLoop loop;
    PatchOptions options;
    options.appDir = root.str();
    options.databasePath = database;
    EXPECT_EQ(loop.run(patch(root.file("in.esp"), options)), 3);
    sqlite3_trace_v2(connection.handle(), 0, nullptr, nullptr);

    // With the quoted names of listed tables taken out, a statement is the engine's own text: no
    // quote, no second statement, no word that is a cell's name.
    ASSERT_FALSE(trace.statements.empty());
    for (std::string statement : trace.statements) {
        SCOPED_TRACE(statement);
        EXPECT_EQ(statement.find(unlisted), std::string::npos);
        for (const std::string& table : {sneaky, std::string("x"), std::string("y")}) {
            std::string name = quoteIdentifier(table);
            for (auto at = statement.find(name); at != std::string::npos; at = statement.find(name))
                statement.replace(at, name.size(), " ");
        }
        EXPECT_EQ(statement.find_first_of("\";"), std::string::npos) << "left: " << statement;
        std::string word;
        for (char c : statement + " ") {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                word += c;
                continue;
            }
            EXPECT_TRUE(word != "x" && word != "y") << "a cell name outside quotes, left: " << statement;
            word.clear();
        }
    }
    EXPECT_EQ(connection.queryNow("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name").size(), 3u);
}

// The label of a rewritten reference is the ID its NAME gives in the file as read, even where the
// index bytes themselves spell part of a "NAME": here bytes 8 to 11 of the reference are "NAME" with
// the data "abcd", and the rewrite turns them into "XYZE", which would leave the next NAME
// (bottle_01) as the first.
TEST(RewrittenLabel, IsTheIdOfTheReferenceAsRead)
{
    TempFolder root;
    std::string database = root.file("cells.db");
    runSql(database, "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (CAST('NAM' AS BLOB), CAST('XYZ' AS BLOB));");
    Bytes frmr = bytes("FRMR") + u32(4) + nameSubrecord("abcd") + nameSubrecord("bottle_01");
    writeUtf8(root.file("in.esp"), header() + cellRecord("Old Mill") + frmr);
    std::vector<std::string> ids;
    PatchOptions options;
    options.appDir = root.str();
    options.databasePath = database;
    options.dryRun = true;
    options.onRewrite = [&](const Rewrite& rewrite) { ids.push_back(rewrite.objectId); };
    core::RunLoop loop;
    EXPECT_EQ(loop.run(patch(root.file("in.esp"), options)), 1);
    EXPECT_EQ(currentRef().value(), "abcd");
    EXPECT_EQ(ids, std::vector<std::string>{"abcd"});
}

} // namespace
