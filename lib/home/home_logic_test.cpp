#include "lib/home/home_logic.h"

#include "lib/files/patch_error.h"
#include "lib/utils.h"

#include "core/spawn.h"
#include "core/test_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// The label serves both as the test's name and as its printed value, so it must be unique in its
// table and hold only letters, digits and underscores.
struct PercentCase {
    const char* label;
    std::int64_t processed;
    std::int64_t objects;
    std::int64_t percent;
};
// Without this, GoogleTest would print the bytes of the struct, and those of the label pointer may
// differ from run to run.
void PrintTo(const PercentCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class Percent : public testing::TestWithParam<PercentCase> {};

TEST_P(Percent, RoundsHalvesAwayFromZero)
{
    const auto& c = GetParam();
    EXPECT_EQ(progressPercent(c.processed, c.objects), c.percent);
}

// 7 of 200 is 3.5 and gives 4, 1 of 200 is 0.5 and gives 1, and 1 of 201 is just under 0.5 and
// gives 0. 0 of 1 is the starting state, in which objects is 1 so that the division is defined.
INSTANTIATE_TEST_SUITE_P(Table, Percent,
    testing::Values(PercentCase{"one_of_eight", 1, 8, 13}, PercentCase{"one_of_three", 1, 3, 33},
        PercentCase{"two_of_three", 2, 3, 67}, PercentCase{"one_of_200", 1, 200, 1},
        PercentCase{"one_of_201", 1, 201, 0}, PercentCase{"before_the_split", 0, 1, 0},
        PercentCase{"all_done", 392543, 392543, 100}, PercentCase{"seven_of_200", 7, 200, 4}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Texts, ProgressTitleCarriesThePercentage)
{
    EXPECT_EQ(progressTitle(37), "Application du patch en cours... (37%)");
    EXPECT_EQ(progressTitle(0), "Application du patch en cours... (0%)");
}

TEST(Texts, FinalMessageUsesThePluralForEveryCount)
{
    EXPECT_EQ(finalMessage(0), "Application du patch terminé !\n0 objets ont été patchés avec succès.");
    EXPECT_EQ(finalMessage(1), "Application du patch terminé !\n1 objets ont été patchés avec succès.");
    EXPECT_EQ(finalMessage(236595), "Application du patch terminé !\n236595 objets ont été patchés avec succès.");
    EXPECT_EQ(finalMessage(0, true), "Application du patch terminé !\n0 objets ont été patchés avec succès.\n"
                                     "Aucune table pour ce mod : placez-le dans le dossier Data Files du jeu, à côté de Morrowind.esm.");
}

TEST(Texts, FinalMessageSaysWhichMastersServed)
{
    TablesNote note;
    note.fromMasters = true;
    note.mastersUsed = {"Morrowind.esm", "Tribunal.esm"};
    note.mastersMissing = {"Bloodmoon.esm"};
    note.unchanged = 3;
    EXPECT_EQ(finalMessage(12, note), "Application du patch terminé !\n12 objets ont été patchés avec succès.\n"
                                      "D'après Morrowind.esm et Tribunal.esm ; 3 références laissées telles quelles.\n"
                                      "Introuvable : Bloodmoon.esm.");
    note.nothingToChange = true;
    note.mastersMissing.clear();
    note.mastersUsed.push_back("Bloodmoon.esm");
    EXPECT_EQ(finalMessage(0, note), "Application du patch terminé !\n0 objets ont été patchés avec succès.\n"
                                     "Rien n'était à changer : le mod est déjà fait pour Morrowind.esm, Tribunal.esm et Bloodmoon.esm.");
}

// The window names the kinds of places a missing master was looked for in, each once, and says when
// the system records no installed game.
TEST(Texts, FinalMessageSaysWhereAMissingMasterWasLookedFor)
{
    TablesNote note;
    note.fromMasters = true;
    note.mastersUsed = {"Morrowind.esm"};
    note.mastersMissing = {"Tribunal.esm"};
    note.searched = {{"/mods", MasterPlaceKind::pluginFolder, GamePlaceKind::registry, ""},
                     {"/a", MasterPlaceKind::openmwConfig, GamePlaceKind::registry, "/cfg"},
                     {"/b", MasterPlaceKind::openmwConfig, GamePlaceKind::registry, "/cfg"}};
    EXPECT_EQ(finalMessage(5, note), "Application du patch terminé !\n5 objets ont été patchés avec succès.\n"
                                     "D'après Morrowind.esm ; 0 références laissées telles quelles.\n"
                                     "Introuvable : Tribunal.esm.\n"
                                     "Fichiers maîtres cherchés dans : le dossier du mod et les dossiers data= d'openmw.cfg ; "
                                     "aucune installation du jeu n'est inscrite sur ce système.");
    note = {};
    note.fromMasters = true;
    note.mastersUsed = {"Morrowind.esm"};
    note.mastersMissing = {"Tribunal.esm"};
    note.searched = {{"/mods", MasterPlaceKind::pluginFolder, GamePlaceKind::registry, ""},
                     {"/w", MasterPlaceKind::game, GamePlaceKind::wineRegistry, "/p/system.reg"},
                     {"/s", MasterPlaceKind::game, GamePlaceKind::steam, "/steam"}};
    EXPECT_EQ(finalMessage(5, note), "Application du patch terminé !\n5 objets ont été patchés avec succès.\n"
                                     "D'après Morrowind.esm ; 0 références laissées telles quelles.\n"
                                     "Introuvable : Tribunal.esm.\n"
                                     "Fichiers maîtres cherchés dans : le dossier du mod, le dossier du jeu inscrit dans le registre "
                                     "de Wine et le jeu installé par Steam.");
}

struct AddressCase {
    const char* label;
    const char* folder;
    PathStyle style;
    const char* address;
};
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.label; } // a stable test name

class Address : public testing::TestWithParam<AddressCase> {};

// The style is passed in rather than taken from the running system, so Windows and POSIX paths are
// both tested everywhere.
TEST_P(Address, IsAFileAddressInDirectoryForm)
{
    const auto& c = GetParam();
    EXPECT_EQ(folderAddress(c.folder, c.style), c.address);
}

// The same backslash splits a windows path but is encoded as %5C in a posix one. Doubled
// separators give empty pieces, which leave no trace in the address.
INSTANTIATE_TEST_SUITE_P(Folders, Address,
    testing::Values(AddressCase{"windows_drive", "D:\\Games\\Tool\\output", PathStyle::windows, "file:///D:/Games/Tool/output/"},
        AddressCase{"windows_space", "C:\\Program Files\\Quillmend\\output", PathStyle::windows,
            "file:///C:/Program%20Files/Quillmend/output/"},
        AddressCase{"windows_share", "\\\\nas\\jeux\\Quillmend\\output", PathStyle::windows, "file://nas/jeux/Quillmend/output/"},
        AddressCase{"posix", "/opt/quillmend/output", PathStyle::posix, "file:///opt/quillmend/output/"},
        AddressCase{"posix_space", "/home/ana/Mes jeux/output", PathStyle::posix, "file:///home/ana/Mes%20jeux/output/"},
        AddressCase{"posix_doubled_separators", "//opt//q/output/", PathStyle::posix, "file:///opt/q/output/"},
        // é is two UTF-8 bytes; "%" and "#" would otherwise change what the address means.
        AddressCase{"utf8_and_reserved", "/srv/Modés 100%#1/output", PathStyle::posix,
            "file:///srv/Mod%C3%A9s%20100%25%231/output/"},
        AddressCase{"kept_as_they_are", "/a/b-c_d.e~f!$&'()+,;=:@/output", PathStyle::posix,
            "file:///a/b-c_d.e~f!$&'()+,;=:@/output/"},
        AddressCase{"backslash_is_a_character_on_posix", "/x\\y/output", PathStyle::posix, "file:///x%5Cy/output/"}),
    [](const auto& info) { return std::string(info.param.label); });

struct FailureCase {
    const char* label;
    PatchError error;
    std::string sentence;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; } // a stable test name

// A file under the application folder /opt/quillmend, written with this system's separator.
std::string inApp(const std::string& folder, const std::string& name)
{
    return std::string("/opt/quillmend") + pathSeparator + folder + pathSeparator + name;
}

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, SaysWhatWentWrongInFrench)
{
    const auto& c = GetParam();
    EXPECT_EQ(failureSentence(std::make_exception_ptr(c.error), "/home/ana/Mods/Old Mill.esp", "/opt/quillmend"), c.sentence);
}

