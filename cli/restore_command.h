#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// `quillmend-cli restore [--data-dir DIR] [BACKUP]`: puts back the originals that the last run of
// `patch --install` in DIR (by default the current folder) replaced, or those of the backup
// BACKUP (a folder's name in DIR/Quillmend backup, or its path), with their times: each only where
// the file in DIR is still the one the run wrote (its hash in the manifest); a file changed since
// is left, and said. A backup whose manifest is missing or damaged changes nothing. Each original
// put back leaves the manifest; a backup emptied goes. Returns 0 when every original was put back,
// 1 when any was left or the backup cannot be used, 2 for bad usage.
int runRestoreCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
