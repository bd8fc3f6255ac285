#include "lib/patcher/patch_run.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/files/run_output.h"
#include "lib/database/run_tables.h"
#include "lib/patcher/scan_notes.h"
#include "lib/database/sqlite_access.h"
#include "lib/patcher/stretch_walk.h"
#include "lib/files/text_conversion.h"
#include "lib/records/parallel_for.h"

#include <sqlite3.h>
#include "lib/utils.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

bool beginsWith(std::span<const std::uint8_t> object, const char (&tag)[5])
{
    return object.size() >= 4 && std::memcmp(object.data(), tag, 4) == 0;
}

std::uint32_t indexOf(std::span<const std::uint8_t> object)
{
    return std::uint32_t(object[8]) | std::uint32_t(object[9]) << 8 | std::uint32_t(object[10]) << 16 |
           std::uint32_t(object.size() > 11 ? object[11] : 0) << 24;
}

// Threads for the parts of a run that are spread: the scan and the reads.
std::size_t workers()
{
    return workerThreads();
}

// Threads for the spread parts of a windowed run of a file of `size` bytes: one per 2 MiB, at most
// workers(). A thread takes about as long to start as to scan a MiB, so a small file is scanned and
// walked on fewer. The later stages use no more threads than the scan has had, so that they find the
// allocation arenas and the address space for their stacks that the scan has already had.
std::size_t threadsFor(std::size_t size)
{
    return std::clamp<std::size_t>(size >> 21, 1, workers());
}

// The names of `lists`, each once, taking from each list in turn: the first of each, then the
// second of each, and so on.
std::vector<std::string> interleaved(std::vector<std::vector<std::string>>& lists)
{
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;
    for (std::size_t at = 0, left = lists.size(); left > 0; ++at) {
        left = 0;
        for (auto& list : lists) {
            if (at >= list.size())
                continue;
            ++left;
            if (taken.insert(list[at]).second)
                names.push_back(std::move(list[at]));
        }
    }
    return names;
}

} // namespace

PatchRun::PatchRun(std::string inputPath, PatchOptions options, PatchSink& sink, std::unique_ptr<InputFile> input)
    : inputPath_(std::move(inputPath)), options_(std::move(options)), sink_(sink), input_(std::move(input))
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
    if (!input_)
        input_ = std::make_unique<InputFile>(inputPath_);
    fileSize_ = std::size_t(input_->measuredSize());
    // A dry run keeps the whole plugin for its record-aware check; a file whose size says nothing
    // (as those of /proc) is read to its end.
    windowed_ = windowedRunsAvailable() && !options_.dryRun && fileSize_ > 0 && !options_.planEdits;
    // 3. Make the output by copying the plugin in the kernel, on a thread of its own, while the run
    // opens the database, scans the plugin and walks it. Whatever fails the run before its walk
    // (the plugin, the database) takes the copy back: no temporary file and no folder it made stay.
    if (windowed_) {
        WriteOptions writeOptions;
        writeOptions.input = inputPath_;
        writeOptions.fsync = options_.fsync;
        output_ = std::make_unique<RunOutput>(result_.output, writeOptions);
        output_->begin(input_->descriptor(), fileSize_);
    }
    // 4. Open the database and list its tables, inside one read transaction, and begin reading its
    // tables, on a thread of its own from the start (here, when none can be had), while this one
    // scans the plugin. A database that cannot be read fails the run once the plugin is cut (a
    // plugin that cannot be read fails first).
    std::optional<PatchError> databaseError;
    bool memoryShort = false;
    std::exception_ptr openingFailure;
    // Whatever else it throws (std::bad_alloc, even while it makes the failure) is thrown again on
    // this thread.
    auto openTheDatabase = [&] {
        try {
            try {
                tables_ = std::make_unique<RunTables>(databasePath_, workers());
                tables_->open();
            } catch (const SqlError& error) {
                databaseError = databaseFailure(inputPath_, databasePath_, error.what());
            }
        } catch (...) {
            openingFailure = std::current_exception();
        }
    };
    std::thread opener;
    try {
        opener = std::thread(openTheDatabase);
    } catch (const std::system_error&) {
        openTheDatabase();
    } catch (const std::bad_alloc&) {
        openTheDatabase();
    }
    auto opened = [&] {
        if (opener.joinable())
            opener.join();
    };
    try {
        if (windowed_)
            openInChunks();
        else
            openWhole();
    } catch (...) {
        opened();
        takeBackOutput();
        throw;
    }
    opened();
    if (openingFailure) {
        try {
            std::rethrow_exception(openingFailure);
        } catch (const std::bad_alloc&) {
            memoryShort = true;
            databaseError = readFailure(inputPath_, "the file (" + std::to_string(fileSize_) + " bytes) does not fit in memory", PatchProblem::tooLarge);
        } catch (...) {
            takeBackOutput();
            throw;
        }
    }
    if (databaseError)
        takeBackOutput();
    if (memoryShort) {
        result_.objects = 0;
        throw *databaseError;
    }
    if (databaseError)
        throw *databaseError;
    cell_.clear();
    knownCell_ = tables_->has(cell_);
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
        throw readFailure(inputPath_, "the file (" + std::to_string(content_.size) + " bytes) does not fit in memory", PatchProblem::tooLarge);
    } catch (const std::system_error&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(content_.size) + " bytes) does not fit in memory", PatchProblem::tooLarge);
    }
    objectTotal_ = cuts_.size() - 1;
    result_.objects = std::int64_t(objectTotal_);
    sink_.opened(content_.bytes(), result_.objects);

}

