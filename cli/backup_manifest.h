#pragma once

#include "cli/file_times.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The record of one `patch --install` run in one folder of plugins: the originals it replaced sit in
// FOLDER/Quillmend backup/<date time>/ under their own names, beside this manifest. The game loads
// only the files of the folder itself, never those of a folder within it.
//
// The manifest is text, one line per file after the first:
//   quillmend backup 1
//   file<TAB>NAME<TAB>SIZE<TAB>ORIGINAL HASH<TAB>WRITTEN HASH<TAB>MODIFIED NS<TAB>ACCESSED NS
// NAME is the file's name in the folder (UTF-8), SIZE the original's size, the hashes contentHash
// of the original and of what the run wrote in its place (16 hexadecimal digits), the times the
// original's (FileTimes). Every line ends with a line feed, so a cut manifest is seen as one.

inline constexpr std::string_view backupFolderName = "Quillmend backup";
inline constexpr std::string_view manifestName = "manifest.txt";

struct BackupEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t originalHash = 0;
    std::uint64_t writtenHash = 0;
    FileTimes times;
    bool operator==(const BackupEntry&) const = default;
};

struct BackupManifest {
    std::vector<BackupEntry> entries;
    bool operator==(const BackupManifest&) const = default;
};

// The manifest's text.
std::string manifestText(const BackupManifest& manifest);

// Reads a manifest's text into `manifest`; gives the problem ("line 3: ...") when it is not a whole,
// well-formed manifest (`manifest` is then empty): a name that is not a plain file name or is listed
// twice (without regard to ASCII case, as the game and Windows compare names) is a problem too.
std::optional<std::string> parseManifest(std::string_view text, BackupManifest& manifest);

// A 64-bit hash of `bytes` in four lanes (the rounds of xxHash64, seed 0), to tell whether a file is
// still the one a run wrote.
std::uint64_t contentHash(std::span<const std::uint8_t> bytes);

// "0123456789abcdef"
std::string hashText(std::uint64_t hash);
