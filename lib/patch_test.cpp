#include "lib/patch.h"
#include "lib/masters/masters_run.h"
#include "lib/patcher/patch_run.h"
#include "lib/files/text_conversion.h"
#include "lib/utils.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include "core/run_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Forwards to a RunLoop and counts the timers started, to see the run's yields.
class CountingLoop final : public core::EventLoop {
public:
    void post(Callback callback) override { inner.post(std::move(callback)); }
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override
    {
        // The patch run waits on one short delay before each step, so this count can be compared
        // with the number of objects. Posted callbacks pass through uncounted.
        ++timers;
        return inner.startTimer(delay, std::move(callback));
    }
    void cancelTimer(TimerId timer) override { inner.cancelTimer(timer); }

    template <typename T>
    T run(core::Task<T> task)
    {
        // The outer loop is made current, not `inner`; timers started on `inner` directly would
        // escape the count. The scope has to be in place before the task starts, because the run
        // needs a current loop.
        core::CurrentLoopScope scope(*this);
        task.start();
        while (!task.done())
            inner.turn();
        // A failed task throws its exception here, which the fixture's run() relies on to fill in
        // the failure.
        return task.result();
    }

    core::RunLoop inner;
    int timers = 0;
};

// What one run left behind, whether it succeeded or failed. After a PatchError `kind` is set and
// `rewritten` stays empty; after a success it is the other way round.
struct Outcome {
    std::optional<std::int64_t> rewritten;
    std::optional<PatchErrorKind> kind;
    // Zero-based index of the object the failure belongs to; empty when it concerns no single
    // object, as with an unreadable input or a failed write.
    std::optional<std::size_t> object;
    std::string message;
    std::int64_t processed = 0; // processedCount's growth during the run
    std::int64_t objects = 0;   // objectCount after the run
    std::string label;          // currentRef after the run
    int yields = 0;
};

// The index is stored low byte first, so 0x12A stands in the file as 2A 01 00 00. The tables' `en`
// values are the first three of these bytes.
const Bytes oldMillReference = reference(0x12A, "bottle_01");

// `app` stands in for the application folder with its assets and output, and `mods` holds the
// plugins. Keeping them apart lets a test check the input and the output separately. Each test
// gets a new fixture object and with it new folders.
class PatchRun : public testing::Test {
protected:
    std::string database() const { return app.file("assets/Morrowind_cells"); }
    std::string input(const Bytes& content, const std::string& name = "Old Mill.esp")
    {
        mods.write(name, content);
        return mods.file(name);
    }
    std::string output(const std::string& name = "Old Mill.esp") const { return app.file("output/PATCHED " + name); }
    // Adds a table for a cell to the database, with its rows as (en, fr) pairs. The columns have
    // no declared type, so SQLite stores the values as they are inserted, without converting them.
    void table(const std::string& name, const std::vector<std::pair<Bytes, Bytes>>& rows = {})
    {
        // The name is written as a quoted SQL identifier, with each double quote inside it
        // doubled: a"b becomes "a""b". The closing quote is added in the statement below.
        std::string quoted = "\"";
        for (char c : name)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        runSql(database(), "CREATE TABLE " + quoted + "\" (en, fr)");
        for (auto& [en, fr] : rows)
            insertRow(database(), name, en, fr);
    }
    Outcome run(const std::string& path, PatchOptions options = {})
    {
        // An empty folder would make the run fall back to the real application folder, so the
        // temporary one is filled in here.
        if (options.appDir.empty())
            options.appDir = app.str();
        Outcome outcome;
        // Nothing resets the counter, so its growth is what belongs to this run: 7 before and 11
        // after means 4 objects.
        auto before = processedCount;
        CountingLoop loop;
        try {
            outcome.rewritten = loop.run(patch(path, std::move(options)));
        } catch (const PatchError& error) {
            outcome.kind = error.kind();
            outcome.object = error.object();
            outcome.message = error.what();
        }
        outcome.processed = processedCount - before;
        // Set once a file has been split, even if the run fails later. After a read failure it
        // still holds the count of an earlier run.
        outcome.objects = objectCount;
        outcome.label = currentRef().value();
        outcome.yields = loop.timers;
        return outcome;
    }
    void SetUp() override
    {
        // SQLite creates a missing database file but not the folder it is in.
        fs::create_directories(app.path() / "assets");
        // The label changes only on a rewrite. Left from an earlier test, "bottle_01" would break
        // the copy tests, which expect the starting text.
        currentRef().setValue("Chargement des ressources");
    }

