#include "cli/json.h"
#include "cli/patch_command.h"
#include "core/run_loop.h"
#include "lib/masters/master_cells.h"
#include "lib/masters/masters_patch.h"
#include "lib/pairing/french_pairing.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/patch.h"
#include "lib/records/plugin_cells.h"
#include "testing/synthetic_masters.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

// The generated masters and plugins, made once: every case below works on copies in its own folders.
const SyntheticMasters& generated()
{
    static const SyntheticMasters masters = makeSyntheticMasters();
    return masters;
}

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

struct MastersCase {
    const char* label;
    // Files of the plugin's folder and of a folder given by --data-dir (empty: none given).
    std::vector<std::pair<std::string, const ByteVector*>> beside;
    std::vector<std::pair<std::string, const ByteVector*>> elsewhere;
    const char* plugin;
    const ByteVector* pluginBytes;
    const ByteVector* expected;
    std::vector<std::string> reportLines; // lines the text report must hold
};
void PrintTo(const MastersCase& c, std::ostream* out) { *out << c.label; }

class ThroughTheMasters : public testing::TestWithParam<MastersCase> {
protected:
    CommandRun patch(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--app-dir", app.str(), "--openmw-cfg", app.file("no openmw.cfg")});
        std::ostringstream out, err;
        int status = runPatchCommand(args, out, err);
        return {status, out.str(), err.str()};
    }

    TempFolder app;
    TempFolder game;
    TempFolder other;
};

const SyntheticMasters& m = generated();

