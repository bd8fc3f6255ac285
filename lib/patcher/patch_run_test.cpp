/*
 * Runs the patcher on small plugins built in memory and compares the written file, the figures,
 * the failure and what the sink was told with expected values. A fixture gives each test a
 * database, an output folder and an input folder; the test writes a plugin, calls runPatch and
 * reads back the result and the output file. The walk on several threads is checked against
 * PatchRun driven by hand, in the order open, optionally walkAhead, step until done, then finish.
 * The remaining tests need no plugin: they check how much memory is reported as left and which
 * temporary files are cleaned up.
 */
#include "lib/patcher/patch_run.h"

#include "lib/patch.h"
#include "lib/patcher/plugin_scanner.h"
#include "lib/utils.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Records what a run tells its sink.
class RecordingSink : public PatchSink {
public:
    // Both figures are stored before the callback runs, so the callback can read them. Of the span
    // only the size is kept, so nothing here depends on how long the content lives.
    void opened(std::span<const std::uint8_t> content, std::int64_t objects) override
    {
        openedSize = content.size();
        openedObjects = objects;
        if (onOpened)
            onOpened();
    }
    void processed(std::int64_t count) override { counts.push_back(count); }
    void rewritten(const RewriteSite& site) override { labels.push_back(site.objectId()); }

    // Lets a test act in the middle of a run, at the moment the sink hears that the plugin is
    // open. Left empty, it is skipped.
    std::function<void()> onOpened;
    std::size_t openedSize = 0;
    // Starts at -1 because 0 would be a possible count: a sink still at -1 was never told of an
    // opened plugin.
    std::int64_t openedObjects = -1;
    // Running totals rather than increments, so the last entry is the number of objects processed
    // when the run ended.
    std::vector<std::int64_t> counts;
    std::vector<std::string> labels;
};

// Keeps the plugins in one folder and the database and output in another, so a test can count the
// entries of the output folder without meeting its own input.
class RunValue : public testing::Test {
protected:
    void SetUp() override
    {
        // Each value holds the low three bytes of a reference's index, lowest byte first:
        // x'2A0100' matches 0x0100012A and x'350200' turns it into 0x01000235. The top byte, 01,
        // is not in the table and stays as it is.
        runSql(database(), "CREATE TABLE \"Old Mill\" (en, fr); INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200'), (x'2B0100', x'360200');");
    }
    std::string database() const { return app.file("cells.db"); }
    // Returns a new object with the other fields at their defaults, so a test can change its copy
    // without touching later runs.
    PatchOptions options() const
    {
        PatchOptions options;
        options.appDir = app.str();
        options.databasePath = database();
        return options;
    }
    // Writes the plugin and returns its path for runPatch. The name must be the one later given to
    // output(), since the output is named after the input; both default to the same name.
    std::string input(const Bytes& content, const std::string& name = "Old Mill.esp")
    {
        mods.write(name, content);
        return mods.file(name);
    }
    std::string output(const std::string& name = "Old Mill.esp") const { return app.file("output/PATCHED " + name); }

    TempFolder app;
    TempFolder mods;
};

