#include "lib/database/table_readers.h"

#include "lib/database/sqlite_access.h"
#include "lib/utils.h"

#include <sqlite3.h>

#include <system_error>
#include <unordered_set>

TableReaders::TableReaders(std::string database, std::size_t readers) : database_(std::move(database))
{
    for (std::size_t k = 0; k < readers; ++k) {
        std::unique_lock lock(mutex_);
        ++reading_;
        lock.unlock();
        try {
            threads_.emplace_back([this] { read(); });
        } catch (const std::system_error&) {
            lock.lock();
            --reading_;
            break; // what no reader reads, the run reads on its own connection
        }
    }
}

TableReaders::~TableReaders()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        ready_.notify_all();
    }
    for (auto& thread : threads_)
        thread.join();
}

void TableReaders::begin(std::vector<std::string> cells)
{
    std::lock_guard lock(mutex_);
    for (const auto& cell : cells)
        state_.emplace(cell, State::queued);
    queue_ = std::move(cells);
    next_ = 0;
    begun_ = true;
    ready_.notify_all();
}

void TableReaders::want(const std::vector<std::string>& cells)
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

TableReaders::Answer TableReaders::take(const std::string& cell)
{
    std::unique_lock lock(mutex_);
    bool asked = false;
    for (;;) {
        auto state = state_.find(cell);
        if (state == state_.end())
            return {};
        if (state->second == State::answered)
            break;
        if (state->second == State::queued) {
            if (reading_ == 0) {
                // No reader is left to read it: the run reads it itself.
                state_.erase(state);
                return {};
            }
            // A reader takes it next: the run's one connection would read the tables that several
            // walkers want one after the other.
            if (!asked)
                firstQueue_.push_back(cell);
            asked = true;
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

std::vector<std::pair<std::string, TableReaders::Answer>> TableReaders::takeAnswered()
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Answer>> answered;
    answered.reserve(answers_.size());
    for (auto& [cell, answer] : answers_) {
        state_.erase(cell);
        answered.emplace_back(cell, std::move(answer));
    }
    answers_.clear();
    return answered;
}

std::optional<std::string> TableReaders::next(std::optional<std::string>& current, Answer* answer)
{
    std::lock_guard lock(mutex_);
    if (current && answer) {
        if (auto state = state_.find(*current); state != state_.end()) {
            state->second = State::answered;
            answers_.insert_or_assign(*current, std::move(*answer));
        }
        if (takers_ > 0)
            ready_.notify_all();
    }
    current.reset();
    while (!stop_ && (!firstQueue_.empty() || next_ < queue_.size())) {
        std::string cell;
        if (!firstQueue_.empty()) {
            cell = std::move(firstQueue_.front());
            firstQueue_.pop_front();
        } else {
            cell = queue_[next_++];
        }
        auto state = state_.find(cell);
        if (state != state_.end() && state->second == State::queued) {
            state->second = State::reading;
            current = cell;
            return cell;
        }
    }
    return std::nullopt;
}

void TableReaders::read()
{
    std::optional<std::string> current; // the table this reader has begun
    prepareThreadHeap(std::size_t(8) << 20); // a schema, a page cache and the tables read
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
        // Each answer is given with the same lock that takes the next table.
        Answer answer;
        for (auto cell = next(current, nullptr); cell; cell = next(current, &answer)) {
            answer = Answer{};
            try {
                lookup.prepare(*cell);
                answer.table = lookup.release(*cell);
            } catch (const SqlError& error) {
                answer.failure = error.what();
            }
        }
    } catch (...) {
        // A reader that cannot open (or runs out of memory) leaves the rest to the others and the run.
    }
    std::lock_guard lock(mutex_);
    --reading_;
    // A table this reader had begun is left to the run: an answer with neither.
    if (auto state = current ? state_.find(*current) : state_.end(); state != state_.end() && state->second == State::reading) {
        state->second = State::answered;
        answers_.insert_or_assign(*current, Answer{});
    }
    ready_.notify_all();
}
