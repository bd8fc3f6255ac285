#pragma once

#include "hardening/child_process.h"
#include "testing/database_builders.h"
#include "testing/plugin_builders.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Runs the real quillmend-cli on a plugin with one known reference, in an application folder with a
// cell database and an earlier output, and checks that a failed run took nothing away and left
// nothing behind.

namespace fs = std::filesystem;

// Whether the build has the address sanitizer in: address-space limits cannot apply then (its
// shadow memory alone is larger than any of them).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
#endif

// What a failed run must say: its JSON kind and message, and the counts the JSON line carries.
struct Failure {
    std::string kind;
    std::string message;
    std::optional<int> object;
    int objects;
    int processed;
};

// Every entry under a folder: files by size and a hash of their bytes (of the first and last MiB
// of a large one), folders, links by target, other kinds by kind. Opens only regular files.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& root);

// `text` (valid UTF-8) as the CLI writes it in JSON: quotes, backslashes and control characters
// escaped.
std::string jsonText(const std::string& text);

// Fields are open to the fault cases, which arrange the folders before a run.
class CliTest : public testing::Test {
public:
    // The plugin: a header, the cell "Old Mill", the reference bottle_01 (index 0x12A, rewritten to
    // 0x235 by the table) and chair_01 (0x777, not in the table): four objects.
    static constexpr int pluginObjects = 4;

    void SetUp() override;

    // quillmend-cli patch --app-dir APP [--json] [extra...] INPUT
    ChildOptions options(bool json, const std::vector<std::string>& extra = {}) const;
    // Runs the CLI in JSON and in text mode with the same options and checks that each run fails as
    // `failure` says, with exit status 1, and leaves the tree under root() exactly as it was.
    void expectCleanFailure(ChildOptions base, const Failure& failure);
    // The JSON line of a successful run of `inputPath` that rewrote bottle_01.
    std::string successLine(const std::string& inputPath, const std::string& outputPath) const;

    const fs::path& root() const { return root_.path(); }
    static std::string str(const fs::path& path) { return path.string(); }

    TempFolder root_;
    fs::path app;
    fs::path mods;
    std::string input;
    std::string output;
    std::string database;
    // Further options of every run of expectCleanFailure (such as --dry-run).
    std::vector<std::string> extra;
    Bytes plugin;
    Bytes patched;
    Bytes earlier;
};

// Names of the temporary files ("<output>.tmp-<pid>-<n>") anywhere under `root`.
std::vector<std::string> temporaryFiles(const fs::path& root);