TEST_F(RunValue, GivesEachRunItsOwnFiguresAndLeavesTheWindowsStateAlone)
{
    // Three objects: the header, the cell and its reference. The index 0x0100012A has a row in the
    // table, so one rewrite is expected.
    const Bytes patched = header() + cellRecord("Old Mill", reference(0x0100012A, "bottle_01"));
    // The same reference in a cell that has no table, followed by a STAT record: four objects and
    // nothing to rewrite. Any figure or label left over from the first run would show here.
    const Bytes plain = header() + cellRecord("Elsewhere", reference(0x0100012A, "bottle_01")) + bytes("STAT") + Bytes(12, 0);
    // These are the values before the runs, not assumed zeros, so the check at the end holds
    // whatever other tests in the process did earlier.
    const auto objectsBefore = objectCount;
    const auto processedBefore = processedCount;
    const auto labelBefore = currentRef().value();

    RecordingSink firstSink;
    PatchOutcome first = runPatch(input(patched), options(), firstSink);
    RecordingSink secondSink;
    PatchOutcome second = runPatch(input(plain, "plain.esp"), options(), secondSink);
    RecordingSink missingSink;
    PatchOutcome missing = runPatch(mods.file("none.esp"), options(), missingSink);

    // googletest evaluates the streamed text only when the assertion fails, so the optional is
    // dereferenced only when it holds a failure.
    ASSERT_FALSE(first.failure) << englishMessage(*first.failure);
    EXPECT_EQ(first.result.objects, 3);
    EXPECT_EQ(first.result.rewritten, 1);
    EXPECT_EQ(first.result.lastLabel, "bottle_01");
    EXPECT_EQ(first.result.knownCells, 1);
    ASSERT_FALSE(firstSink.counts.empty());
    EXPECT_EQ(firstSink.counts.back(), 3);
    EXPECT_EQ(firstSink.labels, std::vector<std::string>{"bottle_01"});
    ASSERT_FALSE(second.failure);
    EXPECT_EQ(second.result.objects, 4);
    EXPECT_EQ(second.result.rewritten, 0);
    // The first run ended with the label bottle_01; an empty label shows that the second began
    // afresh.
    EXPECT_EQ(second.result.lastLabel, "");
    EXPECT_EQ(second.result.cells, 1);
    EXPECT_EQ(second.result.knownCells, 0);
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(missing.failure->kind, PatchErrorKind::read);
    EXPECT_EQ(missing.result.objects, 0);
    // The file could not be read, so the sink was never told of an opening and keeps its starting
    // value.
    EXPECT_EQ(missingSink.openedObjects, -1);
    // Only the window's patch(path) feeds the progress state.
    EXPECT_EQ(objectCount, objectsBefore);
    EXPECT_EQ(processedCount, processedBefore);
    EXPECT_EQ(currentRef().value(), labelBefore);
}

// Output made by copying the input and writing the changed ranges: changes next to each other, a
// few bytes apart, and far apart, with and without flushing to the disk.
TEST_F(RunValue, WritesExactlyTheRewrittenBytes)
{
    const Bytes filler = subrecord("XXXX", Bytes(70000, 0x41));
    Bytes plugin = header() + cellRecord("Old Mill", reference(0x0100012A, "a") + reference(0x0100012B, "b")) + filler +
                   cellRecord("Old Mill", reference(0x0100012A, "c")) + filler;
    // Built with the same helpers and differing only in the indexes, so it has the plugin's length
    // and layout: a rewrite replaces bytes in place and moves nothing.
    Bytes expected = header() + cellRecord("Old Mill", reference(0x01000235, "a") + reference(0x01000236, "b")) + filler +
                     cellRecord("Old Mill", reference(0x01000235, "c")) + filler;
    // A record that is no CELL and no FRMR, larger than small windows: copied, never held.
    const Bytes statics = bytes("STAT") + Bytes(90000, 'z');
    plugin = plugin + statics + cellRecord("Old Mill", reference(0x0100012B, "d"));
    expected = expected + statics + cellRecord("Old Mill", reference(0x01000236, "d"));
    // The whole plugin in one window, windows smaller than its objects, and a few objects a window.
    for (auto [fsync, window] : {std::pair<bool, std::size_t>{false, 0}, {true, 0}, {false, 64}, {false, 1000}, {true, 5000}}) {
        SCOPED_TRACE(std::string(fsync ? "fsync" : "no fsync") + ", window " + std::to_string(window));
        PatchOptions opts = options();
        opts.fsync = fsync;
        opts.windowBytes = window;
        RecordingSink sink;
        // From the second round on, the output of the round before is already there, so these runs
        // also cover replacing an existing file.
        PatchOutcome outcome = runPatch(input(plugin), opts, sink);
        ASSERT_FALSE(outcome.failure) << englishMessage(*outcome.failure);
        EXPECT_EQ(outcome.result.rewritten, 4);
        EXPECT_EQ(outcome.result.lastLabel, "d");
        // Compared inside EXPECT_TRUE so that a mismatch does not print both files, each over
        // 200000 bytes long.
        EXPECT_TRUE(readFile(output()) == expected);
        // The one entry is the output itself; a temporary file left behind would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1);
    }
}

