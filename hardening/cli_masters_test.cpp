#include "hardening/cli_fixture.h"
#include "lib/records/record_reader.h"
#include "testing/record_writer.h"

#include <array>
#include <functional>

#include <sys/stat.h>

// The run of a plugin whose tables come from its masters, through the real quillmend-cli. A master
// found that cannot be used fails the plugin: exit status 1, an error of kind master that names the
// master and says what is wrong with it, and the input, an earlier output and the master as they
// were. A master not found leaves its references as they are and is reported; the others are used.

namespace {

// One reference of a master: its index in the English edition and where it lies.
struct Placed {
    std::uint32_t index;
    std::string id;
    std::array<float, 3> position;
};

const std::vector<Placed> millReferences = {{0x12A, "bottle_01", {1, 2, 3}}, {0x12B, "chair_01", {100, 0, 0}}, {0x12C, "table_01", {0, 200, 0}}};

// The French edition numbers the mill's references differently.
constexpr std::uint32_t frenchShift = 0x400;

// A reference of master 2 (Tribunal.esm) in the plugin's mill.
const Placed tribunalCrate = {0x02000777, "tr_crate_01", {30, 30, 0}};

// An interior that holds the mill's references, each with `masterByte` in its FRMR and its index
// moved by `shift`, then `more` as they are.
Bytes interior(std::string_view name, std::uint8_t masterByte, std::uint32_t shift, const std::vector<Placed>& more = {})
{
    RecordBuilder cell("CELL");
    cell.text("NAME", name).raw("DATA", cellData(true));
    for (const Placed& placed : millReferences)
        addReference(cell, ReferenceSpec{std::uint32_t(masterByte) << 24 | (placed.index + shift), placed.id, placed.position});
    for (const Placed& placed : more)
        addReference(cell, ReferenceSpec{placed.index, placed.id, placed.position});
    return cell.build();
}

using Masters = std::vector<std::pair<std::string, std::uint64_t>>;

Bytes pluginOf(const Masters& masters, std::string_view cellName, std::uint32_t shift, const std::vector<Placed>& more = {})
{
    return headerRecord(0, "author", "a plugin", 2, masters) + interior(cellName, 1, shift, more);
}

// Folders anyone may enter and read: a run as the user nobody reads its inputs.
void openFolder(const fs::path& folder)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
}

class MastersTest : public CliTest {
public:
    void SetUp() override
    {
        CliTest::SetUp();
        // No table of the plugin's cells: they come from its masters.
        runSql(database, "DROP TABLE \"Old Mill\"");
        data = root() / "data";
        openFolder(data);
        french = headerRecord(1, "auteur", "le jeu", 1) + interior("Vieux moulin", 0, frenchShift);
        plugin = pluginOf({{"Morrowind.esm", 79837557}}, "Old Mill", 0);
        patched = pluginOf({{"Morrowind.esm", french.size()}}, "Vieux moulin", frenchShift);
        writeFile(input, plugin);
        masterPath = str(data / "Morrowind.esm");
        writeFile(masterPath, french);
        extra = {"--data-dir", str(data), "--openmw-cfg", str(root() / "no openmw.cfg")};
    }

    Failure masterFailure(const std::string& detail) const
    {
        return {"master", "master " + masterPath + " of " + input + ": " + detail, std::nullopt, 0, 0};
    }

    fs::path data;
    Bytes french;
    std::string masterPath;
};

struct BadMaster {
    std::string label;
    // Puts the master in place and returns what the run must say is wrong with it.
    std::function<std::string(MastersTest&)> arrange;
    bool needsPermissions = false;
};

void PrintTo(const BadMaster& bad, std::ostream* out)
{
    *out << bad.label;
}

class BadMasters : public MastersTest, public testing::WithParamInterface<BadMaster> {};

