#include "lib/database/table_readers.h"

#include "lib/database/sqlite_access.h"
#include "testing/database_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The tables of a run's cells as the run's own connection reads them, or SQLite's message.
struct Expected {
    std::vector<std::pair<std::uint32_t, FrValue>> rows;
    std::optional<std::string> failure;
};

bool sameRows(const std::vector<std::pair<std::uint32_t, FrValue>>& a, const std::vector<std::pair<std::uint32_t, FrValue>>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.type == y.second.type && x.second.bytes == y.second.bytes && x.second.length == y.second.length;
    });
}

class TableReadersTest : public testing::Test {
protected:
    void SetUp() override
    {
        database = folder.file("cells");
        std::string sql;
        for (int k = 0; k < 24; ++k) {
            const std::string table = quoteIdentifier("Cell " + std::to_string(k));
            sql += "CREATE TABLE " + table + " (en, fr);";
            for (int row = 0; row < 40; ++row)
                sql += "INSERT INTO " + table + " VALUES (x'" + hexByte(row) + "0000', x'" + hexByte(row + k) + "0100');";
            cells.push_back("Cell " + std::to_string(k));
        }
        // Two tables whose reading fails, and a cell with no table.
        sql += "CREATE TABLE \"No fr\" (en, other); CREATE TABLE \"Text fr\" (en, fr); INSERT INTO \"Text fr\" VALUES (x'010000', 'un');";
        cells.insert(cells.begin() + 3, "No fr");
        cells.insert(cells.begin() + 9, "Text fr");
        cells.insert(cells.begin() + 12, "No such cell");
        runSql(database, sql);

        SqliteConnection connection(database);
        CellLookup lookup(connection);
        for (const auto& cell : cells) {
            try {
                expected[cell].rows = lookup.prepare(cell).rows;
            } catch (const SqlError& error) {
                expected[cell].failure = error.what();
            }
        }
    }

    static std::string hexByte(int value)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        return {digits[(value >> 4) & 15], digits[value & 15]};
    }

    TempFolder folder;
    std::string database;
    std::vector<std::string> cells;
    std::map<std::string, Expected> expected;
};

// However the readers and the run meet, a table taken is the one the run would read itself, a
// failure is SQLite's own, and a table no reader has begun is left to the run.
TEST_F(TableReadersTest, GiveWhatTheRunWouldReadOrLeaveItToTheRun)
{
    for (std::size_t readers : {1, 2, 4}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(testing::Message() << readers << " readers, round " << round);
            SqliteConnection run(database);
            ReadTransaction transaction(run);
            TableReaders tables(database, readers);
            tables.begin(cells);
            for (const auto& cell : cells) {
                TableReaders::Answer answer = tables.take(cell);
                const Expected& wanted = expected.at(cell);
                if (answer.table) {
                    EXPECT_FALSE(answer.failure) << cell;
                    EXPECT_EQ(answer.table->cell, cell);
                    EXPECT_FALSE(answer.table->perLookup);
                    EXPECT_TRUE(sameRows(answer.table->rows, wanted.rows)) << cell;
                    EXPECT_FALSE(wanted.failure) << cell;
                } else if (answer.failure) {
                    EXPECT_EQ(answer.failure, wanted.failure) << cell;
                }
                // Taken once: a second take leaves the table to the run.
                TableReaders::Answer again = tables.take(cell);
                EXPECT_FALSE(again.table || again.failure) << cell;
            }
        }
    }
}

// While a reader is left, a table asked for is read by a reader, first if none has begun it, and
// the tables answered so far can be taken at once: either way each cell is given once, with the
// table or the failure the run would have read.
TEST_F(TableReadersTest, GiveEveryTableAskedForWhileAReaderIsLeft)
{
    for (bool together : {false, true}) {
        for (std::size_t readers : {1, 3}) {
            SCOPED_TRACE(testing::Message() << readers << " readers, " << (together ? "taken together" : "taken one by one"));
            SqliteConnection run(database);
            ReadTransaction transaction(run);
            TableReaders tables(database, readers);
            tables.begin(cells);
            std::map<std::string, TableReaders::Answer> given;
            // From the last, which no reader has begun yet.
            for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell) {
                if (together)
                    for (auto& [name, answer] : tables.takeAnswered())
                        EXPECT_TRUE(given.emplace(name, std::move(answer)).second) << name;
                if (!given.contains(*cell))
                    given.emplace(*cell, tables.take(*cell));
            }
            for (const auto& cell : cells) {
                const TableReaders::Answer& answer = given.at(cell);
                const Expected& wanted = expected.at(cell);
                ASSERT_TRUE(answer.table || answer.failure) << cell;
                EXPECT_EQ(answer.failure, wanted.failure) << cell;
                if (answer.table)
                    EXPECT_TRUE(sameRows(answer.table->rows, wanted.rows)) << cell;
            }
            EXPECT_TRUE(tables.takeAnswered().empty());
        }
    }
}

TEST_F(TableReadersTest, LeaveEveryTableToTheRunWhenTheyCannotOpenTheDatabase)
{
    TableReaders tables(folder.file("missing/cells"), 3);
    tables.begin(cells);
    for (const auto& cell : cells) {
        TableReaders::Answer answer = tables.take(cell);
        EXPECT_FALSE(answer.table || answer.failure) << cell;
    }
}

TEST_F(TableReadersTest, GiveNothingBeforeTheyBeginNorForACellNotAsked)
{
    TableReaders tables(database, 2);
    TableReaders::Answer early = tables.take(cells[0]);
    EXPECT_FALSE(early.table || early.failure);
    tables.begin({cells[0]});
    TableReaders::Answer other = tables.take(cells[1]);
    EXPECT_FALSE(other.table || other.failure);
}

// Dropped tables and readers still waiting for begin() end with the object.
TEST_F(TableReadersTest, EndWhateverIsLeftUnread)
{
    {
        TableReaders waiting(database, 3);
    }
    TableReaders tables(database, 3);
    tables.begin(cells);
    tables.want({cells.back()});
    TableReaders::Answer dropped = tables.take(cells[20]);
    if (dropped.table) {
        EXPECT_EQ(dropped.table->cell, cells[20]);
    }
    TableReaders::Answer last = tables.take(cells.back());
    if (last.table) {
        EXPECT_TRUE(sameRows(last.table->rows, expected.at(cells.back()).rows));
    }
}

} // namespace
