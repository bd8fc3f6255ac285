#include "lib/masters/game_folders.h"

#include "lib/files/file_access.h"
#include "lib/files/text_conversion.h"
#include "lib/utils.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lowerAscii(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The text of a Wine registry name or string from `at` (just past its opening quote, or the key's
// "[") up to the unescaped `end`, as UTF-8; `at` is left past `end`. None when `end` never comes.
std::optional<std::string> wineText(std::string_view line, std::size_t& at, char end)
{
    std::string text;
    // A UTF-16 pair makes one character; a half of one alone is U+FFFD.
    std::uint32_t highSurrogate = 0;
    auto put = [&](std::uint32_t unit) {
        const bool high = unit >= 0xD800 && unit < 0xDC00, low = unit >= 0xDC00 && unit < 0xE000;
        if (highSurrogate && low) {
            appendUtf8(text, 0x10000 + ((highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
            highSurrogate = 0;
            return;
        }
        if (highSurrogate)
            appendUtf8(text, 0xFFFD);
        highSurrogate = high ? unit : 0;
        if (!high)
            appendUtf8(text, low ? 0xFFFD : unit);
    };
    while (at < line.size()) {
        const char c = line[at++];
        if (c == end) {
            if (highSurrogate)
                appendUtf8(text, 0xFFFD);
            return text;
        }
        if (c != '\\' || at >= line.size()) {
            put(std::uint8_t(c));
            continue;
        }
        const char escaped = line[at++];
        if (escaped == 'x') {
            std::uint32_t unit = 0;
            int digits = 0;
            for (; digits < 4 && at < line.size() && hexDigit(line[at]) >= 0; ++digits)
                unit = unit * 16 + std::uint32_t(hexDigit(line[at++]));
            put(digits ? unit : 'x');
        } else if (escaped >= '0' && escaped <= '7') {
            std::uint32_t unit = std::uint32_t(escaped - '0');
            for (int digits = 1; digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++digits)
                unit = unit * 8 + std::uint32_t(line[at++] - '0');
            put(unit);
        } else {
            static constexpr std::string_view letters = "abtnvfre";
            static constexpr std::string_view codes = "\a\b\t\n\v\f\r\x1b";
            const std::size_t letter = letters.find(escaped);
            put(std::uint8_t(letter == std::string_view::npos ? escaped : codes[letter]));
        }
    }
    return std::nullopt;
}

bool isFolder(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_directory(pathFromUtf8(path), error);
}

// The same folder, through links and letter case alike where the system can tell.
bool sameFolder(const std::string& a, const std::string& b)
{
    std::error_code error;
    return a == b || std::filesystem::equivalent(pathFromUtf8(a), pathFromUtf8(b), error);
}

// A VDF token: a quoted text, "{" or "}", or a bare word; none at the end.
struct VdfToken {
    std::string text;
    bool quoted = false;
};
std::optional<VdfToken> nextVdfToken(std::string_view vdf, std::size_t& at)
{
    for (;;) {
        while (at < vdf.size() && std::isspace(static_cast<unsigned char>(vdf[at])))
            ++at;
        if (at + 1 < vdf.size() && vdf[at] == '/' && vdf[at + 1] == '/') {
            at = vdf.find('\n', at);
            if (at == std::string_view::npos)
                at = vdf.size();
            continue;
        }
        break;
    }
    if (at >= vdf.size())
        return std::nullopt;
    VdfToken token;
    if (vdf[at] == '{' || vdf[at] == '}') {
        token.text = vdf[at++];
        return token;
    }
    if (vdf[at] == '"') {
        token.quoted = true;
        for (++at; at < vdf.size() && vdf[at] != '"'; ++at) {
            if (vdf[at] == '\\' && at + 1 < vdf.size()) {
                const char escaped = vdf[++at];
                token.text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            } else {
                token.text += vdf[at];
            }
        }
        ++at;
        return token;
    }
    while (at < vdf.size() && !std::isspace(static_cast<unsigned char>(vdf[at])) && vdf[at] != '{' && vdf[at] != '}' && vdf[at] != '"')
        token.text += vdf[at++];
    return token;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void addFolder(GameSearch& search, GameFolder folder)
{
    for (const GameFolder& known : search.folders)
        if (sameFolder(known.dataFiles, folder.dataFiles))
            return;
    search.folders.push_back(std::move(folder));
}

} // namespace

std::optional<std::string> wineRegistryValue(std::string_view text, std::string_view key, std::string_view value)
{
    bool inKey = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with('[')) {
            std::size_t at = 1;
            const std::optional<std::string> name = wineText(line, at, ']');
            inKey = name && sameIgnoringCase(*name, key);
            continue;
        }
        if (!inKey || !line.starts_with('"'))
            continue;
        std::size_t at = 1;
        const std::optional<std::string> name = wineText(line, at, '"');
        if (!name || !sameIgnoringCase(*name, value) || at >= line.size() || line[at] != '=')
            continue;
        std::string_view data = line.substr(at + 1);
        if (data.starts_with("str(2):"))
            data.remove_prefix(7);
        if (!data.starts_with('"'))
            return std::nullopt;
        at = 1;
        return wineText(data, at, '"');
    }
    return std::nullopt;
}

std::vector<std::string> steamLibraryFolders(std::string_view vdf)
{
    std::vector<std::string> folders;
    std::size_t at = 0;
    // The keys of the objects the walk is in, the outermost first.
    std::vector<std::string> path;
    std::optional<std::string> key;
    while (std::optional<VdfToken> token = nextVdfToken(vdf, at)) {
        if (!token->quoted && token->text == "{") {
            path.push_back(key.value_or(""));
            key.reset();
        } else if (!token->quoted && token->text == "}") {
            if (path.empty())
                return folders;
            path.pop_back();
            key.reset();
        } else if (!key) {
            key = token->text;
        } else {
            const bool inLibraries = !path.empty() && sameIgnoringCase(path.front(), "libraryfolders");
            if (inLibraries && path.size() == 1 && isNumber(*key))
                folders.push_back(token->text); // the older form: "1" "D:\\SteamLibrary"
            else if (inLibraries && path.size() == 2 && isNumber(path[1]) && sameIgnoringCase(*key, "path"))
                folders.push_back(token->text);
            key.reset();
        }
    }
    return folders;
}

std::optional<std::string> entryIgnoringCase(const std::string& folder, const std::string& name)
{
    std::error_code error;
    const std::filesystem::path exact = pathFromUtf8(folder) / pathFromUtf8(name);
    if (std::filesystem::exists(exact, error))
        return utf8FromPath(exact);
    std::optional<std::string> found;
    for (std::filesystem::directory_iterator it(pathFromUtf8(folder), error), end; !error && it != end; it.increment(error)) {
        const std::string entry = utf8FromPath(it->path().filename());
        if (sameIgnoringCase(entry, name) && (!found || utf8FromPath(it->path()) < *found))
            found = utf8FromPath(it->path());
    }
    return found;
}

std::optional<std::string> winePrefixPath(const std::string& prefix, std::string_view windowsPath)
{
    if (windowsPath.size() < 2 || windowsPath[1] != ':' || !std::isalpha(static_cast<unsigned char>(windowsPath[0])))
        return std::nullopt;
    std::string drive = std::string(1, lowerAscii(windowsPath[0])) + ":";
    std::string path = utf8FromPath(pathFromUtf8(prefix) / "dosdevices" / pathFromUtf8(drive));
    if (!isFolder(path) && drive == "c:")
        path = utf8FromPath(pathFromUtf8(prefix) / "drive_c");
    std::string_view rest = windowsPath.substr(2);
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of("\\/");
        const std::string part(rest.substr(0, cut));
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
        if (part.empty() || part == ".")
            continue;
        std::optional<std::string> next = part == ".." ? std::nullopt : entryIgnoringCase(path, part);
        path = next ? *next : utf8FromPath(pathFromUtf8(path) / pathFromUtf8(part));
    }
    return path;
}