// A failure with its fields; `detail` stands for the system's or SQLite's English words, which the
// French sentence never shows.
PatchError failureOf(PatchErrorKind kind, std::optional<std::size_t> object = std::nullopt, std::optional<std::string> cell = std::nullopt,
                     std::string database = {})
{
    PatchFailure failure;
    failure.kind = kind;
    failure.input = "/home/ana/Mods/Old Mill.esp";
    failure.database = std::move(database);
    failure.output = inApp("output", "PATCHED Old Mill.esp");
    failure.object = object;
    failure.cell = std::move(cell);
    // Set for every kind, so a sentence that let this text through would fail its comparison.
    failure.detail = "file is not a database";
    failure.valueType = "a text";
    return PatchError(std::move(failure));
}

// Several cases carry more than their sentence tells: out_of_range has a cell but names the object
// alone, while type and fr_length have an object and a database but name only the cell.
INSTANTIATE_TEST_SUITE_P(Kinds, Failure,
    testing::Values(
        FailureCase{"read", failureOf(PatchErrorKind::read), "Le fichier « /home/ana/Mods/Old Mill.esp » ne peut pas être lu."},
        FailureCase{"out_of_range", failureOf(PatchErrorKind::outOfRange, 12, "Balmora"),
            "Le fichier « Old Mill.esp » est endommagé à l'objet 12."},
        FailureCase{"database", failureOf(PatchErrorKind::database, std::nullopt, std::nullopt, inApp("assets", "Morrowind_cells")),
            "La base des cellules « " + inApp("assets", "Morrowind_cells") + " » ne peut pas être lue."},
        FailureCase{"database_other_path_at_a_cell", failureOf(PatchErrorKind::database, 3, "Balmora", "/elsewhere"),
            "La base des cellules « /elsewhere » ne peut pas être lue (cellule « Balmora »)."},
        FailureCase{"type", failureOf(PatchErrorKind::type, 7, "Ald-ruhn: Guild", "/elsewhere"),
            "Une valeur de la base des cellules n'est pas valide (cellule « Ald-ruhn: Guild »)."},
        FailureCase{"fr_length", failureOf(PatchErrorKind::frLength, 9, "Balmora", "/elsewhere"),
            "Une valeur de la base des cellules n'est pas valide (cellule « Balmora »)."},
        FailureCase{"write", failureOf(PatchErrorKind::write),
            "Le fichier patché ne peut pas être écrit : " + inApp("output", "PATCHED Old Mill.esp")}),
    [](const auto& info) { return std::string(info.param.label); });

