#include "bench/plugin_gen.h"

#include "testing/record_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian: the bytes 2C 01 00 00 give 300. There is no bounds check, so the caller must know
// that four bytes follow `at`.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

struct Subrecord {
    std::string tag;
    std::span<const std::uint8_t> data;
};

struct Record {
    std::string type;
    std::vector<Subrecord> subrecords;
};

// Reads the file as TES3 records; a record or subrecord whose size runs past its end fails the test.
std::vector<Record> walkRecords(std::span<const std::uint8_t> file)
{
    std::vector<Record> records;
    std::size_t at = 0;
    while (at < file.size()) {
        EXPECT_LE(at + 16, file.size()) << "record header cut short at offset " << at;
        // EXPECT only notes the failure, and ASSERT cannot be used in a function that returns a
        // value, so each check is repeated as an if that stops before reading past the end.
        if (at + 16 > file.size())
            return {};
        Record record{std::string(reinterpret_cast<const char*>(&file[at]), 4), {}};
        // The stored size leaves out the 16-byte header, so even a record of size 0 moves the walk
        // forward.
        std::size_t end = at + 16 + u32(file, at + 4);
        EXPECT_EQ(u32(file, at + 8), 0u) << record.type << " at offset " << at;
        EXPECT_LE(end, file.size()) << record.type << " at offset " << at << " runs past the end";
        if (end > file.size())
            return {};
        // The subrecords must fill the record exactly: 1 to 7 bytes left over fail the header
        // check below.
        for (std::size_t s = at + 16; s < end;) {
            EXPECT_LE(s + 8, end) << "subrecord header past the end of " << record.type << " at " << at;
            if (s + 8 > end)
                return {};
            std::size_t size = u32(file, s + 4);
            EXPECT_LE(s + 8 + size, end) << "subrecord past the end of " << record.type << " at " << at;
            if (s + 8 + size > end)
                return {};
            record.subrecords.push_back({std::string(reinterpret_cast<const char*>(&file[s]), 4), file.subspan(s + 8, size)});
            s += 8 + size;
        }
        records.push_back(std::move(record));
        at = end;
    }
    return records;
}

// Drops the last byte, taken to be the terminating zero, and turns "Smith's Forge" into "Smith%s
// Forge". The data must hold at least one byte, or size() - 1 wraps around.
std::string tableNameOf(std::span<const std::uint8_t> zeroTerminated)
{
    std::string name(reinterpret_cast<const char*>(zeroTerminated.data()), zeroTerminated.size() - 1);
    std::replace(name.begin(), name.end(), '\'', '%');
    return name;
}

// Leaves out the fourth byte, the master position: 2A 01 00 01 gives 2A 01 00.
IndexBytes indexBytes(std::span<const std::uint8_t> frmr) { return {frmr[0], frmr[1], frmr[2]}; }

struct CellContents {
    bool interior = false;
    std::set<IndexBytes> masterReferences; // those with master position 1
    std::size_t references = 0;
};

class GeneratedPluginTest : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one plugin and must not
    // change it.
    static void SetUpTestSuite()
    {
        GenOptions options;
        options.sizeMib = 0.4;
        options.seed = 7;
        plugin_ = new GeneratedPlugin(generatePlugin(options));
    }
    static void TearDownTestSuite() { delete plugin_; }
    static GeneratedPlugin* plugin_;
};

GeneratedPlugin* GeneratedPluginTest::plugin_ = nullptr;

TEST_F(GeneratedPluginTest, IsWellFormedRecordsOfExactlyTheTargetSize)
{
    const auto& bytes = plugin_->bytes;
    // 0.4 MiB is 419430.4 bytes; adding 0.5 before the cut to an integer rounds to the nearest,
    // 419430.
    EXPECT_EQ(bytes.size(), std::size_t(0.4 * 1024 * 1024 + 0.5));
    auto records = walkRecords(bytes);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records[0].type, "TES3");
    ASSERT_EQ(records[0].subrecords[0].tag, "HEDR");
    ASSERT_EQ(records[0].subrecords[0].data.size(), 300u);
    // The count is the last four of the 300 HEDR bytes and leaves out the TES3 record itself,
    // hence the - 1.
    EXPECT_EQ(u32(records[0].subrecords[0].data, 296), records.size() - 1) << "record count of the header";
    EXPECT_EQ(plugin_->stats.records, records.size() - 1);

    std::size_t references = 0;
    for (const auto& record : records) {
        if (record.type != "CELL")
            continue;
        const auto& subs = record.subrecords;
        ASSERT_GE(subs.size(), 2u);
        EXPECT_EQ(subs[0].tag, "NAME");
        EXPECT_EQ(subs[0].data.back(), 0) << "cell names end with a zero byte";
        EXPECT_EQ(subs[1].tag, "DATA");
        EXPECT_EQ(subs[1].data.size(), 12u);
        // Each reference opens with FRMR and closes with its 24-byte DATA.
        for (std::size_t i = 0; i < subs.size(); ++i) {
            if (subs[i].tag != "FRMR")
                continue;
            ++references;
            EXPECT_EQ(subs[i].data.size(), 4u);
            ASSERT_LT(i + 1, subs.size());
            EXPECT_EQ(subs[i + 1].tag, "NAME");
            // Moves j to the last subrecord before the next FRMR or the end of the cell. With
            // FRMR, NAME, DATA, FRMR and i = 0, j goes from 1 to 2 and stops there.
            std::size_t j = i + 1;
            while (j + 1 < subs.size() && subs[j + 1].tag != "FRMR")
                ++j;
            EXPECT_EQ(subs[j].tag, "DATA");
            EXPECT_EQ(subs[j].data.size(), 24u);
        }
    }
    EXPECT_EQ(references, plugin_->stats.references);
}