    TempFolder app;
    TempFolder mods;
};

TEST_F(PatchRun, RewritesTheIndexBytesOfAReferenceInAKnownCell)
{
    // The row maps 2A 01 00 to 35 02 00, so the reference 0x12A has to come out as 0x235.
    table("Old Mill", {{{0x2A, 0x01, 0x00}, {0x35, 0x02, 0x00}}});
    // The STAT record after the reference shows that the bytes behind a rewrite are kept and that
    // the walk goes on to the end.
    Bytes plugin = header() + cellRecord("Old Mill") + oldMillReference + bytes("STAT") + Bytes(12, 0);
    auto outcome = run(input(plugin));
    ASSERT_EQ(outcome.rewritten, 1) << outcome.message;
    Bytes expected = header() + cellRecord("Old Mill") + reference(0x235, "bottle_01") + bytes("STAT") + Bytes(12, 0);
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), expected);
    EXPECT_EQ(outcome.label, "bottle_01");
    EXPECT_EQ(outcome.objects, 4); // header, CELL, FRMR, STAT
    EXPECT_EQ(outcome.processed, outcome.objects);
    // One yield per object, which keeps the window's loop free to run between steps.
    EXPECT_EQ(outcome.yields, outcome.objects);
    EXPECT_EQ(mods.read("Old Mill.esp"), plugin);
}

TEST_F(PatchRun, KeepsTheHighByteAndEverythingAfterTheIndex)
{
    // 0x0900012A is stored as 2A 01 00 09. Replacing the first three bytes with 35 02 07 gives 35
    // 02 07 09, which reads as 0x09070235: the top byte 09 is not part of the lookup and stays.
    table("Old Mill", {{{0x2A, 0x01, 0x00}, {0x35, 0x02, 0x07}}});
    auto outcome = run(input(header() + cellRecord("Old Mill") + reference(0x0900012A, "bottle_01")));
    ASSERT_EQ(outcome.rewritten, 1) << outcome.message;
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), header() + cellRecord("Old Mill") + reference(0x09070235, "bottle_01"));
}

struct CopyCase {
    // Becomes part of the test's name, so it has to be unique within its suite and made of
    // letters, digits and underscores.
    std::string label;
    std::vector<std::string> tables;                    // created empty
    std::vector<std::pair<Bytes, Bytes>> oldMillRows;   // rows of table "Old Mill", when it is among them
    Bytes plugin;
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class PatchCopyTest : public PatchRun, public testing::WithParamInterface<CopyCase> {};

TEST_P(PatchCopyTest, CopiesTheFileUnchanged)
{
    // Rows go into "Old Mill" alone; the other tables only have to exist.
    for (auto& name : GetParam().tables)
        table(name, name == "Old Mill" ? GetParam().oldMillRows : std::vector<std::pair<Bytes, Bytes>>{});
    auto outcome = run(input(GetParam().plugin));
    // Also fails when the run failed, since `rewritten` is then empty; the message printed with it
    // tells why.
    ASSERT_EQ(outcome.rewritten, 0) << outcome.message;
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), GetParam().plugin);
    EXPECT_EQ(outcome.label, "Chargement des ressources");
    EXPECT_EQ(outcome.processed, outcome.objects);
}

// Built from `oldMillReference`, which has to stay defined above it: constants in one file are
// initialized in the order they are written.
const Bytes millPlugin = header() + cellRecord("Old Mill") + oldMillReference;
const Bytes sameBytes{0x2A, 0x01, 0x00};

