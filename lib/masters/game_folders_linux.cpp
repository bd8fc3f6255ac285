#include "lib/masters/game_folders.h"

#include <cstdlib>

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

GameEnvironment systemGameEnvironment()
{
    GameEnvironment found;
    const std::string home = environment("HOME");
    found.winePrefix = environment("WINEPREFIX");
    if (found.winePrefix.empty() && !home.empty())
        found.winePrefix = home + "/.wine";
    if (!home.empty())
        found.steamRoots.push_back(home + "/.steam/steam");
    const std::string data = environment("XDG_DATA_HOME");
    if (!data.empty())
        found.steamRoots.push_back(data + "/Steam");
    else if (!home.empty())
        found.steamRoots.push_back(home + "/.local/share/Steam");
    if (!home.empty())
        found.steamRoots.push_back(home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam"); // Steam as a Flatpak
    return found;
}

GameSearch findGameFolders()
{
    return findGameFolders(systemGameEnvironment());
}
