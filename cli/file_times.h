#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A file's modification and access times, in nanoseconds since 1970-01-01 UTC (as precise as the
// file system keeps them). The original engine loads the plugins of each kind in the order of their
// modification times, so a file put in place of another takes that other's times.
struct FileTimes {
    std::int64_t modifiedNs = 0;
    std::int64_t accessedNs = 0;
    bool operator==(const FileTimes&) const = default;
};

// The times of the file at `path` (UTF-8); nothing when it cannot be read, with `problem` saying why.
std::optional<FileTimes> readFileTimes(const std::string& path, std::string& problem);
// Gives the file at `path` those times; false, with `problem` saying why, when it cannot.
bool setFileTimes(const std::string& path, const FileTimes& times, std::string& problem);