// Each case stops short of a rewrite at a different point: equal bytes, no matching row, or a cell
// without a table of exactly its name. A reference before the first CELL belongs to the cell with
// the empty name, so the "Old Mill" row 09 09 09 is not used. An apostrophe in a cell name is
// looked up as "%", so a table spelled with the apostrophe is not found. In "xAPPARMOy" the tags
// APPA and ARMO share an "A", which leaves the three-byte object "APP"; being a later object, it
// is copied and does not fail the run.
INSTANTIATE_TEST_SUITE_P(Copies, PatchCopyTest, testing::Values(
    CopyCase{"fr_equal_to_en", {"Old Mill"}, {{sameBytes, sameBytes}}, millPlugin},
    CopyCase{"no_row_for_the_bytes", {"Old Mill"}, {{{0x2B, 0x01, 0x00}, {1, 2, 3}}}, millPlugin},
    CopyCase{"cell_without_table", {"Other"}, {}, millPlugin},
    CopyCase{"empty_database", {}, {}, millPlugin},
    CopyCase{"table_name_differs_in_case", {"old mill"}, {}, millPlugin},
    CopyCase{"reference_before_any_cell", {"Old Mill"}, {{sameBytes, {9, 9, 9}}}, header() + oldMillReference + cellRecord("Old Mill")},
    CopyCase{"table_with_apostrophe_is_never_used", {"Smith's Forge"}, {}, header() + cellRecord("Smith's Forge") + oldMillReference},
    CopyCase{"object_cut_short_by_an_overlap", {"Old Mill"}, {{{1, 1, 1}, {2, 2, 2}}},
             header() + cellRecord("Old Mill") + bytes("xAPPARMOy") + oldMillReference}),
    [](const auto& info) { return info.param.label; });

struct LookupCase {
    std::string label;
    std::string tableSql;  // creates and fills the tables
    Bytes plugin;
    std::optional<Bytes> newIndex; // the three bytes written, or none when nothing is rewritten
};
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class PatchLookupTest : public PatchRun, public testing::WithParamInterface<LookupCase> {};