TEST_P(ThroughTheMasters, GivesExactlyTheFrenchPlugin)
{
    const MastersCase& c = GetParam();
    for (const auto& [name, bytes] : c.beside)
        game.write("Data Files/" + name, *bytes);
    for (const auto& [name, bytes] : c.elsewhere)
        other.write(name, *bytes);
    game.write(std::string("Data Files/") + c.plugin, *c.pluginBytes);
    std::vector<std::string> args;
    if (!c.elsewhere.empty())
        args = {"--data-dir", other.str()};
    args.push_back(game.file(std::string("Data Files/") + c.plugin));

    CommandRun run = patch(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(app.path() / "output" / (std::string("PATCHED ") + c.plugin)), *c.expected);
    for (std::string line : c.reportLines) {
        // "%NAME" stands for the file NAME of the folder the masters are in, as the system writes it.
        for (auto at = line.find('%'); at != std::string::npos; at = line.find('%')) {
            const std::size_t end = line.find(' ', at);
            const std::string name = line.substr(at + 1, end - at - 1);
            line.replace(at, end - at, c.elsewhere.empty() ? game.file("Data Files/" + name) : other.file(name));
        }
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    // No database serves the plugin: the choice of its source looked for none and made none.
    EXPECT_FALSE(std::filesystem::exists(app.path() / "assets" / "Morrowind_cells"));
}

INSTANTIATE_TEST_SUITE_P(Folders, ThroughTheMasters, testing::Values(
    MastersCase{"beside_the_plugin", {{"Morrowind.esm", &m.morrowind.french}, {"Tribunal.esm", &m.tribunal.french}}, {},
                "Everything.esp", &m.everything, &m.everythingFrench,
                {"  master 1 Morrowind.esm: %Morrowind.esm (" + std::to_string(m.morrowind.french.size()) + " bytes): ",
                 " left as they are (stack 1)\n",
                 "  master 2 Tribunal.esm: %Tribunal.esm (" + std::to_string(m.tribunal.french.size()) + " bytes): ",
                 "  header: 2 master sizes set to the files found\n"}},
    MastersCase{"in_a_data_dir_in_lower_case", {}, {{"morrowind.esm", &m.morrowind.french}, {"TRIBUNAL.ESM", &m.tribunal.french}},
                "Everything.esp", &m.everything, &m.everythingFrench, {"  master 1 Morrowind.esm: %morrowind.esm ("}},
    MastersCase{"without_the_expansion", {{"Morrowind.esm", &m.morrowind.french}}, {}, "Everything.esp", &m.everything,
                &m.everythingFrenchWithoutTribunal,
                {"  master 2 Tribunal.esm: not found; its " + std::to_string(m.tribunal.changed.size()) +
                 " references stay as they are\n", "  header: 1 master size set to the files found\n"}},
    MastersCase{"made_for_the_french_masters", {{"Morrowind.esm", &m.morrowind.french}, {"Tribunal.esm", &m.tribunal.french}}, {},
                "French.esp", &m.french, &m.french, {": nothing needed a change (the masters beside it are those it was made for)"}},
    MastersCase{"english_beside_the_english_masters", {{"Morrowind.esm", &m.morrowind.english}, {"Tribunal.esm", &m.tribunal.english}},
                {}, "Everything.esp", &m.everything, &m.everything, {": nothing needed a change"}}),
    [](const auto& info) { return std::string(info.param.label); });

// A program folder that cannot hold a database (here its assets folder is a file) is no obstacle
// when the masters serve: the run never opens a database.
TEST(ThroughTheMastersAlone, APluginPatchesWhereNoDatabaseCanBe)
{
    TempFolder app, game;
    app.write("assets", Bytes{'x'});
    game.write("Morrowind.esm", m.morrowind.french);
    game.write("Tribunal.esm", m.tribunal.french);
    game.write("Everything.esp", m.everything);
    std::ostringstream out, err;
    const int status = runPatchCommand({"--app-dir", app.str(), "--openmw-cfg", app.file("no openmw.cfg"), "--json", game.file("Everything.esp")},
                                       out, err);
    ASSERT_EQ(status, 0) << err.str();
    EXPECT_EQ(readFile(app.path() / "output" / "PATCHED Everything.esp"), m.everythingFrench);
    EXPECT_NE(out.str().find("\"source\": \"masters\""), std::string::npos) << out.str();
}

// Plugins through the same masters in one command read each master once, and each comes out with
// the output and the report it has alone.
TEST(ThroughTheMastersAlone, SeveralPluginsInOneCommandAreEachPatchedAsAlone)
{
    TempFolder app, game;
    game.write("Morrowind.esm", m.morrowind.french);
    game.write("Tribunal.esm", m.tribunal.french);
    game.write("Everything.esp", m.everything);
    game.write("French.esp", m.french);
    auto patch = [&](std::vector<std::string> plugins) {
        std::vector<std::string> args = {"--app-dir", app.str(), "--openmw-cfg", app.file("no openmw.cfg"), "--json"};
        args.insert(args.end(), plugins.begin(), plugins.end());
        std::ostringstream out, err;
        EXPECT_EQ(runPatchCommand(args, out, err), 0) << err.str();
        return out.str();
    };
    const std::string alone = patch({game.file("Everything.esp")}) + patch({game.file("French.esp")});
    std::filesystem::remove_all(app.path() / "output");
    EXPECT_EQ(patch({game.file("Everything.esp"), game.file("French.esp")}), alone);
    EXPECT_EQ(readFile(app.path() / "output" / "PATCHED Everything.esp"), m.everythingFrench);
    EXPECT_EQ(readFile(app.path() / "output" / "PATCHED French.esp"), m.french);
}

// Each master's references are renumbered from that master alone, never to a wrong index, and at
// least nine in ten of those the plugin changed are found.
TEST(MastersPlan, RenumbersEachMastersReferencesFromItsOwnPairing)
{
    TempFolder game;
    game.write("Morrowind.esm", m.morrowind.french);
    game.write("Tribunal.esm", m.tribunal.french);
    game.write("Everything.esp", m.everything);
    MastersPlan plan = planFromMasters(game.file("Everything.esp"), m.everything, {});

    ASSERT_EQ(plan.masters.size(), 2u);
    const SyntheticMaster* truth[] = {&m.morrowind, &m.tribunal};
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(plan.masters[k].name);
        EXPECT_EQ(plan.masters[k].references, truth[k]->changed.size());
        EXPECT_GE(double(plan.masters[k].resolved), 0.9 * double(plan.masters[k].references));
    }
    std::size_t frmr = 0;
    for (const IndexRewrite& rewrite : plan.rewrites) {
        ASSERT_TRUE(rewrite.master() == 1 || rewrite.master() == 2) << rewrite.offset;
        EXPECT_EQ(rewrite.newIndex >> 24, rewrite.oldIndex >> 24) << rewrite.offset;
        EXPECT_EQ(rewrite.newIndex & 0xFFFFFF, truth[rewrite.master() - 1]->indices.at(rewrite.oldIndex & 0xFFFFFF)) << rewrite.offset;
        EXPECT_EQ(readU32(m.everything, rewrite.offset + 8), rewrite.oldIndex) << rewrite.offset;
        frmr += !rewrite.moved;
    }
    EXPECT_GT(frmr, 0u);
    EXPECT_EQ(plan.headerSizes, 2u);
    EXPECT_EQ(plan.unchangedReferences(), m.unresolvable.size());
    // The plugin's own reference that shares its index with a reference of each master stays.
    for (const auto& cell : readPluginCells("Everything.esp", m.everything).cells)
        for (const auto& reference : cell.references)
            if (reference.master() == 0) {
                for (const IndexRewrite& rewrite : plan.rewrites)
                    EXPECT_NE(rewrite.offset, reference.offset);
            }
}

// The plan lets the plugin's bytes go once its cells are read, and plans the same from them read
// again after the pairing.
TEST(MastersPlan, LetsThePluginGoWhileItsMastersArePaired)
{
    TempFolder game;
    game.write("Morrowind.esm", m.morrowind.french);
    game.write("Tribunal.esm", m.tribunal.french);
    game.write("Everything.esp", m.everything);
    class Counted : public PluginBytes {
    public:
        std::span<const std::uint8_t> bytes() override
        {
            if (let) {
                let = false;
                ++again;
                held = m.everything;
            }
            return held;
        }
        void release() override
        {
            Bytes().swap(held);
            let = true;
            ++releases;
        }
        Bytes held = m.everything;
        bool let = false;
        int releases = 0, again = 0;
    } counted;
    const MastersPlan plan = planFromMasters(game.file("Everything.esp"), counted, {});
    const MastersPlan whole = planFromMasters(game.file("Everything.esp"), m.everything, {});
    EXPECT_EQ(counted.releases, 1);
    EXPECT_EQ(counted.again, 1);
    EXPECT_EQ(applyPlan(m.everything, plan), applyPlan(m.everything, whole));
    EXPECT_EQ(applyPlan(m.everything, plan), m.everythingFrench);
}

