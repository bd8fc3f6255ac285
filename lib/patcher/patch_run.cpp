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
#include <exception>
#include <filesystem>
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

// Threads for the spread parts of a windowed run of a file of `size` bytes: one per MiB, at most
// workers(). The later stages use no more threads than the scan has had, so that they find the
// allocation arenas and the address space for their stacks that the scan has already had.
std::size_t threadsFor(std::size_t size)
{
    return std::clamp<std::size_t>(size >> 20, 1, workers());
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

// Reads the tables of a run's cells on a few connections of their own, each in its own read
// transaction, while the run scans and walks: the run takes each table when it first needs it. They
// begin with every table of the database, in the order they are listed, while the plugin is
// scanned; once the run knows the cells it looks up in, they read only those left, in the order it
// needs them. The run's own transaction already holds the database's shared lock, so no writer can
// commit between theirs.
class TableReaders {
public:
    struct Answer {
        std::unique_ptr<CellLookup::Table> table;
        std::optional<std::string> failure; // SQLite's message
    };

    // Starts `readers` connections: each opens the database and reads its schema while the run opens
    // it, then waits for begin().
    TableReaders(std::string database, std::size_t readers) : database_(std::move(database))
    {
        for (std::size_t k = 0; k < readers; ++k) {
            try {
                threads_.emplace_back([this] { read(); });
            } catch (const std::system_error&) {
                break; // what no reader reads, the run reads on its own connection
            }
        }
    }
    ~TableReaders()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            ready_.notify_all();
        }
        for (auto& thread : threads_)
            thread.join();
    }
    TableReaders(const TableReaders&) = delete;
    TableReaders& operator=(const TableReaders&) = delete;

    // The readers begin their read transactions (the run's own has begun) and read the tables of
    // `cells`, in that order.
    void begin(std::vector<std::string> cells)
    {
        std::lock_guard lock(mutex_);
        for (const auto& cell : cells)
            state_.emplace(cell, State::queued);
        queue_ = std::move(cells);
        next_ = 0;
        begun_ = true;
        ready_.notify_all();
    }

    // From now on only the tables of `cells` that no reader has begun are read, in that order; the
    // others are dropped.
    void want(const std::vector<std::string>& cells)
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<std::string> wanted(cells.begin(), cells.end());
        std::vector<std::string> queue;
        for (const auto& cell : cells)
            if (auto found = state_.find(cell); found != state_.end() && found->second == State::queued)
                queue.push_back(cell);
        for (auto it = state_.begin(); it != state_.end();) {
            if (!wanted.contains(it->first) && it->second != State::reading) {
                answers_.erase(it->first);
                it = state_.erase(it);
            } else {
                ++it;
            }
        }
        queue_ = std::move(queue);
        next_ = 0;
    }

    // Waits for the table of `cell` when a reader has begun it. Neither a table nor a failure: read
    // it on the run's connection.
    Answer take(const std::string& cell)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto state = state_.find(cell);
            if (state == state_.end())
                return {};
            if (state->second == State::answered)
                break;
            if (state->second == State::queued) {
                // No reader has begun it: the run reads it at once rather than wait.
                state_.erase(state);
                return {};
            }
            ++takers_;
            ready_.wait(lock);
            --takers_;
        }
        state_.erase(cell);
        auto found = answers_.find(cell);
        Answer answer = std::move(found->second);
        answers_.erase(found);
        return answer;
    }

