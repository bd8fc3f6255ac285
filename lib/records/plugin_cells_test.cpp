#include "lib/records/plugin_cells.h"

#include "testing/record_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

ByteVector file(const std::vector<ByteVector>& records, const std::vector<std::pair<std::string, std::uint64_t>>& masters = {})
{
    ByteVector content = headerRecord(0, "", "", std::uint32_t(records.size()), masters);
    for (const auto& record : records)
        append(content, record);
    return content;
}

std::string failure(const ByteVector& content)
{
    try {
        readPluginCells("Foo.esp", content);
    } catch (const RecordError& error) {
        return error.what();
    }
    return "no failure";
}

TEST(PluginCells, ReadsCellsAndTheirReferences)
{
    RecordBuilder interior("CELL");
    interior.text("NAME", "Caf\xe9 d'Ald").raw("DATA", cellData(true)).text("RGNN", "ignored");
    addReference(interior, {0x01000005, "door_01", {1, 2, 3}, {0, 0, 0.5f}, false,
                            joined(subrecordBytes("DODT", ByteVector(24, 0)), subrecordBytes("DNAM", textBytes(std::string("Cave\0", 5))))});
    interior.u32("MVRF", 0x01000009).raw("CNDT", joined(le32(1), le32(2)));
    addReference(interior, {0x01000009, "chest_01", {4, 5, 6}, {}, false, subrecordBytes("CNAM", textBytes("Faction"))});
    interior.u32("NAM0", 1);
    addReference(interior, {0x00000001, "bottle_01", {}, {}, true, subrecordBytes("NAM9", le32(3))});
    RecordBuilder exterior("CELL");
    exterior.text("NAME", "").raw("DATA", cellData(false, -3, 7));

    ByteVector content = file({RecordBuilder("STAT").text("NAME", "x").build(), interior.build(), exterior.build()},
                              {{"Morrowind.esm", 100}, {"Tribunal.esm", 50}});
    PluginCells plugin = readPluginCells("Foo.esp", content);

    EXPECT_EQ(plugin.masters, (std::vector<std::string>{"Morrowind.esm", "Tribunal.esm"}));
    ASSERT_EQ(plugin.cells.size(), 2u);
    const CellRecord& cell = plugin.cells[0];
    EXPECT_EQ(cell.record, 2u);
    EXPECT_EQ(cell.name, "Caf\xe9 d'Ald");
    EXPECT_TRUE(cell.interior());
    ASSERT_EQ(cell.references.size(), 3u);

    const CellReference& door = cell.references[0];
    EXPECT_EQ(door.index(), 5u);
    EXPECT_EQ(door.master(), 1u);
    EXPECT_EQ(door.id, "door_01");
    ASSERT_TRUE(door.placement);
    EXPECT_EQ(door.placement->position, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(door.placement->rotation[2], 0.5f);
    EXPECT_EQ(door.doorDestination, "Cave");
    EXPECT_FALSE(door.moved);
    EXPECT_FALSE(door.temporary);

    const CellReference& chest = cell.references[1];
    EXPECT_TRUE(chest.moved);
    EXPECT_EQ(chest.details, std::string("CNAM7:Faction"));

    const CellReference& bottle = cell.references[2];
    EXPECT_TRUE(bottle.temporary);
    EXPECT_TRUE(bottle.deleted);
    EXPECT_FALSE(bottle.placement);
    EXPECT_EQ(bottle.master(), 0u);

    const CellRecord& outside = plugin.cells[1];
    EXPECT_FALSE(outside.interior());
    EXPECT_EQ(outside.gridX, -3);
    EXPECT_EQ(outside.gridY, 7);
    EXPECT_EQ(outside.name, "");
}

TEST(PluginCells, TellsADoorToAnEmptyNameFromAReferenceWithoutADoor)
{
    RecordBuilder interior("CELL");
    interior.text("NAME", "Mill").raw("DATA", cellData(true));
    addReference(interior, {0x01000005, "door_01", {1, 2, 3}, {}, false, subrecordBytes("DNAM", textBytes(std::string("\0", 1)))});
    addReference(interior, {0x01000006, "chair_01", {4, 5, 6}});
    ByteVector content = file({interior.build()}, {{"Morrowind.esm", 100}});
    const PluginCells plugin = readPluginCells("Foo.esp", content);

    ASSERT_EQ(plugin.cells.size(), 1u);
    const CellReference& door = plugin.cells[0].references[0];
    const CellReference& chair = plugin.cells[0].references[1];
    ASSERT_TRUE(door.doorDestination);
    EXPECT_EQ(door.doorDestination, "");
    EXPECT_FALSE(chair.doorDestination);
    EXPECT_FALSE(chair.doorDestination == "");
    EXPECT_FALSE(door.doorDestination == chair.doorDestination);
}

#if defined(__linux__)
TEST(PluginCells, FailsForAFileLargerThanItsOffsetsCanSay)
{
    // Room the size of the file, never touched: the size alone fails it.
    const std::size_t size = std::size_t(largestCellFile) + 1;
    void* room = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    std::string message;
    try {
        readPluginCells("Huge.esp", std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(room), size));
    } catch (const RecordError& error) {
        message = error.what();
    }
    ::munmap(room, size);
    EXPECT_EQ(message, "Huge.esp: the file holds 4294967296 bytes: the cells of a file larger than 4 GiB cannot be read");
}
#endif