// The rewrites go into the copy of the plugin by a few threads, each through windows of a mapping
// of the output: many rewrites (several threads' shares), windows that end between two of them, and
// large stretches with none.
TEST_F(RunValue, ManyRewritesLandExactlyAcrossWindowsAndShares)
{
    Bytes plugin = header();
    Bytes expected = header();
    const Bytes filler = subrecord("XXXX", Bytes(300000, 0x41));
    for (int group = 0; group < 5; ++group) {
        Bytes references, rewritten;
        for (int i = 0; i < 4000; ++i) {
            // Neighbouring references alternate between the two rows, and the order flips with
            // each group. As they all share the label r, a rewrite that lands one reference off
            // puts 0x36 where 0x35 belongs and fails the comparison.
            const bool first = (i + group) % 2 == 0;
            references = std::move(references) + reference(first ? 0x0100012A : 0x0100012B, "r");
            rewritten = std::move(rewritten) + reference(first ? 0x01000235 : 0x01000236, "r");
        }
        plugin = std::move(plugin) + cellRecord("Old Mill", references) + filler;
        expected = std::move(expected) + cellRecord("Old Mill", rewritten) + filler;
    }
    RecordingSink sink;
    PatchOutcome outcome = runPatch(input(plugin), options(), sink);
    ASSERT_FALSE(outcome.failure) << englishMessage(*outcome.failure);
    // Five groups of 4000 references, each of which has a row in the table.
    EXPECT_EQ(outcome.result.rewritten, 20000);
    EXPECT_TRUE(readFile(output()) == expected);
}

TEST_F(RunValue, InputChangedInPlaceFailsAndLeavesTheOutputAsItWas)
{
    const Bytes plugin = header() + cellRecord("Old Mill", reference(0x0100012A, "bottle_01"));
    // Stands in for the result of an earlier run, which a failing run must neither replace nor
    // remove.
    app.write("output/PATCHED Old Mill.esp", bytes("earlier output"));
    std::string path = input(plugin);
    RecordingSink sink;
    // Runs inside runPatch, after the plugin is opened and before the run ends. It captures by
    // reference, so path has to stay alive until runPatch returns.
    sink.onOpened = [&] {
        // Same size, other bytes, a later modification time.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
        // Opening with both in and out keeps the content; out alone would empty the file and
        // change its size. The stream closes when the callback returns, so the new byte is in the
        // file before the run goes on.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file.put('Z');
    };
    PatchOutcome outcome = runPatch(path, options(), sink);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(englishMessage(*outcome.failure), "cannot read file " + path + ": it was changed while it was patched");
    EXPECT_EQ(app.read("output/PATCHED Old Mill.esp"), bytes("earlier output"));
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1);
}