TEST_P(PatchLookupTest, FindsTheRowAsTheStatementWould)
{
    runSql(database(), GetParam().tableSql);
    auto outcome = run(input(GetParam().plugin));
    // Checked first, so that a failed run shows its message and not just a missing output file.
    ASSERT_FALSE(outcome.kind) << outcome.message;
    auto written = app.read("output/PATCHED Old Mill.esp");
    Bytes expected = GetParam().plugin;
    if (GetParam().newIndex) {
        // The index starts 8 bytes into the reference, after the four-byte tag and the four-byte
        // length. The expected file is the plugin with three bytes replaced there, so its length
        // does not change.
        auto at = std::search(expected.begin(), expected.end(), oldMillReference.begin(), oldMillReference.end()) - expected.begin() + 8;
        std::copy(GetParam().newIndex->begin(), GetParam().newIndex->end(), expected.begin() + at);
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(outcome.rewritten, GetParam().newIndex ? 1 : 0);
}

// Rows match on a blob of exactly the three bytes, so a text or a longer blob is passed over. With
// two matches the first row SQLite returns counts: the index on (en, n) puts n = 1 ahead of n = 2,
// so 36 03 00 wins although it was inserted second. Byte 0x80 has to become the character C2 80,
// not the euro sign E2 82 AC that another code page would give. A CELL without a name, and a
// reference before any CELL, both use the table with the empty name.
INSTANTIATE_TEST_SUITE_P(Lookups, PatchLookupTest, testing::Values(
    LookupCase{"apostrophe_cell_uses_percent_table",
               "CREATE TABLE \"Smith%s Forge\" (en, fr); INSERT INTO \"Smith%s Forge\" VALUES (x'2A0100', x'350200');",
               header() + cellRecord("Smith's Forge") + oldMillReference, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"latin1_cell_name_matches_utf8_table",
               "CREATE TABLE \"Caf\xC3\xA9\" (en, fr); INSERT INTO \"Caf\xC3\xA9\" VALUES (x'2A0100', x'350200');",
               header() + cellRecord("Caf\xE9") + oldMillReference, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"c1_byte_is_its_own_character",
               "CREATE TABLE \"a\xC2\x80\" (en, fr); INSERT INTO \"a\xC2\x80\" VALUES (x'2A0100', x'350200');"
               "CREATE TABLE \"a\xE2\x82\xAC\" (en, fr); INSERT INTO \"a\xE2\x82\xAC\" VALUES (x'2A0100', x'FFFFFF');",
               header() + cellRecord("a\x80") + oldMillReference, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"text_en_never_matches",
               "CREATE TABLE \"Old Mill\" (en TEXT, fr); INSERT INTO \"Old Mill\" VALUES (CAST(x'2A0100' AS TEXT), x'350200');",
               millPlugin, std::nullopt},
    LookupCase{"longer_blob_never_matches",
               "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A010000', x'350200');",
               millPlugin, std::nullopt},
    LookupCase{"first_row_of_two_counts",
               "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200'), (x'2A0100', x'360300');",
               millPlugin, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"indexed_table_yields_in_index_order",
               "CREATE TABLE \"Old Mill\" (en, fr, n); CREATE INDEX byN ON \"Old Mill\" (en, n);"
               "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200', 2), (x'2A0100', x'360300', 1);",
               millPlugin, Bytes{0x36, 0x03, 0x00}},
    LookupCase{"without_rowid_table",
               "CREATE TABLE \"Old Mill\" (en PRIMARY KEY, fr) WITHOUT ROWID; INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');",
               millPlugin, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"extra_columns_ignored",
               "CREATE TABLE \"Old Mill\" (id INTEGER PRIMARY KEY, note TEXT, en BLOB, fr BLOB);"
               "INSERT INTO \"Old Mill\" (note, en, fr) VALUES ('x', x'2A0100', x'350200');",
               millPlugin, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"cell_stays_current_over_other_records",
               "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');",
               header() + cellRecord("Old Mill") + bytes("XXXX") + u32(20) + u32(0) + u32(0) + oldMillReference, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"cell_without_name_is_the_empty_text",
               "CREATE TABLE \"\" (en, fr); INSERT INTO \"\" VALUES (x'2A0100', x'350200');",
               header() + bytes("CELL") + u32(0) + u32(0) + u32(0) + oldMillReference, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"reference_before_any_cell_uses_empty_table",
               "CREATE TABLE \"\" (en, fr); INSERT INTO \"\" VALUES (x'2A0100', x'350200');",
               header() + oldMillReference, Bytes{0x35, 0x02, 0x00}},
    LookupCase{"double_quote_in_a_name",
               "CREATE TABLE \"a\"\"b\" (en, fr); INSERT INTO \"a\"\"b\" VALUES (x'2A0100', x'350200');",
               header() + cellRecord("a\"b") + oldMillReference, Bytes{0x35, 0x02, 0x00}}),
    [](const auto& info) { return info.param.label; });

struct FailureCase {
    std::string label;
    std::string tableSql; // run on the database before the run, when not empty
    Bytes plugin;
    PatchErrorKind kind;
    std::optional<std::size_t> object;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class PatchFailureTest : public PatchRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(PatchFailureTest, FailsAndWritesNothing)
{
    if (!GetParam().tableSql.empty())
        runSql(database(), GetParam().tableSql);
    // An earlier output is put in place so that a failing run that truncates, replaces or deletes
    // it is noticed.
    app.write("output/PATCHED Old Mill.esp", bytes("earlier output"));
    auto path = input(GetParam().plugin);
    auto outcome = run(path);
    ASSERT_EQ(outcome.kind, GetParam().kind) << outcome.message;
    EXPECT_EQ(outcome.object, GetParam().object);
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), bytes("earlier output"));
    EXPECT_EQ(mods.read("Old Mill.esp"), GetParam().plugin);
    // The failing object throws before it is counted, while those before it have been: a failure
    // at object 2 leaves 2 processed.
    EXPECT_EQ(outcome.processed, std::int64_t(GetParam().object.value_or(0)));
    // The earlier output is the one entry expected, so a temporary file left behind would make
    // this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1);
}

// Without declared types 'abc' stays a text and 7 an integer, which the type cases below depend
// on.
const std::string oldMillTable = "CREATE TABLE \"Old Mill\" (en, fr);";