// The window's run of the plugin chosen in its Data Files folder, with the program's empty database,
// writes what the command line writes, and says which masters served.
TEST(MastersWindow, WritesWhatTheCommandLineWrites)
{
    TempFolder app, game;
    game.write("Data Files/Morrowind.esm", m.morrowind.french);
    game.write("Data Files/Tribunal.esm", m.tribunal.french);
    game.write("Data Files/Everything.esp", m.everything);
    PatchOptions options;
    options.appDir = app.str();
    options.openmwConfig = "";
    options.frenchNames = true;
    core::RunLoop loop;
    PatchSummary summary = loop.run(patchWithSummary(game.file("Data Files/Everything.esp"), options));

    EXPECT_EQ(readFile(app.path() / "output" / "PATCHED Everything.esp"), m.everythingFrench);
    EXPECT_EQ(summary.source, TableSource::masters);
    EXPECT_EQ(summary.mastersUsed, (std::vector<std::string>{"Morrowind.esm", "Tribunal.esm"}));
    EXPECT_TRUE(summary.mastersMissing.empty());
    EXPECT_EQ(summary.unchanged, std::int64_t(m.unresolvable.size()));
    EXPECT_TRUE(summary.changed);
    EXPECT_GT(summary.rewritten, 0);
}

// A master read from its file gives the cells the whole file gives, each read again when it is
// taken, and a pairing with it is the pairing with the whole file.
TEST(MasterCells, ReadAgainFromTheFileAsTheWholeFileReads)
{
    TempFolder folder;
    folder.write("Morrowind.esm", generated().morrowind.french);
    const PluginCells whole = readPluginCells("Morrowind.esm", generated().morrowind.french);
    const PluginCells plugin = readPluginCells("Everything.esp", generated().everything);
    InputFile file(folder.file("Morrowind.esm"));
    MasterCells cells(file);

    EXPECT_EQ(cells.masters(), whole.masters);
    ASSERT_EQ(cells.size(), whole.cells.size());
    for (std::size_t c : {std::size_t(0), cells.size() - 1, std::size_t(0)}) {
        const CellRecord& read = cells.withReferences(c);
        EXPECT_EQ(read.name, whole.cells[c].name);
        EXPECT_EQ(read.offset, whole.cells[c].offset);
        ASSERT_EQ(read.references.size(), whole.cells[c].references.size()) << c;
        for (std::size_t r = 0; r < read.references.size(); ++r) {
            EXPECT_EQ(read.references[r].frmr, whole.cells[c].references[r].frmr);
            EXPECT_EQ(read.references[r].id, whole.cells[c].references[r].id);
        }
        EXPECT_TRUE(cells.header(c).references.empty());
    }

    const FrenchPairing fromFile = pairWithFrench({&plugin}, cells, "Morrowind.esm");
    const FrenchPairing inMemory = pairWithFrench({&plugin}, whole, "Morrowind.esm");
    ASSERT_EQ(fromFile.cells.size(), inMemory.cells.size());
    for (std::size_t i = 0; i < fromFile.cells.size(); ++i) {
        EXPECT_EQ(fromFile.cells[i].french, inMemory.cells[i].french) << i;
        EXPECT_EQ(fromFile.cells[i].evidence, inMemory.cells[i].evidence) << i;
        ASSERT_EQ(fromFile.cells[i].resolved.size(), inMemory.cells[i].resolved.size()) << i;
        for (std::size_t r = 0; r < fromFile.cells[i].resolved.size(); ++r)
            EXPECT_EQ(fromFile.cells[i].resolved[r].index, inMemory.cells[i].resolved[r].index) << i;
    }
    EXPECT_EQ(fromFile.names.size(), inMemory.names.size());
}

// A master whose bytes change between its first reading and the reading of a cell fails as
// changed, rather than giving that cell other references.
TEST(MasterCells, ChangedBeforeACellIsReadAgainFails)
{
    TempFolder folder;
    Bytes changed = generated().morrowind.french;
    folder.write("Morrowind.esm", changed);
    InputFile file(folder.file("Morrowind.esm"));
    MasterCells cells(file);
    ASSERT_GT(cells.size(), 0u);
    const std::size_t at = cells.header(0).offset;
    changed[at] = 'X'; // the cell's record is no CELL any more
    folder.write("Morrowind.esm", changed);
    try {
        cells.withReferences(0);
        FAIL() << "the changed master was read";
    } catch (const PatchError& error) {
        EXPECT_EQ(error.kind(), PatchErrorKind::read);
        EXPECT_EQ(error.failure().detail, "it was changed while it was read");
    }
}

} // namespace
