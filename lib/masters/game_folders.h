#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the game is installed, as the system records it: its `Data Files` folders.
//
// Windows installs record the game's folder in the registry, HKEY_LOCAL_MACHINE\SOFTWARE\Bethesda
// Softworks\Morrowind, value "Installed Path", in the 32-bit view (on 64-bit Windows under
// WOW6432Node). A Wine prefix keeps HKEY_LOCAL_MACHINE in its system.reg. Steam keeps a game in
// steamapps/common/<game> of each of its libraries, listed in steamapps/libraryfolders.vdf of its
// own folder (Steam's folder itself is a library).

enum class GamePlaceKind {
    registry,     // the Windows registry's Installed Path
    wineRegistry, // the Installed Path in a Wine prefix's system.reg
    steam,        // a Steam library
};

struct GameFolder {
    std::string dataFiles;  // the game's Data Files folder, UTF-8
    GamePlaceKind kind = GamePlaceKind::registry;
    std::string source;     // the system.reg or the Steam library it was found through; empty for the registry
};

// What was looked at: the game's folders found, and the places that gave none, each said in a few
// lower-case words ("no Installed Path in PREFIX/system.reg").
struct GameSearch {
    std::vector<GameFolder> folders;
    std::vector<std::string> empty;
};

// Where the system's records of the game are looked for on Linux: the Wine prefix ($WINEPREFIX,
// else ~/.wine) and Steam's folders (~/.steam/steam, then $XDG_DATA_HOME/Steam, else
// ~/.local/share/Steam, then the Flatpak's ~/.var/app/com.valvesoftware.Steam/.local/share/Steam);
// on Windows Steam's folders the registry names (HKEY_CURRENT_USER\Software\Valve\Steam SteamPath,
// HKEY_LOCAL_MACHINE\SOFTWARE\Valve\Steam InstallPath in its 32-bit view). Empty texts: none.
struct GameEnvironment {
    std::string winePrefix;
    std::vector<std::string> steamRoots;
};
GameEnvironment systemGameEnvironment();

// The game's Data Files folders this system records, in this order: the registry's (Windows) or
// the Wine prefix's, then each Steam library's; each folder once.
GameSearch findGameFolders();
// The same from `environment` (Linux's way, on every system: the tests' own homes).
GameSearch findGameFolders(const GameEnvironment& environment);

// The string value `value` of the key `key` (as "Software\Bethesda Softworks\Morrowind", relative
// to the file's root) in the text of a Wine registry file, as UTF-8; key and value names compared
// without regard to ASCII case, as the registry compares them. None when the key or the value is
// missing or the value is no string. Wine writes a key as "[Software\\Wine] 1700000000", then its
// values one a line as "name"="text" ("str(2):" before the quote for an expandable string); names
// and texts escape "\" and '"' with "\", write a character past 127 as \x and up to four hex digits
// and a control character as \n, \t ... or \ and up to three octal digits.
std::optional<std::string> wineRegistryValue(std::string_view text, std::string_view key, std::string_view value);

// The library folders in the text of a libraryfolders.vdf, in the file's order: the "path" of each
// numbered entry ("0" { "path" "..." ... }), or, in the older form, the numbered entry's text itself.
// Texts escape with "\" ("\\" for \, "\"" for ").
std::vector<std::string> steamLibraryFolders(std::string_view vdf);

// The file of this system that the Windows path `windowsPath` (as "C:\Games\Morrowind") names in the
// Wine prefix `prefix`: through the prefix's dosdevices/<drive>: link, each later part found without
// regard to case when the exact one is missing. None for a path without a drive letter.
std::optional<std::string> winePrefixPath(const std::string& prefix, std::string_view windowsPath);

// The entry named `name` in `folder` (the exact name first, else one that differs only in ASCII case);
// none when there is neither.
std::optional<std::string> entryIgnoringCase(const std::string& folder, const std::string& name);
