#include "lib/masters/game_folders.h"

#include "lib/utils.h"

#include <filesystem>

#include <windows.h>

namespace {

// The string value `value` of `key` under `root`, as UTF-8; in the 32-bit view with `view32`.
std::optional<std::string> registryString(HKEY root, const wchar_t* key, const wchar_t* value, bool view32)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | (view32 ? KEY_WOW64_32KEY : 0), &opened) != ERROR_SUCCESS)
        return std::nullopt;
    const DWORD flags = RRF_RT_REG_SZ; // an expandable string too, expanded (RRF_RT_REG_EXPAND_SZ would need RRF_NOEXPAND)
    DWORD bytes = 0;
    std::optional<std::string> text;
    if (RegGetValueW(opened, nullptr, value, flags, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes >= sizeof(wchar_t)) {
        std::wstring wide(bytes / sizeof(wchar_t), L'\0');
        if (RegGetValueW(opened, nullptr, value, flags, nullptr, wide.data(), &bytes) == ERROR_SUCCESS) {
            wide.resize(wcsnlen(wide.c_str(), bytes / sizeof(wchar_t)));
            text = utf8FromPath(std::filesystem::path(wide));
        }
    }
    RegCloseKey(opened);
    return text;
}

const char* const installedKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bethesda Softworks\\Morrowind";

} // namespace

GameEnvironment systemGameEnvironment()
{
    GameEnvironment found;
    if (auto steam = registryString(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath", false))
        found.steamRoots.push_back(*steam);
    if (auto steam = registryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Valve\\Steam", L"InstallPath", true))
        found.steamRoots.push_back(*steam);
    return found;
}

GameSearch findGameFolders()
{
    GameSearch search;
    const std::optional<std::string> game =
        registryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bethesda Softworks\\Morrowind", L"Installed Path", true);
    const std::optional<std::string> dataFiles = game ? entryIgnoringCase(*game, "Data Files") : std::nullopt;
    std::error_code error;
    if (!game)
        search.empty.push_back(std::string("no Installed Path in ") + installedKey);
    else if (!dataFiles || !std::filesystem::is_directory(pathFromUtf8(*dataFiles), error))
        search.empty.push_back("no Data Files in " + *game + " (the Installed Path in " + installedKey + ")");
    else
        search.folders.push_back({*dataFiles, GamePlaceKind::registry, ""});
    GameSearch steam = findGameFolders(systemGameEnvironment());
    for (GameFolder& folder : steam.folders) {
        std::error_code same;
        if (search.folders.empty() || !std::filesystem::equivalent(pathFromUtf8(folder.dataFiles), pathFromUtf8(search.folders[0].dataFiles), same))
            search.folders.push_back(std::move(folder));
    }
    search.empty.insert(search.empty.end(), steam.empty.begin(), steam.empty.end());
    return search;
}
