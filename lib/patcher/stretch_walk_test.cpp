#include "lib/patcher/stretch_walk.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/database/sqlite_access.h"
#include "testing/database_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// The objects of a plugin as its scan noted them: a header, then cells, each followed by its
// references. The walk reads no byte of the file, so there is none.
class Layout {
public:
    Layout() { add(CutKind::other, 100); }

    void cell(const std::string& name, bool known)
    {
        auto found = std::find(cellNames.begin(), cellNames.end(), name);
        if (found == cellNames.end()) {
            cellNames.push_back(name);
            known_.push_back(known);
            found = cellNames.end() - 1;
        }
        cellOrder.push_back(std::uint32_t(found - cellNames.begin()));
        add(CutKind::cell, 60);
    }
    void reference(std::uint32_t frmr, std::size_t size = 40)
    {
        references.push_back(frmr);
        add(CutKind::reference, size);
    }
    void other() { add(CutKind::other, 20); }

    std::size_t objects() const { return kinds.size(); }
    StretchInput input()
    {
        cuts.push_back(end_);
        return {cuts, kinds, references, cellOrder, cellNames, known_};
    }

    // `count` stretches of about the same number of objects, with their places in the notes.
    std::vector<Stretch> stretches(std::size_t count) const
    {
        std::vector<Stretch> result(count);
        std::size_t cellsBefore = 0, referencesBefore = 0, object = 0;
        for (std::size_t k = 0; k < count; ++k) {
            Stretch& stretch = result[k];
            stretch.begin = object;
            stretch.end = objects() * (k + 1) / count;
            stretch.firstCell = cellsBefore;
            stretch.firstReference = referencesBefore;
            for (; object < stretch.end; ++object) {
                cellsBefore += kinds[object] == CutKind::cell;
                referencesBefore += kinds[object] == CutKind::reference;
            }
        }
        return result;
    }

    std::vector<std::size_t> cuts;
    std::vector<std::uint8_t> kinds;
    std::vector<std::uint32_t> references;
    std::vector<std::uint32_t> cellOrder;
    std::vector<std::string> cellNames;

private:
    void add(std::uint8_t kind, std::size_t size)
    {
        cuts.push_back(end_);
        kinds.push_back(kind);
        end_ += size;
    }
    std::vector<bool> known_;
    std::size_t end_ = 0;
};

// What the walk told, in the run's terms: each rewrite by its object, and the first failure.
struct Told {
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t, std::string, std::uint64_t>> rewrites;
    std::int64_t cells = 0;
    std::int64_t knownCells = 0;
    std::optional<PatchFailure> failure;
};

class StretchWalkTest : public testing::Test {
protected:
    void SetUp() override
    {
        database = folder.file("cells");
        // Balmora rewrites 1 and 2 and keeps 3; Vivec's 5 is a text; "Ald-ruhn" is a table that fails.
        runSql(database, "CREATE TABLE Balmora (en, fr); INSERT INTO Balmora VALUES (x'010000', x'0A0000'), (x'020000', x'0B0000'),"
                         " (x'030000', x'030000');"
                         "CREATE TABLE Vivec (en, fr); INSERT INTO Vivec VALUES (x'040000', x'0C0000'), (x'050000', 'five');"
                         // Searched through an index: each lookup runs a statement, under the run's lock.
                         "CREATE TABLE Gnisis (en, fr); CREATE INDEX gnisis_en ON Gnisis (en);"
                         " INSERT INTO Gnisis VALUES (x'060000', x'0D0000');");
    }

    Told walk(Layout& layout, std::size_t count)
    {
        SqliteConnection connection(database);
        CellLookup lookup(connection);
        auto tableFor = [&](const std::string& cell, std::string& failure, std::mutex& guard) -> CellLookup::Table* {
            std::lock_guard lock(guard);
            if (cell == "Ald-ruhn") {
                failure = "database disk image is malformed";
                return nullptr;
            }
            return &lookup.prepare(cell);
        };
        auto errorAt = [&](PatchErrorKind kind, std::size_t index, const std::function<void(PatchFailure&)>& fill) {
            PatchFailure failure;
            failure.kind = kind;
            failure.object = index;
            fill(failure);
            return PatchError(failure);
        };
        StretchInput input = layout.input();
        StretchWalk walker(input, lookup, tableFor, errorAt);
        std::vector<Stretch> stretches = layout.stretches(count);
        Told told;
        try {
            auto left = walker.walk(stretches, [&](Stretch& stretch) {
                for (std::size_t i = 0; i < stretch.rewrites.size(); ++i) {
                    const Stretch::Found& found = stretch.rewrites[i];
                    const SmallWrite& write = stretch.writes[i];
                    const std::string cell = found.cell == Stretch::noCell ? "" : layout.cellNames[found.cell];
                    EXPECT_EQ(write.length, 3);
                    const std::uint32_t written = write.bytes[0] | write.bytes[1] << 8 | write.bytes[2] << 16;
                    EXPECT_EQ(written, found.newIndex & 0xFFFFFFu);
                    told.rewrites.emplace_back(stretch.begin + found.object, found.oldIndex, found.newIndex, cell, write.offset);
                }
                told.cells += stretch.cells;
                told.knownCells += stretch.knownCells;
                if (stretch.failure)
                    throw *stretch.failure;
            });
            EXPECT_FALSE(left);
        } catch (const PatchError& error) {
            told.failure = error.failure();
        }
        return told;
    }

