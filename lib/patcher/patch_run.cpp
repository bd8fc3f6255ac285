#include "lib/patcher/patch_run.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/patcher/sqlite_access.h"
#include "lib/patcher/text_conversion.h"

#include <sqlite3.h>
#include "lib/utils.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <new>
#include <system_error>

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

// Threads for the parts of a run that are spread: the scan and the reads.
std::size_t workers()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

} // namespace

// Copies the whole plugin into the output in the kernel, on a thread of its own, while the run
// scans and walks it: piece by piece, so that a run that ends early stops it soon.
class BackgroundCopy {
public:
    BackgroundCopy(OutputFile& output, int input, std::uint64_t size) : output_(output), input_(input), size_(size)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~BackgroundCopy()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    BackgroundCopy(const BackgroundCopy&) = delete;
    BackgroundCopy& operator=(const BackgroundCopy&) = delete;

    // Once the copy is complete: its failure, if any.
    std::optional<PatchFailure> wait()
    {
        if (thread_.joinable())
            thread_.join();
        return failure_;
    }

private:
    void run()
    {
        constexpr std::uint64_t piece = 32u << 20;
        try {
            for (std::uint64_t at = 0; at < size_ && !stop_; at += piece)
                output_.copyAt(input_, at, std::min(piece, size_ - at));
        } catch (const PatchError& error) {
            failure_ = error.failure();
        }
    }

    OutputFile& output_;
    int input_;
    std::uint64_t size_;
    std::atomic<bool> stop_{false};
    std::optional<PatchFailure> failure_;
    std::thread thread_;
};

PatchRun::PatchRun(std::string inputPath, PatchOptions options, PatchSink& sink)
    : inputPath_(std::move(inputPath)), options_(std::move(options)), sink_(sink)
{
    appDir_ = options_.appDir.empty() ? getAppPath() : options_.appDir;
    databasePath_ = options_.databasePath.empty() ? defaultDatabasePath(appDir_) : options_.databasePath;
    result_.output = outputPathFor(appDir_, inputPath_);
}

std::span<const std::uint8_t> PatchRun::objectAt(std::size_t index) const
{
    return content_.bytes().subspan(cuts_[index], cuts_[index + 1] - cuts_[index]);
}

void PatchRun::open()
{
    // 1-2. Read the file through one descriptor and cut it into objects.
    input_ = std::make_unique<InputFile>(inputPath_);
    fileSize_ = std::size_t(input_->measuredSize());
#if !defined(_WIN32)
    // A dry run keeps the whole plugin for its record-aware check; a file whose size says nothing
    // (as those of /proc) is read to its end.
    windowed_ = !options_.dryRun && fileSize_ > 0;
#endif
    // 3-4. Open the database and list its tables, inside one read transaction: first, so that the
    // copy of the plugin into the output runs while the plugin is scanned. A database that cannot
    // be read fails the run once the plugin is cut (a plugin that cannot be read fails first).
    // (On a thread of its own, the database would open while the plugin is scanned, but under a
    // limit of address space that thread's own allocation arena can be what does not fit.)
    std::optional<PatchError> databaseError;
    try {
        connection_ = &openDatabaseNow(databasePath_);
        transaction_ = std::make_unique<ReadTransaction>(*connection_);
        for (auto& name : listTablesNow(*connection_))
            tableNames_.insert(std::move(name));
    } catch (const SqlError& error) {
        databaseError = databaseFailure(inputPath_, databasePath_, error.what());
    }
    // The output is made by copying the file in the kernel while the run scans and walks it.
    if (!databaseError && windowed_ && openOutput()) {
        try {
            copy_ = std::make_unique<BackgroundCopy>(*output_, input_->descriptor(), fileSize_);
        } catch (const std::system_error&) {
            // No thread to spare: the file is copied at the end.
        }
    }
    if (windowed_)
        openInChunks();
    else
        openWhole();
    if (databaseError)
        throw *databaseError;
    lookup_ = std::make_unique<CellLookup>(*connection_);
    cell_.clear();
    knownCell_ = tableNames_.contains(cell_);
    prefetchTables();
}