// A master failure with `problem`. Its English words are the same for every row and name none of the
// problems: the sentence must come from the problem alone.
PatchError masterWith(PatchProblem problem, const std::string& master = "/m/Morrowind.esm")
{
    return masterFailure("/m/Old Mill.esp", master, problem, "Permission denied");
}

// One row per problem.
INSTANTIATE_TEST_SUITE_P(MasterProblems, Failure,
    testing::Values(
        FailureCase{"master_not_tes3", masterWith(PatchProblem::notTes3, "/home/ana/Mods/Morrowind.esm"),
            "Le fichier maître « /home/ana/Mods/Morrowind.esm » ne peut pas être utilisé : ce n'est pas un fichier de données du jeu."},
        FailureCase{"master_empty", masterWith(PatchProblem::empty),
            "Le fichier maître « /m/Morrowind.esm » ne peut pas être utilisé : il est vide."},
        FailureCase{"master_cut_short", masterWith(PatchProblem::damaged, "/m/Tribunal.esm"),
            "Le fichier maître « /m/Tribunal.esm » ne peut pas être utilisé : il est tronqué ou endommagé."},
        FailureCase{"master_folder", masterWith(PatchProblem::isFolder),
            "Le fichier maître « /m/Morrowind.esm » ne peut pas être utilisé : c'est un dossier."},
        FailureCase{"master_changed", masterWith(PatchProblem::changed),
            "Le fichier maître « /m/Morrowind.esm » ne peut pas être utilisé : il a été modifié pendant sa lecture."},
        FailureCase{"master_unreadable", masterWith(PatchProblem::unreadable),
            "Le fichier maître « /m/Morrowind.esm » ne peut pas être utilisé : il ne peut pas être lu."},
        FailureCase{"master_not_regular", masterWith(PatchProblem::notRegular),
            "Le fichier maître « /m/Morrowind.esm » ne peut pas être utilisé : il ne peut pas être lu."},
        FailureCase{"master_too_large", masterWith(PatchProblem::tooLarge),
            "Le fichier maître « /m/Morrowind.esm » ne peut pas être utilisé : il ne peut pas être lu."}),
    [](const auto& info) { return std::string(info.param.label); });

