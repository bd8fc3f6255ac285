#pragma once

#include "lib/masters/game_folders.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where a plugin's masters are and what its header says of them.
//
// The TES3 header lists each master as MAST (the file name, zero-terminated) followed by DATA (a
// u64: the master's size in bytes when the plugin was saved). The game warns when a master's size
// is not the one the plugin names; a reference names its master by its 1-based position in the list.

struct MasterEntry {
    std::string name;                      // the MAST text, one char per byte
    std::uint64_t size = 0;                // its DATA, 0 when there is none
    std::optional<std::size_t> sizeOffset; // of the DATA's 8 data bytes in the file, when it has them
};

// The masters of the plugin's TES3 header, in order; none when the file does not begin with one.
// Throws RecordError when the header cannot be read.
std::vector<MasterEntry> readMasterList(const std::string& fileName, std::span<const std::uint8_t> content);

// The data= folders of the text of an openmw.cfg, in order: a value in double quotes is read with
// & as its escape character ("&&" for &, "&\"" for "); a value without quotes as it stands.
std::vector<std::string> openmwDataFolders(std::string_view config);

// The first openmw.cfg OpenMW reads when it is not beside its program: the global one where the
// system has it (/etc/openmw/openmw.cfg on Linux), else the user's (in the user's configuration
// folder on Linux, in the user's documents under "My Games\OpenMW" on Windows), whether or not it
// exists; empty when the system does not say where that folder is.
std::string defaultOpenmwConfig();

// One folder a plugin's masters are looked for in, and what named it.
enum class MasterPlaceKind {
    dataDir,      // --data-dir
    pluginFolder, // the plugin's own folder
    openmwConfig, // a data= folder of the openmw.cfg chain; `source` is the chain's first file
    game,         // the game's Data Files, as the system records it (`game`, `source`)
};
struct MasterPlace {
    std::string folder;
    MasterPlaceKind kind = MasterPlaceKind::dataDir;
    GamePlaceKind game = GamePlaceKind::registry;
    std::string source;
};

struct MasterSearch {
    std::vector<MasterPlace> places;   // in the order they are looked in, each folder once
    std::vector<std::string> empty;    // records of the game that gave no folder (GameSearch::empty)
    std::vector<std::string> warnings; // lower-case: a --data-dir that cannot be listed, an openmw.cfg line not read
};

// Where a plugin's masters are looked for, in order: each of `dataDirs`, the plugin's own folder,
// the data= folders of the openmw.cfg chain that begins at `openmwConfig` (openmw_config.h), the
// one of highest priority first (none when it is empty or cannot be read), then the game's own
// Data Files folders (findGameFolders, looked at once per process).
MasterSearch masterSearch(const std::vector<std::string>& dataDirs, const std::string& pluginPath, const std::string& openmwConfig);

// The game's Data Files folders this system records (findGameFolders), looked for again only when
// what they are read from has changed.
GameSearch recordedGameFolders();

// The folders of masterSearch.
std::vector<std::string> masterFolders(const std::vector<std::string>& dataDirs, const std::string& pluginPath,
                                       const std::string& openmwConfig);

// The place of `places` a master found at `path` was found in: the first whose folder holds it.
std::optional<MasterPlace> placeOf(const std::string& path, const std::vector<MasterPlace>& places);

// The path (UTF-8) of the entry named `name` (one char per byte, compared without regard to ASCII
// case, as the game and Windows compare file names) in the first of `folders` that has one; an exact
// match first within a folder. The entry may be anything (a folder too): opening it says what it is.
// When no entry of the folder has the exact name and several differ from it only in case, the first
// in byte order is taken, and `warnings` (when given) gets one naming them all.
std::optional<std::string> findMaster(const std::string& name, const std::vector<std::string>& folders,
                                      std::vector<std::string>* warnings = nullptr);

// The masters the header of the plugin at `pluginPath` names, each with the file found for it in
// `folders` or none. Reads the header record alone; none when the file does not begin with a TES3
// header that can be read.
struct LocatedMaster {
    MasterEntry entry;
    std::optional<std::string> path;
};
std::vector<LocatedMaster> locateMasters(const std::string& pluginPath, const std::vector<std::string>& folders);
// The same from the header record's bytes (`header`, the record whole), read by the caller.
std::vector<LocatedMaster> locateMasters(const std::string& pluginPath, std::span<const std::uint8_t> header,
                                         const std::vector<std::string>& folders);
// The largest TES3 header data a plugin's master list is looked for in.
inline constexpr std::uint32_t maxHeaderData = 64u << 20;