void PatchRun::openWhole()
{
    // The cut positions need memory beyond the content (one per tag occurrence, up to twice the
    // file's size): a file that leaves too little for them fails as one too large to read. Each part
    // of a large file is scanned by the thread that read it, while the others still read.
    try {
        const std::size_t parts = partsToRead(input_->measuredSize(), workers());
        PartScan scan(std::size_t(input_->measuredSize()), parts);
        bool scanned = false;
        content_ = input_->readAll(parts, [&](std::span<const std::uint8_t> content, std::size_t part) { scan.scanInside(content, part); },
                                   &scanned);
        cuts_ = scanned ? scan.finish(content_.bytes()) : cutPositions(content_.bytes(), workers());
    } catch (const std::bad_alloc&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(content_.size) + " bytes) does not fit in memory");
    } catch (const std::system_error&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(content_.size) + " bytes) does not fit in memory");
    }
    objectTotal_ = cuts_.size() - 1;
    result_.objects = std::int64_t(objectTotal_);
    sink_.opened(content_.bytes(), result_.objects);

}

// Scans the file in chunks of a few MiB, each part of it by a thread of its own, keeping only the
// cut positions and their kinds: no more of the file is in memory than the threads' chunks.
void PatchRun::openInChunks()
{
    const std::size_t size = fileSize_;
    const std::size_t chunk = std::min<std::size_t>(windowBytes(), 1u << 20);
    auto scanIn = [&](std::size_t parts) {
        ChunkScan scan(size, parts);
        std::vector<int> errors(scan.parts(), 0);
        inParallel(scan.parts(), [&](std::size_t part) {
            std::vector<std::uint8_t> buffer;
            const std::size_t end = scan.begin(part + 1);
            for (std::size_t at = scan.begin(part); at < end; at += chunk) {
                const std::size_t count = std::min(chunk, end - at);
                const std::size_t wanted = std::min(count + 3, size - at);
                buffer.resize(wanted);
                long long got = readAt(input_->descriptor(), buffer.data(), wanted, at);
                if (got < 0 || std::size_t(got) < wanted) {
                    errors[part] = got < 0 ? errno : -1;
                    return;
                }
                scan.scan(part, buffer, at, count);
            }
        });
        for (int error : errors) {
            if (error > 0)
                throw readFailure(inputPath_, std::generic_category().message(error));
            if (error < 0)
                throw readFailure(inputPath_, "it was changed while it was patched");
        }
        cuts_ = scan.finish(kinds_);
    };
    try {
        try {
            scanIn(std::clamp<std::size_t>(size / (1u << 20), 1, workers()));
        } catch (const std::bad_alloc&) {
            // Under a limit of address space, each thread's own allocation arena can be too much:
            // the scan is made again on this thread alone.
            scanIn(1);
        }
    } catch (const std::bad_alloc&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(size) + " bytes) does not fit in memory");
    } catch (const std::system_error&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(size) + " bytes) does not fit in memory");
    }
    objectTotal_ = cuts_.size() - 1;
    result_.objects = std::int64_t(objectTotal_);
    // The sink sees the start of the file: its header record and more.
    std::vector<std::uint8_t> start(std::min<std::size_t>(size, 1u << 20));
    long long got = readAt(input_->descriptor(), start.data(), start.size(), 0);
    start.resize(got > 0 ? std::size_t(got) : 0);
    sink_.opened(start, result_.objects);
}

std::size_t PatchRun::windowBytes() const
{
    return options_.windowBytes ? options_.windowBytes : std::size_t(4) << 20;
}

// The bytes of object `index`, read from the file (as it is: the file is never changed).
std::vector<std::uint8_t> PatchRun::readObject(std::size_t index) const
{
    std::vector<std::uint8_t> bytes(cuts_[index + 1] - cuts_[index]);
    long long got = readAt(input_->descriptor(), bytes.data(), bytes.size(), cuts_[index]);
    if (got < 0)
        throw readFailure(inputPath_, std::generic_category().message(errno));
    if (std::size_t(got) < bytes.size())
        throw readFailure(inputPath_, "it was changed while it was patched");
    return bytes;
}