TEST_F(GeneratedPluginTest, EveryRowMapsAReferenceOfItsCell)
{
    std::map<std::string, CellContents> cells;
    for (const auto& record : walkRecords(plugin_->bytes)) {
        if (record.type != "CELL")
            continue;
        // Cells whose names give the same key are merged: their references add up, and `interior`
        // is that of the last one.
        auto& cell = cells[tableNameOf(record.subrecords[0].data)];
        cell.interior = (u32(record.subrecords[1].data, 0) & 0x01) != 0;
        for (const auto& sub : record.subrecords) {
            if (sub.tag != "FRMR")
                continue;
            ++cell.references;
            // Only references at master position 1 are expected to have rows; the others count in
            // `references` alone.
            if (sub.data[3] == 1)
                cell.masterReferences.insert(indexBytes(sub.data));
        }
    }

    bool apostrophe = false, accented = false;
    std::size_t tabledReferences = 0, masterInTabled = 0;
    ASSERT_FALSE(plugin_->tables.empty());
    for (const auto& table : plugin_->tables) {
        auto cell = cells.find(table.name);
        ASSERT_NE(cell, cells.end()) << "table " << table.name << " names no cell";
        EXPECT_TRUE(cell->second.interior) << table.name;
        std::set<IndexBytes> en;
        for (const auto& row : table.rows)
            EXPECT_TRUE(en.insert(row.en).second) << "two rows with one en in " << table.name;
        // The check runs from references to rows only, because a table may also hold rows for
        // master references that the plugin lacks (see GenOptions::extraRows).
        for (const auto& index : cell->second.masterReferences)
            EXPECT_TRUE(en.count(index)) << "a master reference without a row in " << table.name;
        tabledReferences += cell->second.references;
        masterInTabled += cell->second.masterReferences.size();
        apostrophe |= table.name.find('%') != std::string::npos;
        // Without the cast, 0xE9 would be negative where char is signed and the test would miss
        // it.
        accented |= std::any_of(table.name.begin(), table.name.end(), [](char c) { return (unsigned char)c >= 0x80; });
    }
    EXPECT_TRUE(apostrophe) << "no table for a cell whose name has an apostrophe";
    EXPECT_TRUE(accented) << "no table for a cell whose name has an accented letter";

    // The independent reading of a patch agrees with the records.
    PatchExpectation expected = expectPatch(plugin_->bytes, plugin_->tables);
    EXPECT_EQ(expected.lookups, tabledReferences);
    // masterInTabled adds up set sizes, so equality also needs each master index to occur once per
    // cell name, and references at other positions to find no row.
    EXPECT_EQ(expected.found, masterInTabled);
    // Some rows may map an index to itself, so only more than half must be rewritten. With nothing
    // found this fails too, as 0 is not greater than 0.
    EXPECT_GT(expected.rewritten, expected.found / 2);
}

std::string temporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "plugin_gen_test.XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` then holds the real path. A failure gives
    // an empty string, which the caller checks.
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

