#pragma once

#include <filesystem>
#include <string>

#include "testing/plugin_builders.h"

// The file at `path` written whole, its folders created; read whole. Both throw when they cannot.
void writeFile(const std::filesystem::path& path, const Bytes& content);
Bytes readFile(const std::filesystem::path& path);

// A folder under the system's temporary folder, removed with everything in it when destroyed.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path of `name` (which may hold "/") inside the folder, with the system's own separators.
    std::string file(const std::string& name) const { return (path_ / name).make_preferred().string(); }
    void write(const std::string& name, const Bytes& content) const;
    Bytes read(const std::string& name) const;

private:
    std::filesystem::path path_;
};
