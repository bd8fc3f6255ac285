#pragma once

#include "cli/file_times.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct PatchArguments;
struct PatchPaths;

// `quillmend-cli patch --install PLUGIN|FOLDER...`: every plugin patched from its masters alone (never
// the cell database, which is no pairing by content: a plugin patched before would be renumbered
// again), a plugin after the plugins
// of the set it names as masters, so that its header gets their patched sizes), then each output
// that differs from its plugin put in its place, under its name and with its times, the original
// first kept in FOLDER/Quillmend backup/<date time>/ with a manifest (cli/backup_manifest.h). A
// plugin that needs no change is left untouched; one that fails is left as it was and the others
// are put in place. Returns 0 when every plugin was patched and put in place (or needed nothing),
// 1 when any failed, 2 for bad usage.
int runInstall(const PatchArguments& parsed, const PatchPaths& paths, bool showProgress, std::ostream& out, std::ostream& err);

// The plugins the command's PLUGIN arguments name: a file as it is given; a folder, each .esp and
// .esm file in it (not in the folders within it), in the order of their names, but the game's own
// masters (Morrowind.esm, Tribunal.esm, Bloodmoon.esm); each file once. Gives the problem when a
// folder cannot be listed.
std::optional<std::string> pluginsToInstall(const std::vector<std::string>& args, std::vector<std::string>& plugins);

// One output put in place of its plugin.
struct Replacement {
    std::string plugin;           // the plugin's path
    std::string output;           // the patched file, on the plugin's file system
    std::string backup;           // where the original goes (a path in the backup folder)
    std::uint64_t originalHash = 0; // contentHash of the plugin as it was patched
    FileTimes times;              // the plugin's times, which the output takes
};

// Puts the replacement in place: the plugin must still hash as it did, the output takes its times,
// the original goes to the backup (a second name of the same file, or a copy with its times where
// the file system has no such names) and the output is renamed over the plugin, so that the plugin
// is at every moment the original or the output. Gives the problem when anything fails; the plugin
// is then as it was and no backup of it is left.
std::optional<std::string> putInPlace(const Replacement& replacement);
// The same in two steps, the first of which may run beside others: the plugin checked and the
// output given its times, then the original kept and the output renamed over it.
std::optional<std::string> readyToPlace(const Replacement& replacement);
std::optional<std::string> swapIn(const Replacement& replacement);