// In the plugins with a header, object 0 is the header, 1 the CELL and 2 the reference. A file
// that begins with a tag has an empty first object, which fails like an empty file. The short
// reference has 10 bytes where 11 are needed to hold the three index bytes. A table without `en`
// or `fr` already fails when the tables are read ahead, but the error is kept until the walk
// reaches the reference and so carries index 2. The `fr` values of 2, 4 and 0 bytes surround the
// one length accepted, 3.
INSTANTIATE_TEST_SUITE_P(Failures, PatchFailureTest, testing::Values(
    FailureCase{"empty_file", "", {}, PatchErrorKind::outOfRange, 0},
    FailureCase{"file_begins_with_a_tag", "", cellRecord("Old Mill"), PatchErrorKind::outOfRange, 0},
    FailureCase{"first_object_of_three_bytes", "", bytes("abc") + cellRecord("Old Mill"), PatchErrorKind::outOfRange, 0},
    FailureCase{"short_reference_in_a_known_cell", oldMillTable,
                header() + cellRecord("Old Mill") + bytes("FRMR") + Bytes{4, 0, 0, 0, 0x2A, 0x01}, PatchErrorKind::outOfRange, 2},
    FailureCase{"table_without_en", "CREATE TABLE \"Old Mill\" (x, fr);", millPlugin, PatchErrorKind::database, 2},
    FailureCase{"table_without_fr", "CREATE TABLE \"Old Mill\" (en, x);", millPlugin, PatchErrorKind::database, 2},
    FailureCase{"fr_is_text", oldMillTable + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', 'abc');", millPlugin, PatchErrorKind::type, 2},
    FailureCase{"fr_is_integer", oldMillTable + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', 7);", millPlugin, PatchErrorKind::type, 2},
    FailureCase{"fr_is_null", oldMillTable + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', NULL);", millPlugin, PatchErrorKind::type, 2},
    FailureCase{"fr_of_two_bytes", oldMillTable + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'3502');", millPlugin, PatchErrorKind::frLength, 2},
    FailureCase{"fr_of_four_bytes", oldMillTable + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'35020000');", millPlugin, PatchErrorKind::frLength, 2},
    FailureCase{"fr_empty_blob", oldMillTable + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'');", millPlugin, PatchErrorKind::frLength, 2}),
    [](const auto& info) { return info.param.label; });

TEST_F(PatchRun, MissingInputIsAReadFailureBeforeTheDatabaseIsTouched)
{
    // With the folder gone, its absence after the run proves the order: the input is read first,
    // and opening the database would have created the folder again.
    fs::remove_all(app.path() / "assets");
    auto outcome = run(mods.file("absent.esp"));
    EXPECT_EQ(outcome.kind, PatchErrorKind::read);
    EXPECT_EQ(outcome.object, std::nullopt);
    EXPECT_EQ(outcome.message.find("cannot read file " + mods.file("absent.esp") + ": "), 0u) << outcome.message;
    EXPECT_FALSE(fs::exists(app.path() / "assets"));
    EXPECT_FALSE(fs::exists(app.path() / "output"));
}

TEST_F(PatchRun, FolderAsInputIsAReadFailure)
{
    // The path exists but cannot be read as a file, so it has to fail like a missing one.
    EXPECT_EQ(run(mods.str()).kind, PatchErrorKind::read);
}

TEST_F(PatchRun, NotADatabaseIsADatabaseFailure)
{
    // The content does not begin with SQLite's header. That shows when the tables are listed,
    // before the walk, so the failure has no object index and no output folder is made.
    app.write("assets/Morrowind_cells", bytes("this is not an SQLite file, not at all, no") + Bytes(200, 'x'));
    auto outcome = run(input(millPlugin));
    EXPECT_EQ(outcome.kind, PatchErrorKind::database);
    EXPECT_EQ(outcome.object, std::nullopt);
    EXPECT_NE(outcome.message.find("file is not a database"), std::string::npos) << outcome.message;
    EXPECT_FALSE(fs::exists(app.path() / "output"));
}

TEST_F(PatchRun, NotADatabaseLeavesAnEarlierOutputAndItsFolderAsTheyWere)
{
    // Same broken database, but with an output already there, to check that the folder is left
    // exactly as it was.
    app.write("output/PATCHED Old Mill.esp", bytes("earlier"));
    app.write("assets/Morrowind_cells", bytes("this is not an SQLite file, not at all, no") + Bytes(200, 'x'));
    auto outcome = run(input(millPlugin));
    EXPECT_EQ(outcome.kind, PatchErrorKind::database);
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), bytes("earlier"));
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1) << "no temporary file is left";
}

TEST_F(PatchRun, MissingDatabaseAndFolderAreCreatedAndNothingIsRewritten)
{
    // The run creates both the folder and an empty database in it. With no tables no cell is
    // known, so the plugin is copied as it is.
    fs::remove_all(app.path() / "assets");
    auto outcome = run(input(millPlugin));
    EXPECT_EQ(outcome.rewritten, 0) << outcome.message;
    EXPECT_TRUE(fs::is_regular_file(app.path() / "assets" / "Morrowind_cells"));
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), millPlugin);
}

