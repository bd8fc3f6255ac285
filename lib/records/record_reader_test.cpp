#include "lib/records/record_reader.h"

#include "testing/record_writer.h"

#include <gtest/gtest.h>

namespace {

// A TES3 header without masters is 324 bytes long, so the record after it starts at 0x144.
ByteVector header()
{
    return headerRecord(0, "author", "description", 1);
}

std::string failure(const ByteVector& content)
{
    try {
        readRecords("Foo.esp", content);
    } catch (const RecordError& error) {
        return error.what();
    }
    return "no failure";
}

TEST(RecordReader, WalksRecordsAndSubrecords)
{
    ByteVector cell = RecordBuilder("CELL", 0x400).text("NAME", "Old Mill").raw("DATA", cellData(true)).u32("FRMR", 7).build();
    ByteVector file = joined(header(), cell);
    ASSERT_EQ(header().size(), 0x144u);

    auto records = readRecords("Foo.esp", file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, "TES3");
    EXPECT_EQ(records[0].number, 0u);
    const Record& record = records[1];
    EXPECT_EQ(record.type, "CELL");
    EXPECT_EQ(record.number, 1u);
    EXPECT_EQ(record.offset, 0x144u);
    EXPECT_EQ(record.flags, 0x400u);
    EXPECT_EQ(record.bytes.size(), cell.size());
    ASSERT_EQ(record.subrecords.size(), 3u);
    EXPECT_EQ(record.subrecords[0].tag, "NAME");
    EXPECT_EQ(record.subrecords[0].offset, 0x144u + 16);
    EXPECT_EQ(readText(record.subrecords[0].data), "Old Mill");
    EXPECT_EQ(record.subrecords[1].offset, 0x144u + 16 + 8 + 9);
    EXPECT_EQ(record.subrecords[2].tag, "FRMR");
    EXPECT_EQ(readU32(record.subrecords[2].data), 7u);
    EXPECT_EQ(record.subrecords[2].dataOffset(), file.size() - 4);
}

TEST(RecordReader, ARecordWithoutSubrecordsAndAnEmptySubrecordAreFine)
{
    ByteVector file = joined(header(), RecordBuilder("GLOB").build());
    file = joined(file, RecordBuilder("MISC").raw("DELE", {}).build());
    auto records = readRecords("Foo.esp", file);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[1].subrecords.empty());
    ASSERT_EQ(records[2].subrecords.size(), 1u);
    EXPECT_TRUE(records[2].subrecords[0].data.empty());
}

struct DamageCase {
    std::string label;
    ByteVector content;
    std::string message;
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class DamagedFile : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, NamesFileRecordSubrecordAndOffset)
{
    EXPECT_EQ(failure(GetParam().content), GetParam().message);
}

ByteVector cellWith(const ByteVector& subrecords)
{
    return RecordBuilder("CELL").bytes(subrecords).build();
}

ByteVector withSize(ByteVector record, std::uint32_t size)
{
    auto bytes = le32(size);
    std::copy(bytes.begin(), bytes.end(), record.begin() + 4);
    return record;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, testing::Values(
    DamageCase{"empty", {}, "Foo.esp: the file is empty, not a plugin"},
    DamageCase{"short_header", textBytes("TES"),
               "Foo.esp: record 0 at offset 0x0: the record header needs 16 bytes, only 3 are left in the file"},
    DamageCase{"no_tes3", cellWith({}),
               "Foo.esp: record 0 (CELL) at offset 0x0: the file begins with CELL, not with a TES3 header; it is not a plugin"},
    DamageCase{"short_second_header", joined(header(), textBytes("CELLx")),
               "Foo.esp: record 1 (CELL) at offset 0x144: the record header needs 16 bytes, only 5 are left in the file"},
    DamageCase{"data_past_file_end", joined(header(), withSize(cellWith(subrecordBytes("NAME", {0})), 100)),
               "Foo.esp: record 1 (CELL) at offset 0x144: its data of 100 bytes runs past the end of the file (9 bytes are left)"},
    DamageCase{"subrecord_past_record_end",
               joined(header(), cellWith(joined(subrecordBytes("NAME", {'a', 0}), joined(textBytes("FRMR"), joined(le32(40), le32(7)))))),
               "Foo.esp: record 1 (CELL) at offset 0x144: subrecord FRMR at offset 0x15e runs past the record's end "
               "(its size is 40, 4 bytes are left)"},
    DamageCase{"short_subrecord_header", joined(header(), cellWith(joined(subrecordBytes("NAME", {0}), textBytes("DAT")))),
               "Foo.esp: record 1 (CELL) at offset 0x144: the subrecord header at offset 0x15d needs 8 bytes, only 3 are left "
               "in the record"},
    DamageCase{"record_type_not_text", joined(header(), joined(ByteVector{'C', 'E', 0x01, 'L'}, ByteVector(12, 0))),
               "Foo.esp: record 1 at offset 0x144: the record type \"CE\\x01L\" is not text; the file is damaged or not a plugin"},
    DamageCase{"subrecord_tag_not_text", joined(header(), cellWith(joined(ByteVector{0, 0, 0, 0}, le32(0)))),
               "Foo.esp: record 1 (CELL) at offset 0x144: the subrecord tag \"\\x00\\x00\\x00\\x00\" at offset 0x154 is not "
               "text; a size before it is wrong"}),
    [](const auto& info) { return info.param.label; });

TEST(RecordReader, ErrorsForContentNameTheSubrecord)
{
    ByteVector file = joined(header(), RecordBuilder("CELL").raw("FRMR", {1, 2, 3}).build());
    RecordReader reader("Foo.esp", file);
    reader.next();
    auto record = reader.next();
    ASSERT_TRUE(record);
    RecordError error = reader.error(*record, record->subrecords[0], "holds 3 bytes, not 4");
    EXPECT_STREQ(error.what(), "Foo.esp: record 1 (CELL) at offset 0x144: subrecord FRMR at offset 0x154 holds 3 bytes, not 4");
    EXPECT_EQ(error.offset(), 0x154u);
    EXPECT_FALSE(reader.next());
}

} // namespace
