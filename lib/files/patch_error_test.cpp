#include "lib/files/patch_error.h"

#include <gtest/gtest.h>

namespace {

struct MessageCase {
    const char* label;
    PatchFailure failure;
    std::string message;
};
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.label; }

// A failure of `kind` in the plugin /m/a.esp, with the fields `fill` sets.
template <typename Fill>
PatchFailure failureOf(PatchErrorKind kind, Fill fill)
{
    PatchFailure failure;
    failure.kind = kind;
    failure.input = "/m/a.esp";
    failure.database = "/db/cells";
    fill(failure);
    return failure;
}

PatchFailure atReference(PatchErrorKind kind, std::optional<std::size_t> object, std::optional<std::uint64_t> offset,
                         std::optional<std::string> cell, const std::string& detail = {})
{
    return failureOf(kind, [&](PatchFailure& f) {
        f.object = object;
        f.offset = offset;
        f.cell = std::move(cell);
        f.detail = detail;
        f.length = 9;
        f.valueType = "a text";
    });
}

class EnglishMessage : public testing::TestWithParam<MessageCase> {};

// These texts are what the command line prints and what scripts match: they must not drift.
TEST_P(EnglishMessage, NamesTheFileAndThePlace)
{
    EXPECT_EQ(englishMessage(GetParam().failure), GetParam().message);
    EXPECT_EQ(PatchError(GetParam().failure).what(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EnglishMessage,
    testing::Values(
        MessageCase{"read", readFailure("/m/a.esp", "Permission denied").failure(), "cannot read file /m/a.esp: Permission denied"},
        MessageCase{"out_of_range_first_object", atReference(PatchErrorKind::outOfRange, 0, 0, std::nullopt),
                    "/m/a.esp: object 0 (offset 0x0) is 9 bytes long, too short for a record"},
        MessageCase{"out_of_range_reference", atReference(PatchErrorKind::outOfRange, 7, 0x1c, "Balmora"),
                    "/m/a.esp: the reference at object 7 (offset 0x1c) in cell \"Balmora\" is 9 bytes long, too short for its index"},
        MessageCase{"database_of_the_run", databaseFailure("/m/a.esp", "/db/cells", "database is locked").failure(),
                    "database /db/cells: database is locked"},
        MessageCase{"database_at_a_reference", atReference(PatchErrorKind::database, 3, 0x40, "Ald-ruhn, Guild", "no such column: en"),
                    "database /db/cells: no such column: en (cell \"Ald-ruhn, Guild\", object 3 (offset 0x40) of /m/a.esp)"},
        MessageCase{"database_at_an_object_before_any_cell", atReference(PatchErrorKind::database, 3, std::nullopt, std::nullopt, "disk I/O error"),
                    "database /db/cells: disk I/O error (object 3 of /m/a.esp)"},
        MessageCase{"database_at_an_offset_alone", atReference(PatchErrorKind::database, std::nullopt, 0xabc, "Balmora", "disk I/O error"),
                    "database /db/cells: disk I/O error (cell \"Balmora\", the reference at offset 0xabc of /m/a.esp)"},
        MessageCase{"type", atReference(PatchErrorKind::type, 3, 0x40, "Balmora"),
                    "database /db/cells: the fr value in cell \"Balmora\" for object 3 (offset 0x40) of /m/a.esp is a text, not a blob"},
        MessageCase{"fr_length", atReference(PatchErrorKind::frLength, 3, 0x40, "Balmora"),
                    "database /db/cells: the fr value in cell \"Balmora\" for object 3 (offset 0x40) of /m/a.esp is 9 bytes long, not 3"},
        MessageCase{"write", writeFailure("/m/a.esp", "/o/PATCHED a.esp", "File too large").failure(),
                    "cannot write file /o/PATCHED a.esp: File too large"},
        MessageCase{"master", masterFailure("/m/a.esp", "/m/Morrowind.esm", PatchProblem::notTes3, "it is not a TES3 file").failure(),
                    "master /m/Morrowind.esm of /m/a.esp: it is not a TES3 file"},
        MessageCase{"damaged", damagedFailure("/m/a.esp", 0x20, "/m/a.esp: record 2 (CELL) at offset 0x20: ...").failure(),
                    "/m/a.esp: record 2 (CELL) at offset 0x20: ..."}),
    [](const auto& info) { return std::string(info.param.label); });

struct KindCase {
    PatchErrorKind kind;
    const char* name;
};

// The kinds' names are the JSON report's "kind" values.
TEST(PatchErrorKinds, HaveTheirJsonNames)
{
    const KindCase kinds[] = {{PatchErrorKind::read, "read"},         {PatchErrorKind::outOfRange, "out_of_range"},
                              {PatchErrorKind::database, "database"}, {PatchErrorKind::type, "type"},
                              {PatchErrorKind::frLength, "fr_length"}, {PatchErrorKind::write, "write"},
                              {PatchErrorKind::master, "master"},     {PatchErrorKind::damaged, "damaged"}};
    for (const KindCase& k : kinds)
        EXPECT_EQ(kindName(k.kind), k.name);
}

// Each usual failure carries its own kind, problem and file, as the window and the reports read them.
TEST(PatchErrorFailures, CarryTheirKindProblemAndFiles)
{
    const PatchFailure read = readFailure("/m/a.esp", "it was changed while it was patched", PatchProblem::changed).failure();
    EXPECT_EQ(read.kind, PatchErrorKind::read);
    EXPECT_EQ(read.problem, PatchProblem::changed);
    EXPECT_EQ(readFailure("/m/a.esp", "Permission denied").failure().problem, PatchProblem::unreadable);

    const PatchFailure write = writeFailure("/m/a.esp", "/o/b.esp", "No space left on device").failure();
    EXPECT_EQ(write.kind, PatchErrorKind::write);
    EXPECT_EQ(write.problem, PatchProblem::unwritable);
    EXPECT_EQ(write.output, "/o/b.esp");
    EXPECT_EQ(writeFailure("/m/a.esp", "/o/b.esp", "a folder of that name exists", PatchProblem::isFolder).failure().problem,
              PatchProblem::isFolder);

    const PatchFailure master = masterFailure("/m/a.esp", "/m/T.esm", PatchProblem::empty, "it is empty, not a TES3 file").failure();
    EXPECT_EQ(master.kind, PatchErrorKind::master);
    EXPECT_EQ(master.problem, PatchProblem::empty);
    EXPECT_EQ(master.master, "/m/T.esm");
    EXPECT_EQ(master.input, "/m/a.esp");

    const PatchFailure damaged = damagedFailure("/m/a.esp", 0x20, "bad").failure();
    EXPECT_EQ(damaged.kind, PatchErrorKind::damaged);
    EXPECT_EQ(damaged.problem, PatchProblem::damaged);
    EXPECT_EQ(damaged.offset, 0x20u);
    EXPECT_FALSE(damaged.object);
}

} // namespace
