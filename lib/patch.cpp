#include "lib/patch.h"

#include "core/event_loop.h"
#include "core/worker.h"
#include "lib/cell_database.h"
#include "lib/file_access.h"
#include "lib/sqlite_access.h"
#include "lib/utils.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <unordered_set>

std::int64_t objectCount = 1;
std::int64_t processedCount = 0;

core::ValueNotifier<std::string>& currentRef()
{
    static core::ValueNotifier<std::string> label("Chargement des ressources");
    return label;
}

std::string_view kindName(PatchErrorKind kind)
{
    switch (kind) {
    case PatchErrorKind::read:
        return "read";
    case PatchErrorKind::outOfRange:
        return "out_of_range";
    case PatchErrorKind::database:
        return "database";
    case PatchErrorKind::type:
        return "type";
    case PatchErrorKind::frLength:
        return "fr_length";
    case PatchErrorKind::write:
        return "write";
    }
    return "unknown";
}

std::string latin1ToUtf8(std::string_view latin1)
{
    std::string utf8;
    utf8.reserve(latin1.size());
    for (char c : latin1) {
        auto byte = std::uint8_t(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += char(0xC0 | (byte >> 6));
            utf8 += char(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

std::string outputPathFor(const std::string& appDir, const std::string& inputPath)
{
    auto slash = inputPath.find_last_of("/\\");
    std::string base = slash == std::string::npos ? inputPath : inputPath.substr(slash + 1);
    return appDir + pathSeparator + "output" + pathSeparator + "PATCHED " + base;
}

core::Task<void> saveFile(std::string path, std::vector<std::uint8_t> bytes)
{
    co_await core::offload([&] { writeFileReplacing(path, bytes); });
}

namespace {

bool beginsWith(std::span<const std::uint8_t> object, const char (&tag)[5])
{
    return object.size() >= 4 && std::memcmp(object.data(), tag, 4) == 0;
}

std::string describeValue(const FrValue& value)
{
    switch (value.type) {
    case FrValue::Type::null:
        return "null";
    case FrValue::Type::integer:
        return "an integer";
    case FrValue::Type::real:
        return "a real number";
    case FrValue::Type::text:
        return "a text";
    case FrValue::Type::blob:
        return "a blob";
    }
    return "unknown";
}

std::uint32_t indexOf(std::span<const std::uint8_t> object)
{
    return std::uint32_t(object[8]) | std::uint32_t(object[9]) << 8 | std::uint32_t(object[10]) << 16 |
           std::uint32_t(object.size() > 11 ? object[11] : 0) << 24;
}

[[noreturn]] void failDatabase(const std::string& path, const SqlError& error, std::optional<std::size_t> object = std::nullopt)
{
    throw PatchError(PatchErrorKind::database, "database " + path + ": " + error.what(), object);
}

// The objects list needs memory beyond the content (a cut position per tag occurrence, up to twice
// the file's size): a file that leaves too little for it fails as one too large to read.
ObjectsList split(const std::string& path, std::vector<std::uint8_t> content)
{
    const std::size_t size = content.size();
    try {
        return getObjectsList(std::move(content));
    } catch (const std::bad_alloc&) {
        throw PatchError(PatchErrorKind::read,
                         "cannot read file " + path + ": the file (" + std::to_string(size) + " bytes) does not fit in memory");
    }
}

bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(pathFromUtf8(a), pathFromUtf8(b), error);
}

} // namespace

core::Task<std::int64_t> patch(std::string path)
{
    return patch(std::move(path), PatchOptions{});
}

core::Task<std::int64_t> patch(std::string path, PatchOptions options)
{
    const std::string appDir = options.appDir.empty() ? getAppPath() : options.appDir;
    const std::string databasePath = options.databasePath.empty()
                                         ? appDir + pathSeparator + "assets" + pathSeparator + "Morrowind_cells"
                                         : options.databasePath;

    // 1-2. Read the file whole and cut it into objects.
    auto content = co_await core::offload([&] { return readFileWhole(path); });
    ObjectsList objects = split(path, std::move(content));
    objectCount = std::int64_t(objects.size());

    // 3-4. Open the database and list its tables.
    SqliteConnection* connection = nullptr;
    std::unordered_set<std::string> tableNames;
    try {
        connection = co_await openDatabase(databasePath);
        for (auto& name : co_await listTables(*connection))
            tableNames.insert(std::move(name));
    } catch (const SqlError& error) {
        failDatabase(databasePath, error);
    }

    // 5-6. Walk the objects. Rewritten bytes replace the index bytes in place, so the content itself
    // becomes the output: a rewrite never changes an object's length.
    CellLookup lookup(*connection);
    std::string cell;
    bool knownCell = tableNames.contains(cell);
    CellLookup::Table* table = nullptr; // the current cell's table, once read
    std::int64_t rewritten = 0;
    auto bytes = objects.mutableContent();
    for (std::size_t i = 0; i < objects.size(); ++i) {
        co_await core::delay(std::chrono::microseconds(1));
        auto object = objects[i];
        if (object.size() < 4) {
            // Only the first object can be short and still be the start of the file; any later one was
            // cut short by an overlapping tag and begins with no tag: it is copied.
            if (i == 0)
                throw PatchError(PatchErrorKind::outOfRange,
                                 "object 0 is " + std::to_string(object.size()) + " bytes long, too short for a record", i);
            ++processedCount;
            continue;
        }
        if (beginsWith(object, "CELL")) {
            cell = latin1ToUtf8(getName(object));
            knownCell = tableNames.contains(cell);
            table = nullptr;
            ++processedCount;
            continue;
        }
        if (!knownCell || !beginsWith(object, "FRMR")) {
            ++processedCount;
            continue;
        }
        if (object.size() < 11)
            throw PatchError(PatchErrorKind::outOfRange,
                             "reference at object " + std::to_string(i) + " in cell " + cell + " is " +
                                 std::to_string(object.size()) + " bytes long, too short for its index",
                             i);
        std::array<std::uint8_t, 3> index{object[8], object[9], object[10]};
        const FrValue* fr = nullptr;
        try {
            if (!table && !(table = lookup.readTable(cell))) {
                co_await core::resumeOnLoop();
                table = &lookup.prepare(cell);
            }
            fr = lookup.find(*table, index);
        } catch (const SqlError& error) {
            failDatabase(databasePath, error, i);
        }
        if (!fr) {
            ++processedCount;
            continue;
        }
        if (fr->type != FrValue::Type::blob)
            throw PatchError(PatchErrorKind::type,
                             "cell " + cell + ": the fr value for object " + std::to_string(i) + " is " + describeValue(*fr) + ", not a blob", i);
        if (fr->length != 3)
            throw PatchError(PatchErrorKind::frLength,
                             "cell " + cell + ": the fr value for object " + std::to_string(i) + " is " +
                                 std::to_string(fr->length) + " bytes long, not 3",
                             i);
        if (fr->bytes == index) {
            ++processedCount;
            continue;
        }
        std::uint32_t oldIndex = indexOf(object);
        std::size_t offset = objects.offsetOf(i);
        // The ID is read before the rewrite: the index bytes may be part of the first "NAME".
        std::string objectId = latin1ToUtf8(getName(objects[i]));
        std::copy(fr->bytes.begin(), fr->bytes.end(), bytes.begin() + std::ptrdiff_t(offset + 8));
        currentRef().setValue(objectId);
        ++rewritten;
        ++processedCount;
        if (options.onRewrite)
            options.onRewrite(Rewrite{i, cell, objectId, oldIndex, indexOf(objects[i]), offset});
    }

    // 7-9. Write the output whole; complete only once it is on disk.
    if (!options.dryRun) {
        std::string outputPath = outputPathFor(appDir, path);
        if (sameFile(outputPath, path))
            throw PatchError(PatchErrorKind::write, "cannot write file " + outputPath + ": it is the input file itself");
        co_await saveFile(outputPath, objects.releaseContent());
    }
    co_return rewritten;
}