// A large plugin is scanned part by part by the threads that read it: tags across the parts'
// borders (for any count of parts) give the objects of one pass, and the output its bytes.
TEST_F(RunValue, LargePluginReadAndScannedInPartsGivesTheObjectsOfOnePass)
{
    Bytes plugin = header() + cellRecord("Old Mill", reference(0x0100012A, "a"));
    // Fills the plugin up to 24 MiB with a letter that forms no tag, so the objects in the middle
    // come only from the chains written below.
    plugin.resize(24u << 20, 'x');
    for (std::size_t parts : {2, 3, 4, 5, 6, 7, 8})
        for (std::size_t k = 1; k < parts; ++k) {
            // The border for this count of parts, from the size before the tail is added. With 2
            // parts it is 12582912.
            std::size_t border = plugin.size() * k / parts;
            // APPA can be read at offsets 0, 3 and 6, neighbours sharing an A, so a scan that
            // begins inside the chain could settle on different ones than a scan from its start.
            // CELL and FRMR follow directly.
            const std::string chain = "APPAPPAPPACELLFRMR";
            // Starts 0 to 8 bytes ahead of the border, so the 18 characters reach across it at
            // varying places. For 2 parts and k = 1 the shift is 3, and the chain begins at
            // 12582909.
            std::copy(chain.begin(), chain.end(), plugin.begin() + std::ptrdiff_t(border - (k + parts) % 9));
        }
    // Added last, so a rewrite is also due at the very end, after the whole middle has been
    // scanned.
    const Bytes tail = cellRecord("Old Mill", reference(0x0100012B, "b"));
    plugin.insert(plugin.end(), tail.begin(), tail.end());
    RecordingSink sink;
    PatchOutcome outcome = runPatch(input(plugin), options(), sink);
    ASSERT_FALSE(outcome.failure) << englishMessage(*outcome.failure);
    // getObjectsList is the yardstick for the count; the number of chain tags is not worked out by
    // hand, as chains at shared borders such as 1/2 and 2/4 overwrite each other.
    EXPECT_EQ(outcome.result.objects, std::int64_t(getObjectsList(plugin).size()));
    EXPECT_EQ(outcome.result.rewritten, 2);
    Bytes expected = plugin;
    // The starts of the two FRMR subrecords, each right after a cell record without references.
    // The index follows the four-byte tag and four-byte length, so its low bytes are at 8 and 9:
    // 2A 01 becomes 35 02, and 2B 01 becomes 36 02. The third byte is zero before and after.
    for (std::size_t at : {std::size_t(header().size() + cellRecord("Old Mill").size()), plugin.size() - tail.size() + cellRecord("Old Mill").size()})
        expected[at + 8] = std::uint8_t(expected[at + 8] == 0x2A ? 0x35 : 0x36), expected[at + 9] = 0x02;
    EXPECT_TRUE(readFile(output()) == expected);
}

// With many cells to look up, their tables are read by a few reader connections while the run walks:
// the rewrites are the same, and a table that cannot be read fails the run at its first lookup.
TEST_F(RunValue, TablesReadWhileTheRunWalksGiveTheSameRewritesAndFailures)
{
    // One transaction around the 90 tables, so the database commits once and not after each
    // statement.
    std::string sql = "BEGIN;";
    Bytes plugin = header();
    Bytes expected = header();
    // Odd cells map the index to 0x01000235 and even ones to 0x01000336, so a table used for the
    // neighbouring cell gives wrong bytes.
    for (int i = 0; i < 90; ++i) {
        std::string cell = "Cell " + std::to_string(i);
        sql += "CREATE TABLE \"" + cell + "\" (en, fr); INSERT INTO \"" + cell + "\" VALUES (x'2A0100', x'" +
               (i % 2 ? std::string("350200") : std::string("360300")) + "');";
        plugin = plugin + cellRecord(cell, reference(0x0100012A, "r" + std::to_string(i)));
        expected = expected + cellRecord(cell, reference(i % 2 ? 0x01000235 : 0x01000336, "r" + std::to_string(i)));
    }
    runSql(database(), sql + "COMMIT;");
    RecordingSink sink;
    PatchOutcome outcome = runPatch(input(plugin), options(), sink);
    ASSERT_FALSE(outcome.failure) << englishMessage(*outcome.failure);
    EXPECT_EQ(outcome.result.rewritten, 90);
    EXPECT_EQ(outcome.result.lastLabel, "r89");
    EXPECT_TRUE(readFile(output()) == expected);

    // The new table has no en column, so it exists but cannot be looked up. Cells 0 to 49 still
    // work, which puts the failure in the middle of the file.
    runSql(database(), "DROP TABLE \"Cell 50\"; CREATE TABLE \"Cell 50\" (english, fr);");
    RecordingSink failingSink;
    PatchOptions smallWindow = options();
    smallWindow.windowBytes = 300; // the output is being written when the run fails
    PatchOutcome failed = runPatch(input(plugin), smallWindow, failingSink);
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->kind, PatchErrorKind::database);
    EXPECT_EQ(failed.failure->cell, "Cell 50");
    // The header is object 0 and each cell takes two objects, so the record of Cell 50 is object
    // 101 and its reference object 102.
    EXPECT_EQ(failed.failure->object, std::size_t(1 + 50 * 2 + 1));
    // Objects 0 to 101 were finished before the failing one, so the count equals the failing
    // object's index.
    EXPECT_EQ(failed.result.processed, std::int64_t(1 + 50 * 2 + 1));
    EXPECT_TRUE(readFile(output()) == expected) << "the earlier output is left as it was";
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path() / "output"), {}), 1) << "no temporary file is left";
}

