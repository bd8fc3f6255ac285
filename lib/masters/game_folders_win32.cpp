#include "lib/masters/game_folders.h"

#include "lib/utils.h"

#include <filesystem>

#include <windows.h>

namespace {

// The string value `value` of `key` under `root`, as UTF-8; in the 32-bit view with `view32`.
std::optional<std::string> registryString(HKEY root, const wchar_t* key, const wchar_t* value, bool view32)
{
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | (view32 ? RRF_SUBKEY_WOW6432KEY : 0);
    DWORD bytes = 0;
    if (RegGetValueW(root, key, value, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes < sizeof(wchar_t))
        return std::nullopt;
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key, value, flags, nullptr, text.data(), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(wcsnlen(text.c_str(), bytes / sizeof(wchar_t)));
    return utf8FromPath(std::filesystem::path(text));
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
