/*
 * Lists the Linux services to install and finds the user's data folder from the environment.
 */
#include "lib/home/platform_services.h"

#include <array>
#include <cstdlib>

namespace {

constexpr std::array<PlatformRegistration, 2> registrations{{
    {"url_launcher_linux", &registerUrlLauncher},
    {"system_folders_linux", &registerSystemFolders},
}};

} // namespace

std::optional<std::string> userDataFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative value falls through to HOME: /home/u there gives
    // /home/u/.local/share.
    if (data && data[0] == '/')
        return std::string(data);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share";
    return std::nullopt;
}

std::span<const PlatformRegistration> platformRegistrations()
{
    return registrations;
}
