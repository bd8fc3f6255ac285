#include "cli/builders/cell_names.h"

#include "testing/record_writer.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    std::string label;
    std::string recordName;
    std::string tableName; // UTF-8
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class CellTableName : public testing::TestWithParam<NameCase> {};

TEST_P(CellTableName, IsTheNameTheBytePatchReads)
{
    auto record = RecordBuilder("CELL").text("NAME", GetParam().recordName).raw("DATA", cellData(true)).u32("FRMR", 1).build();
    EXPECT_EQ(cellTableName(record), GetParam().tableName);
}

INSTANTIATE_TEST_SUITE_P(Cases, CellTableName, testing::Values(
    NameCase{"plain", "Old Mill", "Old Mill"},
    NameCase{"apostrophe_as_percent", "Smith's Forge", "Smith%s Forge"},
    NameCase{"latin1_as_utf8", "Caf\xe9", "Caf\xc3\xa9"},
    NameCase{"c1_byte_is_its_own_character", "a\x80", "a\xc2\x80"},
    NameCase{"empty", "", ""},
    NameCase{"tag_inside_the_name_cuts_it", "Old DOOR Cellar", ""}),
    [](const auto& info) { return info.param.label; });

TEST(RecordTableName, KeepsTheWholeRecordName)
{
    EXPECT_EQ(recordTableName("Old DOOR Cellar's"), "Old DOOR Cellar%s");
}

} // namespace
