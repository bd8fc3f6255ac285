#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Builders of plugin bytes and cell databases for the patch engine's tests.

using Bytes = std::vector<std::uint8_t>;

// Bytes from text, one byte per char.
Bytes bytes(std::string_view text);
Bytes operator+(Bytes a, const Bytes& b);
// A little-endian u32.
Bytes u32(std::uint32_t value);
// A subrecord: tag, u32 size, data.
Bytes subrecord(std::string_view tag, const Bytes& data);
// A NAME subrecord holding `text` and its terminating zero.
Bytes nameSubrecord(std::string_view text);
// A CELL record: "CELL", size, two zero words, then NAME and DATA subrecords and `references`.
Bytes cellRecord(std::string_view name, const Bytes& references = {});
// A reference: FRMR with `index`, then NAME with `id`, then DATA of 24 zero bytes.
Bytes reference(std::uint32_t index, std::string_view id);
// A minimal TES3 header record with one master, Morrowind.esm.
Bytes header();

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

// Runs SQL (several statements allowed) on the SQLite file at `path`, creating it; throws on error.
void runSql(const std::string& path, const std::string& sql);
// Inserts a row with blob `en` and blob `fr` into `table`.
void insertRow(const std::string& path, const std::string& table, const Bytes& en, const Bytes& fr);
