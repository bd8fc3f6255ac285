#include "lib/masters/masters_patch.h"

#include "lib/files/patch_error.h"
#include "testing/record_writer.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

struct BadMasterCase {
    const char* label;
    // Puts a master that cannot be used at `path`.
    std::function<void(const fs::path& path)> arrange;
    PatchProblem problem;
    std::string detail; // after the master's path, for a damaged one
};
void PrintTo(const BadMasterCase& c, std::ostream* out) { *out << c.label; }

class BadMaster : public testing::TestWithParam<BadMasterCase> {};

// The failure says what is wrong as a value the window reads, and in the words the command line shows.
TEST_P(BadMaster, FailsThePlanWithItsProblem)
{
    const BadMasterCase& c = GetParam();
    TempFolder folder;
    const fs::path master = folder.path() / "Morrowind.esm";
    c.arrange(master);
    RecordBuilder cell("CELL");
    cell.text("NAME", "Old Mill").raw("DATA", cellData(true));
    addReference(cell, {.frmr = 0x01000007, .id = "barrel_01"});
    const Bytes plugin = joined(headerRecord(0, "", "", 1, {{"Morrowind.esm", 100}}), cell.build());
    const std::string pluginPath = folder.file("Old Mill.esp");
    try {
        planFromMasters(pluginPath, plugin, MastersOptions{{folder.str()}, ""});
        FAIL() << "the plan was made";
    } catch (const PatchError& error) {
        EXPECT_EQ(error.kind(), PatchErrorKind::master);
        EXPECT_EQ(error.failure().problem, c.problem);
        EXPECT_EQ(error.failure().master, master.string());
        const std::string detail = c.problem == PatchProblem::damaged ? "it is cut short or damaged: " + master.string() + c.detail : c.detail;
        EXPECT_EQ(error.what(), "master " + master.string() + " of " + pluginPath + ": " + detail);
    }
}

std::vector<BadMasterCase> badMasters()
{
    std::vector<BadMasterCase> cases{
        {"empty", [](const fs::path& path) { writeFile(path, {}); }, PatchProblem::empty, "it is empty, not a TES3 file"},
        {"not_tes3", [](const fs::path& path) { writeFile(path, textBytes("TES4 and more")); }, PatchProblem::notTes3, "it is not a TES3 file"},
        {"shorter_than_a_type", [](const fs::path& path) { writeFile(path, textBytes("TE")); }, PatchProblem::notTes3, "it is not a TES3 file"},
        {"cut_short", [](const fs::path& path) { writeFile(path, textBytes(std::string_view("TES3\x08\0\0\0", 8))); }, PatchProblem::damaged,
         ": record 0 (TES3) at offset 0x0: the record header needs 16 bytes, only 8 are left in the file"},
    };
#ifndef _WIN32
    // Windows refuses to open a folder as a file at all: that master is one that cannot be read.
    cases.push_back({"a_folder", [](const fs::path& path) { fs::create_directories(path); }, PatchProblem::isFolder, "it is a folder"});
    cases.push_back({"a_fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, PatchProblem::notRegular,
                     "it is not a regular file"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Masters, BadMaster, testing::ValuesIn(badMasters()), [](const auto& info) { return std::string(info.param.label); });

} // namespace
