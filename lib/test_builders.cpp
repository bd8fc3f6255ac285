/*
 * Builds plugin bytes from the inside out: data is finished first, then wrapped in a tag and a
 * size measured from it, up to whole records. The rest gives tests a place to put such bytes: a
 * temporary folder, whole-file reads and writes, and SQLite files. File and SQL helpers report
 * failure by throwing std::runtime_error.
 */
#include "lib/test_builders.h"

#include "lib/patcher/cell_database.h"

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unistd.h>

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// `a` is taken by value, so a chain of + keeps extending one buffer instead of copying it at each
// step.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes u32(std::uint32_t value)
{
    // Lowest byte first: 300 is 0x12C and gives 2C 01 00 00.
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

Bytes subrecord(std::string_view tag, const Bytes& data)
{
    // The size counts the data only, not the eight bytes of tag and size before it.
    return bytes(tag) + u32(std::uint32_t(data.size())) + data;
}

Bytes nameSubrecord(std::string_view text)
{
    // The zero is counted in the size, which is why getName takes size - 1 characters. "ab" gives
    // size 3 and 11 bytes in all.
    return subrecord("NAME", bytes(text) + Bytes{0});
}

Bytes cellRecord(std::string_view name, const Bytes& references)
{
    // The record's size leaves out its own 16 leading bytes. For the name "A" without references,
    // NAME takes 10 bytes and DATA 20, so the size is 30 and the record 46 bytes long.
    Bytes data = nameSubrecord(name) + subrecord("DATA", u32(1) + u32(0) + u32(0)) + references;
    return bytes("CELL") + u32(std::uint32_t(data.size())) + u32(0) + u32(0) + data;
}

Bytes reference(std::uint32_t index, std::string_view id)
{
    return subrecord("FRMR", u32(index)) + nameSubrecord(id) + subrecord("DATA", Bytes(24, 0));
}

Bytes header()
{
    Bytes data = subrecord("HEDR", Bytes(300, 0)) + subrecord("MAST", bytes("Morrowind.esm") + Bytes{0}) + subrecord("DATA", Bytes(8, 0));
    return bytes("TES3") + u32(std::uint32_t(data.size())) + u32(0) + u32(0) + data;
}

TempFolder::TempFolder()
{
    // The process id keeps test processes running side by side apart, the counter keeps folders
    // within one process apart.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quillmend-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process id can come round again, so a folder left by an earlier run is cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // Owner rights are added before removal, because a folder without them cannot be listed or
    // emptied. The top folder comes first, as the walk below has to open it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::string& name, const Bytes& content) const
{
    writeFile(path_ / name, content);
}

Bytes TempFolder::read(const std::string& name) const
{
    return readFile(path_ / name);
}

void writeFile(const std::filesystem::path& path, const Bytes& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

namespace {
std::unique_ptr<sqlite3, int (*)(sqlite3*)> openForTest(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    return {db, sqlite3_close};
}
} // namespace

void runSql(const std::string& path, const std::string& sql)
{
    auto db = openForTest(path);
    char* error = nullptr;
    // Statements run in order up to the first error; those before it keep their effect unless the
    // SQL opened a transaction.
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is SQLite's own allocation, so it is copied before being freed.
        std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw std::runtime_error("sql failed: " + message);
    }
}

void insertRow(const std::string& path, const std::string& table, const Bytes& en, const Bytes& fr)
{
    auto db = openForTest(path);
    // A table name cannot be a bound parameter, so it is quoted into the text; the blobs are
    // bound.
    std::string sql = "INSERT INTO " + quoteIdentifier(table) + " (en, fr) VALUES (?, ?)";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    sqlite3_bind_blob(statement, 1, en.data(), int(en.size()), SQLITE_TRANSIENT);
    if (fr.empty())
        sqlite3_bind_zeroblob(statement, 2, 0); // a NULL pointer would bind NULL, not an empty blob
    else
        sqlite3_bind_blob(statement, 2, fr.data(), int(fr.size()), SQLITE_TRANSIENT);
    int status = sqlite3_step(statement);
    // Finalized before the throw, since sqlite3_close refuses to close a connection that still has
    // statements.
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE)
        throw std::runtime_error("insert failed");
}