// An exception that is not a PatchError falls to the later handlers: boom does not reach the text,
// and for bad_alloc the path /m/a.esp is cut to a.esp.
TEST(Failure, OtherFailuresAreStillShown)
{
    EXPECT_EQ(failureSentence(std::make_exception_ptr(std::runtime_error("boom")), "a.esp", "/opt"), "Erreur inattendue.");
    EXPECT_EQ(failureSentence(std::make_exception_ptr(std::bad_alloc()), "/m/a.esp", "/opt"),
        "La mémoire ne suffit pas pour le fichier « a.esp ».");
}

// A launch request that completes, or fails, when the test says so.
struct PendingLaunch {
    std::vector<std::string> addresses;
    // The suspended launch, or null when none is waiting. There is room for one handle, so a
    // launch must be completed before the next starts.
    std::coroutine_handle<> waiting;
    // Read after the wait, so the value that counts is the one at the time of complete().
    bool succeed = true;

    // Runs to the Gate and stops there until complete() resumes it. It uses the launcher again
    // after the wait, so the launcher must live until then.
    core::Task<bool> launch(std::string address)
    {
        addresses.push_back(std::move(address));
        struct Gate {
            PendingLaunch* self;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) { self->waiting = h; }
            void await_resume() const {}
        };
        co_await Gate{this};
        if (!succeed)
            throw std::runtime_error("launch_failed");
        co_return false;
    }
    void complete(core::TestLoop& loop)
    {
        // Clearing the handle first keeps it from being resumed twice. The resume is posted so
        // that it runs inside the loop. A launch must be waiting, as resuming a null handle is
        // undefined.
        auto h = std::exchange(waiting, {});
        loop.post([h] { h.resume(); });
        loop.runUntilIdle();
    }
};

class CloseAfterLaunch : public testing::Test {
protected:
    // Starts one button press and runs the loop until it is idle, which leaves the launch
    // suspended at its Gate. The last callback records a failure that openFolderThenClose passes
    // on.
    void press()
    {
        core::spawn(openFolderThenClose("file:///opt/quillmend/output/",
                        [this](std::string a) { return launcher.launch(std::move(a)); },
                        [this]() -> core::Task<void> {
                            events.push_back("close");
                            co_return;
                        }),
            [this](std::exception_ptr) { events.push_back("failed"); });
        loop.runUntilIdle();
    }

    core::TestLoop loop;
    // Built from loop, so it is declared after it and destroyed before it.
    core::CurrentLoopScope scope{loop};
    PendingLaunch launcher;
    std::vector<std::string> events;
};

TEST_F(CloseAfterLaunch, ClosesOnlyOnceTheRequestHasCompleted)
{
    press();
    EXPECT_EQ(launcher.addresses, std::vector<std::string>{"file:///opt/quillmend/output/"});
    EXPECT_TRUE(events.empty()) << "closed before the launch request completed";
    // The request's truth value (false here: no handler found) does not keep the window open.
    launcher.complete(loop);
    EXPECT_EQ(events, std::vector<std::string>{"close"});
}

// A failing launch must skip the close, so events holds failed alone. The second press starts a
// fresh coroutine that gets through, which adds close and brings the requested addresses to two.
TEST_F(CloseAfterLaunch, AFailedLaunchKeepsTheWindowAndCanBeRetried)
{
    launcher.succeed = false;
    press();
    launcher.complete(loop);
    EXPECT_EQ(events, std::vector<std::string>{"failed"});
    launcher.succeed = true;
    press();
    launcher.complete(loop);
    EXPECT_EQ(events, (std::vector<std::string>{"failed", "close"}));
    EXPECT_EQ(launcher.addresses.size(), 2u);
}

} // namespace