// The object the walk is at. The window holds a stretch of the file from an object's start; when
// the object does not lie in it, the window moves to the object. The window is only read: the
// output is a copy of the file, and the rewrites are put in it at the end.
std::span<std::uint8_t> PatchRun::walkObject(std::size_t index)
{
    if (!windowed_)
        return {content_.data.get() + cuts_[index], cuts_[index + 1] - cuts_[index]};
    const std::size_t from = cuts_[index];
    const std::size_t to = cuts_[index + 1];
    if (to > windowStart_ + window_.size()) {
        const std::size_t length = std::min(std::max(windowBytes(), to - from), fileSize_ - from);
        try {
            window_.resize(length);
        } catch (const std::bad_alloc&) {
            throw readFailure(inputPath_, "object " + std::to_string(index) + " (" + std::to_string(to - from) +
                                              " bytes) does not fit in memory");
        }
        windowStart_ = from;
        long long got = readAt(input_->descriptor(), window_.data(), length, from);
        if (got < 0)
            throw readFailure(inputPath_, std::generic_category().message(errno));
        if (std::size_t(got) < length)
            throw readFailure(inputPath_, "it was changed while it was patched");
    }
    return {window_.data() + (from - windowStart_), to - from};
}

// The output, created once the database is open; false when it cannot be (the failure is then kept).
bool PatchRun::openOutput()
{
    if (output_)
        return true;
    try {
        WriteOptions writeOptions;
        writeOptions.input = inputPath_;
        writeOptions.fsync = options_.fsync;
        output_ = std::make_unique<OutputFile>(result_.output, writeOptions);
        return true;
    } catch (const PatchError& error) {
        writeFailure_ = error.failure();
        return false;
    }
}

// Reads, before the walk, the name of every CELL object and the table of every cell that has a
// reference to look up. A table that cannot be read fails the run only when the walk reaches the
// first lookup in it, at that object, as if it had been read then.
void PatchRun::prefetchTables()
{
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<std::string> wanted;
    std::vector<bool> isWanted;
    bool known = knownCell_;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < objectTotal_; ++i) {
        const std::size_t size = cuts_[i + 1] - cuts_[i];
        std::span<const std::uint8_t> object = windowed_ ? std::span<const std::uint8_t>() : objectAt(i);
        const bool isCell = windowed_ ? kinds_[i] == CutKind::cell && size >= shortestRecord : beginsWith(object, "CELL");
        const bool isReference = windowed_ ? kinds_[i] == CutKind::reference && size >= shortestReference
                                           : object.size() >= shortestReference && beginsWith(object, "FRMR");
        if (isCell) {
            std::vector<std::uint8_t> read;
            if (windowed_)
                read = readObject(i);
            auto [slot, added] = ids.try_emplace(latin1ToUtf8(getName(windowed_ ? std::span<const std::uint8_t>(read) : object)),
                                                 std::uint32_t(cellNames_.size()));
            if (added) {
                cellNames_.push_back(slot->first);
                cellKnown_.push_back(tableNames_.contains(slot->first));
                isWanted.push_back(false);
            }
            id = slot->second;
            cellOrder_.push_back(id);
            known = cellKnown_[id];
        } else if (known && isReference) {
            if (cellOrder_.empty()) {
                // References before any CELL look in the table of the empty name.
                if (!preWanted_)
                    wanted.push_back(std::string());
                preWanted_ = true;
            } else if (!isWanted[id]) {
                isWanted[id] = true;
                wanted.push_back(cellNames_[id]);
            }
        }
    }
    readTables(wanted);
}

// Reads the tables of a run's cells on a few connections of their own, each in its own read
// transaction, while the run walks: the run takes each table when it first needs it. The run's own
// transaction already holds the database's shared lock, so no writer can commit between theirs.
class TableReaders {
public:
    struct Answer {
        std::unique_ptr<CellLookup::Table> table;
        std::optional<std::string> failure; // SQLite's message
    };