TEST_F(PatchRun, GivenDatabasePathIsOpenedInstead)
{
    TempFolder other;
    // The "nested" folder does not exist yet, so this also checks that the folder of a given
    // database path is created.
    std::string db = other.file("nested/cells.sqlite");
    auto outcome = run(input(millPlugin), PatchOptions{.appDir = {}, .databasePath = db, .dryRun = false, .onRewrite = {}});
    EXPECT_EQ(outcome.rewritten, 0) << outcome.message;
    EXPECT_TRUE(fs::exists(db));
    // SetUp makes the assets folder itself, so the check is for the database file in it.
    EXPECT_FALSE(fs::exists(app.path() / "assets" / "Morrowind_cells"));
}

TEST_F(PatchRun, OutputThatIsAFolderIsAWriteFailureWithNothingLeft)
{
    // A folder in the output's place cannot be replaced by a file, so the run fails at its last
    // stage. By then the walk is done, which is why the processed count is complete and the
    // failure names no object.
    fs::create_directories(app.path() / "output" / "PATCHED Old Mill.esp");
    auto outcome = run(input(millPlugin));
    EXPECT_EQ(outcome.kind, PatchErrorKind::write);
    EXPECT_EQ(outcome.object, std::nullopt);
    EXPECT_EQ(outcome.processed, outcome.objects);
    // The folder itself is the one entry; the temporary file has been removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1);
}

TEST_F(PatchRun, OutputFolderThatIsAFileIsAWriteFailure)
{
    // With a file named "output" in the way the output folder cannot be created, and that file
    // must survive.
    app.write("output", bytes("a file"));
    auto outcome = run(input(millPlugin));
    EXPECT_EQ(outcome.kind, PatchErrorKind::write);
    EXPECT_EQ(app.read("output"), bytes("a file"));
}

TEST_F(PatchRun, ReplacesAnEarlierOutputWhole)
{
    // Any bytes of this content left in the new output would make the comparison fail.
    app.write("output/PATCHED Old Mill.esp", Bytes(5000, 'z'));
    auto outcome = run(input(millPlugin));
    ASSERT_EQ(outcome.rewritten, 0) << outcome.message;
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), millPlugin);
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1);
}

TEST_F(PatchRun, RefusesToWriteOverTheInput)
{
    app.write("output/PATCHED Old Mill.esp", millPlugin);
    auto outcome = run(app.file("output/PATCHED Old Mill.esp"));
    // The input's own name is "PATCHED Old Mill.esp", so its output would be "PATCHED PATCHED ...":
    // only an input reached through another name can be the output itself.
    EXPECT_EQ(outcome.rewritten, 0) << outcome.message;
    // A hard link gives one file two names, so comparing paths would not show that input and
    // output are the same. Both temporary folders have to be on one file system, or the link
    // cannot be made.
    fs::create_hard_link(app.path() / "output" / "PATCHED Old Mill.esp", mods.path() / "Old Mill.esp");
    auto refused = run(mods.file("Old Mill.esp"));
    EXPECT_EQ(refused.kind, PatchErrorKind::write);
    // Refused before anything is written, so the shared file keeps its content.
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), millPlugin);
}

TEST_F(PatchRun, DryRunReportsRewritesAndWritesNothing)
{
    table("Old Mill", {{{0x2A, 0x01, 0x00}, {0x35, 0x02, 0x00}}});
    std::vector<Rewrite> seen;
    // The callback is called in a dry run too; only the writing is left out.
    auto outcome = run(input(millPlugin), PatchOptions{.appDir = {}, .databasePath = {}, .dryRun = true, .onRewrite = [&](const Rewrite& r) { seen.push_back(r); }});
    EXPECT_EQ(outcome.rewritten, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object, 2u);
    EXPECT_EQ(seen[0].cell, "Old Mill");
    EXPECT_EQ(seen[0].objectId, "bottle_01");
    // Whole four-byte indexes, low byte first: 2A 01 00 00 reads as 0x12A and 35 02 00 00 as
    // 0x235.
    EXPECT_EQ(seen[0].oldIndex, 0x12Au);
    EXPECT_EQ(seen[0].newIndex, 0x235u);
    EXPECT_FALSE(fs::exists(app.path() / "output"));
}

