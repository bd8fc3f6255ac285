#include "lib/masters/game_folders.h"

#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

Bytes text(const std::string& content)
{
    return Bytes(content.begin(), content.end());
}

// A system.reg as Wine writes one (wine reg add ... /reg:32 in a 64-bit prefix).
const std::string wineRegistry =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to REGISTRY\\\\Machine\n\n#arch=win64\n\n"
    "[Software\\\\Wow6432Node\\\\Bethesda Softworks\\\\Morrowind] 1799012929\n"
    "#time=1dd9bcc37981ad8\n"
    "\"Installed Path\"=\"C:\\\\Jeux\\\\Morrowind \\xe9t\\xe9 \\\"x\\\"\\\\\"\n"
    "\"Other\"=dword:00000001\n\n"
    "[Software\\\\Wow6432Node\\\\Other] 1799012929\n"
    "\"Installed Path\"=\"C:\\\\Wrong\"\n";

struct RegistryCase {
    const char* label;
    std::string text;
    const char* key;
    const char* value;
    std::optional<std::string> expected;
};
void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.label; }

class WineRegistryTest : public testing::TestWithParam<RegistryCase> {};

TEST_P(WineRegistryTest, ReadsTheValueAsWineWroteIt)
{
    EXPECT_EQ(wineRegistryValue(GetParam().text, GetParam().key, GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, WineRegistryTest, testing::Values(
    RegistryCase{"escapes_and_accents", wineRegistry, "Software\\Wow6432Node\\Bethesda Softworks\\Morrowind", "Installed Path",
                 "C:\\Jeux\\Morrowind \xC3\xA9t\xC3\xA9 \"x\"\\"},
    RegistryCase{"names_without_regard_to_case", wineRegistry, "software\\WOW6432NODE\\bethesda softworks\\morrowind", "installed path",
                 "C:\\Jeux\\Morrowind \xC3\xA9t\xC3\xA9 \"x\"\\"},
    RegistryCase{"only_in_its_own_key", wineRegistry, "Software\\Bethesda Softworks\\Morrowind", "Installed Path", std::nullopt},
    RegistryCase{"not_a_string", wineRegistry, "Software\\Wow6432Node\\Bethesda Softworks\\Morrowind", "Other", std::nullopt},
    RegistryCase{"expandable_crlf_octal_and_four_hex_digits",
                 "[A\\\\B] 1\r\n\"V\"=str(2):\"x\\0011\\x00e9a\\tb\"\r\n", "A\\B", "V", "x\x01" "1\xC3\xA9" "a\tb"},
    RegistryCase{"utf16_pairs_and_lone_halves", "[A] 1\n\"V\"=\"\\xd83d\\xde00\\xdc00.\\xd800\"\n", "A", "V",
                 "\xF0\x9F\x98\x80\xEF\xBF\xBD.\xEF\xBF\xBD"},
    RegistryCase{"an_unended_text_is_none", "[A] 1\n\"V\"=\"open", "A", "V", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

struct VdfCase {
    const char* label;
    std::string vdf;
    std::vector<std::string> libraries;
};
void PrintTo(const VdfCase& c, std::ostream* out) { *out << c.label; }

class SteamLibrariesTest : public testing::TestWithParam<VdfCase> {};

TEST_P(SteamLibrariesTest, ListsEachLibraryInOrder)
{
    EXPECT_EQ(steamLibraryFolders(GetParam().vdf), GetParam().libraries);
}

INSTANTIATE_TEST_SUITE_P(Files, SteamLibrariesTest, testing::Values(
    VdfCase{"current_form",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/p/.local/share/Steam\"\n\t\t\"label\"\t\t\"\"\n"
            "\t\t\"apps\"\n\t\t{\n\t\t\t\"22320\"\t\t\"123\"\n\t\t}\n\t}\n"
            "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\Steam \\\"Library\\\"\"\n\t}\n}\n",
            {"/home/p/.local/share/Steam", "D:\\Steam \"Library\""}},
    VdfCase{"older_form", "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1\"\n\t\"1\"\t\t\"/mnt/games\"\n}\n", {"/mnt/games"}},
    VdfCase{"a_path_elsewhere_is_no_library", "\"other\" { \"0\" { \"path\" \"/x\" } }\n\"libraryfolders\" { \"0\" { \"apps\" { \"path\" \"/y\" } } }",
            {}},
    VdfCase{"comments_and_an_unended_file", "// a comment\n\"libraryfolders\" { \"0\" { \"path\" \"/z\" } \"1\" { \"path\" \"/w", {"/z", "/w"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Each place of a fake home: a Wine prefix whose registry names the game (its folders in another
// case than the path), and a Steam folder whose second library holds it too.
TEST(GameFolders, AreFoundThroughTheWinePrefixAndEverySteamLibrary)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Wine prefix and Steam's own folders are Linux's records of the game";
#endif
    TempFolder home;
    home.write("wine/system.reg", text(wineRegistry));
    std::filesystem::create_directories(home.path() / "wine/drive_c/jeux/MORROWIND \xC3\xA9t\xC3\xA9 \"x\"/data files");
    std::filesystem::create_directories(home.path() / "wine/dosdevices");
    std::filesystem::create_directory_symlink("../drive_c", home.path() / "wine/dosdevices/c:");
    home.write("steam/steamapps/libraryfolders.vdf",
               text("\"libraryfolders\" { \"0\" { \"path\" \"" + home.str() + "/steam\" } \"1\" { \"path\" \"" + home.str() +
                    "/library\" } \"2\" { \"path\" \"" + home.str() + "/gone\" } }"));
    std::filesystem::create_directories(home.path() / "library/steamapps/common/Morrowind/Data Files");

    const GameSearch search = findGameFolders({home.file("wine"), {home.file("steam"), home.file("steam"), home.file("no steam")}});
    ASSERT_EQ(search.folders.size(), 2u);
    EXPECT_EQ(search.folders[0].dataFiles, home.file("wine/dosdevices/c:/jeux/MORROWIND \xC3\xA9t\xC3\xA9 \"x\"/data files"));
    EXPECT_EQ(search.folders[0].kind, GamePlaceKind::wineRegistry);
    EXPECT_EQ(search.folders[0].source, home.file("wine/system.reg"));
    EXPECT_EQ(search.folders[1].dataFiles, home.file("library/steamapps/common/Morrowind/Data Files"));
    EXPECT_EQ(search.folders[1].kind, GamePlaceKind::steam);
    EXPECT_EQ(search.folders[1].source, home.file("library"));
    EXPECT_EQ(search.empty, (std::vector<std::string>{"no Morrowind in the Steam library " + home.file("steam"),
                                                      "no Morrowind in the Steam library " + home.file("gone")}));
}

TEST(GameFolders, SayWhatGaveNone)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Wine prefix is Linux's record of the game";
#endif
    TempFolder home;
    EXPECT_EQ(findGameFolders({home.file("wine"), {home.file("steam")}}).empty,
              (std::vector<std::string>{"no " + home.file("wine/system.reg"), "no Steam folder"}));
    home.write("wine/system.reg", text("WINE REGISTRY Version 2\n"));
    EXPECT_EQ(findGameFolders({home.file("wine"), {}}).empty,
              (std::vector<std::string>{"no Installed Path of Morrowind in " + home.file("wine/system.reg"), "no Steam folder"}));
    home.write("wine/system.reg", text("[Software\\\\Bethesda Softworks\\\\Morrowind] 1\n\"Installed Path\"=\"C:\\\\Games\\\\MW\"\n"));
    std::filesystem::create_directories(home.path() / "wine/drive_c/Games/MW");
    EXPECT_EQ(findGameFolders({home.file("wine"), {}}).empty,
              (std::vector<std::string>{"no Data Files in " + home.file("wine/drive_c/Games/MW") + " (the Installed Path in " +
                                            home.file("wine/system.reg") + ")",
                                        "no Steam folder"}));
}

TEST(GameFolders, AWindowsPathNeedsADriveLetter)
{
    EXPECT_EQ(winePrefixPath("/p", "\\Games\\MW"), std::nullopt);
    EXPECT_EQ(winePrefixPath("/p", "Games"), std::nullopt);
}

} // namespace
