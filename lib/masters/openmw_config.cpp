#include "lib/masters/openmw_config.h"

#include "lib/files/file_access.h"
#include "lib/utils.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

std::string_view trimmed(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string joined(const std::string& folder, const std::string& path)
{
    return utf8FromPath((pathFromUtf8(folder) / pathFromUtf8(path)).make_preferred());
}

std::string folderKey(const std::string& folder)
{
    std::string key = utf8FromPath(pathFromUtf8(folder).lexically_normal());
    while (key.size() > 1 && (key.back() == '/' || key.back() == '\\'))
        key.pop_back();
    return key;
}

} // namespace

OpenmwText openmwSettings(std::string_view text)
{
    OpenmwText result;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)).empty()) {
            result.unreadable.push_back(number);
            continue;
        }
        result.settings.push_back({std::string(trimmed(line.substr(0, equals))), std::string(trimmed(line.substr(equals + 1))), number});
    }
    return result;
}

std::string openmwPathValue(std::string_view value)
{
    if (!value.starts_with('"'))
        return std::string(value);
    std::string path;
    for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '&' && i + 1 < value.size())
            ++i;
        path += value[i];
    }
    return path;
}

OpenmwTokens systemOpenmwTokens(const std::string& firstFolder)
{
    OpenmwTokens tokens;
    tokens.local = firstFolder;
#if defined(_WIN32)
    tokens.global = firstFolder;
    const std::string profile = environment("USERPROFILE");
    if (!profile.empty())
        tokens.userconfig = tokens.userdata = profile + "\\Documents\\My Games\\OpenMW";
#else
    tokens.global = "/etc/openmw";
    const std::string home = environment("HOME");
    const std::string config = environment("XDG_CONFIG_HOME");
    const std::string data = environment("XDG_DATA_HOME");
    if (!config.empty())
        tokens.userconfig = config + "/openmw";
    else if (!home.empty())
        tokens.userconfig = home + "/.config/openmw";
    if (!data.empty())
        tokens.userdata = data + "/openmw";
    else if (!home.empty())
        tokens.userdata = home + "/.local/share/openmw";
#endif
    return tokens;
}

std::optional<std::string> resolveOpenmwPath(const std::string& path, const std::string& cfgFolder, const OpenmwTokens& tokens)
{
    if (path.empty())
        return std::nullopt;
    if (path.front() == '?') {
        const std::size_t close = path.find('?', 1);
        if (close == std::string::npos || close == 1)
            return std::nullopt;
        const std::string token = path.substr(0, close + 1);
        const std::string* folder = token == "?local?" ? &tokens.local
                                    : token == "?global?" ? &tokens.global
                                    : token == "?userconfig?" ? &tokens.userconfig
                                    : token == "?userdata?" ? &tokens.userdata
                                    : nullptr;
        if (!folder || folder->empty())
            return std::nullopt;
        const std::string rest = path.substr(close + 1);
        return rest.empty() ? *folder : joined(*folder, rest);
    }
    if (pathFromUtf8(path).is_absolute())
        return path;
    return joined(cfgFolder, path);
}

OpenmwChain readOpenmwConfig(const std::string& firstFile, const OpenmwTokens& tokens,
                              const std::function<std::optional<std::string>(const std::string&)>& readFile)
{
    const auto read = readFile ? readFile : readTextFile;
    OpenmwChain config;
    // The data= and data-local values of each file read, in order.
    struct FileData {
        std::vector<std::string> data;
        std::optional<std::string> dataLocal;
    };
    std::vector<FileData> files;
    std::set<std::string> seen;
    std::vector<std::string> pending; // folders, the next one at the back

    auto readOne = [&](const std::string& file, const std::string& folder) -> bool {
        std::optional<std::string> text = read(file);
        if (!text)
            return false;
        const OpenmwText parsed = openmwSettings(*text);
        std::vector<std::pair<int, std::string>> warnings;
        for (int line : parsed.unreadable)
            warnings.emplace_back(line, "not a setting (key=value); ignored");
        FileData own;
        std::vector<std::string> chained;
        bool replacesData = false;
        for (const OpenmwSetting& setting : parsed.settings) {
            const bool isPath = setting.key == "data" || setting.key == "data-local" || setting.key == "config";
            if (setting.key == "replace") {
                const std::string what = openmwPathValue(setting.value);
                if (what == "data")
                    replacesData = true;
                else if (what == "config" && files.size() > 1) {
                    files.resize(1);
                    config.files.resize(1);
                }
                continue;
            }
            if (!isPath)
                continue;
            std::optional<std::string> path = resolveOpenmwPath(openmwPathValue(setting.value), folder, tokens);
            if (!path) {
                warnings.emplace_back(setting.line, setting.key + "=" + setting.value + " names no folder; ignored");
                continue;
            }
            if (setting.key == "data")
                own.data.push_back(*path);
            else if (setting.key == "data-local")
                own.dataLocal = *path;
            else
                chained.push_back(*path);
        }
        std::stable_sort(warnings.begin(), warnings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [line, warning] : warnings)
            config.warnings.push_back(file + ":" + std::to_string(line) + ": " + warning);
        if (replacesData)
            for (FileData& earlier : files)
                earlier.data.clear();
        config.files.push_back(file);
        files.push_back(std::move(own));
        for (auto it = chained.rbegin(); it != chained.rend(); ++it)
            pending.push_back(*it);
        return true;
    };

    const std::string firstFolder = utf8FromPath(pathFromUtf8(firstFile).parent_path());
    if (!readOne(firstFile, firstFolder))
        return config;
    seen.insert(folderKey(firstFolder));
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        if (!seen.insert(folderKey(folder)).second)
            continue;
        readOne(joined(folder, "openmw.cfg"), folder);
    }
    std::optional<std::string> dataLocal;
    for (FileData& file : files) {
        config.dataFolders.insert(config.dataFolders.end(), file.data.begin(), file.data.end());
        if (file.dataLocal)
            dataLocal = file.dataLocal;
    }
    if (!dataLocal && !tokens.userdata.empty()) {
        std::error_code error;
        const std::string usual = joined(tokens.userdata, "data");
        if (std::filesystem::is_directory(pathFromUtf8(usual), error))
            dataLocal = usual;
    }
    if (dataLocal)
        config.dataFolders.push_back(*dataLocal);
    return config;
}
