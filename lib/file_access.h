#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whole-file access for the patch run. Paths are UTF-8. Both throw PatchError (kind read or write)
// with a message that names the path and the system's reason.

// Reads the file at `path` whole. A folder, a missing file, or a file too large for memory fails.
std::vector<std::uint8_t> readFileWhole(const std::string& path);

// Writes `bytes` to `path` through a temporary file in the same folder (created with its missing
// parents), renamed over `path` once complete. On failure `path` is as it was and the temporary
// file is gone.
void writeFileReplacing(const std::string& path, const std::vector<std::uint8_t>& bytes);
