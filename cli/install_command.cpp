#include "cli/install_command.h"

#include "cli/backup_manifest.h"
#include "cli/json.h"
#include "cli/load_order.h"
#include "cli/patch_command.h"
#include "cli/patch_report.h"
#include "lib/files/file_access.h"
#include "lib/masters/master_files.h"
#include "lib/records/parallel_for.h"
#include "lib/utils.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>

namespace fs = std::filesystem;

namespace {

bool isGameMaster(const std::string& name)
{
    const std::string lower = foldedName(name);
    return lower == "morrowind.esm" || lower == "tribunal.esm" || lower == "bloodmoon.esm";
}

bool isPluginName(const std::string& name)
{
    const std::string lower = foldedName(name);
    return lower.size() > 4 && (lower.ends_with(".esp") || lower.ends_with(".esm"));
}

std::string folderOf(const std::string& path)
{
    const fs::path parent = pathFromUtf8(path).parent_path();
    return parent.empty() ? std::string(".") : utf8FromPath(parent);
}

std::string joined(const std::string& folder, std::string_view name) { return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(std::string(name))); }

// "2027-01-03 21.50.07": the local date and time, with dots, which every system allows in a name.
std::string runStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
    return text;
}

const std::string noDatabase = ":memory:";

// How many of these files may be read whole side by side: as many as hold 64 MiB together, at
// least one.
std::size_t readersFor(const std::vector<std::string>& paths)
{
    std::uint64_t largest = 1;
    for (const std::string& path : paths) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(pathFromUtf8(path), error);
        if (!error)
            largest = std::max<std::uint64_t>(largest, size);
    }
    return std::size_t(std::clamp<std::uint64_t>((std::uint64_t(64) << 20) / largest, 1, workerThreads()));
}

// One plugin of the run, from its reading to its place.
struct Plugin {
    std::string path;
    std::string folder;
    FileTimes times;
    std::uint64_t hash = 0;
    std::uint64_t size = 0;
    std::vector<std::string> masters;
    std::optional<PluginReport> report;
    std::string problem;         // why it was not patched or not put in place
    std::string output;          // the patched file, when it changed
    std::uint64_t writtenHash = 0;
    bool replaced = false;
};

// A folder's backup of this run.
struct Backup {
    std::string dir;
    std::string problem; // why it could not be made
    BackupManifest manifest;
};

void readPlugin(Plugin& plugin)
{
    std::string problem;
    std::optional<FileTimes> times = readFileTimes(plugin.path, problem);
    if (!times) {
        plugin.problem = "cannot read its times: " + problem;
        return;
    }
    plugin.times = *times;
    try {
        const std::vector<std::uint8_t> bytes = readFileWhole(plugin.path);
        plugin.hash = contentHash(bytes);
        plugin.size = bytes.size();
        try {
            for (const MasterEntry& entry : readMasterList(plugin.path, bytes))
                plugin.masters.push_back(entry.name);
        } catch (const std::exception&) {
            // Its patch says what is wrong with its header.
        }
    } catch (const std::exception& error) {
        plugin.problem = error.what();
    }
}

Backup makeBackup(const std::string& folder)
{
    Backup backup;
    const fs::path root = pathFromUtf8(joined(folder, backupFolderName));
    const std::string stamp = runStamp();
    std::error_code error;
    for (int n = 1; n < 100; ++n) {
        const fs::path dir = root / pathFromUtf8(n == 1 ? stamp : stamp + " (" + std::to_string(n) + ")");
        fs::create_directories(root, error);
        if (!error && fs::create_directory(dir, error)) {
            backup.dir = utf8FromPath(dir);
            return backup;
        }
        if (error)
            break;
    }
    backup.problem = "cannot create the backup folder in " + utf8FromPath(root) + ": " +
                     (error ? error.message() : std::string("every name of this second is taken"));
    return backup;
}

// The backup folder of a run that replaced nothing goes, and the folder of backups with it when
// it holds nothing else; the run's outputs go in every case.
void tidy(const Backup& backup)
{
    if (backup.dir.empty())
        return;
    std::error_code ignored;
    const fs::path dir = pathFromUtf8(backup.dir);
    fs::remove_all(dir / "output", ignored);
    if (!backup.manifest.entries.empty())
        return;
    fs::remove_all(dir, ignored);
    fs::remove(dir.parent_path(), ignored); // only when empty
}

