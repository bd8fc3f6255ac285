#include "lib/home/home_logic.h"

#include "lib/files/patch_error.h"
#include "lib/patcher/patch_options.h"
#include "lib/utils.h"

#include <algorithm>
#include <cmath>
#include <new>

std::int64_t progressPercent(std::int64_t processed, std::int64_t objects)
{
    // The conversion to double comes first, since an integer division would give 0 until the work
    // is done: 2 of 3 gives about 66.67, which llround makes 67.
    return std::llround(double(processed) / double(objects) * 100.0);
}

std::string progressTitle(std::int64_t percent)
{
    return "Application du patch en cours... (" + std::to_string(percent) + "%)";
}

namespace {

// "A", "A et B", "A, B et C".
std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " et " : ", ") + names[i];
    return text;
}

// The kinds of places a master was looked for in, in French, each once: "le dossier du mod et le
// dossier du jeu inscrit dans le registre de Wine"; when none of them is the game's, it says that
// the system records no installed game.
std::string searchedPlaces(const std::vector<MasterPlace>& places)
{
    std::vector<std::string> kinds;
    bool game = false;
    for (const MasterPlace& place : places) {
        std::string kind;
        switch (place.kind) {
        case MasterPlaceKind::dataDir:
            kind = "les dossiers donnés";
            break;
        case MasterPlaceKind::pluginFolder:
            kind = "le dossier du mod";
            break;
        case MasterPlaceKind::openmwConfig:
            kind = "les dossiers data= d'openmw.cfg";
            break;
        case MasterPlaceKind::game:
            game = true;
            kind = place.game == GamePlaceKind::steam          ? "le jeu installé par Steam"
                   : place.game == GamePlaceKind::wineRegistry ? "le dossier du jeu inscrit dans le registre de Wine"
                                                               : "le dossier du jeu inscrit dans le registre";
            break;
        }
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            kinds.push_back(kind);
    }
    return "\nFichiers maîtres cherchés dans : " + listed(kinds) + (game ? "." : " ; aucune installation du jeu n'est inscrite sur ce système.");
}

} // namespace

std::string finalMessage(std::int64_t patchedCount, const TablesNote& note)
{
    std::string message = "Application du patch terminé !\n" + std::to_string(patchedCount) + " objets ont été patchés avec succès.";
    if (note.noTables)
        return message + "\nAucune table pour ce mod : placez-le dans le dossier Data Files du jeu, à côté de Morrowind.esm.";
    if (!note.fromMasters)
        return message;
    if (note.nothingToChange)
        message += "\nRien n'était à changer : le mod est déjà fait pour " + listed(note.mastersUsed) + ".";
    else
        message += "\nD'après " + listed(note.mastersUsed) + " ; " + std::to_string(note.unchanged) +
                   " références laissées telles quelles.";
    if (!note.mastersMissing.empty())
        message += "\nIntrouvable : " + listed(note.mastersMissing) + ".";
    if (!note.mastersMissing.empty() && !note.searched.empty())
        message += searchedPlaces(note.searched);
    return message;
}

std::string finalMessage(std::int64_t patchedCount, bool noCellInDatabase)
{
    TablesNote note;
    note.noTables = noCellInDatabase;
    return finalMessage(patchedCount, note);
}

namespace {

// Unreserved characters, sub-delimiters, ":" and "@" may stand in a path segment as they are.
bool mayStandInPath(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // The percent sign is not in the list, so one in a folder name is encoded too and cannot be
    // taken for an escape.
    return std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
}

void appendEncoded(std::string& address, std::string_view segment)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : segment) {
        // Where char is signed, the byte 0xC3 would be negative and index outside hex. As unsigned
        // it splits into 12 and 3, so é (C3 A9) becomes %C3%A9.
        auto c = static_cast<unsigned char>(ch);
        if (mayStandInPath(c)) {
            address += ch;
        } else {
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 15];
        }
    }
}

// Appends every non-empty piece of `path` between separators, each followed by "/".
void appendSegments(std::string& address, std::string_view path, std::string_view separators)
{
    // For /opt//q the pieces are empty, opt, empty and q, so opt/q/ is appended; the last round
    // sets start to 8, past the size of 7, and the loop ends.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            appendEncoded(address, path.substr(start, end - start));
            address += '/';
        }
        start = end + 1;
    }
}