private:
    enum class State { queued, reading, answered };

    // The next table to read, or none.
    std::optional<std::string> next(std::optional<std::string>& current)
    {
        std::lock_guard lock(mutex_);
        current.reset();
        while (!stop_ && next_ < queue_.size()) {
            const std::string& cell = queue_[next_++];
            auto state = state_.find(cell);
            if (state != state_.end() && state->second == State::queued) {
                state->second = State::reading;
                current = cell;
                return cell;
            }
        }
        return std::nullopt;
    }

    void read()
    {
        std::optional<std::string> current; // the table this reader has begun
        try {
            SqliteConnection reader(database_, SqliteConnection::Access::readOnly);
            // The schema is read at once, outside any transaction (should it change before the
            // transaction begins, SQLite reads it again then).
            sqlite3_busy_timeout(reader.handle(), 0);
            try {
                reader.queryNow("SELECT count(*) FROM sqlite_schema");
            } catch (const SqlError&) {
                // Read again below.
            }
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return begun_ || stop_; });
            }
            ReadTransaction transaction(reader);
            // The shared lock is taken now, without waiting: a writer waiting for the run's own lock
            // to end would keep it from a reader. The tables are then left to the run, which has it.
            reader.queryNow("SELECT count(*) FROM sqlite_schema");
            sqlite3_busy_timeout(reader.handle(), busyTimeoutMs);
            // Each table is read once, front to back: a small page cache does.
            sqlite3_exec(reader.handle(), "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
            CellLookup lookup(reader);
            while (auto cell = next(current)) {
                Answer answer;
                try {
                    lookup.prepare(*cell);
                    answer.table = lookup.release(*cell);
                } catch (const SqlError& error) {
                    answer.failure = error.what();
                }
                std::lock_guard lock(mutex_);
                if (auto state = state_.find(*cell); state != state_.end()) {
                    state->second = State::answered;
                    answers_.insert_or_assign(*cell, std::move(answer));
                }
                if (takers_ > 0)
                    ready_.notify_all();
            }
        } catch (...) {
            // A reader that cannot open (or runs out of memory) leaves the rest to the others and the run.
        }
        std::lock_guard lock(mutex_);
        // A table this reader had begun is left to the run: an answer with neither.
        if (auto state = current ? state_.find(*current) : state_.end(); state != state_.end() && state->second == State::reading) {
            state->second = State::answered;
            answers_.insert_or_assign(*current, Answer{});
        }
        ready_.notify_all();
    }

    std::string database_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> queue_;
    std::size_t next_ = 0;
    std::unordered_map<std::string, State> state_;
    std::unordered_map<std::string, Answer> answers_;
    std::size_t takers_ = 0; // waiting in take()
    bool begun_ = false;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// What a windowed run's scan saw of each CELL and FRMR object while it had the bytes, so that the
// walk reads no more of the file: of every FRMR cut (in file order), the four bytes from its eighth;
// of every CELL cut, its first "NAME" within the bytes the scan had. Whether that is the cell's name
// is known only once the next cut is (see nameOf).
struct PatchRun::ScanNotes {
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Cell {
        std::uint32_t nameAt = none; // from the cut; none when there is no "NAME" in `searched` bytes
        std::uint32_t searched = 0;  // bytes from the cut the scan had
        std::uint32_t size = 0;      // the NAME's size field
        std::uint32_t text = none;   // where the NAME's data is in `texts`; none when the scan lacked it
    };
    struct Part {
        std::vector<std::uint32_t> references;
        std::vector<Cell> cells;
        std::string texts;
    };
    std::vector<Part> parts;
    Part all; // the parts', one after the other, once the scan is done
    // For the walk in stretches: where each stretch begins, and there the place in cellOrder_ of its
    // first CELL object and in `all.references` of its first FRMR cut.
    std::vector<std::size_t> stretchBegins, stretchCells, stretchReferences;

    // The parts' notes as one.
    void join()
    {
        std::size_t references = 0, cells = 0, texts = 0;
        for (const auto& part : parts) {
            references += part.references.size();
            cells += part.cells.size();
            texts += part.texts.size();
        }
        all.references.reserve(references);
        all.cells.reserve(cells);
        all.texts.reserve(texts);
        for (auto& part : parts) {
            all.references.insert(all.references.end(), part.references.begin(), part.references.end());
            const std::size_t base = all.texts.size();
            for (Cell cell : part.cells) {
                if (cell.text != none)
                    cell.text = std::uint32_t(cell.text + base);
                all.cells.push_back(cell);
            }
            all.texts += part.texts;
            part = Part{};
        }
        std::vector<Part>().swap(parts);
    }

