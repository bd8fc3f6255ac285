#include "cli/backup_manifest.h"
#include "cli/file_times.h"
#include "cli/install_command.h"
#include "cli/patch_command.h"
#include "cli/restore_command.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const SyntheticMasters& generated()
{
    static const SyntheticMasters masters = makeSyntheticMasters();
    return masters;
}
const SyntheticMasters& m = generated();

// A plugin of a TES3 header alone, naming these masters with these sizes.
Bytes headerOnly(const std::vector<std::pair<std::string, std::uint64_t>>& masters)
{
    Bytes out;
    RecordWriter writer(out);
    writer.begin("TES3");
    writer.sub("HEDR", 300);
    for (const auto& [name, size] : masters) {
        writer.text("MAST", name);
        const std::size_t at = writer.sub("DATA", 8);
        for (int i = 0; i < 8; ++i)
            out[at + std::size_t(i)] = std::uint8_t(size >> (8 * i));
    }
    writer.end();
    return out;
}

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

FileTimes timesOf(const fs::path& path)
{
    std::string problem;
    auto times = readFileTimes(path.string(), problem);
    EXPECT_TRUE(times) << problem;
    return times.value_or(FileTimes{});
}

// A Data Files folder of a game with the French masters, and the command run on it from elsewhere.
class Install : public testing::Test {
protected:
    fs::path files() const { return game.path() / "Data Files"; }
    std::string file(const std::string& name) const { return (files() / name).string(); }

    // Writes the plugins, each with its own times: a modification time in the past (as a load
    // order has them) and an access time after it, within the day, which reading leaves alone.
    void writePlugins(const std::vector<std::pair<std::string, Bytes>>& plugins)
    {
        game.write("Data Files/Morrowind.esm", m.morrowind.french);
        game.write("Data Files/Tribunal.esm", m.tribunal.french);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::int64_t second = 0;
        for (const auto& [name, bytes] : plugins) {
            game.write("Data Files/" + name, bytes);
            ++second;
            const FileTimes times{1262304000000000000 + second * 86400000000123, now - 3600000000000 + second * 1000000000};
            std::string problem;
            ASSERT_TRUE(setFileTimes(file(name), times, problem)) << problem;
            const FileTimes kept = timesOf(files() / name); // as precise as the file system keeps them
            before[name] = {bytes, kept.modifiedNs};
            accessedBefore[name] = kept.accessedNs;
        }
    }
    CommandRun patch(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--install", "--app-dir", app.str(), "--openmw-cfg", app.file("no openmw.cfg")});
        std::ostringstream out, err;
        const int status = runPatchCommand(args, out, err);
        return {status, out.str(), err.str()};
    }
    CommandRun restore(std::vector<std::string> args)
    {
        std::ostringstream out, err;
        const int status = runRestoreCommand(args, out, err);
        return {status, out.str(), err.str()};
    }
    // Each plugin's bytes and modification time now.
    std::map<std::string, std::pair<Bytes, std::int64_t>> now() const
    {
        std::map<std::string, std::pair<Bytes, std::int64_t>> state;
        for (const auto& [name, was] : before)
            state[name] = {readFile(files() / name), timesOf(files() / name).modifiedNs};
        return state;
    }
    // The access times of these plugins, which reading them may change: asked before they are read.
    void expectAccessedAsBefore(const std::vector<std::string>& names) const
    {
        for (const std::string& name : names)
            EXPECT_EQ(timesOf(files() / name).accessedNs, accessedBefore.at(name)) << name;
    }
    std::vector<fs::path> backups() const
    {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(files() / "Quillmend backup", ignored))
            found.push_back(entry.path());
        return found;
    }

    TempFolder app, game;
    std::map<std::string, std::pair<Bytes, std::int64_t>> before;
    std::map<std::string, std::int64_t> accessedBefore;
};

const std::uint64_t englishMorrowind = m.morrowind.english.size();

