#include "lib/patcher/stretch_walk.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/database/sqlite_access.h"
#include "lib/utils.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <thread>

StretchWalk::StretchWalk(StretchInput input, CellLookup& lookup, TableFor tableFor, ErrorAt errorAt, Walked walked)
    : input_(input), lookup_(lookup), tableFor_(std::move(tableFor)), errorAt_(std::move(errorAt)), walked_(std::move(walked))
{
    // One slot more than there are names, as slot 0 stands for the empty name. The three vectors
    // keep this size, so pointers into them stay good for the whole walk.
    state_.assign(input_.cellNames.size() + 1, untaken);
    tables_.assign(input_.cellNames.size() + 1, nullptr);
    failures_.resize(input_.cellNames.size() + 1);
}

std::optional<std::size_t> StretchWalk::walk(std::vector<Stretch>& stretches, const std::function<void(Stretch&)>& told)
{
    const std::size_t count = stretches.size();
    std::vector<std::exception_ptr> failed(count);
    std::vector<std::uint8_t> walked(count, 0);
    std::mutex mutex;
    std::condition_variable ready;
    auto work = [&](std::size_t k) {
        prepareThreadHeap(std::size_t(2) << 20); // the stretch's rewrites and writes
        try {
            walkStretch(stretches[k]);
            // Runs before the stretch is marked walked, so told() sees what it did. An exception
            // from it counts as a failure of the stretch.
            if (walked_ && !stretches[k].failure)
                walked_(stretches[k]);
        } catch (...) {
            failed[k] = std::current_exception();
        }
        // Reached after an exception too; otherwise the loop waiting for this stretch would never
        // wake.
        std::lock_guard lock(mutex);
        walked[k] = 1;
        ready.notify_all();
    };
    std::vector<std::thread> threads;
    std::vector<bool> onThread(count, false);
    // Declared after the threads and all they use, so it is destroyed first: when told() throws,
    // the threads are joined while the mutex and the vectors still exist.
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
    for (std::size_t k = 0; k < count; ++k) {
        if (!onThread[k])
            work(k);
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return walked[k] != 0; });
        }
        if (failed[k]) {
            // Out of memory (or threads) in this stretch: the others end before the run goes on.
            for (auto& thread : threads)
                thread.join();
            // Emptied so that Joiner does not join the same threads a second time.
            threads.clear();
            return k;
        }
        told(stretches[k]);
    }
    return std::nullopt;
}

// The table of `slot` as the run would have it: taken from the readers, read before or read now.
void StretchWalk::takeTable(std::size_t slot)
{
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return state_[slot] != taking; });
    if (state_[slot] == taken)
        return;
    // The slot is claimed before the lock is let go: other walkers can take other tables
    // meanwhile, and those needing this one wait.
    state_[slot] = taking;
    lock.unlock();
    static const std::string noName;
    const std::string& cell = slot == 0 ? noName : input_.cellNames[slot - 1];
    CellLookup::Table* table = nullptr;
    std::optional<std::string> failure;
    try {
        std::string detail;
        if (!(table = tableFor_(cell, detail, connection_)))
            failure = std::move(detail);
    } catch (...) {
        lock.lock();
        // Given back so that a waiting walker can try for itself instead of waiting forever.
        state_[slot] = untaken;
        ready_.notify_all();
        throw;
    }
    lock.lock();
    tables_[slot] = table;
    failures_[slot] = std::move(failure);
    state_[slot] = taken;
    ready_.notify_all();
}

// Walks one stretch as step() would, without telling anything: the index bytes of its references
// are those the scan noted, so it reads nothing of the file.
void StretchWalk::walkStretch(Stretch& stretch)
{
    const std::span<const std::uint32_t> references = input_.references;
    std::size_t referenceAt = stretch.firstReference;
    std::size_t cellAt = stretch.firstCell;
    std::size_t slot = 0; // of the cell's table
    bool known = input_.unnamedKnown;
    std::string_view cellName;
    if (cellAt > 0) {
        const std::uint32_t id = input_.cellOrder[cellAt - 1];
        slot = 1 + id;
        known = input_.cellKnown[id];
        cellName = input_.cellNames[id];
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
        const std::size_t size = input_.cuts[i + 1] - input_.cuts[i];
        const std::uint8_t kind = input_.kinds[i];
        // Bytes 8 to 11 of a reference (11 only when the object has it).
        const std::uint32_t noted = kind == CutKind::reference ? references[referenceAt++] : 0;
        if (kind == CutKind::other && (i > 0 || input_.cuts[1] >= shortestRecord))
            continue;
        if (size < shortestRecord) {
            if (i == 0)
                return fail(i, errorAt_(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) { f.length = size; }));
            continue;
        }
        if (kind == CutKind::cell) {
            const std::uint32_t id = input_.cellOrder[cellAt++];
            slot = 1 + id;
            cellName = input_.cellNames[id];
            known = input_.cellKnown[id];
            tableTaken = false;
            ++stretch.cells;
            if (known)
                ++stretch.knownCells;
            continue;
        }
        if (!known || kind != CutKind::reference)
            continue;
        if (size < shortestReference)
            return fail(i, errorAt_(PatchErrorKind::outOfRange, i, [&](PatchFailure& f) {
                            f.cell = cellHere();
                            f.length = size;
                        }));
        std::array<std::uint8_t, 3> index{std::uint8_t(noted), std::uint8_t(noted >> 8), std::uint8_t(noted >> 16)};
        auto failureHere = [&](const std::string& detail) {
            return errorAt_(PatchErrorKind::database, i, [&](PatchFailure& f) {
                f.cell = cellHere();
                f.detail = detail;
            });
        };
        if (!tableTaken) {
            takeTable(slot);
            std::lock_guard lock(mutex_);
            table = tables_[slot];
            tableFailure = failures_[slot] ? &*failures_[slot] : nullptr;
            tableTaken = true;
        }
        if (tableFailure)
            return fail(i, failureHere(*tableFailure));
        FrValue fr;
        try {
            if (table->perLookup) {
                std::lock_guard lock(connection_);
                const FrValue* value = lookup_.find(*table, index);
                if (!value)
                    continue;
                fr = *value;
            } else {
                const FrValue* value = lookup_.find(*table, index);
                if (!value)
                    continue;
                fr = *value;
            }
        } catch (const SqlError& error) {
            return fail(i, failureHere(error.what()));
        }
        const std::uint32_t oldIndex = size > 11 ? noted : noted & 0xFFFFFFu;
        const RowVerdict verdict = verdictOf(fr, index, oldIndex);
        if (verdict.kind == RowVerdict::Kind::notBlob)
            return fail(i, errorAt_(PatchErrorKind::type, i, [&](PatchFailure& f) {
                            f.cell = cellHere();
                            f.valueType = describeValue(fr);
                        }));
        if (verdict.kind == RowVerdict::Kind::wrongLength)
            return fail(i, errorAt_(PatchErrorKind::frLength, i, [&](PatchFailure& f) {
                            f.cell = cellHere();
                            f.length = fr.length;
                        }));
        if (verdict.kind == RowVerdict::Kind::keep)
            continue;
        const std::uint32_t newIndex = verdict.newIndex;
        stretch.rewrites.push_back({std::uint32_t(i - stretch.begin), oldIndex, newIndex, slot == 0 ? Stretch::noCell : std::uint32_t(slot - 1)});
        SmallWrite write;
        write.offset = input_.cuts[i] + 8;
        std::copy(fr.bytes.begin(), fr.bytes.end(), write.bytes.begin());
        write.length = 3;
        stretch.writes.push_back(write);
    }
    stretch.stop = stretch.end;
}
