#include "lib/masters/master_files.h"

#include "lib/masters/openmw_config.h"
#include "lib/files/text_conversion.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

std::vector<MasterEntry> readMasterList(const std::string& fileName, std::span<const std::uint8_t> content)
{
    std::vector<MasterEntry> masters;
    if (content.size() < 4 || std::string_view(reinterpret_cast<const char*>(content.data()), 4) != "TES3")
        return masters;
    RecordReader reader(fileName, content);
    std::optional<Record> header = reader.next();
    if (!header)
        return masters;
    for (const Subrecord& subrecord : header->subrecords) {
        if (subrecord.is("MAST")) {
            masters.push_back({readText(subrecord.data), 0, std::nullopt});
        } else if (subrecord.is("DATA") && !masters.empty() && !masters.back().sizeOffset && subrecord.data.size() == 8) {
            masters.back().size = std::uint64_t(readU32(subrecord.data, 0)) | std::uint64_t(readU32(subrecord.data, 4)) << 32;
            masters.back().sizeOffset = subrecord.dataOffset();
        }
    }
    return masters;
}

std::vector<std::string> openmwDataFolders(std::string_view config)
{
    std::vector<std::string> folders;
    for (const OpenmwSetting& setting : openmwSettings(config).settings)
        if (setting.key == "data")
            if (std::string folder = openmwPathValue(setting.value); !folder.empty())
                folders.push_back(std::move(folder));
    return folders;
}

std::string defaultOpenmwConfig()
{
#if defined(_WIN32)
    const char* profile = std::getenv("USERPROFILE");
    if (!profile || !*profile)
        return {};
    return std::string(profile) + "\\Documents\\My Games\\OpenMW\\openmw.cfg";
#else
    std::error_code error;
    if (std::filesystem::is_regular_file("/etc/openmw/openmw.cfg", error))
        return "/etc/openmw/openmw.cfg";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config)
        return std::string(config) + "/openmw/openmw.cfg";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    return std::string(home) + "/.config/openmw/openmw.cfg";
#endif
}

#if defined(_WIN32)
GameSearch recordedGameFolders()
{
    return findGameFolders();
}
#else
// The plugins of one command look the game's folders up several times each.
GameSearch recordedGameFolders()
{
    const GameEnvironment environment = systemGameEnvironment();
    std::string key = environment.winePrefix;
    auto stamp = [&](const std::string& path) {
        std::error_code error;
        const auto time = std::filesystem::last_write_time(pathFromUtf8(path), error);
        key += '\0' + path + '\0' + (error ? std::string("-") : std::to_string(time.time_since_epoch().count()));
    };
    stamp(environment.winePrefix + "/system.reg");
    for (const std::string& root : environment.steamRoots)
        stamp(root + "/steamapps/libraryfolders.vdf");
    static std::mutex lock;
    static std::optional<std::pair<std::string, GameSearch>> known;
    std::lock_guard<std::mutex> held(lock);
    if (!known || known->first != key)
        known.emplace(key, findGameFolders(environment));
    return known->second;
}
#endif

MasterSearch masterSearch(const std::vector<std::string>& dataDirs, const std::string& pluginPath, const std::string& openmwConfig)
{
    MasterSearch search;
    auto add = [&](MasterPlace place) {
        for (const auto& known : search.places)
            if (known.folder == place.folder)
                return;
        search.places.push_back(std::move(place));
    };
    for (const auto& dir : dataDirs) {
        std::error_code error;
        std::filesystem::directory_iterator listing(pathFromUtf8(dir), error);
        if (error)
            search.warnings.push_back("cannot list --data-dir " + dir + ": " + error.message());
        add({dir, MasterPlaceKind::dataDir, GamePlaceKind::registry, ""});
    }
    std::string own = utf8FromPath(pathFromUtf8(pluginPath).parent_path());
    add({own.empty() ? "." : own, MasterPlaceKind::pluginFolder, GamePlaceKind::registry, ""});
    if (!openmwConfig.empty()) {
        const OpenmwChain chain =
            readOpenmwConfig(openmwConfig, systemOpenmwTokens(utf8FromPath(pathFromUtf8(openmwConfig).parent_path())));
        for (auto it = chain.dataFolders.rbegin(); it != chain.dataFolders.rend(); ++it)
            add({*it, MasterPlaceKind::openmwConfig, GamePlaceKind::registry, openmwConfig});
        search.warnings.insert(search.warnings.end(), chain.warnings.begin(), chain.warnings.end());
    }
    GameSearch game = recordedGameFolders();
    for (GameFolder& folder : game.folders)
        add({std::move(folder.dataFiles), MasterPlaceKind::game, folder.kind, std::move(folder.source)});
    search.empty = std::move(game.empty);
    return search;
}