    // Notes the CELL and FRMR cuts of `cuts` (with `kinds`) in `bytes`, the file from `offset` on.
    static void note(Part& part, std::span<const std::size_t> cuts, std::span<const std::uint8_t> kinds, std::span<const std::uint8_t> bytes,
                     std::size_t offset)
    {
        static constexpr std::uint8_t nameTag[] = {'N', 'A', 'M', 'E'};
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            const std::size_t at = cuts[k] - offset;
            if (kinds[k] == CutKind::reference) {
                std::uint32_t value = 0;
                for (std::size_t b = 0; b < 4 && at + 8 + b < bytes.size(); ++b)
                    value |= std::uint32_t(bytes[at + 8 + b]) << (8 * b);
                part.references.push_back(value);
            } else if (kinds[k] == CutKind::cell) {
                // The object ends at the next cut at the latest (an "APPA" one may end it sooner).
                Cell cell;
                const std::size_t until = k + 1 < cuts.size() ? cuts[k + 1] - offset : bytes.size();
                const std::size_t searched = std::min<std::size_t>(until - at, none - 1);
                auto from = bytes.begin() + std::ptrdiff_t(at);
                auto found = std::search(from, from + std::ptrdiff_t(searched), std::begin(nameTag), std::end(nameTag));
                cell.searched = std::uint32_t(searched);
                if (found != from + std::ptrdiff_t(searched)) {
                    const std::size_t s = std::size_t(found - from);
                    cell.nameAt = std::uint32_t(s);
                    if (s + 8 <= searched) {
                        cell.size = std::uint32_t(bytes[at + s + 4]) | std::uint32_t(bytes[at + s + 5]) << 8 |
                                    std::uint32_t(bytes[at + s + 6]) << 16 | std::uint32_t(bytes[at + s + 7]) << 24;
                        if (cell.size > 0 && s + 7 + std::uint64_t(cell.size) <= searched && part.texts.size() < none - cell.size) {
                            cell.text = std::uint32_t(part.texts.size());
                            // (Each part's texts stay far below 4 GiB: a part is 1 MiB.)
                            part.texts.append(reinterpret_cast<const char*>(bytes.data() + at + s + 8), cell.size - 1);
                        }
                    }
                }
                part.cells.push_back(cell);
            }
        }
    }

    // The name (as getName gives it) of a CELL object `length` bytes long, from what the scan saw of
    // it; none when the scan did not see enough of it.
    static std::optional<std::string> nameOf(const Part& part, const Cell& cell, std::size_t length)
    {
        if (cell.nameAt == none)
            return cell.searched >= length ? std::optional<std::string>(std::string()) : std::nullopt;
        const std::size_t s = cell.nameAt;
        if (s + 4 > length || s + 7 >= length)
            return std::string();
        if (s + 8 > cell.searched)
            return std::nullopt;
        if (cell.size == 0 || s + 7 + std::uint64_t(cell.size) > length)
            return std::string();
        if (cell.text == none)
            return std::nullopt;
        std::string name = part.texts.substr(cell.text, cell.size - 1);
        std::replace(name.begin(), name.end(), '\'', '%');
        return name;
    }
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
    // 3-4. Open the database and list its tables, inside one read transaction, and begin reading
    // its tables; then make the output by copying the plugin in the kernel while the run scans and
    // walks it. A windowed run does this on its own thread while the others begin the scan (which
    // this thread then joins); the others' allocation arenas are those the scan has always had. A
    // database that cannot be read fails the run once the plugin is cut (a plugin that cannot be
    // read fails first), and then no output is made.
    std::optional<PatchError> databaseError;
    bool memoryShort = false;
    auto openTheDatabase = [&] {
        prepareReaders();
        try {
            connection_ = &openDatabaseNow(databasePath_);
            transaction_ = std::make_unique<ReadTransaction>(*connection_);
            std::vector<std::string> listed = listTablesNow(*connection_);
            for (const auto& name : listed)
                tableNames_.insert(name);
            startReaders(std::move(listed));
        } catch (const SqlError& error) {
            databaseError = databaseFailure(inputPath_, databasePath_, error.what());
        } catch (const std::bad_alloc&) {
            memoryShort = true;
            databaseError = readFailure(inputPath_, "the file (" + std::to_string(fileSize_) + " bytes) does not fit in memory");
        }
        if (!databaseError && windowed_ && openOutput()) {
            try {
                copy_ = std::make_unique<BackgroundCopy>(*output_, input_->descriptor(), fileSize_);
            } catch (const std::system_error&) {
                // No thread to spare: the file is copied at the end.
            }
        }
    };
    if (windowed_) {
        openInChunks(openTheDatabase);
    } else {
        openTheDatabase();
        openWhole();
    }
    if (memoryShort) {
        result_.objects = 0;
        throw *databaseError;
    }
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

