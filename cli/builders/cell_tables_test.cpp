#include "cli/builders/cell_tables.h"

#include "lib/database/sqlite_access.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"
#include "testing/test_editions.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Rows rowsOf(const CellTable& table)
{
    Rows rows;
    for (const auto& row : table.rows)
        rows.push_back({row.en, row.fr});
    return rows;
}

const CellTable* tableNamed(const CellDatabasePlan& plan, const std::string& name)
{
    for (const auto& table : plan.tables)
        if (table.name == name)
            return &table;
    return nullptr;
}

CellDatabasePlan planFor(const TestEdition& en, const TestEdition& fr)
{
    return planCellDatabase(en.cells, fr.cells, pairEditions(en.cells, fr.cells));
}

TEST(PlanCellDatabase, MergesCellsOfOneNameAndWritesNoRowItCannotBeSureOf)
{
    TestEdition en = testEdition({
        exteriorCell("", 0, 0, {ref(1, "tree", 1), ref(2, "rock", 2)}),
        exteriorCell("", 1, 0, {ref(3, "tree", 1), ref(4, "rock", 2)}),
        exteriorCell("", 2, 0, {ref(3, "tree", 1)}), // no French cell at its grid
        exteriorCell("Bitter Coast Region", 0, 1, {ref(5, "log", 1)}),
        exteriorCell("Bitter Coast Region", 1, 1, {ref(5, "log", 1)}),
        interiorCell("Smith's Forge", {ref(6, "anvil", 0), ref(7, "hammer", 1)}),
    });
    TestEdition fr = testEdition({
        exteriorCell("", 0, 0, {ref(11, "tree", 1), ref(12, "rock", 2)}),
        exteriorCell("", 1, 0, {ref(13, "tree", 1), ref(14, "rock", 2)}),
        exteriorCell("R\xe9gion de la C\xf4te", 0, 1, {ref(15, "log", 1)}),
        exteriorCell("R\xe9gion de la C\xf4te", 1, 1, {ref(25, "log", 1)}),
        interiorCell("Forge du forgeron", {ref(16, "anvil", 0), ref(17, "hammer", 1)}),
    });

    CellDatabasePlan plan = planFor(en, fr);

    ASSERT_EQ(plan.tables.size(), 2u);
    ASSERT_TRUE(tableNamed(plan, ""));
    EXPECT_EQ(tableNamed(plan, "")->cells, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(rowsOf(*tableNamed(plan, "")), (Rows{{1, 11}, {2, 12}, {4, 14}}));
    ASSERT_TRUE(tableNamed(plan, "Smith%s Forge"));
    EXPECT_EQ(rowsOf(*tableNamed(plan, "Smith%s Forge")), (Rows{{6, 16}, {7, 17}}));
    EXPECT_EQ(plan.rows, 5u);

    ASSERT_EQ(plan.conflicts.size(), 2u);
    // Index 3 is paired in (1, 0) but also used by the unpaired cell (2, 0).
    EXPECT_EQ(plan.conflicts[0].table, "");
    EXPECT_EQ(plan.conflicts[0].en, 3u);
    EXPECT_EQ(plan.conflicts[0].fr, (std::vector<std::uint32_t>{13}));
    EXPECT_EQ(plan.conflicts[0].uncertain, 1u);
    EXPECT_EQ(plan.conflicts[0].cells, (std::vector<std::size_t>{1, 2}));
    // Index 5 means two French references in the two cells of the region's name.
    EXPECT_EQ(plan.conflicts[1].table, "Bitter Coast Region");
    EXPECT_EQ(plan.conflicts[1].en, 5u);
    EXPECT_EQ(plan.conflicts[1].fr, (std::vector<std::uint32_t>{15, 25}));
    EXPECT_EQ(plan.conflicts[1].uncertain, 0u);
}

TEST(PlanCellDatabase, SkipsNamesThatSqliteCannotHoldAndNotesRenamedCells)
{
    auto cells = [](std::uint32_t base) {
        return std::vector<ByteVector>{
            interiorCell("Old Mill", {ref(base + 1, "a", 1), ref(base + 2, "b", 2)}),
            interiorCell("old mill", {ref(base + 3, "c", 1), ref(base + 4, "d", 2)}),
            interiorCell("sqlite_cellar", {ref(base + 5, "e", 1), ref(base + 6, "f", 2)}),
            interiorCell("Old DOOR Cellar", {ref(base + 7, "g", 1), ref(base + 8, "h", 2)}),
        };
    };
    TestEdition en = testEdition(cells(0));
    TestEdition fr = testEdition(cells(100));

    CellDatabasePlan plan = planFor(en, fr);

    ASSERT_EQ(plan.tables.size(), 2u);
    EXPECT_EQ(plan.tables[0].name, "Old Mill");
    EXPECT_EQ(plan.tables[1].name, ""); // the name holds the tag DOOR: the patch reads it as empty
    ASSERT_EQ(plan.skipped.size(), 2u);
    EXPECT_EQ(plan.skipped[0].name, "old mill");
    EXPECT_EQ(plan.skipped[0].reason, "it differs from table \"Old Mill\" only in letter case, and SQLite cannot hold both");
    EXPECT_EQ(plan.skipped[1].name, "sqlite_cellar");
    EXPECT_EQ(plan.skipped[1].reason, "SQLite reserves names that begin with sqlite_");
    ASSERT_EQ(plan.renamed.size(), 1u);
    EXPECT_EQ(plan.renamed[0].recordName, "Old DOOR Cellar");
    EXPECT_EQ(plan.renamed[0].tableName, "");
}

CellDatabasePlan smallPlan()
{
    CellDatabasePlan plan;
    plan.tables.push_back({"Caf\xc3\xa9 d%Ald", {0}, {{0x010203, 0x0A0B0C}, {7, 7}}});
    plan.tables.push_back({"", {1}, {{1, 2}}});
    plan.tables.push_back({"say \"hi\"", {2}, {{3, 4}}});
    plan.rows = 4;
    return plan;
}

std::vector<std::string> folderContent(const TempFolder& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteCellDatabase, WritesThreeByteBlobsUnderQuotedNames)
{
    TempFolder folder;
    std::string path = folder.file("cells.db");
    runSql(path, "CREATE TABLE Stale (en, fr);");

    writeCellDatabase(path, smallPlan());

    SqliteConnection db(path);
    auto tables = db.queryNow("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(std::get<std::string>(tables[0].at("name")), "");
    EXPECT_EQ(std::get<std::string>(tables[1].at("name")), "Caf\xc3\xa9 d%Ald");
    EXPECT_EQ(std::get<std::string>(tables[2].at("name")), "say \"hi\"");
    auto rows = db.queryNow("SELECT typeof(en) AS t, hex(en) AS en, hex(fr) AS fr FROM \"Caf\xc3\xa9 d%Ald\" ORDER BY rowid");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(rows[0].at("t")), "blob");
    EXPECT_EQ(std::get<std::string>(rows[0].at("en")), "030201");
    EXPECT_EQ(std::get<std::string>(rows[0].at("fr")), "0C0B0A");
    EXPECT_EQ(std::get<std::string>(rows[1].at("fr")), "070000");
    EXPECT_EQ(folderContent(folder), (std::vector<std::string>{"cells.db"}));
}

TEST(WriteCellDatabase, AFailureLeavesTheEarlierFileAndNoTemporaryFile)
{
    TempFolder folder;
    std::string path = folder.file("cells.db");
    folder.write("cells.db", bytes("earlier"));
    CellDatabasePlan plan = smallPlan();
    plan.tables.push_back(plan.tables.front());

    try {
        writeCellDatabase(path, plan);
        FAIL() << "no failure";
    } catch (const DatabaseWriteError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write database " + path + ": cannot create table \"Caf\xc3\xa9 d%Ald\": table \"Caf\xc3\xa9 d%Ald\" already exists");
    }
    EXPECT_EQ(folder.read("cells.db"), bytes("earlier"));
    EXPECT_EQ(folderContent(folder), (std::vector<std::string>{"cells.db"}));
}

TEST(WriteCellDatabase, AMissingFolderIsAnError)
{
    TempFolder folder;
    std::string path = folder.file("none/cells.db");
    try {
        writeCellDatabase(path, smallPlan());
        FAIL() << "no failure";
    } catch (const DatabaseWriteError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write database " + path + ": folder " + folder.file("none") + " does not exist");
    }
}

} // namespace