std::vector<std::string> masterFolders(const std::vector<std::string>& dataDirs, const std::string& pluginPath,
                                       const std::string& openmwConfig)
{
    std::vector<std::string> folders;
    for (MasterPlace& place : masterSearch(dataDirs, pluginPath, openmwConfig).places)
        folders.push_back(std::move(place.folder));
    return folders;
}

std::optional<MasterPlace> placeOf(const std::string& path, const std::vector<MasterPlace>& places)
{
    const std::filesystem::path folder = pathFromUtf8(path).parent_path();
    for (const MasterPlace& place : places) {
        std::error_code error;
        if (folder == pathFromUtf8(place.folder) || std::filesystem::equivalent(folder, pathFromUtf8(place.folder), error))
            return place;
    }
    return std::nullopt;
}

std::optional<std::string> findMaster(const std::string& name, const std::vector<std::string>& folders,
                                      std::vector<std::string>* warnings)
{
    const std::string wanted = latin1ToUtf8(name);
    if (wanted.empty() || wanted.find_first_of("/\\:") != std::string::npos || wanted == "." || wanted == "..")
        return std::nullopt; // a name of a file in the folder, never a path that leads elsewhere
    for (const auto& folder : folders) {
        std::error_code error;
        const std::filesystem::path dir = pathFromUtf8(folder);
        // The name as the folder holds it: the same name first, else the first in byte order of
        // those that differ only in case, whatever order the folder lists them in.
        std::optional<std::string> exact, found;
        std::vector<std::string> alike;
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = utf8FromPath(it->path().filename());
            if (name == wanted)
                exact = utf8FromPath(it->path());
            else if (sameIgnoringCase(name, wanted)) {
                alike.push_back(utf8FromPath(it->path()));
                if (!found || alike.back() < *found)
                    found = alike.back();
            }
        }
        if (exact)
            return exact;
        if (found && alike.size() > 1 && warnings) {
            std::sort(alike.begin(), alike.end());
            std::string names;
            for (const auto& path : alike)
                names += (names.empty() ? "" : ", ") + path;
            warnings->push_back(wanted + ": " + std::to_string(alike.size()) + " files differ from the name only in case (" + names +
                                "); " + *found + " is taken");
        }
        if (found)
            return found;
        // A folder that cannot be listed may still let its files be opened.
        if (std::filesystem::exists(dir / pathFromUtf8(wanted), error) && !error)
            return utf8FromPath(dir / pathFromUtf8(wanted));
    }
    return std::nullopt;
}

std::vector<LocatedMaster> locateMasters(const std::string& pluginPath, const std::vector<std::string>& folders)
{
    std::ifstream file(pathFromUtf8(pluginPath), std::ios::binary);
    std::vector<std::uint8_t> header(16);
    if (!file.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size())))
        return {};
    const std::uint32_t size = readU32(header, 4);
    if (std::string_view(reinterpret_cast<const char*>(header.data()), 4) != "TES3" || size > maxHeaderData)
        return {};
    header.resize(16 + std::size_t(size));
    if (!file.read(reinterpret_cast<char*>(header.data()) + 16, std::streamsize(size)))
        return {};
    return locateMasters(pluginPath, header, folders);
}

std::vector<LocatedMaster> locateMasters(const std::string& pluginPath, std::span<const std::uint8_t> header,
                                         const std::vector<std::string>& folders)
{
    std::vector<LocatedMaster> located;
    try {
        for (auto& entry : readMasterList(pluginPath, header)) {
            auto path = findMaster(entry.name, folders);
            located.push_back({std::move(entry), std::move(path)});
        }
    } catch (const RecordError&) {
        located.clear();
    }
    return located;
}
