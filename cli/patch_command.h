#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// `quillmend-cli patch [options] PLUGIN...`: patches each plugin as its own run. Returns the exit
// status: 0 when every file was patched, 1 when any failed, 2 for bad usage.
int runPatchCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string patchUsage(const std::string& defaultAppDir);