std::string baseName(const std::string& path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What is wrong with a master, in French.
std::string masterProblem(PatchProblem problem)
{
    switch (problem) {
    case PatchProblem::empty:
        return "il est vide";
    case PatchProblem::notTes3:
        return "ce n'est pas un fichier de données du jeu";
    case PatchProblem::damaged:
        return "il est tronqué ou endommagé";
    case PatchProblem::changed:
        return "il a été modifié pendant sa lecture";
    case PatchProblem::isFolder:
        return "c'est un dossier";
    case PatchProblem::unreadable:
    case PatchProblem::unwritable:
    case PatchProblem::notRegular:
    case PatchProblem::tooLarge:
        break;
    }
    return "il ne peut pas être lu";
}

std::string describe(const PatchFailure& failure, const std::string& inputPath, const std::string& appPath)
{
    switch (failure.kind) {
    case PatchErrorKind::read:
        return "Le fichier « " + inputPath + " » ne peut pas être lu.";
    case PatchErrorKind::outOfRange:
        if (failure.object)
            return "Le fichier « " + baseName(inputPath) + " » est endommagé à l'objet " + std::to_string(*failure.object) + ".";
        return "Le fichier « " + baseName(inputPath) + " » est endommagé.";
    case PatchErrorKind::database: {
        std::string database = failure.database.empty() ? defaultDatabasePath(appPath) : failure.database;
        std::string sentence = "La base des cellules « " + database + " » ne peut pas être lue";
        if (failure.cell)
            sentence += " (cellule « " + *failure.cell + " »)";
        return sentence + ".";
    }
    case PatchErrorKind::type:
    case PatchErrorKind::frLength:
        if (failure.cell)
            return "Une valeur de la base des cellules n'est pas valide (cellule « " + *failure.cell + " »).";
        return "Une valeur de la base des cellules n'est pas valide.";
    case PatchErrorKind::write:
        return "Le fichier patché ne peut pas être écrit : " + outputPathFor(appPath, inputPath);
    case PatchErrorKind::master:
        return "Le fichier maître « " + failure.master + " » ne peut pas être utilisé : " + masterProblem(failure.problem) + ".";
    case PatchErrorKind::damaged:
        return "Le fichier « " + baseName(inputPath) + " » est endommagé.";
    }
    return "Erreur inattendue.";
}

} // namespace

std::string folderAddress(std::string_view folder, PathStyle style)
{
    std::string address = "file://";
    if (style == PathStyle::windows && folder.starts_with("\\\\")) {
        // A share: the server is the address's host.
        folder.remove_prefix(2);
        std::size_t end = folder.find_first_of("\\/");
        appendEncoded(address, folder.substr(0, end));
        // For \\server\share\x the host is server, and \share\x is left for the segments. With a
        // server alone, end is npos and substr(npos) would throw, so the rest is set to empty.
        folder = end == std::string_view::npos ? std::string_view() : folder.substr(end);
    }
    address += '/';
    appendSegments(address, folder, style == PathStyle::windows ? "\\/" : "/");
    return address;
}

std::string folderAddress(std::string_view folder)
{
    return folderAddress(folder, pathSeparator == '\\' ? PathStyle::windows : PathStyle::posix);
}

std::string outputFolderOf(const std::string& appPath)
{
    return appPath + pathSeparator + "output";
}

std::string failureSentence(std::exception_ptr failure, const std::string& inputPath, const std::string& appPath)
{
    try {
        // Rethrowing is the way to get at the exception's type; the pointer must not be null.
        std::rethrow_exception(failure);
    } catch (const PatchError& error) {
        return describe(error.failure(), inputPath, appPath);
    } catch (const std::bad_alloc&) {
        return "La mémoire ne suffit pas pour le fichier « " + baseName(inputPath) + " ».";
    } catch (...) {
        // Only the command line shows the technical detail; the window says it in French alone.
        return "Erreur inattendue.";
    }
}

// The parameters are taken by value so that the coroutine's frame owns them across its waits. An
// exception from launch leaves at the first co_await, so close is not called.
core::Task<void> openFolderThenClose(std::string address, std::function<core::Task<bool>(std::string)> launch,
    std::function<core::Task<void>()> close)
{
    // The truth value only says whether a handler was found; the window closes either way.
    co_await launch(std::move(address));
    co_await close();
}
