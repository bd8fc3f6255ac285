/*
 * Lists the Windows services to install and asks the shell for the roaming application data
 * folder.
 */
#include "lib/home/platform_services.h"

#include "lib/utils.h"

#include <array>
#include <filesystem>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace {

constexpr std::array<PlatformRegistration, 2> registrations{{
    {"url_launcher_windows", &registerUrlLauncher},
    {"system_folders_windows", &registerSystemFolders},
}};

} // namespace

std::optional<std::string> userDataFolder()
{
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result))
        folder = utf8FromPath(std::filesystem::path(path));
    // The shell allocated the text, so it is freed here, on failure too, where a null pointer is
    // harmless. `folder` already holds its own UTF-8 copy.
    CoTaskMemFree(path);
    return folder;
}

std::span<const PlatformRegistration> platformRegistrations()
{
    return registrations;
}