GameSearch findGameFolders(const GameEnvironment& environment)
{
    GameSearch search;
    if (!environment.winePrefix.empty()) {
        const std::string registry = utf8FromPath(pathFromUtf8(environment.winePrefix) / "system.reg");
        const std::optional<std::string> text = readTextFile(registry);
        std::optional<std::string> installed;
        for (const char* key : {"Software\\Wow6432Node\\Bethesda Softworks\\Morrowind", "Software\\Bethesda Softworks\\Morrowind"})
            if (text && !installed)
                installed = wineRegistryValue(*text, key, "Installed Path");
        std::optional<std::string> game = installed ? winePrefixPath(environment.winePrefix, *installed) : std::nullopt;
        std::optional<std::string> dataFiles = game ? entryIgnoringCase(*game, "Data Files") : std::nullopt;
        if (!text)
            search.empty.push_back("no " + registry);
        else if (!installed)
            search.empty.push_back("no Installed Path of Morrowind in " + registry);
        else if (!dataFiles || !isFolder(*dataFiles))
            search.empty.push_back("no Data Files in " + (game ? *game : *installed) + " (the Installed Path in " + registry + ")");
        else
            addFolder(search, {*dataFiles, GamePlaceKind::wineRegistry, registry});
    }
    std::vector<std::string> libraries;
    for (const std::string& root : environment.steamRoots) {
        if (root.empty() || !isFolder(root))
            continue;
        libraries.push_back(root);
        if (std::optional<std::string> vdf = readTextFile(utf8FromPath(pathFromUtf8(root) / "steamapps" / "libraryfolders.vdf")))
            for (std::string& library : steamLibraryFolders(*vdf))
                libraries.push_back(std::move(library));
    }
    std::vector<std::string> seen;
    for (const std::string& library : libraries) {
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& known) { return sameFolder(known, library); }))
            continue;
        seen.push_back(library);
        const std::optional<std::string> game = entryIgnoringCase(utf8FromPath(pathFromUtf8(library) / "steamapps" / "common"), "Morrowind");
        const std::optional<std::string> dataFiles = game ? entryIgnoringCase(*game, "Data Files") : std::nullopt;
        if (dataFiles && isFolder(*dataFiles))
            addFolder(search, {*dataFiles, GamePlaceKind::steam, library});
        else
            search.empty.push_back("no Morrowind in the Steam library " + library);
    }
    if (environment.steamRoots.empty() || seen.empty())
        search.empty.push_back("no Steam folder");
    return search;
}