// Scans the file in parts of 1 MiB, which a few threads take in turn, each read in chunks, keeping
// only the cut positions and their kinds: no more of the file is in memory than the threads' chunks.
void PatchRun::openInChunks()
{
    const std::size_t size = fileSize_;
    const std::size_t partBytes = std::size_t(1) << 20;
    const std::size_t chunk = std::min<std::size_t>(windowBytes(), 256u << 10);
    auto scanIn = [&](std::size_t threads) {
        ChunkScan scan(size, (size + partBytes - 1) / partBytes);
        notes_ = std::make_unique<ScanNotes>();
        notes_->parts.resize(scan.parts());
        std::vector<int> errors(scan.parts(), 0);
        std::atomic<std::size_t> nextPart{0};
        inParallel(threads, [&](std::size_t) {
            prepareThreadHeap(std::size_t(4) << 20); // the cuts and notes of its parts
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
                throw readFailure(inputPath_, "it was changed while it was patched", PatchProblem::changed);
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
        throw readFailure(inputPath_, "the file (" + std::to_string(size) + " bytes) does not fit in memory", PatchProblem::tooLarge);
    } catch (const std::system_error&) {
        throw readFailure(inputPath_, "the file (" + std::to_string(size) + " bytes) does not fit in memory", PatchProblem::tooLarge);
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
        throw readFailure(inputPath_, "it was changed while it was patched", PatchProblem::changed);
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
                                              " bytes) does not fit in memory",
                              PatchProblem::tooLarge);
        }
        windowStart_ = from;
        long long got = readAt(input_->descriptor(), window_.data(), length, from);
        if (got < 0)
            throw readFailure(inputPath_, std::generic_category().message(errno));
        if (std::size_t(got) < length)
            throw readFailure(inputPath_, "it was changed while it was patched", PatchProblem::changed);
    }
    return {window_.data() + (from - windowStart_), to - from};
}

