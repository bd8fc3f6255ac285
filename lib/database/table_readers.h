#pragma once

#include "lib/database/cell_database.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // it, then waits for begin(). Fewer start when threads run short.
    TableReaders(std::string database, std::size_t readers);
    ~TableReaders();
    TableReaders(const TableReaders&) = delete;
    TableReaders& operator=(const TableReaders&) = delete;

    // The readers begin their read transactions (the run's own has begun) and read the tables of
    // `cells`, in that order.
    void begin(std::vector<std::string> cells);

    // From now on only the tables of `cells` that no reader has begun are read, in that order; the
    // others are dropped.
    void want(const std::vector<std::string>& cells);

    // Waits for the table of `cell` when a reader has begun it, or is left to read it (it is then
    // read next). Neither a table nor a failure: read it on the run's connection.
    Answer take(const std::string& cell);
    // Hands over at once every table answered and not yet taken, with its cell: the run then finds
    // them without asking again.
    std::vector<std::pair<std::string, Answer>> takeAnswered();

private:
    enum class State { queued, reading, answered };

    // Gives `answer`, when there is one, for the table this reader has read (`current`), then takes
    // the next table to read into `current`, or none.
    std::optional<std::string> next(std::optional<std::string>& current, Answer* answer);
    void read();

    std::string database_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> queue_;
    std::size_t next_ = 0;
    std::deque<std::string> firstQueue_; // taken while queued: read before the rest
    std::size_t reading_ = 0; // readers that have not ended
    std::unordered_map<std::string, State> state_;
    std::unordered_map<std::string, Answer> answers_;
    std::size_t takers_ = 0; // waiting in take()
    bool begun_ = false;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