// A plugin of many objects is walked in stretches on a few threads: what the sink is told, the
// result, the failure (the first in file order) and the output are those of a run step by step.
struct StretchCase {
    std::string label;
    std::string sql; // after the tables of "Cell 0" to "Cell 69" are made
};

// googletest finds this by the argument's namespace and prints the label in its messages in place
// of the struct's raw bytes.
void PrintTo(const StretchCase& c, std::ostream* out)
{
    *out << c.label;
}

// RunValue already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class StretchWalk : public RunValue, public testing::WithParamInterface<StretchCase> {};

TEST_P(StretchWalk, TellsAndGivesWhatAWalkStepByStepDoes)
{
    std::string sql = "BEGIN;";
    Bytes plugin = header();
    for (int cell = 0; cell < 70; ++cell) { // enough tables for reader connections
        const std::string name = "Cell " + std::to_string(cell);
        // Skips only the table: Cell 20 and its references still go into the plugin, so the walk
        // also meets a cell without rewrites.
        if (cell != 20) // a cell the database does not know
            sql += "CREATE TABLE \"" + name + "\" (en, fr); INSERT INTO \"" + name + "\" VALUES (x'2A0100', x'350200'), (x'2B0100', x'2B0100');";
        // The indexes cycle through three outcomes: 0x0100012A is mapped to a new value,
        // 0x0100012B to itself, and 0x0100012C has no row. The labels name cell and position, so a
        // label told out of order is noticed.
        Bytes references;
        for (int i = 0; i < 500; ++i)
            references = std::move(references) + reference(0x01000100 + std::uint32_t(0x2A + i % 3), "r" + std::to_string(cell) + "_" + std::to_string(i));
        plugin = std::move(plugin) + cellRecord(name, references) + subrecord("XXXX", Bytes(60000, 0x41));
    }
    runSql(database(), sql + GetParam().sql + "COMMIT;");
    const std::string path = input(plugin);

    // A run told object by object: stepped through, or walked ahead first (the window's run).
    struct Told {
        RecordingSink sink;
        std::optional<PatchFailure> failure;
        PatchResult result;
    };
    auto tellStepByStep = [&](bool walkedAhead) {
        // Declared before the run, which is handed its sink, so that the sink outlives the run.
        Told told;
        PatchRun run(path, options(), told.sink);
        try {
            run.open();
            if (walkedAhead)
                run.walkAhead();
            while (!run.done())
                run.step();
            run.finish();
        } catch (const PatchError& error) {
            told.failure = error.failure();
        }
        // Read after the catch, so a run that failed also gives the figures it had reached.
        told.result = run.result();
        return told;
    };
    const Told stepped = tellStepByStep(false);
    const RecordingSink& stepSink = stepped.sink;
    const std::optional<PatchFailure>& stepFailure = stepped.failure;
    const PatchResult& step = stepped.result;
    const bool written = fs::exists(output());
    const Bytes stepOutput = written ? readFile(output()) : Bytes();
    // Removed so that the next run's output, or the lack of one, is its own. Removing a file that
    // does not exist is no error.
    fs::remove(output());

    RecordingSink sink;
    PatchOutcome outcome = runPatch(path, options(), sink);
    // The header, 70 cells and 35000 references alone make 1 + 70 * 501 = 35071 objects, above 4 *
    // 8192 = 32768. The count must hold for failing cases too, so it covers the whole plugin and
    // not just the processed part.
    ASSERT_GT(outcome.result.objects, 4 * 8192) << "enough objects for a few stretches";
    // Stops the test when only one of the runs failed; past this point a failure in one means both
    // optionals can be dereferenced.
    ASSERT_EQ(outcome.failure.has_value(), stepFailure.has_value());
    if (stepFailure) {
        EXPECT_EQ(englishMessage(*outcome.failure), englishMessage(*stepFailure));
    }
    EXPECT_EQ(outcome.result.processed, step.processed);
    EXPECT_EQ(outcome.result.rewritten, step.rewritten);
    EXPECT_EQ(outcome.result.lastLabel, step.lastLabel);
    EXPECT_EQ(outcome.result.cells, step.cells);
    EXPECT_EQ(outcome.result.knownCells, step.knownCells);
    // Told now and then, in ascending order, up to the count step by step ends at.
    ASSERT_FALSE(sink.counts.empty());
    // With less_equal the check is strict: two equal counts in a row, such as 5 and 5, count as
    // unsorted.
    EXPECT_TRUE(std::is_sorted(sink.counts.begin(), sink.counts.end(), std::less_equal<>()));
    EXPECT_EQ(sink.counts.back(), stepSink.counts.back());
    EXPECT_EQ(sink.labels, stepSink.labels);
    EXPECT_EQ(fs::exists(output()), written);
    if (written) {
        EXPECT_TRUE(readFile(output()) == stepOutput);
    }
    fs::remove(output());

    // Walked ahead, then told step by step (the window's run): everything as step by step.
    const Told walkedAhead = tellStepByStep(true);
    const RecordingSink& aheadSink = walkedAhead.sink;
    const std::optional<PatchFailure>& aheadFailure = walkedAhead.failure;
    const PatchResult& ahead = walkedAhead.result;
    ASSERT_EQ(aheadFailure.has_value(), stepFailure.has_value());
    if (stepFailure) {
        EXPECT_EQ(englishMessage(*aheadFailure), englishMessage(*stepFailure));
    }
    EXPECT_EQ(ahead.processed, step.processed);
    EXPECT_EQ(ahead.rewritten, step.rewritten);
    EXPECT_EQ(ahead.lastLabel, step.lastLabel);
    EXPECT_EQ(ahead.cells, step.cells);
    EXPECT_EQ(ahead.knownCells, step.knownCells);
    // The full list has to match here, while runPatch above only had to end at the same count.
    EXPECT_EQ(aheadSink.counts, stepSink.counts);
    EXPECT_EQ(aheadSink.labels, stepSink.labels);
    EXPECT_EQ(fs::exists(output()), written);
    if (written) {
        EXPECT_TRUE(readFile(output()) == stepOutput);
    }
}