    TempFolder folder;
    std::string database;
};

// A plugin with references in known and unknown cells, a master's high byte, a cell named twice.
Layout plugin()
{
    Layout layout;
    layout.cell("Balmora", true);
    layout.reference(0x01000001);
    layout.other();
    layout.reference(0x00000002, 11); // no high byte: the index alone is rewritten
    layout.reference(0x01000003);
    layout.cell("Seyda Neen", false);
    layout.reference(0x01000001);
    layout.cell("Gnisis", true);
    layout.reference(0x02000006);
    layout.reference(0x02000007);
    layout.cell("Vivec", true);
    layout.reference(0x01000004);
    layout.cell("Balmora", true);
    layout.reference(0x03000002);
    return layout;
}

TEST_F(StretchWalkTest, FindsTheSameWhateverTheNumberOfStretches)
{
    Layout one = plugin();
    const Told whole = walk(one, 1);
    ASSERT_FALSE(whole.failure);
    using Row = std::tuple<std::size_t, std::uint32_t, std::uint32_t, std::string, std::uint64_t>;
    // Each write puts the new index at bytes 8 to 10 of its FRMR.
    auto at = [&](std::size_t object) { return std::uint64_t(one.cuts[object] + 8); };
    const std::vector<Row> expected{
        {2, 0x01000001, 0x0100000A, "Balmora", at(2)},
        {4, 0x00000002, 0x0000000B, "Balmora", at(4)},
        {9, 0x02000006, 0x0200000D, "Gnisis", at(9)},
        {12, 0x01000004, 0x0100000C, "Vivec", at(12)},
        {14, 0x03000002, 0x0300000B, "Balmora", at(14)},
    };
    EXPECT_EQ(whole.rewrites, expected);
    EXPECT_EQ(whole.cells, 5);
    EXPECT_EQ(whole.knownCells, 4);
    for (std::size_t count : {2, 3, 5, 16}) {
        SCOPED_TRACE(count);
        Layout layout = plugin();
        const Told told = walk(layout, count);
        EXPECT_FALSE(told.failure);
        EXPECT_EQ(told.rewrites, expected);
        EXPECT_EQ(told.cells, whole.cells);
        EXPECT_EQ(told.knownCells, whole.knownCells);
    }
}

struct FailureCase {
    const char* label;
    std::function<void(Layout&)> add; // after the plugin's objects
    PatchErrorKind kind;
    std::size_t object;
    std::string cell;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class StretchWalkFailure : public StretchWalkTest, public testing::WithParamInterface<FailureCase> {};

// Whichever stretch meets a failure first, the failure told is the first in file order, with what
// the stretches before it found.
TEST_P(StretchWalkFailure, IsTheFirstInFileOrder)
{
    const FailureCase& c = GetParam();
    for (std::size_t count : {1, 2, 4, 19}) {
        SCOPED_TRACE(count);
        Layout layout = plugin();
        c.add(layout);
        // A later failure of another kind, which must never be the one told.
        layout.cell("Vivec", true);
        layout.reference(0x01000005);
        layout.cell("Ald-ruhn", true);
        layout.reference(0x01000001);
        const Told told = walk(layout, count);
        ASSERT_TRUE(told.failure);
        EXPECT_EQ(told.failure->kind, c.kind);
        EXPECT_EQ(told.failure->object, c.object);
        EXPECT_EQ(told.failure->cell, c.cell);
        EXPECT_EQ(told.rewrites.size(), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StretchWalkFailure,
    testing::Values(
        FailureCase{"the_table_fails", [](Layout& l) { l.cell("Ald-ruhn", true); l.other(); l.reference(0x01000009); },
                    PatchErrorKind::database, 17, "Ald-ruhn"},
        FailureCase{"a_value_that_is_no_blob", [](Layout& l) { l.cell("Vivec", true); l.reference(0x01000005); }, PatchErrorKind::type, 16,
                    "Vivec"},
        FailureCase{"a_reference_too_short_for_its_index", [](Layout& l) { l.cell("Balmora", true); l.reference(0x01000001, 10); },
                    PatchErrorKind::outOfRange, 16, "Balmora"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
