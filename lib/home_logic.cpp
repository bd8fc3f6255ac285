#include "lib/home_logic.h"

#include "lib/patch.h"
#include "lib/utils.h"

#include <cmath>
#include <new>
#include <optional>

// Rounds to the nearest whole number, halves upward: 1 of 8 is 12.5 and gives 13. `objects` must
// not be 0, because llround has no defined result for the infinity or NaN that would follow.
std::int64_t progressPercent(std::int64_t processed, std::int64_t objects)
{
    return std::llround(double(processed) / double(objects) * 100.0);
}

std::string progressTitle(std::int64_t percent)
{
    return "Application du patch en cours... (" + std::to_string(percent) + "%)";
}

std::string finalMessage(std::int64_t patchedCount)
{
    return "Application du patch terminé !\n" + std::to_string(patchedCount) + " objets ont été patchés avec succès.";
}

namespace {

// Unreserved characters, sub-delimiters, ":" and "@" may stand in a path segment as they are.
bool mayStandInPath(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // "%", "?" and "#" are missing from the list on purpose of the encoding: a folder named "50%"
    // has to become "50%25", or its "%" would be read as the start of an escape.
    return std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
}

void appendEncoded(std::string& address, std::string_view segment)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : segment) {
        // Without the unsigned type a byte above 127 could be negative and index outside `hex`. As
        // it is, 0xE9 splits into 14 and 9 and gives "%E9".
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
    std::size_t start = 0;
    // `start` may equal the size, which yields an empty piece and ends the loop on the next round.
    // So "a//b/" gives "a/b/".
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

// The text after `prefix` when `message` starts with it.
std::optional<std::string> after(const std::string& message, const std::string& prefix)
{
    if (message.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return message.substr(prefix.size());
}

// The cell named in a message "cell NAME: the fr value for object N ...".
std::optional<std::string> cellOf(const std::string& message)
{
    static const std::string lead = "cell ";
    static const std::string tail = ": the fr value for object ";
    // Searched from the end, so a cell name that itself contains this text stays whole. For "cell
    // Old Mill: the fr value for object 2" the tail is at 13 and the name is the 8 characters from
    // 5.
    auto end = message.rfind(tail);
    if (message.compare(0, lead.size(), lead) != 0 || end == std::string::npos || end < lead.size())
        return std::nullopt;
    return message.substr(lead.size(), end - lead.size());
}

std::string describe(const PatchError& error, const std::string& inputPath, const std::string& appPath)
{
    switch (error.kind()) {
    case PatchErrorKind::read:
        return "Le fichier « " + inputPath + " » ne peut pas être lu.";
    case PatchErrorKind::outOfRange:
        // Tests whether an index is present, not its value, so object 0 is named too.
        if (error.object())
            return "Le fichier « " + baseName(inputPath) + " » est endommagé à l'objet " +
                   std::to_string(*error.object()) + ".";
        return "Le fichier « " + baseName(inputPath) + " » est endommagé.";
    case PatchErrorKind::database: {
        std::string database = appPath + pathSeparator + "assets" + pathSeparator + "Morrowind_cells";
        // The path is dropped only when the message names the database in its default place;
        // otherwise the whole message is shown.
        std::string message = after(error.what(), "database " + database + ": ").value_or(error.what());
        return "La base des cellules ne peut pas être lue : " + message;
    }
    case PatchErrorKind::type:
    case PatchErrorKind::frLength:
        if (auto cell = cellOf(error.what()))
            return "Une valeur de la base des cellules n'est pas valide (cellule « " + *cell + " »).";
        return "Une valeur de la base des cellules n'est pas valide.";
    case PatchErrorKind::write:
        return "Le fichier patché ne peut pas être écrit : " + outputPathFor(appPath, inputPath);
    }
    return "Erreur inattendue : " + std::string(error.what());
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
        // A share with no folder after the server leaves an empty rest, since substr(npos) would
        // throw.
        folder = end == std::string_view::npos ? std::string_view() : folder.substr(end);
    }
    address += '/';
    // In the posix style a backslash is part of a name and becomes "%5C".
    appendSegments(address, folder, style == PathStyle::windows ? "\\/" : "/");
    return address;
}

std::string folderAddress(std::string_view folder)
{
#if defined(_WIN32)
    return folderAddress(folder, PathStyle::windows);
#else
    return folderAddress(folder, PathStyle::posix);
#endif
}

std::string outputFolderOf(const std::string& appPath)
{
    return appPath + pathSeparator + "output";
}

// `failure` must not be null. Handlers are tried in order, so bad_alloc has to stand before its
// base std::exception.
std::string failureSentence(std::exception_ptr failure, const std::string& inputPath, const std::string& appPath)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PatchError& error) {
        return describe(error, inputPath, appPath);
    } catch (const std::bad_alloc&) {
        return "La mémoire ne suffit pas pour le fichier « " + baseName(inputPath) + " ».";
    } catch (const std::exception& error) {
        return "Erreur inattendue : " + std::string(error.what());
    } catch (...) {
        return "Erreur inattendue.";
    }
}

core::Task<void> openFolderThenClose(std::string address, std::function<core::Task<bool>(std::string)> launch,
    std::function<core::Task<void>()> close)
{
    // The truth value only says whether a handler was found; the window closes either way.
    co_await launch(std::move(address));
    co_await close();
}