// In the third case Cell 12 lacks its en column and Cell 51 holds text; their first references are
// objects 6014 and 25553, so the failure of Cell 12 must be reported even if another thread meets
// the later one first. The last case shortens only the row for 2B0100, which the second reference
// of Cell 3 is the first to need. Labels become test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, StretchWalk, testing::Values(
    StretchCase{"none", ""},
    StretchCase{"a_table_in_a_later_stretch_cannot_be_read", "DROP TABLE \"Cell 50\"; CREATE TABLE \"Cell 50\" (english, fr);"},
    StretchCase{"the_first_failure_in_file_order_wins",
                "DROP TABLE \"Cell 12\"; CREATE TABLE \"Cell 12\" (english, fr); UPDATE \"Cell 51\" SET fr = 'text';"},
    StretchCase{"a_value_of_the_wrong_length_in_the_first_stretch", "UPDATE \"Cell 3\" SET fr = x'3502' WHERE en = x'2B0100';"}),
    [](const auto& info) { return info.param.label; });

struct MessageCase {
    std::string label;
    std::string sql; // replaces the table "Old Mill"
    Bytes plugin;
    PatchErrorKind kind;
    std::string message; // with INPUT and DB for the paths
};

void PrintTo(const MessageCase& c, std::ostream* out)
{
    *out << c.label;
}

