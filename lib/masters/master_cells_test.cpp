#include "lib/masters/master_cells.h"

#include "lib/pairing/french_pairing.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"
#include "testing/record_writer.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

// A master of a few MiB, so that its reading is cut into many pieces, and the plugin made against it.
const SyntheticMasters& world()
{
    static const SyntheticMasters masters = [] {
        SyntheticMastersOptions options;
        options.masterMiB = 3;
        options.expected = false;
        return makeSyntheticMasters(options);
    }();
    return masters;
}

// The offsets of the CELL records of a file, in order.
std::vector<std::size_t> cellOffsets(const Bytes& file)
{
    std::vector<std::size_t> offsets;
    for (const Record& record : readRecords("master", file))
        if (record.is("CELL"))
            offsets.push_back(record.offset);
    return offsets;
}

void expectSameReference(const CellReference& a, const CellReference& b)
{
    EXPECT_EQ(a.frmr, b.frmr);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.details, b.details);
    EXPECT_EQ(a.doorDestination, b.doorDestination);
    EXPECT_EQ(a.deleted, b.deleted);
    EXPECT_EQ(a.temporary, b.temporary);
    EXPECT_EQ(a.moved, b.moved);
    EXPECT_EQ(a.moveOffset, b.moveOffset);
    ASSERT_EQ(a.placement.has_value(), b.placement.has_value());
    if (a.placement) {
        EXPECT_EQ(std::memcmp(&*a.placement, &*b.placement, sizeof(Placement)), 0);
    }
}

void expectSameCells(MasterCells& a, MasterCells& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t c = 0; c < a.size(); ++c) {
        const CellRecord& x = a.withReferences(c);
        const CellRecord& y = b.withReferences(c);
        EXPECT_EQ(x.record, y.record);
        EXPECT_EQ(x.offset, y.offset);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.flags, y.flags);
        EXPECT_EQ(x.gridX, y.gridX);
        EXPECT_EQ(x.gridY, y.gridY);
        ASSERT_EQ(x.references.size(), y.references.size()) << c;
        for (std::size_t r = 0; r < x.references.size(); ++r)
            expectSameReference(x.references[r], y.references[r]);
    }
    const auto& p = a.places().places();
    const auto& q = b.places().places();
    ASSERT_EQ(p.size(), q.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].cell, q[i].cell);
        EXPECT_EQ(p[i].id, q[i].id);
        EXPECT_EQ(p[i].details, q[i].details);
        EXPECT_EQ(std::memcmp(&p[i].placement, &q[i].placement, sizeof(Placement)), 0);
    }
}

// What is read of a master, and what a pairing finds with it, is the same on any number of
// threads (of the reading and of the pairing), with a filter or without, and without one it is what
// readPluginCells reads of the whole file.
TEST(MasterCells, ReadsTheSameOnAnyNumberOfThreads)
{
    TempFolder folder;
    folder.write("Morrowind.esm", world().morrowind.french);
    const PluginCells plugin = readPluginCells("Everything.esp", world().everything);
    const PluginCells whole = readPluginCells("Morrowind.esm", world().morrowind.french);
    ASSERT_GT(whole.cells.size(), 200u);
    InputFile file(folder.file("Morrowind.esm"));

    MasterCells alone(file, std::nullopt, 1);
    ASSERT_EQ(alone.size(), whole.cells.size());
    for (std::size_t c = 0; c < whole.cells.size(); ++c) {
        const CellRecord& read = alone.withReferences(c);
        EXPECT_EQ(read.name, whole.cells[c].name);
        EXPECT_EQ(read.offset, whole.cells[c].offset);
        ASSERT_EQ(read.references.size(), whole.cells[c].references.size()) << c;
        for (std::size_t r = 0; r < read.references.size(); ++r)
            expectSameReference(read.references[r], whole.cells[c].references[r]);
    }

    MasterCells filteredAlone(file, masterCellFilter(plugin, 1), 1);
    const FrenchPairing pairedAlone = pairWithFrench({&plugin}, filteredAlone, "Morrowind.esm");
    for (std::size_t threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        MasterCells many(file, std::nullopt, threads);
        expectSameCells(alone, many);
        MasterCells filtered(file, masterCellFilter(plugin, 1), threads);
        expectSameCells(filteredAlone, filtered);
        // The filter made while the file is walked, a while after the walk began.
        MasterCells filteredLater(file, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return masterCellFilter(plugin, 1);
        }, threads);
        expectSameCells(filteredAlone, filteredLater);
        FrenchOptions options;
        options.threads = threads;
        const FrenchPairing paired = pairWithFrench({&plugin}, filtered, "Morrowind.esm", options);
        ASSERT_EQ(paired.cells.size(), pairedAlone.cells.size());
        for (std::size_t i = 0; i < paired.cells.size(); ++i) {
            EXPECT_EQ(paired.cells[i].french, pairedAlone.cells[i].french);
            EXPECT_EQ(paired.cells[i].evidence, pairedAlone.cells[i].evidence);
            ASSERT_EQ(paired.cells[i].resolved.size(), pairedAlone.cells[i].resolved.size());
            for (std::size_t r = 0; r < paired.cells[i].resolved.size(); ++r)
                EXPECT_EQ(paired.cells[i].resolved[r].index, pairedAlone.cells[i].resolved[r].index);
        }
    }
}