TEST_F(Install, PutsTheWholeListInPlaceAndRestoreGivesItBack)
{
    writePlugins({{"Everything.esp", m.everything},
                  {"Copy.esp", m.everything},
                  {"Header.esp", headerOnly({{"Morrowind.esm", englishMorrowind}})},
                  {"Patch.esp", headerOnly({{"Morrowind.esm", englishMorrowind}, {"everything.ESP", m.everything.size()}})},
                  {"French.esp", m.french}});
    CommandRun run = patch({files().string()});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::map<std::string, Bytes> expected = {
        {"Everything.esp", m.everythingFrench},
        {"Copy.esp", m.everythingFrench},
        {"Header.esp", headerOnly({{"Morrowind.esm", m.morrowind.french.size()}})},
        // Its master is the patched Everything.esp, of its new size.
        {"Patch.esp", headerOnly({{"Morrowind.esm", m.morrowind.french.size()}, {"everything.ESP", m.everythingFrench.size()}})},
        {"French.esp", m.french}};
    expectAccessedAsBefore({"Everything.esp", "Copy.esp", "Header.esp", "Patch.esp"});
    const auto installed = now();
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(installed.at(name).first, bytes);
        EXPECT_EQ(installed.at(name).second, before.at(name).second);
    }
    EXPECT_NE(run.out.find(file("French.esp") + ": nothing needed a change; left as it was\n"), std::string::npos) << run.out;
    const std::vector<fs::path> made = backups();
    ASSERT_EQ(made.size(), 1u);
    BackupManifest manifest;
    ASSERT_EQ(parseManifest(std::string(reinterpret_cast<const char*>(readFile(made[0] / "manifest.txt").data()),
                                        readFile(made[0] / "manifest.txt").size()), manifest), std::nullopt);
    std::vector<std::string> names;
    for (const BackupEntry& entry : manifest.entries) {
        names.push_back(entry.name);
        EXPECT_EQ(readFile(made[0] / entry.name), before.at(entry.name).first) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Copy.esp", "Everything.esp", "Header.esp", "Patch.esp"}));
    EXPECT_FALSE(fs::exists(made[0] / "output"));

    // A second run finds nothing to change and leaves no trace.
    run = patch({files().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(now(), installed);
    EXPECT_EQ(backups(), made);

    run = restore({"--data-dir", files().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    expectAccessedAsBefore({"Everything.esp", "Copy.esp", "Header.esp", "Patch.esp"});
    EXPECT_EQ(now(), before);
    EXPECT_FALSE(fs::exists(files() / "Quillmend backup"));
}

// The reverse direction: a plugin made for the French edition, beside the English masters, comes
// out made for the English edition. The game ignores the case of cell names, and a plugin names a
// cell as its author typed it, while the patch writes it as the master has it: names compare
// without regard to ASCII case; every other byte exactly.
TEST_F(Install, MakesAFrenchPluginOneForTheEnglishMasters)
{
    game.write("Data Files/Morrowind.esm", m.morrowind.english);
    game.write("Data Files/Tribunal.esm", m.tribunal.english);
    game.write("Data Files/Everything.esp", m.everythingFrench);
    CommandRun run = patch({files().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes patched = readFile(files() / "Everything.esp");
    ASSERT_EQ(patched.size(), m.everything.size());
    const std::vector<Record> got = readRecords("patched", patched), want = readRecords("English", m.everything);
    ASSERT_EQ(got.size(), want.size());
    auto folded = [](std::span<const std::uint8_t> data) {
        std::string text(data.begin(), data.end());
        for (char& c : text)
            c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        return text;
    };
    std::size_t caseOnly = 0;
    for (std::size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].subrecords.size(), want[r].subrecords.size()) << r;
        for (std::size_t s = 0; s < got[r].subrecords.size(); ++s) {
            const Subrecord &a = got[r].subrecords[s], &b = want[r].subrecords[s];
            SCOPED_TRACE(std::string(want[r].type) + " " + std::string(b.tag) + " at " + std::to_string(b.offset));
            ASSERT_EQ(a.tag, b.tag);
            const bool same = std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
            const bool names = b.is("NAME") || b.is("ANAM") || b.is("DNAM") || b.is("CNAM") || b.is("BNAM") || b.is("SCVR");
            EXPECT_TRUE(same || (names && folded(a.data) == folded(b.data)));
            caseOnly += !same;
        }
    }
    EXPECT_LE(caseOnly, 4u);
}

// Plugins that name each other as masters are errors of their own; the rest are put in place.
TEST_F(Install, LeavesACircleOfMastersAndPatchesTheRest)
{
    writePlugins({{"A.esp", headerOnly({{"Morrowind.esm", englishMorrowind}, {"B.esp", 1}})},
                  {"B.esp", headerOnly({{"Morrowind.esm", englishMorrowind}, {"A.esp", 1}})},
                  {"Everything.esp", m.everything}});
    CommandRun run = patch({files().string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(file("A.esp") + ": not put in place: its masters name each other in a circle: A.esp, B.esp, A.esp; it is left as it was\n"),
              std::string::npos) << run.err;
    EXPECT_NE(run.err.find(file("B.esp") + ": not put in place: its masters name each other in a circle"), std::string::npos) << run.err;
    const auto after = now();
    EXPECT_EQ(after.at("A.esp"), before.at("A.esp"));
    EXPECT_EQ(after.at("B.esp"), before.at("B.esp"));
    EXPECT_EQ(after.at("Everything.esp").first, m.everythingFrench);
}

// A plugin none of whose masters is found is not patched, and said; one given beside it from the
// game's folder is, and the folder without masters keeps no backup folder.
TEST_F(Install, LeavesAPluginWhoseMastersAreNowhere)
{
    writePlugins({{"Everything.esp", m.everything}});
    TempFolder downloads;
    downloads.write("Mod.esp", m.everything);
    CommandRun run = patch({downloads.str(), file("Everything.esp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("quillmend-cli: error: " + downloads.file("Mod.esp") +
                           ": not put in place: none of its masters was found beside it or in --data-dir; it is left as it was\n"),
              std::string::npos) << run.err;
    EXPECT_EQ(downloads.read("Mod.esp"), m.everything);
    EXPECT_FALSE(fs::exists(downloads.path() / "Quillmend backup"));
    EXPECT_EQ(now().at("Everything.esp").first, m.everythingFrench);
}

TEST_F(Install, GoesWithNoOtherMode)
{
    writePlugins({{"Everything.esp", m.everything}});
    for (const auto& [option, said] : std::vector<std::pair<std::string, std::string>>{
             {"--dry-run", "--dry-run"}, {"--strict", "--strict"},
             {"--french-names", "--french-names (the masters give the French names)"}}) {
        CommandRun run = patch({option, files().string()});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "quillmend-cli: error: --install does not go with " + said + "\n");
    }
    EXPECT_EQ(now(), before);
}

// Where no backup can be made, nothing is replaced and nothing is lost.
TEST_F(Install, ReplacesNothingWithoutABackup)
{
    writePlugins({{"Everything.esp", m.everything}, {"Copy.esp", m.everything}});
    game.write("Data Files/Quillmend backup", Bytes{'x'});
    CommandRun run = patch({files().string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(file("Copy.esp") + ": not put in place: cannot create the backup folder in " + file("Quillmend backup") + ": "),
              std::string::npos) << run.err;
    EXPECT_EQ(now(), before);
}

TEST_F(Install, ReplacesNothingInAFolderItCannotWrite)
{
    writePlugins({{"Everything.esp", m.everything}});
    fs::permissions(files(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    if (fs::path probe = files() / "probe"; std::FILE* f = std::fopen(probe.string().c_str(), "w")) {
        std::fclose(f);
        fs::remove(probe);
        GTEST_SKIP() << "this user writes into read-only folders";
    }
    CommandRun run = patch({files().string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot create the backup folder"), std::string::npos) << run.err;
    EXPECT_EQ(now(), before);
}

// A plugin changed after it was patched, or an output that cannot be moved, leaves the plugin as
// it was and no backup of it.
TEST(PutInPlace, LeavesThePluginAsItWasWhenItCannot)
{
    TempFolder folder;
    folder.write("Plugin.esp", bytes("original"));
    folder.write("out/Plugin.esp", bytes("patched"));
    fs::create_directories(folder.path() / "backup");
    const std::uint64_t hash = contentHash(bytes("original"));
    const Replacement base{folder.file("Plugin.esp"), folder.file("out/Plugin.esp"), folder.file("backup/Plugin.esp"), hash, {}};
    struct Case {
        const char* label;
        Replacement replacement;
        std::string problem;
    };
    Replacement changed = base, noOutput = base;
    changed.originalHash = contentHash(bytes("what was patched"));
    noOutput.output = folder.file("out/Missing.esp");
    for (const Case& c : {Case{"changed", changed, "it changed while it was patched"},
                          Case{"no_output", noOutput, "cannot give " + noOutput.output + " the plugin's times: "}}) {
        SCOPED_TRACE(c.label);
        const std::optional<std::string> problem = putInPlace(c.replacement);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->substr(0, c.problem.size()), c.problem);
        EXPECT_EQ(folder.read("Plugin.esp"), bytes("original"));
        EXPECT_FALSE(fs::exists(folder.path() / "backup" / "Plugin.esp"));
    }
    ASSERT_EQ(putInPlace(base), std::nullopt);
    EXPECT_EQ(folder.read("Plugin.esp"), bytes("patched"));
    EXPECT_EQ(folder.read("backup/Plugin.esp"), bytes("original"));
}

// A folder given means its plugins, not the game's own masters nor what is not a plugin; a plugin
// named twice is patched once.
TEST(PluginsToInstall, TakesAFoldersPluginsOnce)
{
    TempFolder folder;
    for (const char* name : {"b.ESP", "a.esm", "Morrowind.esm", "TRIBUNAL.ESM", "Bloodmoon.esm", "notes.txt", "x.esp.bak"})
        folder.write(std::string("Data Files/") + name, bytes("x"));
    folder.write("Data Files/Quillmend backup/old/c.esp", bytes("x"));
    std::vector<std::string> plugins;
    ASSERT_EQ(pluginsToInstall({folder.file("Data Files"), folder.file("Data Files/a.esm")}, plugins), std::nullopt);
    EXPECT_EQ(plugins, (std::vector<std::string>{folder.file("Data Files/a.esm"), folder.file("Data Files/b.ESP")}));
}

class Restore : public Install {
protected:
    void SetUp() override
    {
        writePlugins({{"Everything.esp", m.everything}, {"Header.esp", headerOnly({{"Morrowind.esm", englishMorrowind}})}});
        CommandRun run = patch({files().string()});
        ASSERT_EQ(run.status, 0) << run.err;
        installed = now();
        ASSERT_EQ(backups().size(), 1u);
        backup = backups()[0];
    }
    std::map<std::string, std::pair<Bytes, std::int64_t>> installed;
    fs::path backup;
};

// A file changed since the run is left, and said; the others come back.
TEST_F(Restore, LeavesAFileChangedSince)
{
    game.write("Data Files/Header.esp", bytes("edited by hand"));
    CommandRun run = restore({"--data-dir", files().string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quillmend-cli: error: " + file("Header.esp") +
                           ": not restored: it changed since it was put in place; it is left as it is\n");
    EXPECT_EQ(now().at("Everything.esp"), before.at("Everything.esp"));
    EXPECT_EQ(readFile(files() / "Header.esp"), bytes("edited by hand"));
    // The backup keeps what was not put back, and the named backup is found by its path too.
    game.write("Data Files/Header.esp", installed.at("Header.esp").first);
    run = restore({backup.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(now().at("Header.esp"), before.at("Header.esp"));
}

// A run cut short lists in its manifest a plugin it never put in place: that one is the original
// already, and restore takes it as restored.
TEST_F(Restore, TakesAPluginNeverReplacedAsRestored)
{
    writeFile(files() / "Header.esp", before.at("Header.esp").first);
    fs::remove(backup / "Header.esp");
    CommandRun run = restore({"--data-dir", files().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(now().at("Everything.esp"), before.at("Everything.esp"));
    EXPECT_EQ(readFile(files() / "Header.esp"), before.at("Header.esp").first);
    EXPECT_FALSE(fs::exists(files() / "Quillmend backup"));
}

// A manifest missing or damaged changes nothing.
TEST_F(Restore, ChangesNothingWithoutAWholeManifest)
{
    const Bytes manifest = readFile(backup / "manifest.txt");
    struct Case {
        const char* label;
        std::optional<Bytes> manifest;
        std::string error;
    };
    const std::string path = (backup / "manifest.txt").string();
    for (const Case& c : {Case{"cut_short", Bytes(manifest.begin(), manifest.end() - 3),
                               path + ": line 3: the manifest ends inside the line (cut short); nothing was restored"},
                          Case{"not_a_manifest", bytes("hello\n"),
                               path + ": line 1: not a manifest of Quillmend's backups (it begins \"quillmend backup 1\"); nothing was restored"},
                          Case{"missing", std::nullopt, path + " is missing: without it nothing can be restored"}}) {
        SCOPED_TRACE(c.label);
        if (c.manifest)
            writeFile(backup / "manifest.txt", *c.manifest);
        else
            fs::remove(backup / "manifest.txt");
        CommandRun run = restore({"--data-dir", files().string(), backup.filename().string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "quillmend-cli: error: " + c.error + "\n");
        EXPECT_EQ(now(), installed);
    }
}

} // namespace
