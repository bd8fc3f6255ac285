#include "lib/masters/master_files.h"

#include "lib/files/text_conversion.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    std::istringstream lines{std::string(config)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 4, "data") != 0)
            continue;
        std::size_t equals = line.find_first_not_of(" \t", start + 4);
        if (equals == std::string::npos || line[equals] != '=')
            continue;
        std::size_t value = line.find_first_not_of(" \t", equals + 1);
        if (value == std::string::npos)
            continue;
        std::string folder;
        if (line[value] == '"') {
            for (std::size_t i = value + 1; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '&' && i + 1 < line.size())
                    ++i;
                folder += line[i];
            }
        } else {
            folder = line.substr(value);
            while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t'))
                folder.pop_back();
        }
        if (!folder.empty())
            folders.push_back(folder);
    }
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
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config)
        return std::string(config) + "/openmw/openmw.cfg";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    return std::string(home) + "/.config/openmw/openmw.cfg";
#endif
}

std::vector<std::string> masterFolders(const std::vector<std::string>& dataDirs, const std::string& pluginPath,
                                       const std::string& openmwConfig)
{
    std::vector<std::string> folders;
    auto add = [&](const std::string& folder) {
        for (const auto& known : folders)
            if (known == folder)
                return;
        folders.push_back(folder);
    };
    for (const auto& dir : dataDirs)
        add(dir);
    std::string own = utf8FromPath(pathFromUtf8(pluginPath).parent_path());
    add(own.empty() ? "." : own);
    if (openmwConfig.empty())
        return folders;
    std::error_code error;
    if (!std::filesystem::is_regular_file(pathFromUtf8(openmwConfig), error))
        return folders;
    std::ifstream file(pathFromUtf8(openmwConfig), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    for (const auto& folder : openmwDataFolders(text.str()))
        add(folder);
    return folders;
}

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string> findMaster(const std::string& name, const std::vector<std::string>& folders)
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
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = utf8FromPath(it->path().filename());
            if (name == wanted)
                exact = utf8FromPath(it->path());
            else if (sameName(name, wanted) && (!found || utf8FromPath(it->path()) < *found))
                found = utf8FromPath(it->path());
        }
        if (exact)
            return exact;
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