// What prefetchTables() does for a windowed run, from its cuts and its scan's notes, going only
// through the CELL cuts: a stretch wants the table of each known cell it has a CELL object of, and
// that of the cell it begins in (whether or not a reference of the stretch looks in them); the
// stretches' lists are read in turn.
void PatchRun::prefetchTablesInStretches()
{
    const std::size_t stretches = std::clamp<std::size_t>(objectTotal_ / 8192, 1, threadsFor(fileSize_));
    std::vector<std::size_t> begins;
    for (std::size_t k = 0; k <= stretches; ++k)
        begins.push_back(objectTotal_ * k / stretches);
    notes_->stretchBegins = begins;
    std::vector<std::vector<std::string>> wantedIn(stretches);
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<std::size_t> listedIn; // per cell, 1 + the last stretch whose list has it
    const auto& notes = notes_->all;
    const std::uint8_t* kinds = kinds_.data();
    std::size_t stretch = 0, cellNote = 0, references = 0, countedTo = 0;
    std::optional<std::uint32_t> current; // the cell of the objects so far
    auto want = [&](std::optional<std::uint32_t> cell) {
        if (!cell) {
            if (knownCell_)
                wantedIn[stretch].push_back(std::string()); // the table of the empty name
        } else if (cellKnown_[*cell] && listedIn[*cell] != stretch + 1) {
            listedIn[*cell] = stretch + 1;
            wantedIn[stretch].push_back(cellNames_[*cell]);
        }
    };
    // Each stretch's first CELL object and FRMR cut, counted up to its beginning.
    auto beginStretch = [&] {
        references += std::size_t(std::count(kinds + countedTo, kinds + begins[stretch], std::uint8_t(CutKind::reference)));
        countedTo = begins[stretch];
        notes_->stretchCells.push_back(cellOrder_.size());
        notes_->stretchReferences.push_back(references);
        want(current);
    };
    beginStretch();
    for (std::size_t i = 0;; ++i) {
        i = std::size_t(std::find(kinds + i, kinds + objectTotal_, std::uint8_t(CutKind::cell)) - kinds);
        while (stretch + 1 < stretches && i >= begins[stretch + 1]) {
            ++stretch;
            beginStretch();
        }
        if (i >= objectTotal_)
            break;
        const std::size_t size = cuts_[i + 1] - cuts_[i];
        const ScanNotes::Cell& note = notes.cells[cellNote++];
        if (size < shortestRecord)
            continue;
        std::optional<std::string> seen = ScanNotes::nameOf(notes, note, size);
        std::string name = seen ? std::move(*seen) : getName(readObject(i));
        auto [slot, added] = ids.try_emplace(latin1ToUtf8(name), std::uint32_t(cellNames_.size()));
        if (added) {
            cellNames_.push_back(slot->first);
            cellKnown_.push_back(tables_->has(slot->first));
            listedIn.push_back(0);
        }
        current = slot->second;
        cellOrder_.push_back(*current);
        want(current);
    }
    std::vector<ScanNotes::Cell>().swap(notes_->all.cells);
    std::string().swap(notes_->all.texts);
    tables_->readAhead(interleaved(wantedIn));
}

// Reads, before the walk, the name of every CELL object and the table of every cell that has a
// reference to look up, in file order. A table that cannot be read fails the run only when the walk
// reaches the first lookup in it, at that object, as if it had been read then. A windowed run has
// the names from its scan (but for a CELL object of which the scan did not see enough) and wants
// its tables stretch by stretch.
void PatchRun::prefetchTables()
{
    if (windowed_)
        return prefetchTablesInStretches();
    std::vector<std::string> wanted;
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<bool> listed; // per cell
    bool emptyListed = false;
    bool known = knownCell_;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < objectTotal_; ++i) {
        std::span<const std::uint8_t> object = objectAt(i);
        if (beginsWith(object, "CELL")) {
            auto [slot, added] = ids.try_emplace(latin1ToUtf8(getName(object)), std::uint32_t(cellNames_.size()));
            if (added) {
                cellNames_.push_back(slot->first);
                cellKnown_.push_back(tables_->has(slot->first));
                listed.push_back(false);
            }
            id = slot->second;
            cellOrder_.push_back(id);
            known = cellKnown_[id];
        } else if (known && object.size() >= shortestReference && beginsWith(object, "FRMR")) {
            if (cellOrder_.empty()) {
                // References before any CELL look in the table of the empty name.
                if (!emptyListed)
                    wanted.push_back(std::string());
                emptyListed = true;
            } else if (!listed[id]) {
                listed[id] = true;
                wanted.push_back(cellNames_[id]);
            }
        }
    }
    tables_->readAhead(wanted);
}

PatchRun::~PatchRun() = default;

bool PatchRun::databaseServes() const
{
    return std::find(cellKnown_.begin(), cellKnown_.end(), true) != cellKnown_.end();
}

void PatchRun::takeBackOutput()
{
    if (output_)
        output_->takeBack();
}

void PatchRun::abandon()
{
    if (tables_)
        tables_->release();
    takeBackOutput();
    next_ = objectTotal_;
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
    if (!table_) {
        std::string failure;
        if (!(table_ = tables_->table(cell_, failure, nullptr)))
            throw failureHere(failure);
    }
    try {
        return tables_->lookup().find(*table_, indexBytes);
    } catch (const SqlError& error) {
        throw failureHere(error.what());
    }
}

