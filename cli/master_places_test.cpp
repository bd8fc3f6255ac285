#include "cli/patch_command.h"
#include "cli/restore_command.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

namespace {

const SyntheticMasters& generated()
{
    static const SyntheticMasters masters = makeSyntheticMasters();
    return masters;
}
const SyntheticMasters& m = generated();

// The folders of ?userconfig? and ?userdata? in the test's home.
#if defined(_WIN32)
const std::string userConfig = "Documents/My Games/OpenMW";
const std::string userData = userConfig;
#else
const std::string userConfig = ".config/openmw";
const std::string userData = ".local/share/openmw";
#endif

Bytes text(const std::string& content)
{
    return Bytes(content.begin(), content.end());
}

// The variables the search for the game reads, set for one test and put back after it.
class ScopedEnvironment {
public:
    void set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        put(name, value);
    }
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            put(it->first, it->second);
    }

private:
    static void put(const char* name, const std::optional<std::string>& value)
    {
#if defined(_WIN32)
        _putenv_s(name, value ? value->c_str() : "");
#else
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
#endif
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

// Each case has its own home (its Wine prefix, its Steam folder, its openmw.cfg) and an application
// folder; the plugin is picked from a downloads folder that holds no master.
class MasterPlaces : public testing::Test {
public:
    void SetUp() override
    {
        environment.set("HOME", home.str());
        environment.set("XDG_CONFIG_HOME", home.file(".config"));
        environment.set("XDG_DATA_HOME", home.file(".local/share"));
        environment.set("WINEPREFIX", home.file("prefix"));
        environment.set("USERPROFILE", home.str());
        home.write("downloads/Everything.esp", m.everything);
    }
    CommandRun patch(std::vector<std::string> args, const std::string& openmwConfig)
    {
        args.insert(args.begin(), {"--app-dir", app.str(), "--openmw-cfg", openmwConfig});
        args.push_back(home.file("downloads/Everything.esp"));
        std::ostringstream out, err;
        int status = runPatchCommand(args, out, err);
        return {status, out.str(), err.str()};
    }
    Bytes output() const { return readFile(app.path() / "output" / "PATCHED Everything.esp"); }
    // Records the game's folder in the Wine prefix's registry, as `wine reg add ... /reg:32` writes
    // it: `installedPath` as the registry holds it, backslashes escaped.
    void recordGame(const std::string& installedPath)
    {
        home.write("prefix/system.reg",
                   text("WINE REGISTRY Version 2\n\n[Software\\\\Wow6432Node\\\\Bethesda Softworks\\\\Morrowind] 1799012929\n"
                        "\"Installed Path\"=\"" + installedPath + "\"\n"));
    }
    void writeMasters(const std::string& folder, bool french)
    {
        home.write(folder + "/Morrowind.esm", french ? m.morrowind.french : m.morrowind.english);
        home.write(folder + "/Tribunal.esm", french ? m.tribunal.french : m.tribunal.english);
    }

    ScopedEnvironment environment;
    TempFolder home;
    TempFolder app;
};

struct ConfigCase {
    const char* label;
    // Writes the case's files in `home`; gives the openmw.cfg the command is given.
    std::function<std::string(MasterPlaces&)> prepare;
    bool frenchOutput; // else the plugin unchanged (the English masters won)
};
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.label; }

class OpenmwConfigPlaces : public MasterPlaces, public testing::WithParamInterface<ConfigCase> {};

