#include "lib/masters/master_files.h"

#include "lib/records/record_reader.h"
#include "testing/record_writer.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct ConfigCase {
    const char* label;
    const char* config;
    std::vector<std::string> folders;
};
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.label; }

class OpenmwConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(OpenmwConfig, GivesTheDataFoldersInOrder)
{
    EXPECT_EQ(openmwDataFolders(GetParam().config), GetParam().folders);
}

INSTANTIATE_TEST_SUITE_P(Lines, OpenmwConfig, testing::Values(
    ConfigCase{"quoted_and_plain", "data=\"/games/Morrowind/Data Files\"\ncontent=Morrowind.esm\ndata=/mods/one\n",
               {"/games/Morrowind/Data Files", "/mods/one"}},
    ConfigCase{"escapes_inside_quotes", "data=\"/mods/a&&b &\"c&\"\"\r\n", {"/mods/a&b \"c\""}},
    ConfigCase{"spaces_around_the_sign", "  data = \"C:\\Games\\Data Files\"  \n", {"C:\\Games\\Data Files"}},
    ConfigCase{"other_keys_and_empty_values", "data-local=\"/x\"\nresources=/r\ndata=\ndata=\"\"\n# data=/commented\n", {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MasterFiles, AreLookedForInTheGivenFoldersThenBesideThePluginThenInTheConfig)
{
    TempFolder root;
    root.write("given/Tribunal.esm", {'T'});
    root.write("plugins/Mod.esp", {'P'});
    root.write("plugins/morrowind.ESM", {'M'});
    root.write("plugins/Tribunal.esm", {'t'});
    const std::string config = "data=\"" + root.file("openmw data") + "\"\n";
    root.write("config/openmw.cfg", Bytes(config.begin(), config.end()));
    root.write("openmw data/Bloodmoon.esm", {'B'});
    auto folders = masterFolders({root.file("given")}, root.file("plugins/Mod.esp"), root.file("config/openmw.cfg"));
    ASSERT_EQ(folders, (std::vector<std::string>{root.file("given"), root.file("plugins"), root.file("openmw data")}));

    EXPECT_EQ(findMaster("Tribunal.esm", folders), root.file("given/Tribunal.esm"));
    EXPECT_EQ(findMaster("Morrowind.esm", folders), root.file("plugins/morrowind.ESM")); // letter case ignored, as the game does
    EXPECT_EQ(findMaster("Bloodmoon.esm", folders), root.file("openmw data/Bloodmoon.esm"));
    EXPECT_EQ(findMaster("Missing.esm", folders), std::nullopt);
    // A name is a file of the folder, never a path that leads out of it.
    EXPECT_EQ(findMaster("../plugins/Mod.esp", {root.file("given")}), std::nullopt);
    EXPECT_EQ(findMaster("C:Mod.esp", {root.file("given")}), std::nullopt); // on Windows, a file of the drive's own folder
    EXPECT_EQ(masterFolders({}, root.file("plugins/Mod.esp"), root.file("no such.cfg")), (std::vector<std::string>{root.file("plugins")}));
}

// openmw.cfg's folders come after the plugin's own, the one OpenMW gives priority (the later) first;
// each place says what named it, and a master found is known by its place.
TEST(MasterFiles, TheSearchGivesOpenmwsLaterFolderFirstAndSaysWhatNamedEachPlace)
{
    TempFolder root;
    const std::string config = "data=\"" + root.file("early") + "\"\ndata=late\n";
    root.write("config/openmw.cfg", Bytes(config.begin(), config.end()));
    root.write("early/Morrowind.esm", {'E'});
    root.write("config/late/Morrowind.esm", {'L'});
    const MasterSearch search = masterSearch({root.file("given")}, root.file("plugins/Mod.esp"), root.file("config/openmw.cfg"));
    ASSERT_GE(search.places.size(), 4u);
    std::vector<std::pair<std::string, MasterPlaceKind>> first;
    for (std::size_t k = 0; k < 4; ++k)
        first.emplace_back(search.places[k].folder, search.places[k].kind);
    EXPECT_EQ(first, (std::vector<std::pair<std::string, MasterPlaceKind>>{{root.file("given"), MasterPlaceKind::dataDir},
                                                                           {root.file("plugins"), MasterPlaceKind::pluginFolder},
                                                                           {root.file("config/late"), MasterPlaceKind::openmwConfig},
                                                                           {root.file("early"), MasterPlaceKind::openmwConfig}}));
    EXPECT_EQ(search.places[2].source, root.file("config/openmw.cfg"));
    EXPECT_EQ(search.warnings.size(), 1u); // the --data-dir that does not exist
    const auto found = findMaster("Morrowind.esm", masterFolders({}, root.file("plugins/Mod.esp"), root.file("config/openmw.cfg")));
    ASSERT_EQ(found, root.file("config/late/Morrowind.esm"));
    EXPECT_EQ(placeOf(*found, search.places)->folder, root.file("config/late"));
    EXPECT_EQ(placeOf(root.file("elsewhere/Morrowind.esm"), search.places), std::nullopt);
}

TEST(MasterFiles, TheHeaderGivesEachMasterWithItsSizeAndWhereTheSizeLies)
{
    ByteVector plugin = headerRecord(0, "a", "b", 0, {{"Morrowind.esm", 79837557}, {"Tribunal.esm", 4565686}});
    auto masters = readMasterList("Mod.esp", plugin);
    ASSERT_EQ(masters.size(), 2u);
    EXPECT_EQ(masters[0].name, "Morrowind.esm");
    EXPECT_EQ(masters[0].size, 79837557u);
    EXPECT_EQ(masters[1].size, 4565686u);
    ASSERT_TRUE(masters[1].sizeOffset);
    EXPECT_EQ(readU32(plugin, *masters[1].sizeOffset), 4565686u);
    EXPECT_TRUE(readMasterList("Mod.esp", RecordBuilder("CELL").raw("DATA", cellData(true)).build()).empty());

    TempFolder folder;
    folder.write("Mod.esp", plugin);
    folder.write("Morrowind.esm", {'M'});
    auto located = locateMasters(folder.file("Mod.esp"), {folder.str()});
    ASSERT_EQ(located.size(), 2u);
    EXPECT_EQ(located[0].path, folder.file("Morrowind.esm"));
    EXPECT_EQ(located[1].path, std::nullopt);
}

} // namespace
