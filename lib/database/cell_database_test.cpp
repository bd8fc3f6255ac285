#include "lib/database/cell_database.h"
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
    runSql(path, "CREATE TABLE b (en, fr); CREATE TABLE \"Smith%s Forge\" (en, fr); CREATE VIEW v AS SELECT 1; CREATE TABLE a (x INTEGER PRIMARY KEY AUTOINCREMENT);");
    core::RunLoop loop;
    auto& connection = *loop.run(openDatabase(path));
    EXPECT_EQ(loop.run(listTables(connection)), (std::vector<std::string>{"b", "Smith%s Forge", "a", "sqlite_sequence"}));
}

TEST(CellDatabase, ALookupGivesTheFirstStoredRowOfItsBytesInAnyOrder)
{
    TempFolder folder;
    auto path = folder.file("cells");
    runSql(path, "CREATE TABLE sorted (en, fr); INSERT INTO sorted VALUES (x'010000', x'0A0000'), (x'020000', x'0B0000'), (x'020000', x'0C0000');"
                 "CREATE TABLE shuffled (en, fr); INSERT INTO shuffled VALUES (x'030000', x'0D0000'), (x'020000', x'0B0000'), (x'010000', 7),"
                 " (x'020000', x'0C0000'), (x'010000', x'0A0000');");
    core::RunLoop loop;
    auto& connection = *loop.run(openDatabase(path));
    CellLookup lookup(connection);
    for (const char* cell : {"sorted", "shuffled"}) {
        auto& table = lookup.prepare(cell);
        const FrValue* two = lookup.find(table, {0x02, 0x00, 0x00});
        ASSERT_NE(two, nullptr) << cell;
        EXPECT_EQ(two->bytes, (std::array<std::uint8_t, 3>{0x0B, 0x00, 0x00})) << cell;
        EXPECT_EQ(lookup.find(table, {0x04, 0x00, 0x00}), nullptr) << cell;
    }
    const FrValue* one = lookup.find(lookup.prepare("shuffled"), {0x01, 0x00, 0x00});
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->type, FrValue::Type::integer);
}

TEST(CellDatabase, QuotesIdentifiers)
{
    EXPECT_EQ(quoteIdentifier("Old Mill"), "\"Old Mill\"");
    EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
}

} // namespace