TEST_F(PatchRun, SummarySaysWhenNoCellOfThePluginIsInTheDatabase)
{
    table("Old Mill");
    CountingLoop loop;
    PatchOptions options;
    options.appDir = app.str();
    // "Elsewhere" has no table, so no cell is known and nothing is rewritten: both conditions of
    // the flag hold.
    auto unknown = loop.run(patchWithSummary(input(header() + cellRecord("Elsewhere") + oldMillReference), options));
    EXPECT_TRUE(unknown.noCellInDatabase);
    auto known = loop.run(patchWithSummary(input(millPlugin), options));
    // "Old Mill" has a table, although an empty one. That is enough to clear the flag even with 0
    // rewrites.
    EXPECT_FALSE(known.noCellInDatabase);
    EXPECT_EQ(known.rewritten, 0);
}

TEST(OutputPath, TakesTheTextAfterTheLastSlashOrBackslash)
{
    // The folders are joined with the platform's separator, while the input's base name is found
    // after either kind of slash on every platform. No file is touched here.
    const std::string output = std::string("/opt/q") + pathSeparator + "output" + pathSeparator + "PATCHED ";
    EXPECT_EQ(outputPathFor("/opt/q", "D:\\Mods\\Old Mill.esp"), output + "Old Mill.esp");
    EXPECT_EQ(outputPathFor("/opt/q", "D:/Mods/Old Mill.esp"), output + "Old Mill.esp");
    EXPECT_EQ(outputPathFor("/opt/q", "/home/a\\b/c.esm"), output + "c.esm");
    EXPECT_EQ(outputPathFor("/opt/q", "plain.esp"), output + "plain.esp");
}

TEST(Latin1, BecomesUtf8CharacterForCharacter)
{
    // Each byte is taken as the character of the same number, and those from 0x80 up need two
    // bytes in UTF-8: E9 gives C3 A9 and FF gives C3 BF.
    EXPECT_EQ(latin1ToUtf8("Caf\xE9"), "Caf\xC3\xA9");
    EXPECT_EQ(latin1ToUtf8("\x80\x9F\xFF"), "\xC2\x80\xC2\x9F\xC3\xBF");
    // The length is passed because the text would otherwise end at the zero byte, which has to
    // come through as a character like the others.
    EXPECT_EQ(latin1ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

} // namespace

// The window's run through the masters tells its progress as the database's run does: objectCount
// once the plugin is cut, every object once, each rewritten reference's ID as the label when its
// object is stepped, in file order, and one yield per object.
TEST(PatchThroughTheMasters, StepsTheObjectsInFileOrderWithEachRewriteAsTheLabel)
{
    static const SyntheticMasters m = makeSyntheticMasters();
    TempFolder app, game;
    game.write("Morrowind.esm", m.morrowind.french);
    game.write("Tribunal.esm", m.tribunal.french);
    game.write("Everything.esp", m.everything);
    PatchOptions options;
    options.appDir = app.str();
    options.openmwConfig = "";

    // What the run finds, object by object: the ID of each rewritten reference.
    PatchSink quiet;
    MastersRun truth(game.file("Everything.esp"), options, mastersOptionsOf(options), quiet);
    truth.open();
    std::vector<std::pair<std::int64_t, std::string>> expected;
    for (const auto& [object, id] : truth.rewrittenObjects())
        expected.emplace_back(std::int64_t(object), truth.plan().text(id));
    ASSERT_FALSE(expected.empty());

    const std::int64_t processedBefore = processedCount;
    const std::string labelBefore = currentRef().value();
    std::vector<std::pair<std::int64_t, std::string>> labels;
    auto listener = currentRef().addListener([&] { labels.emplace_back(processedCount - processedBefore, currentRef().value()); });
    CountingLoop loop;
    PatchSummary summary = loop.run(patchWithSummary(game.file("Everything.esp"), options));
    currentRef().removeListener(listener);

    EXPECT_EQ(summary.source, TableSource::masters);
    EXPECT_EQ(summary.rewritten, std::int64_t(expected.size()));
    EXPECT_EQ(objectCount, truth.objects());
    EXPECT_EQ(processedCount - processedBefore, truth.objects());
    EXPECT_GE(loop.timers, truth.objects());
    // A label that repeats the one before tells no listener.
    std::vector<std::pair<std::int64_t, std::string>> told;
    for (const auto& entry : expected)
        if ((told.empty() ? labelBefore : told.back().second) != entry.second)
            told.push_back(entry);
    EXPECT_EQ(labels, told);
    EXPECT_EQ(readFile(app.path() / "output" / "PATCHED Everything.esp"), m.everythingFrench);
}