TEST(PluginCells, FindsAMasterWhateverItsCase)
{
    std::vector<std::string> masters{"Tribunal.esm", "MORROWIND.ESM"};
    EXPECT_EQ(masterPosition(masters, "Morrowind.esm"), 2u);
    EXPECT_EQ(masterPosition(masters, "Bloodmoon.esm"), 0u);
}

struct CellDamage {
    std::string label;
    ByteVector cell;
    std::string message;
};
void PrintTo(const CellDamage& c, std::ostream* out) { *out << c.label; } // a stable test name

class DamagedCell : public testing::TestWithParam<CellDamage> {};

TEST_P(DamagedCell, IsReportedWithTheSubrecord)
{
    EXPECT_EQ(failure(file({GetParam().cell})), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedCell, testing::Values(
    CellDamage{"short_frmr", RecordBuilder("CELL").text("NAME", "a").raw("DATA", cellData(true)).raw("FRMR", {1, 2, 3}).build(),
               "Foo.esp: record 1 (CELL) at offset 0x144: subrecord FRMR at offset 0x172 holds 3 bytes, not 4"},
    CellDamage{"long_mvrf", RecordBuilder("CELL").text("NAME", "a").raw("DATA", cellData(true)).raw("MVRF", ByteVector(8, 0)).build(),
               "Foo.esp: record 1 (CELL) at offset 0x144: subrecord MVRF at offset 0x172 holds 8 bytes, not 4"},
    CellDamage{"short_cell_data", RecordBuilder("CELL").text("NAME", "a").raw("DATA", le32(1)).build(),
               "Foo.esp: record 1 (CELL) at offset 0x144: subrecord DATA at offset 0x15e holds 4 bytes, not 12"},
    CellDamage{"short_reference_data",
               RecordBuilder("CELL").text("NAME", "a").raw("DATA", cellData(true)).u32("FRMR", 1).text("NAME", "x").raw("DATA", ByteVector(20, 0)).build(),
               "Foo.esp: record 1 (CELL) at offset 0x144: subrecord DATA at offset 0x188 holds 20 bytes, not 24"},
    CellDamage{"no_cell_data", RecordBuilder("CELL").text("NAME", "a").u32("FRMR", 1).build(),
               "Foo.esp: record 1 (CELL) at offset 0x144: the CELL record has no DATA subrecord before its references"}),
    [](const auto& info) { return info.param.label; });

} // namespace

namespace {

// A plugin of a few MiB, so that it is read in several stretches: cells of references, with a STAT
// between them.
ByteVector largePlugin()
{
    std::vector<ByteVector> records;
    for (int c = 0; c < 3000; ++c) {
        RecordBuilder cell("CELL");
        cell.text("NAME", "cell " + std::to_string(c)).raw("DATA", cellData(c % 2 == 0, c, -c));
        for (int r = 0; r < 20; ++r)
            addReference(cell, {std::uint32_t(0x01000000 + c * 20 + r), "obj_" + std::to_string(r % 7), {float(r), 2, 3}, {}, r == 5,
                                subrecordBytes("XSCL", leFloat(1.0f + float(c % 3)))});
        records.push_back(cell.build());
        if (c % 100 == 0)
            records.push_back(RecordBuilder("STAT").text("NAME", "x").build());
    }
    return file(records, {{"Morrowind.esm", 1}});
}

// The cells of a plugin read in stretches on several threads are those of its records read one by
// one, and a damaged one fails with the first fault in the file, as a reader of its records finds it.
TEST(PluginCells, ReadInStretchesAsRecordByRecord)
{
    const ByteVector content = largePlugin();
    ASSERT_GT(content.size(), std::size_t(3) << 20);
    const PluginCells cells = readPluginCells("Foo.esp", content);
    RecordReader reader("Foo.esp", content);
    auto texts = std::make_shared<TextPool>();
    std::size_t c = 0;
    while (auto record = reader.next()) {
        if (!record->is("CELL"))
            continue;
        ASSERT_LT(c, cells.cells.size());
        const CellRecord one = readCellRecord(reader, *record, texts);
        const CellRecord& read = cells.cells[c++];
        EXPECT_EQ(read.record, one.record);
        EXPECT_EQ(read.offset, one.offset);
        EXPECT_EQ(read.name, one.name);
        ASSERT_EQ(read.references.size(), one.references.size());
        for (std::size_t r = 0; r < one.references.size(); ++r) {
            EXPECT_EQ(read.references[r].frmr, one.references[r].frmr);
            EXPECT_EQ(read.references[r].offset, one.references[r].offset);
            EXPECT_EQ(read.references[r].id, one.references[r].id);
            EXPECT_EQ(read.references[r].details, one.references[r].details);
            EXPECT_EQ(read.references[r].deleted, one.references[r].deleted);
        }
    }
    EXPECT_EQ(c, cells.cells.size());
    EXPECT_EQ(cells.masters, std::vector<std::string>{"Morrowind.esm"});

    const std::vector<Record> records = readRecords("Foo.esp", content);
    auto damaged = [&](std::initializer_list<double> where) {
        ByteVector bytes = content;
        for (double at : where) // a subrecord tag of the record that far into the file that is no text
            std::memcpy(&bytes[records[std::size_t(at * double(records.size()))].offset + 16], "\x01\x02\x03\x04", 4);
        return bytes;
    };
    for (const ByteVector& bytes : {damaged({0.9}), damaged({0.8, 0.2}), ByteVector(content.begin(), content.end() - 3)}) {
        std::string expected;
        try {
            readRecords("Foo.esp", bytes);
        } catch (const RecordError& error) {
            expected = error.what();
        }
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(failure(bytes), expected);
    }
}

} // namespace