void PatchRun::step()
{
    if (aheadAt_ < ahead_.size())
        return stepAhead();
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
    const std::uint32_t oldIndex = indexOf(object);
    const RowVerdict verdict = verdictOf(*fr, index, oldIndex);
    if (verdict.kind == RowVerdict::Kind::notBlob)
        throw errorAt(PatchErrorKind::type, i, [&](PatchFailure& f) {
            f.cell = cell_;
            f.valueType = describeValue(*fr);
        });
    if (verdict.kind == RowVerdict::Kind::wrongLength)
        throw errorAt(PatchErrorKind::frLength, i, [&](PatchFailure& f) {
            f.cell = cell_;
            f.length = fr->length;
        });
    if (verdict.kind == RowVerdict::Kind::keep)
        return finished();

    // Told before the bytes change: the ID is read from the object as it was, since the index bytes
    // may be part of its first "NAME".
    const std::uint32_t newIndex = verdict.newIndex;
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


void PatchRun::walk()
{
    if (canWalkInStretches())
        walkInStretches();
    while (!done())
        step();
}

bool PatchRun::canWalkInStretches() const
{
    return windowed_ && !options_.onRewrite && !options_.keepRewrites && next_ == 0 && ahead_.empty();
}

// Walks the stretches the scan marked on a few threads (the first on this one), calling `told` on
// this thread for each in order as soon as it is walked. When memory (or a thread) runs short in a
// stretch, the walk stops at that stretch's beginning, for the run to go on step by step from there;
// the stretches told are the first `toldCount` of `stretches`. False when the walk could not begin.
bool PatchRun::walkStretches(std::vector<Stretch>& stretches, std::size_t& toldCount, const std::function<void(Stretch&)>& told)
{
    const std::size_t count = notes_->stretchBegins.size() - 1;
    std::optional<StretchWalk> walker;
    try {
        stretches.resize(count);
        StretchInput input{cuts_, kinds_, notes_->all.references, cellOrder_, cellNames_, cellKnown_, tables_->has(std::string())};
        auto tableOf = [this](const std::string& cell, std::string& failure, std::mutex& connection) {
            return tables_->table(cell, failure, &connection);
        };
        auto errorOf = [this](PatchErrorKind kind, std::size_t index, const std::function<void(PatchFailure&)>& fill) {
            return errorAt(kind, index, fill);
        };
        // Each stretch's writes are put in the output by the thread that walked it, once the copy
        // has passed the stretch.
        auto written = [this](Stretch& stretch) {
            if (!output_ || stretch.writes.empty())
                return;
            try {
                if (output_->writeWhenCopied(stretch.writes, cuts_[stretch.end]))
                    std::vector<SmallWrite>().swap(stretch.writes);
            } catch (const PatchError& error) {
                stretch.writeFailure = error.failure();
            }
        };
        walker.emplace(input, tables_->lookup(), tableOf, errorOf, written);
    } catch (const std::bad_alloc&) {
        stretches.clear();
        return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        Stretch& stretch = stretches[k];
        stretch.begin = notes_->stretchBegins[k];
        stretch.end = notes_->stretchBegins[k + 1];
        stretch.firstCell = notes_->stretchCells[k];
        stretch.firstReference = notes_->stretchReferences[k];
    }
    toldCount = count;
    if (auto stopped = walker->walk(stretches, told)) {
        // Out of memory (or threads) in this stretch: step by step from its beginning.
        toldCount = *stopped;
        nextCell_ = stretches[*stopped].firstCell;
        cell_ = nextCell_ > 0 ? cellNames_[cellOrder_[nextCell_ - 1]] : std::string();
        knownCell_ = nextCell_ > 0 ? bool(cellKnown_[cellOrder_[nextCell_ - 1]]) : tables_->has(cell_);
        table_ = nullptr;
    }
    return true;
}

// What a walked stretch leaves once it is told: its counts and its writes.
void PatchRun::stretchTold(Stretch& stretch)
{
    result_.cells += stretch.cells;
    result_.knownCells += stretch.knownCells;
    stretchWrites_.push_back(std::move(stretch.writes));
    if (stretch.writeFailure && output_)
        output_->fail(std::move(*stretch.writeFailure));
    std::vector<Stretch::Found>().swap(stretch.rewrites);
}

const std::string& PatchRun::cellOf(const Stretch::Found& found) const
{
    static const std::string noName;
    return found.cell == Stretch::noCell ? noName : cellNames_[found.cell];
}

// Walks the stretches and, on this thread, tells the sink what each found, in file order, as soon
// as the stretch is walked: each rewrite, and now and then (and at the stretch's end) how many
// objects are finished.
void PatchRun::walkInStretches()
{
    constexpr std::size_t toldEvery = 4096;
    std::size_t toldAt = next_;
    auto tellProcessed = [&](std::size_t count) {
        next_ = count;
        result_.processed = std::int64_t(count);
        sink_.processed(result_.processed);
        toldAt = count;
    };
    auto tell = [&](Stretch& stretch) {
        for (const Stretch::Found& found : stretch.rewrites) {
            const std::size_t i = stretch.begin + found.object;
            if (i >= toldAt + toldEvery)
                tellProcessed(i);
            RewriteSite site(i, cuts_[i], found.oldIndex, found.newIndex, cellOf(found), *this);
            sink_.rewritten(site);
            lastRewrite_ = i;
        }
        result_.rewritten += std::int64_t(stretch.rewrites.size());
        tellProcessed(stretch.stop);
        stretchTold(stretch);
        if (stretch.failure)
            throw *stretch.failure;
    };
    std::vector<Stretch> stretches;
    std::size_t told = 0;
    if (walkStretches(stretches, told, tell) && told == stretches.size() && next_ == objectTotal_)
        labelLastRewrite();
}

void PatchRun::walkAhead()
{
    if (!canWalkInStretches())
        return;
    std::vector<Stretch> stretches;
    std::size_t told = 0;
    if (!walkStretches(stretches, told, [](Stretch&) {}))
        return;
    stretches.resize(told);
    ahead_ = std::move(stretches);
    aheadAt_ = 0;
    foundAt_ = 0;
}

// One object of a stretch walked ahead, told as step() tells it. The rewritten object's bytes are
// read through the window for its ID.
void PatchRun::stepAhead()
{
    Stretch& stretch = ahead_[aheadAt_];
    if (next_ == stretch.stop) {
        // The stretch's first failure, at this object.
        PatchError failure = *stretch.failure;
        stretchTold(stretch);
        throw failure;
    }
    const std::size_t i = next_;
    if (foundAt_ < stretch.rewrites.size() && stretch.begin + stretch.rewrites[foundAt_].object == i) {
        const Stretch::Found& found = stretch.rewrites[foundAt_++];
        RewriteSite site(i, cuts_[i], found.oldIndex, found.newIndex, cellOf(found), walkObject(i));
        sink_.rewritten(site);
        lastRewrite_ = i;
        ++result_.rewritten;
    }
    ++next_;
    result_.processed = std::int64_t(next_);
    sink_.processed(result_.processed);
    if (next_ == stretch.stop && !stretch.failure) {
        stretchTold(stretch);
        ++aheadAt_;
        foundAt_ = 0;
    }
    if (next_ == objectTotal_)
        labelLastRewrite();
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
    if (idKnown_)
        return std::string(knownId_);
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
    tables_->release();
    std::optional<PatchFailure> copyFailure;
    if (output_)
        copyFailure = output_->waitForCopy();
    // The copy is of what the file holds now: it must still be what was scanned.
    input_->checkUnchanged();
    if (copyFailure && copyFailure->kind == PatchErrorKind::read)
        throw PatchError(*copyFailure);
    std::vector<ByteEdit> edits;
    if (options_.planEdits) {
        edits = options_.planEdits(content_.bytes());
        sortEdits(edits, content_.size);
    }
    if (options_.dryRun)
        return;
    WriteOptions writeOptions;
    writeOptions.input = inputPath_;
    writeOptions.fsync = options_.fsync;
    if (sameFile(result_.output, inputPath_))
        throw writeFailure(inputPath_, result_.output, "it is the input file itself");
    if (windowed_) {
        std::vector<std::uint8_t>().swap(window_);
        if (copyFailure)
            output_->fail(std::move(*copyFailure));
        if (!stretchWrites_.empty()) {
            // The stretches' writes, then those of the steps after them, in file order.
            std::size_t total = writes_.size();
            for (const auto& writes : stretchWrites_)
                total += writes.size();
            std::vector<SmallWrite> all;
            all.reserve(total);
            for (auto& writes : stretchWrites_) {
                all.insert(all.end(), writes.begin(), writes.end());
                std::vector<SmallWrite>().swap(writes);
            }
            all.insert(all.end(), writes_.begin(), writes_.end());
            writes_ = std::move(all);
        }
        output_->complete(input_->descriptor(), fileSize_, writes_, workers());
        return;
    }
    if (edits.empty()) {
        writeCopyReplacing(result_.output, *input_, content_.bytes(), changes_, writeOptions);
        return;
    }
    writeEditedReplacing(result_.output, content_.bytes(), edits, writeOptions, input_.get());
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
