#include "lib/run/database_source.h"

#include "lib/database/sqlite_access.h"
#include "testing/database_builders.h"
#include "testing/record_writer.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

namespace {

struct RowCase {
    const char* label;
    std::string rows;          // SQL values for the table "Old%s Mill" (en, fr)
    std::uint32_t frmr;        // of the one reference
    AnswerKind expected;
    std::uint32_t newIndex = 0;
};
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.label; }
class DatabaseSourceTest : public testing::TestWithParam<RowCase> {};

// The database answers as the byte-level run reads it: the CELL record's table (its name with
// "'" as "%"), the first row of the index bytes, and only for the master's references.
TEST_P(DatabaseSourceTest, AnswersFromTheCellsTable)
{
    const RowCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder.file("cells.db");
    runSql(path, "CREATE TABLE \"Old%s Mill\" (en, fr);" + (c.rows.empty() ? "" : "INSERT INTO \"Old%s Mill\" VALUES " + c.rows + ";"));
    RecordBuilder cell("CELL");
    cell.text("NAME", "Old's Mill").raw("DATA", cellData(true));
    addReference(cell, {c.frmr, "bottle_01"});
    const ByteVector content = joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}, {"Tribunal.esm", 2}}), cell.build());
    const PluginCells plugin = readPluginCells("Old.esp", content);

    SqliteConnection connection(path);
    DatabaseSource source(connection, 1);
    const SourceAnswer answer = source.answer({plugin.cells[0], 0, plugin.cells[0].references[0], 0});
    EXPECT_EQ(answer.kind, c.expected);
    if (c.expected == AnswerKind::rewrite) {
        EXPECT_EQ(answer.newIndex, c.newIndex);
    }
    EXPECT_EQ(source.cellLabel(plugin.cells[0]), "Old%s Mill");
}

INSTANTIATE_TEST_SUITE_P(Rows, DatabaseSourceTest, testing::Values(
    RowCase{"rewrites_the_masters_reference", "(x'2A0100', x'350200')", 0x0100012A, AnswerKind::rewrite, 0x01000235},
    RowCase{"the_first_row_counts", "(x'2A0100', x'350200'), (x'2A0100', x'360200')", 0x0100012A, AnswerKind::rewrite, 0x01000235},
    RowCase{"keeps_a_row_of_the_same_bytes", "(x'2A0100', x'2A0100')", 0x0100012A, AnswerKind::keep},
    RowCase{"knows_nothing_without_a_row", "(x'2B0100', x'350200')", 0x0100012A, AnswerKind::unknown},
    RowCase{"leaves_the_plugins_own", "(x'2A0100', x'350200')", 0x0000012A, AnswerKind::ownReference},
    RowCase{"leaves_another_masters", "(x'2A0100', x'350200')", 0x0200012A, AnswerKind::otherMaster},
    RowCase{"a_text_is_no_blob", "(x'2A0100', 'abc')", 0x0100012A, AnswerKind::notBlob},
    RowCase{"a_blob_of_four_bytes", "(x'2A0100', x'35020000')", 0x0100012A, AnswerKind::wrongLength},
    // A bad value fails whoever's reference it is.
    RowCase{"a_bad_value_of_the_plugins_own", "(x'2A0100', 7)", 0x0000012A, AnswerKind::notBlob}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DatabaseSource, ACellWithoutATableIsUnknown)
{
    TempFolder folder;
    const std::string path = folder.file("cells.db");
    runSql(path, "CREATE TABLE \"Barn\" (en, fr);");
    RecordBuilder cell("CELL");
    cell.text("NAME", "Mill").raw("DATA", cellData(true));
    addReference(cell, {0x0100012A, "bottle_01"});
    const ByteVector content = joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}}), cell.build());
    const PluginCells plugin = readPluginCells("Mill.esp", content);
    SqliteConnection connection(path);
    DatabaseSource source(connection, 1);
    EXPECT_EQ(source.answer({plugin.cells[0], 0, plugin.cells[0].references[0], 0}).kind, AnswerKind::unknown);
}

} // namespace
