#include "lib/patch_run.h"

#include "lib/sqlite_access.h"
#include "lib/utils.h"

#include <cstring>
#include <new>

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

// Only the first object can be short and still be the start of the file; any later one was cut
// short by an overlapping tag and begins with no tag: it is copied.
constexpr std::size_t shortestRecord = 4;
// A reference's index bytes are bytes 8 to 10 of its FRMR.
constexpr std::size_t shortestReference = 11;

} // namespace

PatchRun::PatchRun(std::string inputPath, PatchOptions options, PatchSink& sink)
    : inputPath_(std::move(inputPath)), options_(std::move(options)), sink_(sink)
{
    appDir_ = options_.appDir.empty() ? getAppPath() : options_.appDir;
    databasePath_ = options_.databasePath.empty() ? defaultDatabasePath(appDir_) : options_.databasePath;
    result_.output = outputPathFor(appDir_, inputPath_);
}

PatchRun::~PatchRun() = default;

void PatchRun::open()
{
    // 1-2. Read the file whole through one descriptor and cut it into objects.
    input_ = std::make_unique<InputFile>(inputPath_);
    auto content = input_->readWhole();
    const std::size_t size = content.size();
    // The objects list needs memory beyond the content (a cut position per tag occurrence, up to
    // twice the file's size): a file that leaves too little for it fails as one too large to read.
    try {
        objects_.emplace(getObjectsList(std::move(content)));
    } catch (const std::bad_alloc&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(size) + " bytes) does not fit in memory");
    }
    objectTotal_ = objects_->size();
    result_.objects = std::int64_t(objectTotal_);
    sink_.opened(objects_->content(), result_.objects);

    // 3-4. Open the database and list its tables, inside one read transaction.
    try {
        connection_ = &openDatabaseNow(databasePath_);
        transaction_ = std::make_unique<ReadTransaction>(*connection_);
        for (auto& name : listTablesNow(*connection_))
            tableNames_.insert(std::move(name));
    } catch (const SqlError& error) {
        throw databaseFailure(inputPath_, databasePath_, error.what());
    }
    lookup_ = std::make_unique<CellLookup>(*connection_);
    cell_.clear();
    knownCell_ = tableNames_.contains(cell_);
    prefetchTables();
}

// Reads, before the walk, the table of every cell that has a reference to look up. A table that cannot be read fails the run only when the walk reaches the first
// lookup in it, at that object, as if it had been read then.
void PatchRun::prefetchTables()
{
    std::unordered_set<std::string> wanted;
    std::string cell;
    bool known = knownCell_;
    for (std::size_t i = 0; i < objectTotal_; ++i) {
        auto object = (*objects_)[i];
        if (beginsWith(object, "CELL")) {
            cell = latin1ToUtf8(getName(object));
            known = tableNames_.contains(cell);
        } else if (known && object.size() >= shortestReference && beginsWith(object, "FRMR") && wanted.insert(cell).second) {
            try {
                lookup_->prepare(cell);
            } catch (const SqlError& error) {
                tableFailures_.emplace(cell, error.what());
            }
        }
    }
}

PatchError PatchRun::errorAt(PatchErrorKind kind, std::size_t index, const std::function<void(PatchFailure&)>& fill) const
{
    PatchFailure failure;
    failure.kind = kind;
    if (kind != PatchErrorKind::outOfRange)
        failure.database = databasePath_;
    if (fill)
        fill(failure);
    failure.input = inputPath_;
    failure.object = index;
    failure.offset = objects_->offsetOf(index);
    return PatchError(std::move(failure));
}