    TableReaders(std::string database, const std::vector<std::string>& cells, std::size_t readers)
        : database_(std::move(database)), shares_(readers), finished_(readers, false)
    {
        // Shares in turn, so that the tables come in about the order the walk needs them.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            shares_[i % readers].push_back(cells[i]);
            owner_.emplace(cells[i], i % readers);
        }
        for (std::size_t k = 0; k < readers; ++k) {
            try {
                threads_.emplace_back([this, k] { read(k); });
            } catch (const std::system_error&) {
                finish(k); // its tables are read on the run's connection
            }
        }
    }
    ~TableReaders()
    {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    TableReaders(const TableReaders&) = delete;
    TableReaders& operator=(const TableReaders&) = delete;

    // Waits for the table of `cell`. Neither a table nor a failure: read it on the run's connection.
    Answer take(const std::string& cell)
    {
        auto owner = owner_.find(cell);
        if (owner == owner_.end())
            return {};
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return answers_.contains(cell) || finished_[owner->second]; });
        auto found = answers_.find(cell);
        if (found == answers_.end())
            return {};
        Answer answer = std::move(found->second);
        answers_.erase(found);
        return answer;
    }

private:
    void read(std::size_t k)
    {
        try {
            SqliteConnection reader(database_, SqliteConnection::Access::readOnly);
            ReadTransaction transaction(reader);
            // The shared lock is taken now, without waiting: a writer waiting for the run's own lock
            // to end would keep it from a reader. The share is then left to the run, which has it.
            sqlite3_busy_timeout(reader.handle(), 0);
            reader.queryNow("SELECT count(*) FROM sqlite_schema");
            sqlite3_busy_timeout(reader.handle(), busyTimeoutMs);
            // Each table is read once, front to back: a small page cache does.
            sqlite3_exec(reader.handle(), "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
            CellLookup lookup(reader);
            for (const auto& cell : shares_[k]) {
                if (stop_)
                    break;
                Answer answer;
                try {
                    lookup.prepare(cell);
                    answer.table = lookup.release(cell);
                } catch (const SqlError& error) {
                    answer.failure = error.what();
                }
                std::lock_guard lock(mutex_);
                answers_.emplace(cell, std::move(answer));
                ready_.notify_all();
            }
        } catch (...) {
            // A reader that cannot open (or runs out of memory) leaves the rest of its share to the run.
        }
        finish(k);
    }
    void finish(std::size_t k)
    {
        std::lock_guard lock(mutex_);
        finished_[k] = true;
        ready_.notify_all();
    }

    std::string database_;
    std::vector<std::vector<std::string>> shares_;
    std::unordered_map<std::string, std::size_t> owner_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::string, Answer> answers_;
    std::vector<bool> finished_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

PatchRun::~PatchRun() = default;

// Reads the tables of `cells`: when there are many and the database is a file, on a few reader
// connections while the run walks; else now, on the run's connection.
void PatchRun::readTables(const std::vector<std::string>& cells)
{
    const std::size_t readers = std::min<std::size_t>(4, workers());
    const bool file = !databasePath_.empty() && databasePath_ != ":memory:" && databasePath_.rfind("file:", 0) != 0;
    if (cells.size() >= 64 && readers >= 2 && file) {
        readers_ = std::make_unique<TableReaders>(databasePath_, cells, readers);
        return;
    }
    for (const auto& name : cells) {
        try {
            lookup_->prepare(name);
        } catch (const SqlError& error) {
            tableFailures_.emplace(name, error.what());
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
    failure.offset = cuts_[index];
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
    if (!table_ && !(table_ = lookup_->readTable(cell_)) && readers_) {
        TableReaders::Answer answer = readers_->take(cell_);
        if (answer.failure)
            tableFailures_.emplace(cell_, *answer.failure);
        if (answer.table) {
            lookup_->adopt(std::move(answer.table));
            table_ = lookup_->readTable(cell_);
        }
    }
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
    auto finished = [&] {
        ++next_;
        result_.processed = std::int64_t(next_);
        sink_.processed(result_.processed);
        if (next_ == objectTotal_)
            labelLastRewrite();
    };
    if (windowed_ && kinds_[i] == CutKind::other && (i > 0 || cuts_[1] >= shortestRecord)) {
        // Neither a CELL nor a FRMR: the copy of the file has it as it is; its bytes are not read.
        return finished();
    }
    std::span<std::uint8_t> bytesHere = walkObject(i);
    std::span<const std::uint8_t> object = bytesHere;
    if (object.size() < shortestRecord) {
        if (i == 0)
            throw errorAt(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) { f.length = object.size(); });
        return finished();
    }
    if (beginsWith(object, "CELL")) {
        std::uint32_t id = cellOrder_[nextCell_++];
        cell_ = cellNames_[id];
        knownCell_ = cellKnown_[id];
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

    // Told before the bytes change: the ID is read from the object as it was, since the index bytes
    // may be part of its first "NAME".
    std::uint32_t oldIndex = indexOf(object);
    std::uint32_t newIndex = (oldIndex & 0xFF000000u) | std::uint32_t(fr->bytes[0]) | std::uint32_t(fr->bytes[1]) << 8 |
                             std::uint32_t(fr->bytes[2]) << 16;
    const std::size_t offset = cuts_[i];
    RewriteSite site(i, offset, oldIndex, newIndex, cell_, object);
    sink_.rewritten(site);
    if (options_.onRewrite || options_.keepRewrites) {
        Rewrite rewrite = site.rewrite();
        if (options_.onRewrite)
            options_.onRewrite(rewrite);
        if (options_.keepRewrites)
            result_.rewrites.push_back(std::move(rewrite));
    }
    lastRewrite_ = i;
    lastOldBytes_ = index;
    // A rewrite never changes an object's length, so the content itself becomes the output; a
    // windowed run puts the new bytes in its copy of the file at the end.
    if (windowed_) {
        SmallWrite write;
        write.offset = offset + 8;
        std::copy(fr->bytes.begin(), fr->bytes.end(), write.bytes.begin());
        write.length = 3;
        writes_.push_back(write);
    } else {
        std::copy(fr->bytes.begin(), fr->bytes.end(), bytesHere.data() + 8);
        changes_.push_back({offset + 8, 3});
    }
    ++result_.rewritten;
    finished();
}

// The last rewritten reference's ID, read from its object as it was before its rewrite.
void PatchRun::labelLastRewrite()
{
    if (!lastRewrite_)
        return;
    std::vector<std::uint8_t> before;
    if (windowed_) {
        before = readObject(*lastRewrite_);
    } else {
        auto object = objectAt(*lastRewrite_);
        before.assign(object.begin(), object.end());
        std::copy(lastOldBytes_.begin(), lastOldBytes_.end(), before.begin() + 8);
    }
    result_.lastLabel = latin1ToUtf8(getName(before));
}

std::string RewriteSite::objectId() const
{
    return latin1ToUtf8(getName(object_));
}

Rewrite RewriteSite::rewrite() const
{
    return Rewrite{object, cell, objectId(), oldIndex, newIndex, offset};
}

void PatchRun::finish()
{
    // 7-9. The database is no longer read; the output is written whole, unless this is a dry run.
    readers_.reset();
    transaction_.reset();
    std::optional<PatchFailure> copyFailure;
    if (copy_)
        copyFailure = copy_->wait();
    // The copy is of what the file holds now: it must still be what was scanned.
    input_->checkUnchanged();
    if (copyFailure && copyFailure->kind == PatchErrorKind::read)
        throw PatchError(*copyFailure);
    if (options_.dryRun)
        return;
    WriteOptions writeOptions;
    writeOptions.input = inputPath_;
    writeOptions.fsync = options_.fsync;
    if (sameFile(result_.output, inputPath_))
        throw writeFailure(inputPath_, result_.output, "it is the input file itself");
    if (windowed_) {
        std::vector<std::uint8_t>().swap(window_);
        if (copyFailure && !writeFailure_)
            writeFailure_ = std::move(copyFailure);
        if (!writeFailure_ && openOutput() && !copy_)
            try {
                output_->copyAt(input_->descriptor(), 0, fileSize_);
            } catch (const PatchError& error) {
                writeFailure_ = error.failure();
            }
        if (writeFailure_)
            throw PatchError(*writeFailure_);
        output_->writeScattered(writes_, workers());
        output_->commit();
        return;
    }
    writeCopyReplacing(result_.output, *input_, content_.bytes(), changes_, writeOptions);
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