TEST(CellDatabaseWriterTest, StoresUtf8NamesAndThreeByteBlobsAndReplacesAnOldFile)
{
    std::string folder = temporaryFolder();
    ASSERT_FALSE(folder.empty());
    std::string path = folder + "/Morrowind_cells";
    std::vector<CellTable> tables = {
        {"Caf\xE9 d%Arvel", {{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}, {7, 8, 9}}}},
        {"Say \"hi\"", {{{1, 0, 0}, {2, 0, 0}}}},
    };
    // This first file must vanish: if the second call added to it, "Old Table" would show up in
    // the list of names below.
    writeDatabase(path, {{"Old Table", {}}});
    writeDatabase(path, tables);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::vector<std::string> names;
    sqlite3_stmt* list = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type='table'", -1, &list, nullptr), SQLITE_OK);
    while (sqlite3_step(list) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    // The byte E9 of ISO 8859-1 becomes C3 A9 in UTF-8. The double quotes in the second name check
    // that the writer escapes names in its SQL.
    EXPECT_EQ(names, (std::vector<std::string>{"Caf\xC3\xA9 d%Arvel", "Say \"hi\""}));

    sqlite3_stmt* rows = nullptr;
    // SQLite accepts a name in single quotes where a table is expected, and this name has no
    // apostrophe that would end it early.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(en), length(en), typeof(fr), length(fr), fr FROM 'Caf\xC3\xA9 d%Arvel'",
                                 -1, &rows, nullptr),
              SQLITE_OK);
    int count = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)), "blob");
        EXPECT_EQ(sqlite3_column_int(rows, 1), 3);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(rows, 2)), "blob");
        EXPECT_EQ(sqlite3_column_int(rows, 3), 3);
        ++count;
    }
    // Statements must be finalized first, as sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(rows);
    sqlite3_close(db);
    EXPECT_EQ(count, 2);
    std::filesystem::remove_all(folder);
}

// A record with the given subrecords, each a tag and its data.
Bytes record(std::string_view type, std::vector<std::pair<std::string_view, Bytes>> subrecords)
{
    RecordBuilder builder(type);
    for (const auto& [tag, data] : subrecords)
        builder.raw(tag, data);
    return builder.build();
}

Bytes zeroText(std::string_view value)
{
    Bytes bytes = textBytes(value);
    bytes.push_back(0);
    return bytes;
}

TEST(ExpectPatchTest, CountsCutsLookupsAndRewritesAsThePatchMakesThem)
{
    Bytes plugin = record("TES3", {{"HEDR", Bytes(300, 0)}});
    auto append = [&](const Bytes& bytes) { plugin.insert(plugin.end(), bytes.begin(), bytes.end()); };
    // Cuts: CELL, 3 FRMR; FACT and ACTI overlap in "FACTION"; "APPAPPA" holds one APPA; "DOOR" in an ID.
    append(record("CELL", {{"NAME", zeroText("Smith's Forge")},
                           {"DATA", Bytes(12, 1)},
                           {"FRMR", {0x2A, 0x01, 0x00, 0x01}},
                           {"NAME", zeroText("ex_DOOR_01")},
                           {"FRMR", {0x2B, 0x01, 0x00, 0x01}},
                           {"NAME", zeroText("bottle")},
                           {"FRMR", {0x2C, 0x01, 0x00, 0x00}},
                           {"NAME", zeroText("cup")}}));
    append(record("GMST", {{"STRV", textBytes("the FACTION hall, APPAPPA")}}));
    // A cell without a table: its reference is not looked up.
    append(record("CELL", {{"NAME", zeroText("Old Mill")}, {"FRMR", {0x2A, 0x01, 0x00, 0x01}}}));

    // The second table is a decoy: names are looked up with "%" for the apostrophe, so its row for
    // 2C 01 00 must not be found.
    std::vector<CellTable> tables = {
        {"Smith%s Forge", {{{0x2A, 0x01, 0x00}, {0x35, 0x02, 0x00}}, {{0x2B, 0x01, 0x00}, {0x2B, 0x01, 0x00}}}},
        {"Smith's Forge", {{{0x2C, 0x01, 0x00}, {0x99, 0x99, 0x00}}}},
    };
    PatchExpectation expected = expectPatch(plugin, tables);
    // The sum is 11. The 3 are the FRMR of the first cell, followed by DOOR, then FACT and ACTI,
    // then APPA, and the last two are the second CELL and its FRMR. "APPAPPA" counts once because
    // its second APPA would start on the last letter of the first.
    EXPECT_EQ(expected.objects, 1 + 1 + 3 + 1 + 2 + 1 + 1 + 1u);
    // The three references of Smith's Forge, whatever their master position; the DOOR cut between
    // them does not change the current cell.
    EXPECT_EQ(expected.lookups, 3u);
    // 2A 01 00 and 2B 01 00 have rows, 2C 01 00 has none.
    EXPECT_EQ(expected.found, 2u);
    // Only 2A 01 00 changes, to 35 02 00; the row of 2B 01 00 maps it to itself.
    EXPECT_EQ(expected.rewritten, 1u);
}

} // namespace
