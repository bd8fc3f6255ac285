#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

struct PatchArguments;
struct PatchPaths;
struct PluginReport;

// `quillmend-cli patch [options] PLUGIN...`: patches each plugin as its own run. Returns the exit
// status: 0 when every file was patched, 1 when any failed, 2 for bad usage.
int runPatchCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string patchUsage(const std::string& defaultAppDir);

// The default mode's runs of `inputs` (not --strict), taken in groups as the command takes them;
// `done` is given each plugin's report in the order of `inputs`.
void runDefaultMode(const std::vector<std::string>& inputs, const PatchArguments& parsed, const PatchPaths& paths, bool showProgress,
                    const std::function<void(const PluginReport&)>& done);
