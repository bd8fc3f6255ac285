#include "lib/patcher/cell_database.h"
#include "testing/database_builders.h"
#include "testing/temp_folder.h"

#include "core/run_loop.h"

#include <gtest/gtest.h>

namespace {

TEST(CellDatabase, OneConnectionPerPathForTheProcess)
{
    TempFolder folder;
    auto path = folder.file("a/b/cells");
    core::RunLoop loop;
    auto* first = loop.run(openDatabase(path));
    auto* second = loop.run(openDatabase(path));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(CellDatabase, ListsTablesInSchemaOrder)
{
    TempFolder folder;
    auto path = folder.file("cells");
    // The view is no table, so it is left out. SQLite adds sqlite_sequence itself for the
    // AUTOINCREMENT column, and it is listed too.
    runSql(path, "CREATE TABLE b (en, fr); CREATE TABLE \"Smith%s Forge\" (en, fr); CREATE VIEW v AS SELECT 1; CREATE TABLE a (x INTEGER PRIMARY KEY AUTOINCREMENT);");
    core::RunLoop loop;
    auto& connection = *loop.run(openDatabase(path));
    EXPECT_EQ(loop.run(listTables(connection)), (std::vector<std::string>{"b", "Smith%s Forge", "a", "sqlite_sequence"}));
}

TEST(CellDatabase, QuotesIdentifiers)
{
    EXPECT_EQ(quoteIdentifier("Old Mill"), "\"Old Mill\"");
    EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
}

} // namespace
