#include "hardening/cli_fixture.h"
#include "lib/patcher/plugin_scanner.h"

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Faults injected around a real run of quillmend-cli: in every case the run ends with a clear error
// and exit status 1, and the input, an earlier output and the database are as they were, with no
// temporary file left behind.

namespace {

constexpr unsigned long long mebibyte = 1ull << 20;

// Another process that holds an exclusive lock on a database, with a write in progress, until it is
// destroyed. (Within one process, closing any descriptor of the file would drop the lock.)
class LockHolder {
public:
    explicit LockHolder(const std::string& path)
    {
        int locked[2];
        int release[2];
        if (::pipe2(locked, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(locked[0]);
            ::close(release[1]);
            sqlite3* db = nullptr;
            char ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'999999');", nullptr,
                                   nullptr, nullptr) == SQLITE_OK;
            (void)!::write(locked[1], &ok, 1);
            char any;
            (void)!::read(release[0], &any, 1); // returns when the test closes its end
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        ::close(locked[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 0;
        (void)!::read(locked[0], &ok, 1);
        ::close(locked[0]);
        if (!ok)
            throw std::runtime_error("the lock holder could not lock " + path);
    }
    ~LockHolder()
    {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Another process that commits a row to the database about ten times a second until it is
// destroyed, each commit taking the database's exclusive lock for a moment.
class Committer {
public:
    explicit Committer(const std::string& path)
    {
        runSql(path, "CREATE TABLE IF NOT EXISTS \"Busy'\" (n)");
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_busy_timeout(db, 10000);
            pollfd done{release[0], POLLIN, 0};
            while (::poll(&done, 1, 100) == 0)
                sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO \"Busy'\" VALUES (randomblob(400)); COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        ::close(release[0]);
        release_ = release[1];
    }
    ~Committer()
    {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

class Faults;

struct FaultCase {
    enum class Needs { nothing, permissions, addressSpaceLimit };
    std::string label;
    // Sets the fault up and returns how the run must fail.
    std::function<Failure(Faults&, ChildOptions&)> arrange;
    Needs needs = Needs::nothing;
};

void PrintTo(const FaultCase& fault, std::ostream* out)
{
    *out << fault.label;
}

class Faults : public CliTest, public testing::WithParamInterface<FaultCase> {
public:
    Failure writeFailure(const std::string& reason) const
    {
        return {"write", "cannot write file " + output + ": " + reason, std::nullopt, pluginObjects, pluginObjects};
    }
    Failure readFailure(const std::string& reason) const
    {
        return {"read", "cannot read file " + input + ": " + reason, std::nullopt, 0, 0};
    }
    Failure databaseFailure(const std::string& reason, std::optional<int> object = std::nullopt) const
    {
        std::string where;
        if (object) {
            char offset[24];
            std::snprintf(offset, sizeof offset, "0x%zx", getObjectsList(plugin).offsetOf(std::size_t(*object)));
            where = " (cell \"Old Mill\", object " + std::to_string(*object) + " (offset " + offset + ") of " + input + ")";
        }
        return {"database", "database " + database + ": " + reason + where, object, pluginObjects, object.value_or(0)};
    }
    // A database of many pages: the table "Old Mill" and 3000 further rows.
    void growDatabase() const
    {
        std::string sql = "BEGIN;";
        for (int i = 0; i < 3000; ++i)
            sql += "INSERT INTO \"Old Mill\" VALUES (randomblob(3), randomblob(3));";
        runSql(database, sql + "COMMIT;");
    }
    void truncateDatabase(std::uintmax_t size) const { fs::resize_file(database, size); }
    // A sparse file: its size is set, none of its pages is ever written.
    void sparseInput(const std::string& name, std::uintmax_t size)
    {
        input = str(mods / name);
        writeFile(input, header());
        fs::resize_file(input, size);
    }

    std::unique_ptr<LockHolder> holder;
};

TEST_P(Faults, FailsClearlyAndLosesNothing)
{
    const FaultCase& fault = GetParam();
    ChildOptions run;
    run.timeout = std::chrono::seconds(20);
    if (fault.needs == FaultCase::Needs::addressSpaceLimit && addressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
    Failure failure = fault.arrange(*this, run);
    if (fault.needs == FaultCase::Needs::permissions && runningAsRoot()) {
        // Permissions do not stop root: the run is made as the user nobody instead.
        run.unprivileged = true;
        ChildOptions probe = run;
        probe.args = options(true).args;
        if (runChild(probe).couldNotStart)
            GTEST_SKIP() << "running as root and the CLI cannot be started as the user nobody";
    }
    expectCleanFailure(run, failure);
}

using Needs = FaultCase::Needs;

INSTANTIATE_TEST_SUITE_P(
    Output, Faults,
    testing::Values(
        FaultCase{"folder_not_writable",
                  [](Faults& t, ChildOptions&) {
                      fs::permissions(t.app / "output", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
                      return t.writeFailure("Permission denied");
                  },
                  Needs::permissions},
        FaultCase{"output_is_a_file",
                  [](Faults& t, ChildOptions&) {
                      fs::remove_all(t.app / "output");
                      writeFile(t.app / "output", bytes("a file where the output folder should be"));
                      return t.writeFailure("cannot create folder " + t.str(t.app / "output") + ": Not a directory");
                  }},
        FaultCase{"output_path_is_a_folder",
                  [](Faults& t, ChildOptions&) {
                      fs::remove(t.output);
                      writeFile(fs::path(t.output) / "kept.txt", bytes("kept"));
                      return t.writeFailure("a folder of that name exists");
                  }},
        FaultCase{"disk_full_at_the_first_byte",
                  [](Faults& t, ChildOptions& run) {
                      run.fileSizeLimit = 0;
                      return t.writeFailure("File too large");
                  }},
        FaultCase{"disk_full_at_the_last_byte",
                  [](Faults& t, ChildOptions& run) {
                      run.fileSizeLimit = t.plugin.size() - 1;
                      return t.writeFailure("File too large");
                  }},
        FaultCase{"input_is_the_output_by_a_hard_link",
                  [](Faults& t, ChildOptions&) {
                      fs::remove(t.output);
                      fs::create_hard_link(t.input, t.output);
                      return t.writeFailure("it is the input file itself");
                  }},
        FaultCase{"output_is_a_link_to_the_input",
                  [](Faults& t, ChildOptions&) {
                      fs::remove(t.output);
                      fs::create_symlink(t.input, t.output);
                      return t.writeFailure("it is the input file itself");
                  }},
        FaultCase{"input_is_a_link_to_the_output",
                  [](Faults& t, ChildOptions&) {
                      writeFile(t.output, t.plugin);
                      fs::remove(t.input);
                      fs::create_symlink(t.output, t.input);
                      return t.writeFailure("it is the input file itself");
                  }}),
    [](const auto& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    Database, Faults,
    testing::Values(
        FaultCase{"locked_by_another_process",
                  [](Faults& t, ChildOptions&) {
                      t.holder = std::make_unique<LockHolder>(t.database);
                      return t.databaseFailure("database is locked");
                  }},
        FaultCase{"not_a_database",
                  [](Faults& t, ChildOptions&) {
                      std::string text;
                      while (text.size() < 4096)
                          text += "this is a text file, not a database\n";
                      writeFile(t.database, bytes(text));
                      return t.databaseFailure("file is not a database");
                  }},
        FaultCase{"a_folder",
                  [](Faults& t, ChildOptions&) {
                      fs::remove(t.database);
                      fs::create_directories(t.database);
                      return t.databaseFailure("cannot open database " + t.database + ": unable to open database file");
                  }},
        FaultCase{"truncated_inside_its_header",
                  [](Faults& t, ChildOptions&) {
                      t.truncateDatabase(50);
                      return t.databaseFailure("database disk image is malformed");
                  }},
        FaultCase{"truncated_after_its_first_page",
                  [](Faults& t, ChildOptions&) {
                      t.growDatabase();
                      t.truncateDatabase(4096);
                      return t.databaseFailure("database disk image is malformed");
                  }},
        FaultCase{"truncated_inside_a_page",
                  [](Faults& t, ChildOptions&) {
                      t.growDatabase();
                      t.truncateDatabase(fs::file_size(t.database) / 2 + 123);
                      return t.databaseFailure("database disk image is malformed");
                  }},
        FaultCase{"cell_table_without_en",
                  [](Faults& t, ChildOptions&) {
                      runSql(t.database, "DROP TABLE \"Old Mill\"; CREATE TABLE \"Old Mill\" (english, fr);"
                                         "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
                      return t.databaseFailure("no such column: en", 2);
                  }},
        FaultCase{"cell_table_without_fr",
                  [](Faults& t, ChildOptions&) {
                      runSql(t.database, "DROP TABLE \"Old Mill\"; CREATE TABLE \"Old Mill\" (en, french);"
                                         "INSERT INTO \"Old Mill\" VALUES (x'2A0100', x'350200');");
                      return t.databaseFailure("no such column: fr", 2);
                  }}),
    [](const auto& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    Input, Faults,
    testing::Values(
        FaultCase{"missing",
                  [](Faults& t, ChildOptions&) {
                      t.input = t.str(t.mods / "Gone.esp");
                      return t.readFailure("No such file or directory");
                  }},
        FaultCase{"a_folder",
                  [](Faults& t, ChildOptions&) {
                      t.input = t.str(t.mods / "Folder.esp");
                      fs::create_directories(t.input);
                      return t.readFailure("it is a folder");
                  }},
        FaultCase{"a_fifo_nobody_writes_to",
                  [](Faults& t, ChildOptions&) {
                      t.input = t.str(t.mods / "Pipe.esp");
                      if (::mkfifo(t.input.c_str(), 0644) != 0)
                          throw std::runtime_error("cannot make a fifo");
                      return t.readFailure("it is not a regular file");
                  }},
        FaultCase{"an_endless_device",
                  [](Faults& t, ChildOptions&) {
                      t.input = "/dev/zero";
                      return t.readFailure("it is not a regular file");
                  }},
        FaultCase{"larger_than_the_memory_a_dry_run_may_use",
                  [](Faults& t, ChildOptions& run) {
                      t.sparseInput("Huge.esp", 1024 * mebibyte);
                      run.addressSpaceLimit = 256 * mebibyte;
                      t.extra = {"--dry-run"};
                      return t.readFailure("the file (1073741824 bytes) does not fit in memory");
                  },
                  Needs::addressSpaceLimit},
        FaultCase{"over_4_GiB_and_larger_than_the_memory_a_dry_run_may_use",
                  [](Faults& t, ChildOptions& run) {
                      t.sparseInput("Over 4 GiB.esp", (4096 * mebibyte) + 7);
                      run.addressSpaceLimit = 512 * mebibyte;
                      t.extra = {"--dry-run"};
                      return t.readFailure("the file (4294967303 bytes) does not fit in memory");
                  },
                  Needs::addressSpaceLimit}),
    [](const auto& info) { return info.param.label; });

// A file whose every four bytes are a tag: the objects list needs twice the file's size on top of
// the file, so under a range of address-space limits the run meets the limit while reading, while
// splitting, or not at all. It never crashes; and wherever the program can start at all (a tiny
// plugin patches under the same limit), running out of memory is the run's own clear read error.
// The patch holds only a window of the plugin: a plugin larger than the memory the process may use
// (1 GiB under 256 MiB; over 4 GiB under 512 MiB) is patched whole, with a reference at its end.
TEST_F(CliTest, PatchesAPluginLargerThanTheMemoryItMayUse)
{
    if (addressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
    const Bytes tail = cellRecord("Old Mill", reference(0x12A, "bottle_01"));
    const Bytes patchedTail = cellRecord("Old Mill", reference(0x235, "bottle_01"));
    for (auto [size, limit] : {std::pair{1024 * mebibyte, 256 * mebibyte}, std::pair{4096 * mebibyte + 7, 512 * mebibyte}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes under " + std::to_string(limit) + " bytes");
        input = str(mods / "Huge.esp");
        output = str(app / "output" / "PATCHED Huge.esp");
        writeFile(input, header());
        fs::resize_file(input, size - tail.size());
        {
            std::ofstream file(input, std::ios::binary | std::ios::app);
            file.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
        }
        ChildOptions run = options(true);
        run.addressSpaceLimit = limit;
        run.timeout = std::chrono::seconds(120);
        ChildResult result = runChild(run);
        ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
        EXPECT_NE(result.out.find("\"rewritten\": 1, \"current_ref\": \"bottle_01\""), std::string::npos) << result.out;
        ASSERT_EQ(fs::file_size(output), size);
        std::ifstream written(output, std::ios::binary);
        Bytes start(header().size()), end(patchedTail.size());
        written.read(reinterpret_cast<char*>(start.data()), std::streamsize(start.size()));
        written.seekg(std::streamoff(size - patchedTail.size()));
        written.read(reinterpret_cast<char*>(end.data()), std::streamsize(end.size()));
        EXPECT_TRUE(start == header());
        EXPECT_TRUE(end == patchedTail);
        EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
        fs::remove(output);
        fs::remove(input);
    }
}

TEST_F(CliTest, RunsOutOfMemoryClearlyWhereverTheLimitFalls)
{
    if (addressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
    Bytes cells = header();
    for (int i = 0; i < (1 << 20); ++i)
        cells = std::move(cells) + bytes("CELL");
    const std::string tiny = input;
    const std::string big = str(mods / "Cells.esp");
    const std::string bigOutput = str(app / "output" / "PATCHED Cells.esp");
    writeFile(big, cells);
    writeFile(bigOutput, earlier);
    const std::string outOfMemory = "{\"input\": " + jsonText(big) + ", \"mode\": \"default\", \"dry_run\": false, \"error\": \"read\", \"message\": " +
                                    jsonText("cannot read file " + big + ": the file (" + std::to_string(cells.size()) +
                                             " bytes) does not fit in memory") +
                                    ", \"objects\": 0, \"processed\": 0}\n";
    int failed = 0;
    int succeeded = 0;
    for (unsigned long long limit : {8, 12, 16, 20, 24, 28, 32, 36, 40, 48, 56, 64, 96, 128, 256}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " MiB");
        input = tiny;
        ChildOptions run = options(true);
        run.addressSpaceLimit = limit * mebibyte;
        bool starts = runChild(run).exitCode == 0;
        input = big;
        run.args = options(true).args;
        ChildResult result = runChild(run);
        ASSERT_EQ(result.signal, 0) << result.err;
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(readFile(big), cells);
        EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
        if (result.exitCode == 0) {
            ++succeeded;
            EXPECT_EQ(readFile(bigOutput), cells);
            writeFile(bigOutput, earlier);
            continue;
        }
        ++failed;
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(readFile(bigOutput), earlier);
        if (starts) {
            EXPECT_EQ(result.out, outOfMemory) << result.err;
        } else {
            // Too little even for a tiny plugin: any clear failure, a JSON line or one message.
            bool jsonFailure = result.out.rfind("{\"input\": ", 0) == 0 && result.out.find("\"error\": ") != std::string::npos;
            bool message = result.err.rfind("quillmend-cli: error: ", 0) == 0 && result.err.find('\n') == result.err.size() - 1;
            EXPECT_TRUE(jsonFailure || message) << result.out << result.err;
        }
    }
    EXPECT_GT(failed, 0) << "no limit was low enough to matter";
    EXPECT_GT(succeeded, 0) << "no limit was high enough for the run";
}

// Offsets past 4 GiB: a sparse file whose cell and reference lie beyond 2^32, patched in a dry run
// (so nothing of that size is written). Needs about 4.5 GiB of memory; skipped on smaller machines,
// and in the sanitizer build, whose unoptimised scan of 4 GiB takes most of a minute.
TEST_F(CliTest, FindsAndRewritesAReferenceBeyond4GiB)
{
    if (addressSanitizer)
        GTEST_SKIP() << "the optimised build covers it; scanning 4 GiB under the sanitizers takes too long";
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long availableKiB = 0;
    while (meminfo >> key) {
        if (key == "MemAvailable:") {
            meminfo >> availableKiB;
            break;
        }
    }
    if (availableKiB < 12 * 1024 * 1024)
        GTEST_SKIP() << "needs 12 GiB of available memory, has " << availableKiB / 1024 << " MiB";
    constexpr std::uintmax_t beyond = (4096 * mebibyte) + 5;
    input = str(mods / "Beyond.esp");
    writeFile(input, header());
    Bytes tail = cellRecord("Old Mill") + reference(0x12A, "bottle_01");
    {
        std::fstream file(input, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(std::streamoff(beyond));
        file.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
    }
    ChildResult result = runChild(options(true, {"--dry-run"}));
    ASSERT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const char* field : {"\"objects\": 3", "\"rewritten\": 1", "\"old_index\": 298", "\"new_index\": 565"})
        EXPECT_NE(result.out.find(field), std::string::npos) << field << " in " << result.out;
    EXPECT_EQ(readFile(output), earlier);
}

// The run reads its input once, whole: what happens to the file afterwards, even while the run still
// works, does not reach the output. Best effort: the file is removed or replaced as soon as the run
// has it open, which is before or while it reads.
class InputChangesDuringTheRun : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        Bytes filler = subrecord("STAT", Bytes(16 * mebibyte, 0));
        plugin = plugin + filler;
        patched = patched + filler;
        writeFile(input, plugin);
    }
    // Waits until the child has the input open, or has ended.
    void waitUntilOpened(int pid) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        while (std::chrono::steady_clock::now() < deadline) {
            // A descriptor may close between the listing and reading its link: that says nothing
            // about the input, so only a listing that fails because the process is gone ends the wait.
            std::error_code listing;
            fs::directory_iterator fd(fds, listing);
            for (; !listing && fd != fs::directory_iterator(); fd.increment(listing)) {
                std::error_code link;
                if (fs::read_symlink(fd->path(), link) == fs::path(input))
                    return;
            }
            if (listing && !fs::exists(fds))
                return;
        }
    }
};

TEST_F(InputChangesDuringTheRun, RemovedInputGivesTheWholeOutput)
{
    ChildOptions run = options(true);
    run.whileRunning = [&](int pid) {
        waitUntilOpened(pid);
        fs::remove(input);
    };
    ChildResult result = runChild(run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(readFile(output) == patched);
    EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
}

TEST_F(InputChangesDuringTheRun, ReplacedInputGivesTheOutputOfWhatWasRead)
{
    Bytes replacement = header() + cellRecord("Old Mill") + reference(0x12A, "other_01");
    ChildOptions run = options(true);
    run.whileRunning = [&](int pid) {
        waitUntilOpened(pid);
        writeFile(str(mods / "next.esp"), replacement);
        fs::rename(mods / "next.esp", input);
    };
    ChildResult result = runChild(run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(readFile(output) == patched);
    EXPECT_TRUE(readFile(input) == replacement);
    EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
}

// A file whose size says 0 but that yields bytes when read (as files of /proc do): the run reads on
// to the real end, so its output is all of what it read.
TEST_F(CliTest, InputLargerThanItsMeasuredSizeIsReadToItsEnd)
{
    input = "/proc/" + std::to_string(::getpid()) + "/cmdline";
    Bytes content = readFile(input);
    ASSERT_EQ(fs::file_size(input), 0u);
    ASSERT_GE(content.size(), 4u);
    ChildResult result = runChild(options(false));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(app / "output" / "PATCHED cmdline"), content);
}

// Commits by another process while runs read the database: each run waits for the lock and reads
// one state of the database.
// A plugin of many cells has its tables read by a few reader connections too.
TEST_F(CliTest, CommitsOfAnotherProcessDoNotFailARun)
{
    std::string sql = "BEGIN;";
    Bytes many = header();
    for (int i = 0; i < 100; ++i) {
        std::string cell = "Cell " + std::to_string(i);
        sql += "CREATE TABLE \"" + cell + "\" (en, fr); INSERT INTO \"" + cell + "\" VALUES (x'2A0100', x'350200');";
        many = many + cellRecord(cell, reference(0x0100012A, "bottle_01"));
    }
    runSql(database, sql + "COMMIT;");
    const std::string manyInput = str(mods / "Many.esp");
    writeFile(manyInput, many);
    Committer committer(database);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ChildResult result = runChild(options(true));
        EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
        EXPECT_EQ(result.out, successLine(input, output));
        ChildOptions run = options(true);
        run.args.back() = manyInput;
        ChildResult manyResult = runChild(run);
        EXPECT_EQ(manyResult.exitCode, 0) << manyResult.err << manyResult.out;
        EXPECT_NE(manyResult.out.find("\"rewritten\": 100,"), std::string::npos) << manyResult.out;
    }
}

// Whether the process has ended (it is a zombie until the test reaps it), or is gone.
bool ended(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

class SignalDuringTheWrite : public CliTest, public testing::WithParamInterface<int> {};

// The signal is sent as soon as the run's temporary file is seen. A run may still finish first (its
// write is short): then it is tried again, up to a generous count; under load the write only lasts
// longer.
TEST_P(SignalDuringTheWrite, RemovesTheTemporaryFileAndEndsAsTheSignalDoes)
{
    const int signal = GetParam();
    Bytes filler = subrecord("STAT", Bytes(64 * mebibyte, 0x41));
    writeFile(input, plugin + filler);
    bool interrupted = false;
    for (int attempt = 0; attempt < 40 && !interrupted; ++attempt) {
        writeFile(output, earlier);
        ChildOptions run = options(false);
        run.whileRunning = [&](int pid) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline && !ended(pid)) {
                if (!temporaryFiles(app / "output").empty()) {
                    ::kill(pid, signal);
                    return;
                }
            }
        };
        ChildResult result = runChild(run);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(temporaryFiles(root()), std::vector<std::string>{});
        if (result.signal == signal) {
            interrupted = true;
            EXPECT_TRUE(readFile(output) == earlier);
        } else {
            ASSERT_EQ(result.exitCode, 0) << result.err;
        }
    }
    EXPECT_TRUE(interrupted) << "no run was still writing when its temporary file was seen";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheWrite, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "sigint" : info.param == SIGTERM ? "sigterm" : "sighup");
                         });

} // namespace
