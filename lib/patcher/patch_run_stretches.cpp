#include "lib/patcher/patch_run.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/patcher/scan_notes.h"
#include "lib/patcher/sqlite_access.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

// The walk of a windowed run in stretches, on a few threads: what step() does, object after object,
// made with what the scan noted, so that the walk reads nothing of the file.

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