const FrValue* PatchRun::lookUp(std::size_t index, std::array<std::uint8_t, 3> indexBytes)
{
    auto failureHere = [&](const std::string& detail) {
        return errorAt(PatchErrorKind::database, index, [&](PatchFailure& f) {
            f.cell = cell_;
            f.detail = detail;
        });
    };
    if (!table_) {
        if (auto failed = tableFailures_.find(cell_); failed != tableFailures_.end())
            throw failureHere(failed->second);
        try {
            table_ = &lookup_->prepare(cell_);
        } catch (const SqlError& error) {
            throw failureHere(error.what());
        }
    }
    try {
        return lookup_->find(*table_, indexBytes);
    } catch (const SqlError& error) {
        throw failureHere(error.what());
    }
}

void PatchRun::step()
{
    const std::size_t i = next_;
    auto object = (*objects_)[i];
    auto finished = [&] {
        ++next_;
        result_.processed = std::int64_t(next_);
        sink_.processed(result_.processed);
    };
    if (object.size() < shortestRecord) {
        if (i == 0)
            throw errorAt(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) { f.length = object.size(); });
        return finished();
    }
    if (beginsWith(object, "CELL")) {
        cell_ = latin1ToUtf8(getName(object));
        knownCell_ = tableNames_.contains(cell_);
        table_ = nullptr;
        ++result_.cells;
        if (knownCell_)
            ++result_.knownCells;
        return finished();
    }
    if (!knownCell_ || !beginsWith(object, "FRMR"))
        return finished();
    if (object.size() < shortestReference)
        throw errorAt(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) {
            f.cell = cell_;
            f.length = object.size();
        });
    std::array<std::uint8_t, 3> index{object[8], object[9], object[10]};
    const FrValue* fr = lookUp(i, index);
    if (!fr)
        return finished();
    if (fr->type != FrValue::Type::blob)
        throw errorAt(PatchErrorKind::type, i, [&](PatchFailure& f) {
            f.cell = cell_;
            f.valueType = describeValue(*fr);
        });
    if (fr->length != 3)
        throw errorAt(PatchErrorKind::frLength, i, [&](PatchFailure& f) {
            f.cell = cell_;
            f.length = fr->length;
        });
    if (fr->bytes == index)
        return finished();

    // A rewrite never changes an object's length, so the content itself becomes the output.
    std::uint32_t oldIndex = indexOf(object);
    std::size_t offset = objects_->offsetOf(i);
    // The ID is read before the rewrite: the index bytes may be part of the first "NAME".
    std::string objectId = latin1ToUtf8(getName(object));
    auto bytes = objects_->mutableContent();
    std::copy(fr->bytes.begin(), fr->bytes.end(), bytes.begin() + std::ptrdiff_t(offset + 8));
    changes_.push_back({offset + 8, 3});
    ++result_.rewritten;
    Rewrite rewrite{i, cell_, std::move(objectId), oldIndex, indexOf((*objects_)[i]), offset};
    sink_.rewritten(rewrite);
    if (options_.onRewrite)
        options_.onRewrite(rewrite);
    result_.lastLabel = rewrite.objectId;
    if (options_.keepRewrites)
        result_.rewrites.push_back(std::move(rewrite));
    finished();
}

void PatchRun::finish()
{
    // 7-9. The database is no longer read; the output is written whole, unless this is a dry run.
    transaction_.reset();
    input_->checkUnchanged();
    if (options_.dryRun)
        return;
    WriteOptions writeOptions;
    writeOptions.input = inputPath_;
    writeOptions.fsync = options_.fsync;
    if (sameFile(result_.output, inputPath_))
        throw writeFailure(inputPath_, result_.output, "it is the input file itself");
    writeCopyReplacing(result_.output, *input_, objects_->content(), changes_, writeOptions);
}

PatchOutcome runPatch(const std::string& inputPath, const PatchOptions& options, PatchSink& sink)
{
    PatchRun run(inputPath, options, sink);
    PatchOutcome outcome;
    try {
        run.open();
        while (!run.done())
            run.step();
        run.finish();
    } catch (const PatchError& error) {
        outcome.failure = error.failure();
    }
    outcome.result = run.result();
    return outcome;
}