struct DamageCase {
    const char* label;
    std::function<void(Bytes&, const std::vector<std::size_t>& cells)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.label; }

class DamagedMaster : public testing::TestWithParam<DamageCase> {};

// A damaged master fails with the words readPluginCells has for the whole file: its first fault in
// the file's order, wherever the threads found the others.
TEST_P(DamagedMaster, FailsWithTheFirstFaultInTheFile)
{
    Bytes bytes = world().morrowind.french;
    GetParam().damage(bytes, cellOffsets(bytes));
    std::string expected;
    try {
        readPluginCells("Morrowind.esm", bytes);
        FAIL() << "the damaged master was read whole";
    } catch (const RecordError& error) {
        expected = error.what();
    }
    TempFolder folder;
    folder.write("Morrowind.esm", bytes);
    expected.replace(0, std::strlen("Morrowind.esm"), folder.file("Morrowind.esm"));
    for (std::size_t threads : {1, 8}) {
        InputFile file(folder.file("Morrowind.esm"));
        try {
            MasterCells cells(file, std::nullopt, threads);
            ADD_FAILURE() << "the damaged master was read on " << threads << " threads";
        } catch (const RecordError& error) {
            EXPECT_EQ(error.what(), expected) << threads << " threads";
        }
        try {
            MasterCells cells(file, [] { return MasterCellFilter(); }, threads);
            ADD_FAILURE() << "the damaged master was read with a filter made meanwhile on " << threads << " threads";
        } catch (const RecordError& error) {
            EXPECT_EQ(error.what(), expected) << threads << " threads, the filter made meanwhile";
        }
    }
}

// A subrecord tag in the middle of cell `cell`'s record that is no text.
void breakTag(Bytes& bytes, std::size_t cellOffset)
{
    std::memcpy(&bytes[cellOffset + 16], "\x01\x02\x03\x04", 4);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedMaster,
    testing::Values(DamageCase{"a_subrecord_tag_of_a_late_cell", [](Bytes& bytes, const auto& cells) { breakTag(bytes, cells[cells.size() * 3 / 4]); }},
                    DamageCase{"an_early_fault_before_a_late_one",
                               [](Bytes& bytes, const auto& cells) {
                                   breakTag(bytes, cells[cells.size() * 3 / 4]);
                                   breakTag(bytes, cells[cells.size() / 4]);
                               }},
                    DamageCase{"a_cell_before_a_record_past_the_end",
                               [](Bytes& bytes, const auto& cells) {
                                   breakTag(bytes, cells[cells.size() - 2]);
                                   bytes.resize(cells.back() + 40);
                               }},
                    DamageCase{"cut_in_the_last_cell", [](Bytes& bytes, const auto& cells) { bytes.resize(cells.back() + 40); }},
                    DamageCase{"cut_in_a_record_header", [](Bytes& bytes, const auto& cells) { bytes.resize(cells.back() + 7); }}),
    [](const auto& info) { return std::string(info.param.label); });