// With an earlier output and without one: neither run writes anything.
TEST_P(BadMasters, FailThePluginAndLeaveEverythingAsItWas)
{
    const BadMaster& bad = GetParam();
    Failure failure = masterFailure(bad.arrange(*this));
    ChildOptions run;
    run.timeout = std::chrono::seconds(20);
    if (bad.needsPermissions && runningAsRoot()) {
        // Permissions do not stop root: the run is made as the user nobody instead.
        run.unprivileged = true;
        ChildOptions probe = run;
        probe.args = options(true, extra).args;
        if (runChild(probe).couldNotStart)
            GTEST_SKIP() << "running as root and the CLI cannot be started as the user nobody";
    }
    {
        SCOPED_TRACE("with an earlier output");
        expectCleanFailure(run, failure);
    }
    fs::remove(output);
    {
        SCOPED_TRACE("without an earlier output");
        expectCleanFailure(run, failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masters, BadMasters,
    testing::Values(
        BadMaster{"not_a_tes3_file",
                  [](MastersTest& t) {
                      writeFile(t.masterPath, bytes("Morrowind, the French edition (a text file)"));
                      return std::string("it is not a TES3 file");
                  }},
        BadMaster{"empty",
                  [](MastersTest& t) {
                      writeFile(t.masterPath, {});
                      return std::string("it is empty, not a TES3 file");
                  }},
        BadMaster{"a_record_runs_past_its_end",
                  [](MastersTest& t) {
                      writeFile(t.masterPath, t.french + bytes("CELL") + u32(1000) + u32(0) + u32(0) + bytes("NAME"));
                      return "it is cut short or damaged: " + t.masterPath + ": record 2 (CELL) at offset " + hexOffset(t.french.size()) +
                             ": its data of 1000 bytes runs past the end of the file (4 bytes are left)";
                  }},
        BadMaster{"cut_short_in_its_header",
                  [](MastersTest& t) {
                      writeFile(t.masterPath, Bytes(t.french.begin(), t.french.begin() + 10));
                      return "it is cut short or damaged: " + t.masterPath +
                             ": record 0 (TES3) at offset 0x0: the record header needs 16 bytes, only 10 are left in the file";
                  }},
        BadMaster{"a_cell_without_a_whole_data",
                  [](MastersTest& t) {
                      Bytes header = headerRecord(1, "auteur", "le jeu", 1);
                      writeFile(t.masterPath, header + RecordBuilder("CELL").text("NAME", "Vieux moulin").raw("DATA", Bytes(8, 1)).build());
                      return "it is cut short or damaged: " + t.masterPath + ": record 1 (CELL) at offset " + hexOffset(header.size()) +
                             ": subrecord DATA at offset " + hexOffset(header.size() + 16 + 8 + 13) + " holds 8 bytes, not 12";
                  }},
        BadMaster{"a_folder_of_its_name",
                  [](MastersTest& t) {
                      fs::remove(t.masterPath);
                      writeFile(fs::path(t.masterPath) / "Morrowind.esm", t.french);
                      return std::string("it is a folder");
                  }},
        BadMaster{"a_fifo_of_its_name",
                  [](MastersTest& t) {
                      fs::remove(t.masterPath);
                      if (::mkfifo(t.masterPath.c_str(), 0644) != 0)
                          throw std::runtime_error("cannot make a fifo");
                      return std::string("it is not a regular file");
                  }},
        BadMaster{"unreadable",
                  [](MastersTest& t) {
                      fs::permissions(t.masterPath, fs::perms::none);
                      return std::string("Permission denied");
                  },
                  true}),
    [](const auto& info) { return info.param.label; });

// Where a master is looked for: each --data-dir, the plugin's own folder, then the data= folders of
// openmw.cfg; in each, its name without regard to ASCII case.
struct Lookup {
    std::string label;
    // Puts the master (and what must not be taken for it) in place; returns its path.
    std::function<std::string(MastersTest&)> arrange;
};

void PrintTo(const Lookup& lookup, std::ostream* out)
{
    *out << lookup.label;
}

class MasterLookup : public MastersTest, public testing::WithParamInterface<Lookup> {};

TEST_P(MasterLookup, FindsTheMasterAndRenumbersFromIt)
{
    fs::remove(masterPath);
    const std::string found = GetParam().arrange(*this);
    ChildResult result = runChild(options(true, extra));
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_NE(result.out.find("\"source\": \"masters\", \"masters\": [{\"name\": \"Morrowind.esm\", \"path\": " + jsonText(found) +
                              ", \"size\": " + std::to_string(french.size()) + ", \"header_size\": 79837557, \"references\": 3, "
                              "\"resolved\": 3, \"changed\": 3, \"unresolved\": {}}]"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(readFile(output) == patched);
    EXPECT_TRUE(readFile(input) == plugin);
}

INSTANTIATE_TEST_SUITE_P(
    Masters, MasterLookup,
    testing::Values(
        Lookup{"in_the_data_dir_in_lower_case",
               [](MastersTest& t) {
                   writeFile(t.data / "morrowind.esm", t.french);
                   return t.str(t.data / "morrowind.esm");
               }},
        Lookup{"beside_the_plugin_in_upper_case",
               [](MastersTest& t) {
                   writeFile(t.mods / "MORROWIND.ESM", t.french);
                   return t.str(t.mods / "MORROWIND.ESM");
               }},
        Lookup{"in_the_data_dir_before_beside_the_plugin",
               [](MastersTest& t) {
                   writeFile(t.mods / "Morrowind.esm", bytes("not the master the run takes"));
                   writeFile(t.data / "Morrowind.ESM", t.french);
                   return t.str(t.data / "Morrowind.ESM");
               }},
        Lookup{"in_a_data_folder_of_openmw_cfg",
               [](MastersTest& t) {
                   const fs::path game = t.root() / "game & data";
                   writeFile(game / "Morrowind.esm", t.french);
                   const fs::path config = t.root() / "openmw.cfg";
                   // A quoted value escapes & as &&.
                   std::string quoted = t.str(game);
                   quoted.replace(quoted.find('&'), 1, "&&");
                   writeFile(config, bytes("data=" + t.str(t.data) + "\ndata=\"" + quoted + "\"\n"));
                   t.extra = {"--data-dir", t.str(t.data), "--openmw-cfg", t.str(config)};
                   return t.str(game / "Morrowind.esm");
               }}),
    [](const auto& info) { return info.param.label; });

// A master the header names and no folder holds: its references stay as they are and the report
// names it without a path; the one found is used all the same.
TEST_F(MastersTest, AMasterNotFoundLeavesItsReferencesAndTheOthersAreUsed)
{
    plugin = pluginOf({{"Morrowind.esm", 79837557}, {"Tribunal.esm", 4242}}, "Old Mill", 0, {tribunalCrate});
    patched = pluginOf({{"Morrowind.esm", french.size()}, {"Tribunal.esm", 4242}}, "Vieux moulin", frenchShift, {tribunalCrate});
    writeFile(input, plugin);
    ChildResult result = runChild(options(true, extra));
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    const std::size_t cellName = headerRecord(0, "author", "a plugin", 2, {{"Morrowind.esm", 0}, {"Tribunal.esm", 0}}).size() + 16;
    EXPECT_EQ(result.out,
              "{\"input\": " + jsonText(input) + ", \"output\": " + jsonText(output) +
                  ", \"mode\": \"default\", \"dry_run\": false, \"objects\": 6, \"processed\": 6, \"rewritten\": 3, "
                  "\"current_ref\": \"table_01\", \"source\": \"masters\", \"masters\": [{\"name\": \"Morrowind.esm\", \"path\": " +
                  jsonText(masterPath) + ", \"size\": " + std::to_string(french.size()) +
                  ", \"header_size\": 79837557, \"references\": 3, \"resolved\": 3, \"changed\": 3, \"unresolved\": {}}, "
                  "{\"name\": \"Tribunal.esm\", \"path\": null, \"size\": null, \"header_size\": 4242, \"references\": 1, "
                  "\"resolved\": 0, \"changed\": 0, \"unresolved\": {\"master_not_found\": 1}}], \"moved\": 0, \"header_sizes\": 1, "
                  "\"changed\": true, \"french_names\": {\"cells\": 1, \"path_grids\": 0, \"doors\": 0, \"move_targets\": 0, "
                  "\"travel\": 0, \"ai_packages\": 0, \"dialogue_cells\": 0, \"not_cells\": 0, \"result_texts\": 0, \"renames\": "
                  "[{\"kind\": \"cell\", \"record\": 1, \"offset\": " +
                  std::to_string(cellName) + ", \"en\": \"Old Mill\", \"fr\": \"Vieux moulin\"}], \"mentions\": []}, " +
                  "\"found_in\": [{\"folder\": " + jsonText(str(data)) + ", \"place\": \"data_dir\", \"source\": \"\"}, null]}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(readFile(output) == patched);
    EXPECT_TRUE(readFile(input) == plugin);
}

} // namespace