class RunFailure : public RunValue, public testing::WithParamInterface<MessageCase> {};

TEST_P(RunFailure, NamesTheFilesAndWhereInThem)
{
    const MessageCase& c = GetParam();
    // The fixture's table has to go first, since the case's own statements create one of the same
    // name.
    runSql(database(), "DROP TABLE \"Old Mill\";" + c.sql);
    std::string path = input(c.plugin);
    RecordingSink sink;
    PatchOutcome outcome = runPatch(path, options(), sink);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, c.kind);
    std::string message = c.message;
    // Paths differ from run to run, so the expected text holds placeholders. INPUT is filled in
    // first, then DB, each wherever it occurs; a database message can name both.
    for (auto [name, value] : {std::pair<std::string, std::string>{"INPUT", path}, {"DB", database()}})
        for (auto at = message.find(name); at != std::string::npos; at = message.find(name))
            message.replace(at, name.size(), value);
    EXPECT_EQ(englishMessage(*outcome.failure), message);
}

// The header and the cell record take 0x19f = 415 bytes together, so the reference is object 2 at
// the offset the messages below give.
const Bytes millPlugin = header() + cellRecord("Old Mill", reference(0x0100012A, "bottle_01"));
const std::string table = "CREATE TABLE \"Old Mill\" (en, fr);";

// The short reference has a four-byte tag, a four-byte length and two bytes of index, 10 in all
// where 12 are needed. The text 'abc' has the three characters a blob would need, so that case can
// fail only on its type, while x'3502' has the right type and fails on its length.
INSTANTIATE_TEST_SUITE_P(Messages, RunFailure, testing::Values(
    MessageCase{"short_first_object", table, bytes("ab"), PatchErrorKind::outOfRange,
                "INPUT: object 0 (offset 0x0) is 2 bytes long, too short for a record"},
    MessageCase{"short_reference", table, header() + cellRecord("Old Mill") + bytes("FRMR") + Bytes{4, 0, 0, 0, 0x2A, 0x01},
                PatchErrorKind::outOfRange,
                "INPUT: the reference at object 2 (offset 0x19f) in cell \"Old Mill\" is 10 bytes long, too short for its index"},
    MessageCase{"table_without_en", "CREATE TABLE \"Old Mill\" (x, fr);", millPlugin, PatchErrorKind::database,
                "database DB: no such column: en (cell \"Old Mill\", object 2 (offset 0x19f) of INPUT)"},
    MessageCase{"fr_is_text", table + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', 'abc');", millPlugin, PatchErrorKind::type,
                "database DB: the fr value in cell \"Old Mill\" for object 2 (offset 0x19f) of INPUT is a text, not a blob"},
    MessageCase{"fr_of_two_bytes", table + "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'3502');", millPlugin, PatchErrorKind::frLength,
                "database DB: the fr value in cell \"Old Mill\" for object 2 (offset 0x19f) of INPUT is 2 bytes long, not 3"}),
    [](const auto& info) { return info.param.label; });

struct MemoryCase {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files; // under a fake /proc and /sys/fs/cgroup
    // Empty when nothing could be read, which is different from zero bytes left.
    std::optional<std::uint64_t> left;
};

