#include "cli/restore_command.h"

#include "cli/backup_manifest.h"
#include "lib/files/file_access.h"
#include "lib/masters/master_files.h"
#include "lib/utils.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>

namespace fs = std::filesystem;

namespace {

const char* usage =
    "usage: quillmend-cli restore [--data-dir DIR] [BACKUP]\n"
    "\n"
    "Puts back the plugins that 'patch --install' replaced in DIR, from its last backup or from\n"
    "BACKUP (a folder of DIR/Quillmend backup, by its name or its path), with their times. A file\n"
    "changed since the run is left as it is, and said.\n"
    "\n"
    "options:\n"
    "  --data-dir DIR  the folder of the plugins (default: the current folder when it holds a backup,\n"
    "                  else the game's Data Files where the registry, a Wine prefix or Steam records it)\n"
    "  -h, --help      show this help\n";

struct RestoreArguments {
    std::string dataDir = ".";
    bool dataDirGiven = false;
    std::optional<std::string> backup;
    bool help = false;
};

std::optional<std::string> parseArguments(const std::vector<std::string>& args, RestoreArguments& parsed)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
        } else if (arg == "--data-dir" || arg.rfind("--data-dir=", 0) == 0) {
            std::string dir = arg.size() > 10 ? arg.substr(11) : i + 1 < args.size() ? args[++i] : std::string();
            if (dir.empty())
                return std::string("--data-dir needs a folder");
            parsed.dataDir = dir;
            parsed.dataDirGiven = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + arg;
        } else if (parsed.backup) {
            return "one backup at a time: " + *parsed.backup + " and " + arg;
        } else {
            parsed.backup = arg;
        }
    }
    return std::nullopt;
}

// The backup folder to restore from: the one named, or the last by name that holds a manifest.
std::optional<std::string> findBackup(RestoreArguments& parsed, fs::path& dir)
{
    std::error_code error;
    if (!parsed.dataDirGiven && !fs::is_directory(pathFromUtf8(std::string(backupFolderName)), error))
        for (const GameFolder& game : recordedGameFolders().folders)
            if (fs::is_directory(pathFromUtf8(game.dataFiles) / pathFromUtf8(std::string(backupFolderName)), error)) {
                parsed.dataDir = game.dataFiles;
                break;
            }
    const fs::path root = pathFromUtf8(parsed.dataDir) / pathFromUtf8(std::string(backupFolderName));
    if (parsed.backup) {
        const fs::path named = pathFromUtf8(*parsed.backup);
        const bool isPath = named.has_parent_path() && fs::is_directory(named, error);
        dir = isPath ? named : root / named;
        if (!fs::is_directory(dir, error))
            return "no backup " + *parsed.backup + " in " + utf8FromPath(root);
        if (isPath && !parsed.dataDirGiven) // DIR/Quillmend backup/BACKUP
            parsed.dataDir = utf8FromPath(fs::absolute(named, error).lexically_normal().parent_path().parent_path());
        return std::nullopt;
    }
    std::vector<fs::path> found;
    for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        if (fs::is_regular_file(entry->path() / pathFromUtf8(std::string(manifestName)), ignored))
            found.push_back(entry->path());
    }
    if (found.empty())
        return "no backup of 'patch --install' in " + utf8FromPath(root);
    dir = *std::max_element(found.begin(), found.end());
    return std::nullopt;
}

std::optional<std::string> readManifest(const fs::path& dir, BackupManifest& manifest)
{
    const std::string path = utf8FromPath(dir / pathFromUtf8(std::string(manifestName)));
    std::vector<std::uint8_t> bytes;
    std::error_code error;
    if (!fs::exists(pathFromUtf8(path), error))
        return path + " is missing: without it nothing can be restored";
    try {
        bytes = readFileWhole(path);
    } catch (const std::exception& problem) {
        return std::string(problem.what()) + "; nothing was restored";
    }
    if (auto problem = parseManifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), manifest))
        return path + ": " + *problem + "; nothing was restored";
    return std::nullopt;
}

// Why the original of `entry` is not put back, when it is not; else nothing, and it is back.
std::optional<std::string> putBack(const BackupEntry& entry, const fs::path& dataDir, const fs::path& backupDir)
{
    const fs::path current = dataDir / pathFromUtf8(entry.name), original = backupDir / pathFromUtf8(entry.name);
    std::error_code error;
    try {
        const std::uint64_t now = contentHash(readFileWhole(utf8FromPath(current)));
        if (now == entry.originalHash && now != entry.writtenHash)
            return std::nullopt; // a run cut short before it put this one in place
        if (!fs::is_regular_file(original, error))
            return std::string("its original is missing from the backup");
        if (now != entry.writtenHash)
            return "it changed since it was put in place; it is left as it is";
        if (contentHash(readFileWhole(utf8FromPath(original))) != entry.originalHash)
            return "its original in the backup changed; both are left as they are";
    } catch (const std::exception& problem) {
        return std::string(problem.what());
    }
    std::string problem;
    if (!setFileTimes(utf8FromPath(original), entry.times, problem))
        return "cannot give the original its times: " + problem;
    fs::rename(original, current, error);
    if (error)
        return "cannot put the original back: " + error.message();
    return std::nullopt;
}

} // namespace

int runRestoreCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    RestoreArguments parsed;
    if (auto problem = parseArguments(args, parsed)) {
        err << "quillmend-cli: error: " << *problem << "\n" << usage;
        return 2;
    }
    if (parsed.help) {
        out << usage;
        return 0;
    }
    fs::path dir;
    BackupManifest manifest;
    std::optional<std::string> problem = findBackup(parsed, dir);
    if (!problem)
        problem = readManifest(dir, manifest);
    if (problem) {
        err << "quillmend-cli: error: " << *problem << "\n";
        return 1;
    }
    const fs::path dataDir = pathFromUtf8(parsed.dataDir);
    BackupManifest left;
    for (const BackupEntry& entry : manifest.entries) {
        const std::string where = utf8FromPath(dataDir / pathFromUtf8(entry.name));
        if (auto why = putBack(entry, dataDir, dir)) {
            err << "quillmend-cli: error: " << where << ": not restored: " << *why << "\n";
            left.entries.push_back(entry);
        } else {
            out << where << ": restored\n";
        }
    }
    const std::string manifestPath = utf8FromPath(dir / pathFromUtf8(std::string(manifestName)));
    std::error_code ignored;
    if (left.entries.empty()) {
        fs::remove_all(dir, ignored);
        fs::remove(dir.parent_path(), ignored); // only when no other backup is left
        return 0;
    }
    if (left.entries.size() < manifest.entries.size()) {
        const std::string text = manifestText(left);
        writeFileReplacing(manifestPath, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    return 1;
}