std::optional<std::string> writeManifest(const Backup& backup)
{
    const std::string text = manifestText(backup.manifest);
    try {
        writeFileReplacing(joined(backup.dir, manifestName), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The patched file of a report whose output differs from its plugin: its hash, and its size for
// the plugins that name it (`sizes`).
void notePatched(Plugin& plugin, std::vector<std::pair<std::string, std::uint64_t>>& sizes)
{
    const PluginReport& report = *plugin.report;
    if (report.error) {
        plugin.problem = report.message;
        return;
    }
    if (report.mastersLookedFor && report.source == "none") {
        plugin.problem = "none of its masters was found beside it or in --data-dir";
        return;
    }
    if (!report.changed)
        return;
    try {
        const std::vector<std::uint8_t> bytes = readFileWhole(report.output);
        plugin.output = report.output;
        plugin.writtenHash = contentHash(bytes);
        sizes.emplace_back(plugin.path, bytes.size());
    } catch (const std::exception& error) {
        plugin.problem = error.what();
    }
}

// Patches the plugins of each round, a folder's at a time (their outputs go to its backup folder).
void patchInRounds(std::vector<Plugin>& plugins, const LoadOrder& order, std::map<std::string, Backup>& backups,
                   const PatchArguments& parsed, const PatchPaths& paths, bool showProgress)
{
    PatchArguments arguments = parsed;
    for (const std::vector<std::size_t>& round : order.rounds) {
        std::vector<std::pair<std::string, std::uint64_t>> sizes; // of this round, for the next ones
        std::map<std::string, std::vector<std::size_t>> byFolder;
        for (std::size_t i : round)
            if (plugins[i].problem.empty())
                byFolder[plugins[i].folder].push_back(i);
        for (const auto& folderPlugins : byFolder) {
            const std::vector<std::size_t>& members = folderPlugins.second; // (a lambda below takes it)
            const Backup& backup = backups.at(folderPlugins.first);
            if (!backup.problem.empty()) {
                for (std::size_t i : members)
                    plugins[i].problem = backup.problem;
                continue;
            }
            // The masters alone: their pairing goes by content, so a plugin already made for them
            // is left as it is, and a second run changes nothing. SQLite's private, empty database
            // stands for the cell database, which would renumber a plugin patched before again.
            PatchPaths inBackup = paths;
            inBackup.appDir = backup.dir;
            inBackup.database = noDatabase;
            inBackup.databaseExists = false;
            std::vector<std::string> inputs;
            for (std::size_t i : members)
                inputs.push_back(plugins[i].path);
            std::size_t next = 0;
            runDefaultMode(inputs, arguments, inBackup, showProgress,
                           [&](const PluginReport& report) { plugins[members[next++]].report = report; });
            std::vector<std::vector<std::pair<std::string, std::uint64_t>>> each(members.size());
            std::vector<std::string> outputs;
            for (std::size_t i : members)
                outputs.push_back(plugins[i].report ? plugins[i].report->output : std::string());
            forEachInParallel(members.size(), readersFor(outputs), [&](std::size_t k, std::size_t) { notePatched(plugins[members[k]], each[k]); });
            for (const auto& found : each)
                sizes.insert(sizes.end(), found.begin(), found.end());
        }
        arguments.masterSizesToBe.insert(arguments.masterSizesToBe.end(), sizes.begin(), sizes.end());
    }
}

// Whether one of the plugin's masters among `plugins` changed but was not put in place.
std::optional<std::string> masterLeftBehind(const Plugin& plugin, const std::vector<Plugin>& plugins)
{
    for (const std::string& master : plugin.masters)
        for (const Plugin& other : plugins)
            if (&other != &plugin && foldedName(fileNameOf(other.path)) == foldedName(master) && !other.output.empty() && !other.replaced)
                return "its master " + fileNameOf(other.path) + " was not put in place";
    return std::nullopt;
}

Replacement replacementOf(const Plugin& plugin, const Backup& backup)
{
    return {plugin.path, plugin.output, joined(backup.dir, fileNameOf(plugin.path)), plugin.hash, plugin.times};
}

// Each folder's manifest lists its plugins to put in place before any is, so that a run cut short
// leaves none of them unknown to restore; those that fail leave it after.
void putEachInPlace(std::vector<Plugin>& plugins, const LoadOrder& order, std::map<std::string, Backup>& backups)
{
    std::vector<std::size_t> candidates;
    for (const std::vector<std::size_t>& round : order.rounds)
        for (std::size_t i : round)
            if (!plugins[i].output.empty() && plugins[i].problem.empty())
                candidates.push_back(i);
    std::vector<std::string> paths;
    for (std::size_t i : candidates)
        paths.push_back(plugins[i].path);
    forEachInParallel(candidates.size(), readersFor(paths), [&](std::size_t k, std::size_t) {
        Plugin& plugin = plugins[candidates[k]];
        if (auto problem = readyToPlace(replacementOf(plugin, backups.at(plugin.folder))))
            plugin.problem = *problem;
    });
    for (std::size_t i : candidates)
        if (plugins[i].problem.empty())
            backups.at(plugins[i].folder).manifest.entries.push_back(
                {fileNameOf(plugins[i].path), plugins[i].size, plugins[i].hash, plugins[i].writtenHash, plugins[i].times});
    for (auto& [folder, backup] : backups)
        if (auto problem = backup.manifest.entries.empty() ? std::nullopt : writeManifest(backup)) {
            backup.problem = "cannot write the manifest of " + backup.dir + ": " + *problem;
            backup.manifest = {};
        }
    for (std::size_t i : candidates) {
        Plugin& plugin = plugins[i];
        if (!plugin.problem.empty())
            continue;
        const Backup& backup = backups.at(plugin.folder);
        if (!backup.problem.empty())
            plugin.problem = backup.problem;
        else if (auto left = masterLeftBehind(plugin, plugins))
            plugin.problem = *left;
        else if (auto problem = swapIn(replacementOf(plugin, backup)))
            plugin.problem = *problem;
        else
            plugin.replaced = true;
    }
    for (auto& [folderKey, backupOfFolder] : backups) {
        const std::string& folder = folderKey; // named, for the lambda below
        Backup& backup = backupOfFolder;
        const std::size_t listed = backup.manifest.entries.size();
        std::erase_if(backup.manifest.entries, [&](const BackupEntry& entry) {
            return std::any_of(candidates.begin(), candidates.end(), [&](std::size_t i) {
                return plugins[i].folder == folder && fileNameOf(plugins[i].path) == entry.name && !plugins[i].replaced;
            });
        });
        if (backup.manifest.entries.size() == listed || backup.manifest.entries.empty())
            continue;
        if (auto problem = writeManifest(backup))
            for (std::size_t i : candidates)
                if (plugins[i].folder == folder && plugins[i].replaced)
                    plugins[i].problem = "put in place, but the manifest of " + backup.dir + " cannot be written: " + *problem;
    }
}

void writeOutcome(const Plugin& plugin, const Backup* backup, bool json, std::ostream& out, std::ostream& err)
{
    if (plugin.report && !plugin.report->error) {
        PluginReport report = *plugin.report;
        report.output = plugin.replaced ? plugin.path : report.changed ? std::string() : plugin.path;
        std::erase_if(report.notes, [](const std::string& note) { return note.find(" the database " + noDatabase + ",") != std::string::npos; });
        writeReport(report, json, out, err);
    } else if (plugin.report) {
        writeReport(*plugin.report, json, out, err);
    }
    const bool patchFailed = plugin.report && plugin.report->error;
    if (json) {
        JsonLine line;
        line.field("input", plugin.path).rawField("installed", plugin.replaced ? "true" : "false");
        if (plugin.replaced)
            line.field("backup", backup->dir);
        else if (!plugin.problem.empty())
            line.field("error", plugin.problem);
        out << line.str() << "\n";
        return;
    }
    if (plugin.replaced)
        out << plugin.path << ": put in place (the original is in " << backup->dir << ")\n";
    else if (plugin.problem.empty())
        out << plugin.path << ": nothing needed a change; left as it was\n";
    else if (!patchFailed)
        err << "quillmend-cli: error: " << plugin.path << ": not put in place: " << plugin.problem << "; it is left as it was\n";
}

} // namespace

std::optional<std::string> pluginsToInstall(const std::vector<std::string>& args, std::vector<std::string>& plugins)
{
    std::set<std::string> seen; // by the absolute path, so that a plugin named twice is patched once
    auto add = [&](const fs::path& path) {
        std::error_code error;
        const fs::path absolute = fs::absolute(path, error).lexically_normal();
        if (seen.insert(utf8FromPath(error ? path : absolute)).second)
            plugins.push_back(utf8FromPath(path));
    };
    for (const std::string& arg : args) {
        const fs::path path = pathFromUtf8(arg);
        std::error_code error;
        if (!fs::is_directory(path, error)) {
            add(path);
            continue;
        }
        std::vector<fs::path> found;
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = utf8FromPath(entry->path().filename());
            std::error_code kind;
            if (isPluginName(name) && !isGameMaster(name) && entry->is_regular_file(kind))
                found.push_back(entry->path());
        }
        if (error)
            return "cannot list the folder " + arg + ": " + error.message();
        std::sort(found.begin(), found.end());
        for (const fs::path& file : found)
            add(file);
    }
    return std::nullopt;
}

std::optional<std::string> putInPlace(const Replacement& replacement)
{
    if (auto problem = readyToPlace(replacement))
        return problem;
    return swapIn(replacement);
}

std::optional<std::string> readyToPlace(const Replacement& replacement)
{
    try {
        if (contentHash(readFileWhole(replacement.plugin)) != replacement.originalHash)
            return std::string("it changed while it was patched");
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    std::string problem;
    if (!setFileTimes(replacement.output, replacement.times, problem))
        return "cannot give " + replacement.output + " the plugin's times: " + problem;
    return std::nullopt;
}

std::optional<std::string> swapIn(const Replacement& replacement)
{
    std::string problem;
    const fs::path plugin = pathFromUtf8(replacement.plugin), backup = pathFromUtf8(replacement.backup);
    std::error_code error;
    fs::create_hard_link(plugin, backup, error);
    if (error) {
        // A file system without second names (FAT): a copy, with the original's times.
        error.clear();
        fs::copy_file(plugin, backup, error);
        if (error || !setFileTimes(replacement.backup, replacement.times, problem)) {
            const std::string why = error ? error.message() : problem;
            fs::remove(backup, error);
            return "cannot keep the original in " + replacement.backup + ": " + why;
        }
    }
    fs::rename(pathFromUtf8(replacement.output), plugin, error);
    if (error) {
        const std::string why = error.message();
        fs::remove(backup, error);
        return "cannot put " + replacement.output + " in its place: " + why;
    }
    return std::nullopt;
}

int runInstall(const PatchArguments& parsed, const PatchPaths& paths, bool showProgress, std::ostream& out, std::ostream& err)
{
    for (const auto& [given, option] : {std::pair{parsed.dryRun, "--dry-run"}, std::pair{parsed.strict, "--strict"},
                                        std::pair{parsed.frenchNames, "--french-names (the masters give the French names)"}})
        if (given) {
            err << "quillmend-cli: error: --install does not go with " << option << "\n";
            return 2;
        }
    std::vector<std::string> inputs = parsed.inputs;
    if (inputs.empty()) {
        const GameSearch game = recordedGameFolders();
        if (game.folders.empty()) {
            err << "quillmend-cli: error: no plugin or folder given, and this system records no game's Data Files";
            for (const std::string& none : game.empty)
                err << (&none == &game.empty.front() ? ": " : "; ") << none;
            err << "\n";
            return 2;
        }
        inputs.push_back(game.folders.front().dataFiles);
    }
    std::vector<std::string> files;
    if (auto problem = pluginsToInstall(inputs, files)) {
        err << "quillmend-cli: error: " << *problem << "\n";
        return 1;
    }
    std::vector<Plugin> plugins(files.size());
    std::vector<PluginMasters> sets(files.size());
    std::map<std::string, Backup> backups;
    forEachInParallel(plugins.size(), readersFor(files), [&](std::size_t i, std::size_t) {
        Plugin& plugin = plugins[i];
        plugin.path = files[i];
        plugin.folder = folderOf(plugin.path);
        readPlugin(plugin);
        sets[i] = {plugin.path, plugin.masters};
    });
    const LoadOrder order = orderByMasters(sets);
    for (const LoadOrder::LeftOut& left : order.leftOut)
        plugins[left.plugin].problem = left.reason;
    for (const std::vector<std::size_t>& round : order.rounds)
        for (std::size_t i : round)
            if (plugins[i].problem.empty() && !backups.count(plugins[i].folder))
                backups.emplace(plugins[i].folder, makeBackup(plugins[i].folder));
    patchInRounds(plugins, order, backups, parsed, paths, showProgress);
    putEachInPlace(plugins, order, backups);
    for (auto& [folder, backup] : backups)
        tidy(backup);
    int status = 0;
    for (const Plugin& plugin : plugins) {
        auto backup = backups.find(plugin.folder);
        writeOutcome(plugin, backup == backups.end() ? nullptr : &backup->second, parsed.json, out, err);
        if (!plugin.problem.empty())
            status = 1;
    }
    return status;
}