// What makes the filter fails the reading with its own words, before any fault of the file, and
// the reading ends.
TEST(MasterCells, AFilterThatCannotBeMadeFailsTheReading)
{
    TempFolder folder;
    Bytes bytes = world().morrowind.french;
    breakTag(bytes, cellOffsets(bytes)[1]);
    folder.write("Morrowind.esm", bytes);
    InputFile file(folder.file("Morrowind.esm"));
    for (std::size_t threads : {1, 3}) {
        try {
            MasterCells cells(file, []() -> MasterCellFilter { throw std::runtime_error("no filter"); }, threads);
            ADD_FAILURE() << "read without its filter on " << threads << " threads";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "no filter") << threads << " threads";
        }
    }
}

// A master changed after it was read fails as changed when the pairing first takes one of its cells,
// rather than giving references the file no longer holds.
TEST(MasterCells, ChangedAfterItWasReadFailsWhenACellIsTaken)
{
    for (const char* change : {"its_size", "a_cell_record"}) {
        SCOPED_TRACE(change);
        TempFolder folder;
        Bytes bytes = world().morrowind.french;
        folder.write("Morrowind.esm", bytes);
        InputFile file(folder.file("Morrowind.esm"));
        MasterCells cells(file, std::nullopt, 4);
        const std::size_t last = cells.size() - 1;
        if (std::string(change) == "its_size")
            bytes.push_back(0);
        else
            std::memcpy(&bytes[cells.header(last).offset + 4], "\xff\xff", 2);
        folder.write("Morrowind.esm", bytes);
        try {
            cells.withReferences(last);
            ADD_FAILURE() << "the changed master was read";
        } catch (const PatchError& error) {
            EXPECT_EQ(error.kind(), PatchErrorKind::read);
            EXPECT_EQ(error.failure().detail, "it was changed while it was read");
        }
    }
}

// A filter keeps the rotations of the references it keeps, which tell apart the members of a stack:
// the pairing through it is the one with the whole file.
TEST(MasterCells, KeepsTheRotationsOfWhatItFilters)
{
    auto cell = [](std::string_view name, const std::vector<ReferenceSpec>& references) {
        RecordBuilder record("CELL");
        record.text("NAME", name).raw("DATA", cellData(true));
        for (const auto& reference : references)
            addReference(record, reference);
        return record.build();
    };
    const Bytes master = headerRecord(1, "", "", 2) +
                         cell("Cave", {{.frmr = 1, .id = "crate_01", .position = {500, 500, 0}, .rotation = {0, 0, 0.5f}},
                                       {.frmr = 2, .id = "crate_01", .position = {500, 500, 0}, .rotation = {0, 0, 1}},
                                       {.frmr = 3, .id = "rock_01", .position = {0, 0, 0}, .rotation = {1, 2, 3}}}) +
                         cell("Grange", {{.frmr = 4, .id = "crate_01", .position = {900, 0, 0}, .rotation = {0, 0, 2}}});
    const Bytes plugin = headerRecord(0, "", "", 1, {{"Morrowind.esm", 1}}) +
                         cell("Cellar", {{.frmr = 0x01000060, .id = "crate_01", .position = {500, 500, 0}, .rotation = {0, 0, 1},
                                          .extra = subrecordBytes("ANAM", {'o', 'w', 'n', 'e', 'r', 0})}});
    TempFolder folder;
    folder.write("Morrowind.esm", master);
    InputFile file(folder.file("Morrowind.esm"));
    const PluginCells pluginCells = readPluginCells("Test.esp", plugin);
    const PluginCells whole = readPluginCells("Morrowind.esm", master);
    MasterCells filtered(file, masterCellFilter(pluginCells, 1), 2);

    ASSERT_EQ(filtered.size(), 2u);
    const CellRecord& cave = filtered.withReferences(0);
    ASSERT_EQ(cave.references.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r)
        expectSameReference(cave.references[r], whole.cells[0].references[r]);
    const FrenchPairing pairing = pairWithFrench({&pluginCells}, filtered, "Morrowind.esm");
    const FrenchPairing inMemory = pairWithFrench({&pluginCells}, whole, "Morrowind.esm");
    ASSERT_EQ(pairing.cells.at(0).resolved.size(), 1u);
    EXPECT_EQ(pairing.cells[0].resolved[0].index, 2u);
    EXPECT_EQ(pairing.cells[0].evidence, inMemory.cells.at(0).evidence);
    ASSERT_EQ(inMemory.cells[0].resolved.size(), 1u);
    EXPECT_EQ(inMemory.cells[0].resolved[0].index, 2u);
}

} // namespace
