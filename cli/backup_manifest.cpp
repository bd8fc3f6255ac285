#include "cli/backup_manifest.h"
#include "cli/load_order.h"

#include <charconv>
#include <cstring>
#include <set>

namespace {

constexpr std::string_view firstLine = "quillmend backup 1";

constexpr std::uint64_t prime1 = 11400714785074694791ull;
constexpr std::uint64_t prime2 = 14029467366897019727ull;
constexpr std::uint64_t prime3 = 1609587929392839161ull;
constexpr std::uint64_t prime4 = 9650029242287828579ull;
constexpr std::uint64_t prime5 = 2870177450012600261ull;

std::uint64_t rotateLeft(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t load64(const std::uint8_t* at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

std::uint32_t load32(const std::uint8_t* at) { return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24; }

std::uint64_t round(std::uint64_t lane, std::uint64_t input) { return rotateLeft(lane + input * prime2, 31) * prime1; }

std::uint64_t merge(std::uint64_t hash, std::uint64_t lane) { return (hash ^ round(0, lane)) * prime1 + prime4; }

bool plainFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    return true;
}

template <typename Number>
bool readNumber(std::string_view text, Number& value, int base = 10)
{
    if (text.empty() || text.front() == '+')
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return parts;
        start = tab + 1;
    }
}

// One "file" line's fields; gives the problem when they are not a file's.
std::optional<std::string> readEntry(const std::vector<std::string_view>& parts, BackupEntry& entry)
{
    if (parts.size() != 7 || parts[0] != "file")
        return "not a file line (file, name, size, two hashes and two times, apart by tabs)";
    entry.name = std::string(parts[1]);
    if (!plainFileName(entry.name))
        return "\"" + entry.name + "\" is not the name of a file in the folder";
    if (!readNumber(parts[2], entry.size))
        return "the size \"" + std::string(parts[2]) + "\" is not a number";
    if (parts[3].size() != 16 || !readNumber(parts[3], entry.originalHash, 16) || parts[4].size() != 16 ||
        !readNumber(parts[4], entry.writtenHash, 16))
        return "a hash is not 16 hexadecimal digits";
    if (!readNumber(parts[5], entry.times.modifiedNs) || !readNumber(parts[6], entry.times.accessedNs))
        return "a time is not a number of nanoseconds";
    return std::nullopt;
}

} // namespace

std::uint64_t contentHash(std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* end = at + bytes.size();
    std::uint64_t hash;
    if (bytes.size() >= 32) {
        std::uint64_t lanes[4] = {prime1 + prime2, prime2, 0, 0 - prime1};
        for (; end - at >= 32; at += 32)
            for (int k = 0; k < 4; ++k)
                lanes[k] = round(lanes[k], load64(at + 8 * k));
        hash = rotateLeft(lanes[0], 1) + rotateLeft(lanes[1], 7) + rotateLeft(lanes[2], 12) + rotateLeft(lanes[3], 18);
        for (std::uint64_t lane : lanes)
            hash = merge(hash, lane);
    } else {
        hash = prime5;
    }
    hash += bytes.size();
    for (; end - at >= 8; at += 8)
        hash = rotateLeft(hash ^ round(0, load64(at)), 27) * prime1 + prime4;
    if (end - at >= 4) {
        hash = rotateLeft(hash ^ (std::uint64_t(load32(at)) * prime1), 23) * prime2 + prime3;
        at += 4;
    }
    for (; at < end; ++at)
        hash = rotateLeft(hash ^ (*at * prime5), 11) * prime1;
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}

std::string hashText(std::uint64_t hash)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4)
        text[std::size_t(i)] = digits[hash & 15];
    return text;
}

std::string manifestText(const BackupManifest& manifest)
{
    std::string text = std::string(firstLine) + "\n";
    for (const BackupEntry& entry : manifest.entries)
        text += "file\t" + entry.name + "\t" + std::to_string(entry.size) + "\t" + hashText(entry.originalHash) + "\t" +
                hashText(entry.writtenHash) + "\t" + std::to_string(entry.times.modifiedNs) + "\t" +
                std::to_string(entry.times.accessedNs) + "\n";
    return text;
}

std::optional<std::string> parseManifest(std::string_view text, BackupManifest& manifest)
{
    manifest = {};
    BackupManifest read;
    std::set<std::string> names;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        ++number;
        const std::size_t end = text.find('\n', start);
        const std::string where = "line " + std::to_string(number) + ": ";
        if (end == std::string_view::npos)
            return where + "the manifest ends inside the line (cut short)";
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (number == 1) {
            if (line != firstLine)
                return where + "not a manifest of Quillmend's backups (it begins \"" + std::string(firstLine) + "\")";
            continue;
        }
        BackupEntry entry;
        if (auto problem = readEntry(fields(line), entry))
            return where + *problem;
        if (!names.insert(foldedName(entry.name)).second)
            return where + "\"" + entry.name + "\" is listed twice";
        read.entries.push_back(std::move(entry));
    }
    if (number == 0)
        return std::string("the manifest is empty");
    manifest = std::move(read);
    return std::nullopt;
}