// Scans the file in parts of 1 MiB, which a few threads take in turn, each read in chunks, keeping
// only the cut positions and their kinds: no more of the file is in memory than the threads' chunks.
// The calling thread first does `meanwhile`, once.
void PatchRun::openInChunks(const std::function<void()>& meanwhile)
{
    const std::size_t size = fileSize_;
    const std::size_t partBytes = std::size_t(1) << 20;
    const std::size_t chunk = std::min<std::size_t>(windowBytes(), 256u << 10);
    bool meanwhileDone = false;
    auto scanIn = [&](std::size_t threads) {
        ChunkScan scan(size, (size + partBytes - 1) / partBytes);
        notes_ = std::make_unique<ScanNotes>();
        notes_->parts.resize(scan.parts());
        std::vector<int> errors(scan.parts(), 0);
        std::atomic<std::size_t> nextPart{0};
        inParallel(threads, [&](std::size_t worker) {
            if (worker == 0 && !meanwhileDone) {
                meanwhileDone = true;
                meanwhile();
            }
            std::vector<std::uint8_t> buffer;
            for (std::size_t part; (part = nextPart++) < scan.parts();) {
                const std::size_t end = scan.begin(part + 1);
                for (std::size_t at = scan.begin(part); at < end; at += chunk) {
                    // With the twelve bytes after the chunk: the index of a reference near its end.
                    const std::size_t count = std::min(chunk, end - at);
                    const std::size_t wanted = std::min(count + 12, size - at);
                    buffer.resize(wanted);
                    long long got = readAt(input_->descriptor(), buffer.data(), wanted, at);
                    if (got < 0 || std::size_t(got) < wanted) {
                        errors[part] = got < 0 ? errno : -1;
                        break;
                    }
                    const std::size_t before = scan.cutsIn(part).size();
                    scan.scan(part, buffer, at, count);
                    ScanNotes::note(notes_->parts[part], scan.cutsIn(part).subspan(before), scan.kindsIn(part).subspan(before), buffer, at);
                }
            }
        });
        for (int error : errors) {
            if (error > 0)
                throw readFailure(inputPath_, std::generic_category().message(error));
            if (error < 0)
                throw readFailure(inputPath_, "it was changed while it was patched");
        }
        cuts_ = scan.finish(kinds_);
        notes_->join();
    };
    try {
        try {
            scanIn(threadsFor(size));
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
    if (!meanwhileDone) {
        meanwhileDone = true;
        meanwhile();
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
// first lookup in it, at that object, as if it had been read then. A windowed run has the names
// from its scan, but for a CELL object of which the scan did not see enough.
void PatchRun::prefetchTables()
{
    // The tables are wanted in the order the walk needs them: stretch by stretch, in turn, when the
    // walk goes in stretches; else in file order.
    const std::size_t stretches =
        windowed_ ? std::clamp<std::size_t>(objectTotal_ / 8192, 1, threadsFor(fileSize_)) : 1;
    std::vector<std::vector<std::string>> wantedIn(stretches);
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<std::size_t> listedIn; // per cell, 1 + the last stretch whose list has it
    std::size_t preListedIn = 0;
    bool known = knownCell_;
    std::uint32_t id = 0;
    std::size_t cellNote = 0, references = 0, stretch = 0;
    std::vector<std::size_t> begins;
    for (std::size_t k = 0; k <= stretches; ++k)
        begins.push_back(objectTotal_ * k / stretches);
    if (windowed_)
        notes_->stretchBegins = begins;
    for (std::size_t i = 0; i < objectTotal_; ++i) {
        while (i == begins[stretch + 1])
            ++stretch;
        if (windowed_ && i == begins[stretch] && notes_->stretchCells.size() == stretch) {
            notes_->stretchCells.push_back(cellOrder_.size());
            notes_->stretchReferences.push_back(references);
        }
        const std::size_t size = cuts_[i + 1] - cuts_[i];
        std::span<const std::uint8_t> object = windowed_ ? std::span<const std::uint8_t>() : objectAt(i);
        const bool isCell = windowed_ ? kinds_[i] == CutKind::cell && size >= shortestRecord : beginsWith(object, "CELL");
        const bool isReference = windowed_ ? kinds_[i] == CutKind::reference && size >= shortestReference
                                           : object.size() >= shortestReference && beginsWith(object, "FRMR");
        std::optional<std::string> seen;
        if (windowed_ && kinds_[i] == CutKind::cell) {
            const auto& notes = notes_->all;
            const ScanNotes::Cell& note = notes.cells[cellNote++];
            if (isCell)
                seen = ScanNotes::nameOf(notes, note, size);
        }
        if (windowed_)
            references += kinds_[i] == CutKind::reference;
        if (isCell) {
            std::string name = seen ? std::move(*seen) : getName(windowed_ ? std::span<const std::uint8_t>(readObject(i)) : object);
            auto [slot, added] = ids.try_emplace(latin1ToUtf8(name), std::uint32_t(cellNames_.size()));
            if (added) {
                cellNames_.push_back(slot->first);
                cellKnown_.push_back(tableNames_.contains(slot->first));
                listedIn.push_back(0);
            }
            id = slot->second;
            cellOrder_.push_back(id);
            known = cellKnown_[id];
        } else if (known && isReference) {
            if (cellOrder_.empty()) {
                // References before any CELL look in the table of the empty name.
                if (preListedIn != stretch + 1)
                    wantedIn[stretch].push_back(std::string());
                preListedIn = stretch + 1;
            } else if (listedIn[id] != stretch + 1) {
                listedIn[id] = stretch + 1;
                wantedIn[stretch].push_back(cellNames_[id]);
            }
        }
    }
    if (windowed_) {
        std::vector<ScanNotes::Cell>().swap(notes_->all.cells);
        std::string().swap(notes_->all.texts);
    }
    std::vector<std::string> wanted;
    std::unordered_set<std::string> inWanted;
    for (std::size_t at = 0, left = stretches; left > 0; ++at) {
        left = 0;
        for (auto& list : wantedIn) {
            if (at >= list.size())
                continue;
            ++left;
            if (inWanted.insert(list[at]).second)
                wanted.push_back(std::move(list[at]));
        }
    }
    readTables(wanted);
}

PatchRun::~PatchRun() = default;

namespace {

constexpr std::size_t fewestTablesForReaders = 64;

} // namespace

// The reader connections, when the database is a file: they read tables on a few threads. When the
// file is large enough to hold many tables, they open it (and read its schema) while the run does.
std::size_t PatchRun::readerCount() const
{
    const std::size_t readers = std::min<std::size_t>(4, workers());
    const bool file = !databasePath_.empty() && databasePath_ != ":memory:" && databasePath_.rfind("file:", 0) != 0;
    return file && readers >= 2 ? readers : 0;
}

void PatchRun::prepareReaders()
{
    std::error_code error;
    const std::uintmax_t size = readerCount() ? std::filesystem::file_size(databasePath_, error) : 0;
    if (error || size < fewestTablesForReaders * 4096)
        return;
    try {
        readers_ = std::make_unique<TableReaders>(databasePath_, readerCount());
    } catch (const std::bad_alloc&) {
        readers_.reset(); // the tables are read on the run's connection
    }
}

// Begins reading every table of a database that has many, on the reader connections, while the
// plugin is scanned.
void PatchRun::startReaders(std::vector<std::string> tables)
{
    if (tables.size() < fewestTablesForReaders) {
        readers_.reset();
        return;
    }
    try {
        if (!readers_ && readerCount())
            readers_ = std::make_unique<TableReaders>(databasePath_, readerCount());
        if (readers_)
            readers_->begin(std::move(tables));
    } catch (const std::bad_alloc&) {
        readers_.reset(); // the tables are read on the run's connection
    }
}

// Reads the tables of `cells`: when the database has many and is a file, on the reader connections
// that began while the plugin was scanned; else now, on the run's connection.
void PatchRun::readTables(const std::vector<std::string>& cells)
{
    if (readers_) {
        readers_->want(cells);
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

// The table of `cell`: read before, taken from the readers or read now on the run's connection
// (under `connection`, when walkers share it). Null, with SQLite's message, when it cannot be read.
CellLookup::Table* PatchRun::tableFor(const std::string& cell, std::string& failure, std::mutex* connection)
{
    std::unique_lock<std::mutex> lock;
    if (connection)
        lock = std::unique_lock(*connection);
    CellLookup::Table* table = lookup_->readTable(cell);
    if (!table && readers_) {
        if (connection)
            lock.unlock();
        TableReaders::Answer answer = readers_->take(cell);
        if (connection)
            lock.lock();
        if (answer.failure)
            tableFailures_.emplace(cell, *answer.failure);
        if (answer.table) {
            lookup_->adopt(std::move(answer.table));
            table = lookup_->readTable(cell);
        }
    }
    if (table)
        return table;
    if (auto failed = tableFailures_.find(cell); failed != tableFailures_.end()) {
        failure = failed->second;
        return nullptr;
    }
    try {
        return &lookup_->prepare(cell);
    } catch (const SqlError& error) {
        failure = error.what();
        tableFailures_.emplace(cell, failure);
        return nullptr;
    }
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
        std::string failure;
        if (!(table_ = tableFor(cell_, failure, nullptr)))
            throw failureHere(failure);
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

// One stretch of a windowed run's objects, walked on a thread of its own: what the walk found there,
// up to its end or to its first failure.
struct PatchRun::Stretch {
    struct Found {
        std::uint32_t object; // from the stretch's beginning
        std::uint32_t oldIndex;
        std::uint32_t newIndex;
    };

    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t firstCell = 0;      // the place in cellOrder_ of the first CELL object from `begin`
    std::size_t firstReference = 0; // the place in the scan's notes of the first FRMR cut from `begin`
    std::size_t stop = 0;           // `end`, or the object that failed
    std::optional<PatchError> failure;
    std::vector<Found> rewrites;
    std::int64_t cells = 0;
    std::int64_t knownCells = 0;
};

// The tables of a walk in stretches, each taken (or read) once, by the first walker that needs it.
// Slot 0 is the table of the empty name (of references before any CELL), slot 1 + id a cell's.
struct PatchRun::StretchTables {
    enum : std::uint8_t { untaken, taking, taken };
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::uint8_t> state;
    std::vector<CellLookup::Table*> tables;
    std::vector<std::optional<std::string>> failures;
    std::mutex connection; // the run's connection and lookup, for one walker at a time
};

void PatchRun::walk()
{
    if (windowed_ && !options_.onRewrite && !options_.keepRewrites && next_ == 0)
        walkInStretches();
    while (!done())
        step();
}

// The table of `slot` as lookUp() would have it: taken from the readers, read before or read now.
void PatchRun::takeTable(StretchTables& tables, std::size_t slot)
{
    std::unique_lock lock(tables.mutex);
    tables.ready.wait(lock, [&] { return tables.state[slot] != StretchTables::taking; });
    if (tables.state[slot] == StretchTables::taken)
        return;
    tables.state[slot] = StretchTables::taking;
    lock.unlock();
    static const std::string noName;
    const std::string& cell = slot == 0 ? noName : cellNames_[slot - 1];
    CellLookup::Table* table = nullptr;
    std::optional<std::string> failure;
    try {
        std::string detail;
        if (!(table = tableFor(cell, detail, &tables.connection)))
            failure = std::move(detail);
    } catch (...) {
        lock.lock();
        tables.state[slot] = StretchTables::untaken;
        tables.ready.notify_all();
        throw;
    }
    lock.lock();
    tables.tables[slot] = table;
    tables.failures[slot] = std::move(failure);
    tables.state[slot] = StretchTables::taken;
    tables.ready.notify_all();
}

// Walks the stretches on a few threads and, on this one, tells the sink what each found, in file
// order, as soon as the stretch is walked. When memory (or a thread) runs short in a stretch, it
// stops at that stretch's beginning, for the run to go on step by step from there.
void PatchRun::walkInStretches()
{
    const std::size_t count = notes_->stretchBegins.size() - 1;
    std::vector<Stretch> stretches;
    StretchTables tables;
    std::vector<std::exception_ptr> failed;
    std::vector<std::uint8_t> walked;
    try {
        stretches.resize(count);
        failed.resize(count);
        walked.assign(count, 0);
        tables.state.assign(cellNames_.size() + 1, StretchTables::untaken);
        tables.tables.assign(cellNames_.size() + 1, nullptr);
        tables.failures.resize(cellNames_.size() + 1);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (std::size_t k = 0; k < count; ++k) {
        Stretch& stretch = stretches[k];
        stretch.begin = notes_->stretchBegins[k];
        stretch.end = notes_->stretchBegins[k + 1];
        stretch.firstCell = notes_->stretchCells[k];
        stretch.firstReference = notes_->stretchReferences[k];
    }
    std::mutex mutex;
    std::condition_variable ready;
    auto work = [&](std::size_t k) {
        try {
            walkStretch(stretches[k], tables);
        } catch (...) {
            failed[k] = std::current_exception();
        }
        std::lock_guard lock(mutex);
        walked[k] = 1;
        ready.notify_all();
    };
    std::vector<std::thread> threads;
    std::vector<bool> onThread(count, false);
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            for (auto& thread : threads)
                thread.join();
        }
    } joiner{threads};
    try {
        threads.reserve(count);
        for (std::size_t k = 1; k < count; ++k) {
            threads.emplace_back(work, k);
            onThread[k] = true;
        }
    } catch (const std::exception&) {
        // No thread to spare: what is left is walked here, in turn.
    }
    static const std::string noName;
    for (std::size_t k = 0; k < count; ++k) {
        Stretch& stretch = stretches[k];
        if (!onThread[k])
            work(k);
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return walked[k] != 0; });
        }
        if (failed[k]) {
            // Out of memory (or threads) in this stretch: step by step from its beginning.
            for (auto& thread : threads)
                thread.join();
            threads.clear();
            nextCell_ = stretch.firstCell;
            cell_ = nextCell_ > 0 ? cellNames_[cellOrder_[nextCell_ - 1]] : std::string();
            knownCell_ = nextCell_ > 0 ? bool(cellKnown_[cellOrder_[nextCell_ - 1]]) : tableNames_.contains(cell_);
            table_ = nullptr;
            return;
        }
        std::uint32_t cell = stretch.firstCell > 0 ? cellOrder_[stretch.firstCell - 1] : UINT32_MAX;
        std::size_t cellAt = stretch.firstCell;
        auto found = stretch.rewrites.begin();
        if (writes_.capacity() < writes_.size() + stretch.rewrites.size())
            writes_.reserve(std::max(writes_.size() + stretch.rewrites.size(), 2 * writes_.capacity()));
        for (std::size_t i = stretch.begin; i < stretch.stop; ++i) {
            if (kinds_[i] == CutKind::cell && cuts_[i + 1] - cuts_[i] >= shortestRecord)
                cell = cellOrder_[cellAt++];
            if (found != stretch.rewrites.end() && stretch.begin + found->object == i) {
                const std::size_t offset = cuts_[i];
                RewriteSite site(i, offset, found->oldIndex, found->newIndex, cell == UINT32_MAX ? noName : cellNames_[cell], *this);
                sink_.rewritten(site);
                lastRewrite_ = i;
                SmallWrite write;
                write.offset = offset + 8;
                write.bytes = {std::uint8_t(found->newIndex), std::uint8_t(found->newIndex >> 8), std::uint8_t(found->newIndex >> 16), 0};
                write.length = 3;
                writes_.push_back(write);
                ++result_.rewritten;
                ++found;
            }
            next_ = i + 1;
            result_.processed = std::int64_t(next_);
            sink_.processed(result_.processed);
        }
        result_.cells += stretch.cells;
        result_.knownCells += stretch.knownCells;
        std::vector<Stretch::Found>().swap(stretch.rewrites);
        if (stretch.failure)
            throw *stretch.failure;
    }
    if (next_ == objectTotal_)
        labelLastRewrite();
}

// Walks one stretch as step() would, without telling anything: the index bytes of its references
// are those the scan noted, so it reads nothing of the file.
void PatchRun::walkStretch(Stretch& stretch, StretchTables& tables)
{
    const std::vector<std::uint32_t>& references = notes_->all.references;
    std::size_t referenceAt = stretch.firstReference;
    std::size_t cellAt = stretch.firstCell;
    std::size_t slot = 0; // of the cell's table
    bool known = tableNames_.contains(std::string());
    std::string_view cellName;
    if (cellAt > 0) {
        const std::uint32_t id = cellOrder_[cellAt - 1];
        slot = 1 + id;
        known = cellKnown_[id];
        cellName = cellNames_[id];
    }
    CellLookup::Table* table = nullptr;
    const std::string* tableFailure = nullptr;
    bool tableTaken = false;
    auto fail = [&](std::size_t i, PatchError error) {
        stretch.stop = i;
        stretch.failure = std::move(error);
    };
    auto cellHere = [&] { return std::string(cellName); };
    for (std::size_t i = stretch.begin; i < stretch.end; ++i) {
        const std::size_t size = cuts_[i + 1] - cuts_[i];
        const std::uint8_t kind = kinds_[i];
        // Bytes 8 to 11 of a reference (11 only when the object has it).
        const std::uint32_t noted = kind == CutKind::reference ? references[referenceAt++] : 0;
        if (kind == CutKind::other && (i > 0 || cuts_[1] >= shortestRecord))
            continue;
        if (size < shortestRecord) {
            if (i == 0)
                return fail(i, errorAt(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) { f.length = size; }));
            continue;
        }
        if (kind == CutKind::cell) {
            const std::uint32_t id = cellOrder_[cellAt++];
            slot = 1 + id;
            cellName = cellNames_[id];
            known = cellKnown_[id];
            tableTaken = false;
            ++stretch.cells;
            if (known)
                ++stretch.knownCells;
            continue;
        }
        if (!known || kind != CutKind::reference)
            continue;
        if (size < shortestReference)
            return fail(i, errorAt(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) {
                            f.cell = cellHere();
                            f.length = size;
                        }));
        std::array<std::uint8_t, 3> index{std::uint8_t(noted), std::uint8_t(noted >> 8), std::uint8_t(noted >> 16)};
        auto failureHere = [&](const std::string& detail) {
            return errorAt(PatchErrorKind::database, i, [&](PatchFailure& f) {
                f.cell = cellHere();
                f.detail = detail;
            });
        };
        if (!tableTaken) {
            takeTable(tables, slot);
            std::lock_guard lock(tables.mutex);
            table = tables.tables[slot];
            tableFailure = tables.failures[slot] ? &*tables.failures[slot] : nullptr;
            tableTaken = true;
        }
        if (tableFailure)
            return fail(i, failureHere(*tableFailure));
        FrValue fr;
        try {
            if (table->perLookup) {
                std::lock_guard lock(tables.connection);
                const FrValue* value = lookup_->find(*table, index);
                if (!value)
                    continue;
                fr = *value;
            } else {
                const FrValue* value = lookup_->find(*table, index);
                if (!value)
                    continue;
                fr = *value;
            }
        } catch (const SqlError& error) {
            return fail(i, failureHere(error.what()));
        }
        if (fr.type != FrValue::Type::blob)
            return fail(i, errorAt(PatchErrorKind::type, i, [&](PatchFailure& f) {
                            f.cell = cellHere();
                            f.valueType = describeValue(fr);
                        }));
        if (fr.length != 3)
            return fail(i, errorAt(PatchErrorKind::frLength, i, [&](PatchFailure& f) {
                            f.cell = cellHere();
                            f.length = fr.length;
                        }));
        if (fr.bytes == index)
            continue;
        std::uint32_t oldIndex = size > 11 ? noted : noted & 0xFFFFFFu;
        std::uint32_t newIndex = (oldIndex & 0xFF000000u) | std::uint32_t(fr.bytes[0]) | std::uint32_t(fr.bytes[1]) << 8 |
                                 std::uint32_t(fr.bytes[2]) << 16;
        stretch.rewrites.push_back({std::uint32_t(i - stretch.begin), oldIndex, newIndex});
    }
    stretch.stop = stretch.end;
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
    if (run_)
        return latin1ToUtf8(getName(run_->readObject(object)));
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
        run.walk();
        run.finish();
    } catch (const PatchError& error) {
        outcome.failure = error.failure();
    }
    outcome.result = run.result();
    return outcome;
}
