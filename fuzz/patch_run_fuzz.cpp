#include "core/run_loop.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/patch_input.h"
#include "lib/patch.h"
#include "lib/database/cell_database.h"
#include "lib/database/sqlite_access.h"
#include "lib/files/text_conversion.h"
#include "testing/literal_scanner.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <unistd.h>

// A whole patch run on a fuzzed plugin against a small fuzzed cell database, in a temporary folder.
// The run must agree with a literal model of it (the 37-pass split, and one statement per lookup,
// the cell database's own form of it: SELECT fr FROM '<cell>' WHERE en = ?), and in every case:
// - a success writes an output that equals the input except at the index bytes of the rewritten
//   references, and leaves no temporary file;
// - a failure is a PatchError, leaves no output (an earlier one as it was) and no temporary file;
// - the input file is never changed.

namespace fs = std::filesystem;

namespace {

// The folders of the run, made once for the process and removed when it ends.
struct World {
    FuzzFolder root{"quillmend-fuzz-"};
    std::string appDir = (root.path() / "app").string();
    std::string input = (root.path() / "mods" / "plugin.esp").string();
    std::string output = outputPathFor(appDir, input);
    std::string database = appDir + "/assets/Morrowind_cells";
    sqlite3* db = nullptr;

    World()
    {
        fs::create_directories(root.path() / "mods");
        // The engine's own connection: it stays open for the process, so the database is reset
        // through it rather than replaced under it.
        db = openDatabaseNow(database).handle();
        sqlite3_exec(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    }
};

World& world()
{
    static World instance;
    return instance;
}

using Bytes = std::vector<std::uint8_t>;

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives nullopt, which differs from an empty file, so comparing the
// result with expected bytes also fails when the file is missing.
std::optional<Bytes> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The names are sorted because a directory is listed in no fixed order. A missing folder gives an
// empty list, the same as an empty folder.
std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void exec(sqlite3* db, const std::string& sql)
{
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Returns the first column of each row. If the statement cannot be prepared it stays null;
// stepping it then gives no row and finalizing it does nothing, so the list is empty.
std::vector<std::string> tableNames(sqlite3* db, const char* sql)
{
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // The text is fetched before its length, so that the length is that of the UTF-8 form.
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        names.emplace_back(text ? text : "", std::size_t(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return names;
}

void bindValue(sqlite3_stmt* statement, int index, const FuzzValue& value)
{
    switch (value.kind) {
    case FuzzValue::Kind::blob:
        // An empty vector may have a null data pointer, which sqlite3_bind_blob would store as
        // NULL; a zeroblob of length 0 remains a blob.
        if (value.bytes.empty())
            sqlite3_bind_zeroblob(statement, index, 0);
        else
            sqlite3_bind_blob(statement, index, value.bytes.data(), int(value.bytes.size()), SQLITE_TRANSIENT);
        break;
    case FuzzValue::Kind::text:
        sqlite3_bind_text(statement, index, reinterpret_cast<const char*>(value.bytes.data()), int(value.bytes.size()),
                          SQLITE_TRANSIENT);
        break;
    case FuzzValue::Kind::integer:
        sqlite3_bind_int64(statement, index, value.number);
        break;
    case FuzzValue::Kind::real:
        // The number counts tenths, so 15 is stored as 1.5 and the range is -12.8 to 12.7.
        sqlite3_bind_double(statement, index, value.number / 10.0);
        break;
    case FuzzValue::Kind::null:
        sqlite3_bind_null(statement, index);
        break;
    }
}

// Empties the database and fills it with the input's tables. A table that SQLite refuses (a name it
// reserves, one that differs from another only in case) or a row it refuses is left out.
void setUpDatabase(sqlite3* db, const PatchInput& input)
{
    // Most mutations change the plugin only; the database then stays as it is.
    static std::optional<std::vector<FuzzTable>> current;
    // Before the first input `current` holds no value and equals no list, not even an empty one,
    // so the first call always goes on to the setup. Code that changes these tables elsewhere
    // would make this shortcut wrong.
    if (current == input.tables)
        return;
    current = input.tables;
    exec(db, "BEGIN");
    // Virtual tables go first, because dropping one also drops the shadow tables it keeps its data
    // in. The second list is read only after that, so it no longer names them.
    for (const char* kind : {"sql LIKE 'CREATE VIRTUAL%'", "1"}) {
        std::string list = std::string("SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite%' AND ") + kind;
        for (const auto& name : tableNames(db, list.c_str()))
            exec(db, "DROP TABLE " + quoteIdentifier(name));
    }
    for (const auto& table : input.tables) {
        std::string latin1(table.name.begin(), table.name.end());
        std::replace(latin1.begin(), latin1.end(), '\0', '\x01'); // SQL text ends at a zero byte
        std::string name = quoteIdentifier(latin1ToUtf8(latin1));
        // A table without a column `en` or `fr` makes the lookup statement fail to prepare. This
        // is how a database error is provoked at the first reference in such a cell.
        std::string en = table.schema == FuzzTable::noEn ? "english" : "en";
        std::string fr = table.schema == FuzzTable::noFr ? "french" : "fr";
        std::string create;
        switch (table.schema) {
        case FuzzTable::typed:
            create = "CREATE TABLE " + name + " (en BLOB, fr BLOB)";
            break;
        case FuzzTable::textAffinity:
            create = "CREATE TABLE " + name + " (en TEXT COLLATE NOCASE, fr)";
            break;
        case FuzzTable::withoutRowid:
            create = "CREATE TABLE " + name + " (en BLOB PRIMARY KEY, fr) WITHOUT ROWID";
            break;
        case FuzzTable::virtualTable:
            create = "CREATE VIRTUAL TABLE " + name + " USING fts5(en, fr)";
            break;
        default:
            create = "CREATE TABLE " + name + " (" + en + ", " + fr + ")";
        }
        if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            continue;
        if (table.schema == FuzzTable::indexed)
            exec(db, "CREATE INDEX " + quoteIdentifier(latin1ToUtf8(latin1) + " en") + " ON " + name + " (en)");
        std::string insert = "INSERT INTO " + name + " (" + en + ", " + fr + ") VALUES (?, ?)";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, insert.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            continue;
        // The statement is reset before its parameters are bound again, as SQLite requires. The
        // result of the step is ignored: a second row with the same `en` in the WITHOUT ROWID
        // table breaks its primary key and is simply not stored.
        for (const auto& [enValue, frValue] : table.rows) {
            sqlite3_reset(statement);
            bindValue(statement, 1, enValue);
            bindValue(statement, 2, frValue);
            sqlite3_step(statement);
        }
        sqlite3_finalize(statement);
    }
    exec(db, "COMMIT");
}

// What the run must give, found the literal way.
struct Outcome {
    // Set together with `object` by a failure; both stay empty on success.
    std::optional<PatchErrorKind> failure;
    std::optional<std::size_t> object;
    std::int64_t rewritten = 0;
    std::vector<Rewrite> rewrites; // object, cell, ID, index before and after
    std::string lastId;
    Bytes output;
    std::size_t objects = 0;
    // Objects finished before the end or the failure; the object that fails is not counted.
    std::size_t processed = 0;
};

bool beginsWith(const Bytes& object, const char* tag)
{
    return object.size() >= 4 && std::equal(object.begin(), object.begin() + 4, tag);
}

// Walks the objects in file order, keeping the name of the current cell, and changes matching
// references in place before appending them to the output. It works on the bytes in memory, so a
// run that damaged the input file could not alter what is expected of it.
Outcome model(sqlite3* db, const Bytes& plugin)
{
    Outcome outcome;
    auto objects = literalObjects(plugin);
    outcome.objects = objects.size();
    auto tables = tableNames(db, "SELECT name FROM sqlite_schema WHERE type='table'");
    auto fail = [&](PatchErrorKind kind, std::size_t object) {
        outcome.failure = kind;
        outcome.object = object;
        return outcome;
    };
    std::string cell;
    std::size_t offset = 0;
    // The offset grows by the size of the object just handled, before `i` moves on. Rewriting
    // replaces bytes without changing the size, so the offsets remain those of the input.
    for (std::size_t i = 0; i < objects.size(); offset += objects[i].size(), ++i) {
        Bytes& object = objects[i];
        // The names are compared byte for byte, so a cell that differs from its table only in case
        // counts as unknown, although SQLite itself would find the table. References in an unknown
        // cell are copied without a lookup.
        bool known = std::find(tables.begin(), tables.end(), cell) != tables.end();
        if (object.size() < 4) {
            // Only the file's start is an error; a later short object is one cut short by an
            // overlapping tag, and is copied.
            if (i == 0)
                return fail(PatchErrorKind::outOfRange, i);
        } else if (beginsWith(object, "CELL")) {
            cell = latin1ToUtf8(literalName(object));
        } else if (known && beginsWith(object, "FRMR")) {
            // The index takes bytes 8 to 10, so 11 bytes are the least that can be read. A short
            // reference in an unknown cell never gets here and is no error.
            if (object.size() < 11)
                return fail(PatchErrorKind::outOfRange, i);
            // The name can stand between the quotes as it is, because names are read without
            // apostrophes. SQLite accepts a quoted string as a table name here.
            std::string sql = "SELECT fr FROM '" + cell + "' WHERE en = ?";
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &statement, nullptr) != SQLITE_OK) {
                sqlite3_finalize(statement);
                return fail(PatchErrorKind::database, i);
            }
            // The index is bound as a blob, and SQLite never treats a blob as equal to text or a
            // number, so only a blob of the same three bytes in `en` matches. With several such
            // rows, the first one returned counts.
            sqlite3_bind_blob(statement, 1, object.data() + 8, 3, SQLITE_TRANSIENT);
            int status = sqlite3_step(statement);
            if (status == SQLITE_ROW) {
                // The type is read before the value, since fetching a value as a blob may convert
                // it. The bytes are copied because the pointer is no longer valid once the
                // statement is finalized.
                bool blob = sqlite3_column_type(statement, 0) == SQLITE_BLOB;
                auto fr = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
                Bytes value(fr, fr + sqlite3_column_bytes(statement, 0));
                sqlite3_finalize(statement);
                // The type is judged before the length: a text of three bytes, or a NULL, is a
                // type failure, while a blob of two bytes is a length failure.
                if (!blob)
                    return fail(PatchErrorKind::type, i);
                if (value.size() != 3)
                    return fail(PatchErrorKind::frLength, i);
                // A reference that already has the wanted index is neither counted nor reported as
                // a rewrite, but it still counts as processed.
                if (!std::equal(value.begin(), value.end(), object.begin() + 8)) {
                    // The label is the ID the reference has in the file read (its NAME may lie close
                    // enough to overlap the index bytes).
                    auto index = [&] {
                        // Little-endian, with a missing fourth byte read as zero: bytes 01 02 03
                        // 00 give 1 + 512 + 196608 = 197121.
                        return std::uint32_t(object[8]) | std::uint32_t(object[9]) << 8 | std::uint32_t(object[10]) << 16 |
                               std::uint32_t(object.size() > 11 ? object[11] : 0) << 24;
                    };
                    Rewrite rewrite{};
                    rewrite.object = i;
                    rewrite.offset = offset;
                    rewrite.cell = cell;
                    rewrite.objectId = latin1ToUtf8(literalName(object));
                    rewrite.oldIndex = index();
                    // Only three bytes are replaced, so the top byte of the index is the same
                    // before and after. The ID and the old index have to be read above this line.
                    std::copy(value.begin(), value.end(), object.begin() + 8);
                    rewrite.newIndex = index();
                    outcome.lastId = rewrite.objectId;
                    outcome.rewrites.push_back(rewrite);
                    ++outcome.rewritten;
                }
            } else {
                sqlite3_finalize(statement);
                // SQLITE_DONE means that no row matched: the reference is copied unchanged. Other
                // results are errors of the lookup.
                if (status != SQLITE_DONE)
                    return fail(PatchErrorKind::database, i);
            }
        }
        ++outcome.processed;
        outcome.output.insert(outcome.output.end(), object.begin(), object.end());
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    PatchInput input = decodePatchInput({data, size});
    setUpDatabase(w.db, input);
    writeFile(w.input, input.plugin);
    fs::path outputFolder = fs::path(w.output).parent_path();
    std::error_code ignored;
    // Removes what the previous input left, so that files found later come from this run or are
    // the earlier output written below.
    fs::remove_all(outputFolder, ignored);
    const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    if (input.earlierOutput) {
        fs::create_directories(outputFolder);
        writeFile(w.output, earlier);
    }
    const auto folderBefore = entries(outputFolder);

    Outcome expected = model(w.db, input.plugin);

    // The counter and the label belong to the process and are not reset here, so the checks use
    // the counter's growth and, when nothing is rewritten, the old label.
    const std::int64_t processedBefore = processedCount;
    const std::string labelBefore = currentRef().value();
    std::vector<Rewrite> rewrites;
    PatchOptions options;
    options.appDir = w.appDir;
    options.dryRun = input.dryRun;
    options.onRewrite = [&](const Rewrite& rewrite) { rewrites.push_back(rewrite); };
    std::optional<std::int64_t> result;
    std::optional<PatchError> failure;
    // Runs the patch to its end on this thread, so the references captured by `onRewrite` stay
    // valid throughout. Only a PatchError is caught; another exception leaves the function and
    // ends the process, which the fuzzer reports as a finding.
    core::RunLoop loop;
    try {
        result = loop.run(patch(w.input, options));
    } catch (const PatchError& error) {
        failure = error;
    }

    FUZZ_CHECK(readFile(w.input) == input.plugin, "the input file is unchanged");
    FUZZ_CHECK(std::int64_t(expected.objects) == objectCount, "objectCount is the number of objects");
    FUZZ_CHECK(processedCount - processedBefore == std::int64_t(expected.processed), "every finished object is counted");
    FUZZ_CHECK(failure.has_value() == expected.failure.has_value(), "the run fails exactly when the model does");
    if (failure) {
        FUZZ_CHECK(failure->kind() == *expected.failure, "the failure is of the model's kind");
        FUZZ_CHECK(failure->object() == expected.object, "the failure is at the model's object");
        FUZZ_CHECK(entries(outputFolder) == folderBefore, "a failed run leaves the output folder as it was");
        if (input.earlierOutput)
            FUZZ_CHECK(readFile(w.output) == earlier, "an earlier output is kept");
        return 0;
    }

    FUZZ_CHECK(*result == expected.rewritten, "the count is the model's");
    // Together with the check above, this makes both lists equally long, so the loop below can use
    // one index for both.
    FUZZ_CHECK(std::int64_t(rewrites.size()) == *result, "every rewrite is reported once");
    for (std::size_t k = 0; k < rewrites.size(); ++k) {
        const Rewrite& got = rewrites[k];
        const Rewrite& want = expected.rewrites[k];
        FUZZ_CHECK(got.object == want.object && got.offset == want.offset && got.cell == want.cell &&
                       got.objectId == want.objectId && got.oldIndex == want.oldIndex && got.newIndex == want.newIndex,
                   "each reported rewrite is the model's: object, offset, cell, ID, index before and after");
    }
    // Checked before the dry run returns, because a dry run has to report and label its rewrites
    // like a real one.
    FUZZ_CHECK(currentRef().value() == (expected.rewritten > 0 ? expected.lastId : labelBefore),
               "currentRef names the last rewritten reference");
    if (input.dryRun) {
        FUZZ_CHECK(entries(outputFolder) == folderBefore, "a dry run writes nothing");
        return 0;
    }
    FUZZ_CHECK(entries(outputFolder) == std::vector<std::string>{fs::path(w.output).filename().string()},
               "the output folder holds the output and no temporary file");
    auto written = readFile(w.output);
    FUZZ_CHECK(written && *written == expected.output, "the output is the model's");
    // The comparison below reads both byte lists at the same position, which needs equal lengths.
    FUZZ_CHECK(written->size() == input.plugin.size(), "the output is as long as the input");
    auto cuts = literalCuts(input.plugin);
    for (std::size_t i = 0; i < written->size(); ++i) {
        if ((*written)[i] == input.plugin[i])
            continue;
        // For a rewritten object that starts at byte 100, only bytes 108, 109 and 110 may differ.
        // The starts come from the literal cuts rather than from the offsets the run reported.
        bool inIndex = std::any_of(rewrites.begin(), rewrites.end(), [&](const Rewrite& rewrite) {
            return i >= cuts[rewrite.object] + 8 && i < cuts[rewrite.object] + 11;
        });
        FUZZ_CHECK(inIndex, "the output differs from the input only in rewritten index bytes");
    }
    return 0;
}