void PrintTo(const MemoryCase& c, std::ostream* out)
{
    *out << c.label;
}

class MemoryLeft : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryLeft, IsTheSmallestRoomOfTheSystemAndTheGroups)
{
    TempFolder root;
    for (const auto& [name, text] : GetParam().files)
        root.write(name, bytes(text));
    // Both roots point into the temporary folder, so the result does not depend on the machine the
    // test runs on.
    EXPECT_EQ(memoryLeft(root.file("proc"), root.file("cgroup")), GetParam().left);
}

// The available figure counts, not the total: 2000000 kB * 1024 = 2048000000 bytes.
const std::pair<std::string, std::string> available{"proc/meminfo", "MemTotal: 24000000 kB\nMemAvailable: 2000000 kB\n"};

// A group's room is its limit less its usage: 1073741824 - 73741824 = 1000000000, below the
// 2048000000 available, so the group decides. A limit of max sets no bound, and the parent group
// then gives 600000000 - 100000000 = 500000000. In the v1 layout the path comes from the memory
// line and the files lie under the controller's own folder: 300000000 - 100000000 = 200000000.
INSTANTIATE_TEST_SUITE_P(Limits, MemoryLeft, testing::Values(
    MemoryCase{"nothing_readable", {}, std::nullopt},
    MemoryCase{"available_memory_alone", {available, {"proc/self/cgroup", "0::/\n"}}, 2048000000ull},
    MemoryCase{"unified_group_with_a_limit", {available, {"proc/self/cgroup", "0::/user/run\n"},
        {"cgroup/user/run/memory.max", "1073741824\n"}, {"cgroup/user/run/memory.current", "73741824\n"}}, 1000000000ull},
    MemoryCase{"unified_group_without_limit_under_a_limited_one", {available, {"proc/self/cgroup", "0::/user/run\n"},
        {"cgroup/user/run/memory.max", "max\n"}, {"cgroup/user/run/memory.current", "5\n"},
        {"cgroup/user/memory.max", "600000000\n"}, {"cgroup/user/memory.current", "100000000\n"}}, 500000000ull},
    MemoryCase{"memory_controller_v1", {available, {"proc/self/cgroup", "4:memory:/jobs/a\n1:cpu:/\n"},
        {"cgroup/memory/jobs/a/memory.limit_in_bytes", "300000000"}, {"cgroup/memory/jobs/a/memory.usage_in_bytes", "100000000"}}, 200000000ull}),
    [](const auto& info) { return info.param.label; });

#if !defined(_WIN32)
TEST(TemporaryFiles, OnlyThoseOfEndedProcessesAreRemoved)
{
    // Yields the id of a process that has surely ended. The child leaves by _exit, so it runs no
    // exit handlers and does not flush output buffers inherited from the test; waitpid then reaps
    // it, as an unreaped child would still count as existing.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    TempFolder folder;
    const std::string ended = "PATCHED a.esp.tmp-" + std::to_string(child) + "-3";
    // The parent of the test process serves as a live process other than the test itself.
    const std::string live = "PATCHED a.esp.tmp-" + std::to_string(::getppid()) + "-0";
    const std::string own = "PATCHED a.esp.tmp-" + std::to_string(::getpid()) + "-1";
    // The last two names must survive for other reasons: one is a finished output without a
    // temporary suffix, the other has a letter where the process id would be.
    for (const auto& name : {ended, live, own, std::string("PATCHED a.esp"), std::string("notes.tmp-x-1")})
        folder.write(name, bytes("x"));
    EXPECT_EQ(removeStaleTemporaryFiles(folder.str()), 1);
    EXPECT_FALSE(fs::exists(folder.path() / ended));
    for (const auto& name : {live, own, std::string("PATCHED a.esp"), std::string("notes.tmp-x-1")})
        EXPECT_TRUE(fs::exists(folder.path() / name)) << name;
}
#endif

} // namespace
