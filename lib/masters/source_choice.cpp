#include "lib/masters/source_choice.h"

#include "lib/masters/masters_run.h"
#include "lib/database/cell_database.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/patcher/plugin_scanner.h"
#include "lib/database/sqlite_access.h"
#include "lib/files/text_conversion.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace {

constexpr std::size_t recordHeaderSize = 16;
constexpr std::size_t pieceBytes = std::size_t(1) << 20;

void addOnce(std::vector<std::string>& names, std::unordered_set<std::string>& seen, std::string name)
{
    if (seen.insert(name).second)
        names.push_back(std::move(name));
}

// The cells' names walked record by record; nothing when the records cannot be walked.
std::optional<std::vector<std::string>> walkedCellNames(const InputFile& file)
{
    const std::uint64_t size = file.measuredSize();
    std::vector<std::uint8_t> piece;
    std::uint64_t start = 0;
    auto hold = [&](std::uint64_t at, std::size_t length) -> std::span<const std::uint8_t> {
        if (at < start || at + length > start + piece.size()) {
            piece.resize(std::size_t(std::min<std::uint64_t>(std::max(length, pieceBytes), size - at)));
            long long got = readAt(file.descriptor(), piece.data(), piece.size(), at);
            if (got < 0)
                throw readFailure(file.path(), std::generic_category().message(errno));
            if (std::size_t(got) < piece.size())
                throw readFailure(file.path(), "it was changed while it was patched", PatchProblem::changed);
            start = at;
        }
        return std::span<const std::uint8_t>(piece).subspan(std::size_t(at - start), length);
    };
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (std::uint64_t at = 0; at < size;) {
        if (size - at < recordHeaderSize)
            return std::nullopt;
        std::span<const std::uint8_t> header = hold(at, recordHeaderSize);
        const std::uint64_t length = recordHeaderSize + std::uint64_t(readU32(header, 4));
        if (length > size - at)
            return std::nullopt;
        if (std::memcmp(header.data(), "CELL", 4) == 0)
            addOnce(names, seen, cellTableName(hold(at, std::size_t(length))));
        at += length;
    }
    return names;
}

// The file's bytes through positioned reads, which leave its descriptor's position to the run.
std::vector<std::uint8_t> readAllAt(const InputFile& file)
{
    std::vector<std::uint8_t> content(std::size_t(file.measuredSize()));
    long long got = readAt(file.descriptor(), content.data(), content.size(), 0);
    if (got < 0)
        throw readFailure(file.path(), std::generic_category().message(errno));
    content.resize(std::size_t(got));
    return content;
}

// The cells' names from every CELL tag of the file, as the database's run finds them in any file.
std::vector<std::string> scannedCellNames(const InputFile& file)
{
    const std::vector<std::uint8_t> content = readAllAt(file);
    const std::vector<std::size_t> cuts = cutPositions(content, 1);
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::span<const std::uint8_t> object = std::span<const std::uint8_t>(content).subspan(cuts[i], cuts[i + 1] - cuts[i]);
        if (object.size() >= 4 && std::memcmp(object.data(), "CELL", 4) == 0)
            addOnce(names, seen, latin1ToUtf8(getName(object)));
    }
    return names;
}

// The header record whole, or nothing when the file does not begin with one. A first read of a few
// KiB holds the usual header (a few hundred bytes) whole; a longer one is read on from there.
std::vector<std::uint8_t> headerOf(const InputFile& file)
{
    constexpr std::size_t firstRead = 4096;
    std::vector<std::uint8_t> header(firstRead);
    const long long got = readAt(file.descriptor(), header.data(), header.size(), 0);
    if (got < 16)
        return {};
    const std::uint32_t size = readU32(header, 4);
    if (std::memcmp(header.data(), "TES3", 4) != 0 || size > maxHeaderData)
        return {};
    const std::size_t whole = 16 + std::size_t(size);
    const std::size_t held = std::min(whole, std::size_t(got));
    header.resize(whole);
    if (held < whole && readAt(file.descriptor(), header.data() + held, whole - held, held) != (long long)(whole - held))
        return {};
    return header;
}

bool databaseServes(const InputFile& plugin, const std::string& database)
{
    std::error_code ignored;
    if (database == ":memory:" || !std::filesystem::is_regular_file(pathFromUtf8(database), ignored))
        return false;
    std::vector<std::string> tables;
    try {
        tables = listTablesNow(openDatabaseNow(database));
    } catch (const SqlError&) {
        return true; // the database's run says what is wrong with it
    }
    if (tables.empty())
        return false;
    const std::unordered_set<std::string> known(tables.begin(), tables.end());
    const std::vector<std::string> cells = pluginCellNames(plugin);
    return std::any_of(cells.begin(), cells.end(), [&](const std::string& cell) { return known.contains(cell); });
}

} // namespace

std::vector<std::string> pluginCellNames(const InputFile& plugin)
{
    if (std::optional<std::vector<std::string>> walked = walkedCellNames(plugin))
        return *walked;
    return scannedCellNames(plugin);
}

SourceChoice choosePluginSource(const std::string& pluginPath, const PatchOptions& options)
{
    SourceChoice choice;
    try {
        choice.input = std::make_unique<InputFile>(pluginPath);
    } catch (const PatchError&) {
        return choice;
    }
    const MastersOptions masters = mastersOptionsOf(options);
    choice.masters = locateMasters(pluginPath, headerOf(*choice.input), masterFolders(masters.dataDirs, pluginPath, masters.openmwConfig));
    const bool anyFound =
        std::any_of(choice.masters.begin(), choice.masters.end(), [](const LocatedMaster& master) { return master.path.has_value(); });
    if (!anyFound)
        return choice;
    const std::string appDir = options.appDir.empty() ? getAppPath() : options.appDir;
    const std::string database = options.databasePath.empty() ? defaultDatabasePath(appDir) : options.databasePath;
    try {
        choice.databaseServes = databaseServes(*choice.input, database);
    } catch (const PatchError&) {
        choice.databaseServes = true; // a plugin that cannot be read: the database's run says so
    }
    if (!choice.databaseServes)
        choice.source = PluginSource::masters;
    return choice;
}
