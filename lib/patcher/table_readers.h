#pragma once

#include "lib/patcher/cell_database.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Reads the tables of a run's cells on a few connections of their own, each in its own read
// transaction, while the run scans and walks: the run takes each table when it first needs it. The
// first reader to have read the schema takes the database's shared lock and lists its tables (a
// schema of many thousands of tables takes SQLite a good part of a second to read, on each
// connection); the readers then read every table, in the order they are listed, while the plugin is
// scanned; once the run knows the cells it looks up in, they read only those left, in the order it
// needs them. Every reader holds its shared lock until the readers are stopped, and so does the run
// until it is done with the database: the first lock taken is held while each later one is taken,
// so no writer can commit between them.
class TableReaders {
public:
    struct Answer {
        std::unique_ptr<CellLookup::Table> table;
        std::optional<std::string> failure; // SQLite's message
    };

    // Starts `readers` connections: each opens the database and reads its schema while the run opens
    // it, then begins. Fewer start when threads run short.
    TableReaders(std::string database, std::size_t readers);
    ~TableReaders();
    TableReaders(const TableReaders&) = delete;
    TableReaders& operator=(const TableReaders&) = delete;

    // From now on only the tables of `cells` that no reader has begun are read, in that order; the
    // others are dropped.
    void want(const std::vector<std::string>& cells);

    // Waits for the table of `cell` when a reader has begun it. Neither a table nor a failure: read
    // it on the run's connection.
    Answer take(const std::string& cell);

private:
    enum class State { queued, reading, answered };

    // The readers read the tables of `cells`, in that order (those the run wants, when it has said).
    void begin(std::vector<std::string> cells);
    // The next table to read, once there is one; none once the readers are stopped.
    std::optional<std::string> next(std::optional<std::string>& current);
    void read();

    std::string database_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> queue_;
    std::size_t next_ = 0;
    std::unordered_map<std::string, State> state_;
    std::unordered_map<std::string, Answer> answers_;
    std::size_t takers_ = 0; // waiting in take()
    std::optional<std::vector<std::string>> wanted_; // once the run has said
    bool anchored_ = false; // a reader has gone first
    bool begun_ = false;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