TEST_P(OpenmwConfigPlaces, GiveTheMastersOpenmwWouldLoad)
{
    const std::string config = GetParam().prepare(*this);
    const CommandRun run = patch({}, config);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(output(), GetParam().frenchOutput ? m.everythingFrench : m.everything) << run.out;
    EXPECT_NE(run.out.find("    found in a data= folder of the openmw.cfg read from " + config + "\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Configs, OpenmwConfigPlaces, testing::Values(
    ConfigCase{"the_later_data_folder_wins",
               [](MasterPlaces& t) {
                   t.writeMasters("english", false);
                   t.writeMasters("french", true);
                   t.home.write("cfg/openmw.cfg", text("data=\"" + t.home.file("english") + "\"\ndata=\"" + t.home.file("french") + "\"\n"));
                   return t.home.file("cfg/openmw.cfg");
               },
               true},
    ConfigCase{"the_later_data_folder_wins_the_other_way",
               [](MasterPlaces& t) {
                   t.writeMasters("english", false);
                   t.writeMasters("french", true);
                   t.home.write("cfg/openmw.cfg", text("data=\"" + t.home.file("french") + "\"\ndata=\"" + t.home.file("english") + "\"\n"));
                   return t.home.file("cfg/openmw.cfg");
               },
               false},
    ConfigCase{"a_relative_path_is_from_the_file",
               [](MasterPlaces& t) {
                   t.writeMasters("game/Data Files", true);
                   t.home.write("game/openmw.cfg", text("data=\"Data Files\"\r\n"));
                   return t.home.file("game/openmw.cfg");
               },
               true},
    ConfigCase{"a_chain_through_config",
               [](MasterPlaces& t) {
                   t.writeMasters("english", false);
                   t.writeMasters(userData + "/french", true);
                   t.home.write("game/openmw.cfg", text("data=\"" + t.home.file("english") + "\"\nconfig=\"?userconfig?\"\n"));
                   t.home.write(userConfig + "/openmw.cfg", text("data=\"?userdata?french\"\n"));
                   return t.home.file("game/openmw.cfg");
               },
               true},
    ConfigCase{"a_byte_order_mark",
               [](MasterPlaces& t) {
                   t.writeMasters("french", true);
                   t.home.write("cfg/openmw.cfg", text("\xEF\xBB\xBF" "data=\"" + t.home.file("french") + "\"\n"));
                   return t.home.file("cfg/openmw.cfg");
               },
               true}),
    [](const auto& info) { return std::string(info.param.label); });

#if !defined(_WIN32)
// The game recorded in the Wine prefix's registry (as `wine reg add ... /reg:32` writes it), its
// folders in another case than the record.
TEST_F(MasterPlaces, TheGameIsFoundThroughTheWinePrefixsRegistry)
{
    recordGame("C:\\\\Program Files (x86)\\\\Bethesda Softworks\\\\Morrowind\\\\");
    writeMasters("prefix/drive_c/Program Files (x86)/Bethesda Softworks/morrowind/Data Files", true);
    const CommandRun run = patch({}, home.file("no openmw.cfg"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(output(), m.everythingFrench);
    EXPECT_NE(run.out.find("    found in the game's folder in the registry of the Wine prefix, " + home.file("prefix/system.reg") + "\n"), std::string::npos)
        << run.out;
}

// The whole game as the system records it: `patch --install` and `restore` given no folder, run
// from elsewhere, take the game's Data Files.
TEST_F(MasterPlaces, TheRecordedGameIsInstalledAndRestoredWithNoFolderGiven)
{
    recordGame("C:\\\\Games\\\\Morrowind");
    const std::string files = "prefix/drive_c/Games/Morrowind/Data Files";
    writeMasters(files, true);
    home.write(files + "/Everything.esp", m.everything);
    home.write(files + "/French.esp", m.french);
    auto run = [](auto command, std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = command(args, out, err);
        return CommandRun{status, out.str(), err.str()};
    };
    CommandRun installed = run(runPatchCommand, {"--install", "--app-dir", app.str(), "--openmw-cfg", home.file("no openmw.cfg")});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(readFile(home.path() / files / "Everything.esp"), m.everythingFrench);
    EXPECT_EQ(readFile(home.path() / files / "French.esp"), m.french);
    CommandRun restored = run(runRestoreCommand, {});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(readFile(home.path() / files / "Everything.esp"), m.everything);
}

// With no game recorded, `--install` given nothing says where it looked.
TEST_F(MasterPlaces, InstallingNothingWithNoGameRecordedSaysWhereItLooked)
{
    home.write("prefix/system.reg", text("WINE REGISTRY Version 2\n"));
    std::ostringstream out, err;
    EXPECT_EQ(runPatchCommand({"--install", "--app-dir", app.str()}, out, err), 2);
    EXPECT_NE(err.str().find("records no game's Data Files: "), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(home.file("prefix/system.reg")), std::string::npos) << err.str();
}

TEST_F(MasterPlaces, TheGameIsFoundInASteamLibrary)
{
    home.write(".steam/steam/steamapps/libraryfolders.vdf",
               text("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + home.file("games") + "\"\n\t}\n}\n"));
    writeMasters("games/steamapps/common/Morrowind/Data Files", true);
    const CommandRun run = patch({"--json"}, home.file("no openmw.cfg"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(output(), m.everythingFrench);
    const std::string place = "{\"folder\": \"" + home.file("games/steamapps/common/Morrowind/Data Files") +
                              "\", \"place\": \"steam\", \"source\": \"" + home.file("games") + "\"}";
    EXPECT_NE(run.out.find("\"found_in\": [" + place + ", " + place + "]"),
              std::string::npos)
        << run.out;
}

// When a master is found nowhere, the report names every place it was looked in, and what gave none.
TEST_F(MasterPlaces, AMasterFoundNowhereNamesEveryPlaceSearched)
{
    home.write("prefix/system.reg", text("WINE REGISTRY Version 2\n"));
    home.write("cfg/openmw.cfg", text("data=\"" + home.file("mods") + "\"\n"));
    const CommandRun run = patch({"--data-dir", home.file("given")}, home.file("cfg/openmw.cfg"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("quillmend-cli: warning: " + home.file("downloads/Everything.esp") + ": its masters were looked for in " +
                           home.file("given") + " (--data-dir); " + home.file("downloads") + " (the plugin's folder); " + home.file("mods") +
                           " (a data= folder of the openmw.cfg read from " + home.file("cfg/openmw.cfg") + "); no Installed Path of Morrowind in " +
                           home.file("prefix/system.reg") + "; no Steam folder\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("  searched: " + home.file("given") + " (--data-dir); " + home.file("downloads") + " (the plugin's folder); " +
                           home.file("mods") + " (a data= folder of the openmw.cfg read from " + home.file("cfg/openmw.cfg") + ")\n" +
                           "  no Installed Path of Morrowind in " + home.file("prefix/system.reg") + "\n" + "  no Steam folder\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("quillmend-cli: warning: " + home.file("downloads/Everything.esp") + ": cannot list --data-dir " + home.file("given") + ": "), std::string::npos) << run.err;
}
// Two files whose names differ from the master's only in case: one is taken, and the warning names both.
TEST_F(MasterPlaces, TwoFilesAlikeButForCaseAreBothNamed)
{
    home.write("downloads/MORROWIND.ESM", m.morrowind.french);
    home.write("downloads/morrowind.esm", m.morrowind.french);
    home.write("downloads/Tribunal.esm", m.tribunal.french);
    const CommandRun run = patch({}, home.file("no openmw.cfg"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(output(), m.everythingFrench);
    EXPECT_NE(run.err.find("quillmend-cli: warning: " + home.file("downloads/Everything.esp") + ": Morrowind.esm: 2 files differ from the name only in case (" +
                           home.file("downloads/MORROWIND.ESM") + ", " + home.file("downloads/morrowind.esm") + "); " +
                           home.file("downloads/MORROWIND.ESM") + " is taken\n"),
              std::string::npos)
        << run.err;
}
#endif

} // namespace
