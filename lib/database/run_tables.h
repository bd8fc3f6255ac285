#pragma once

#include "lib/database/cell_database.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class ReadTransaction;
class SqliteConnection;
class TableReaders;

// The cell database as one byte-level run reads it: one read transaction on the connection of its
// path, the names of its tables, and the tables of the cells the run will look in, read ahead. A
// database with many tables that is a file has them read by a few reader connections of their own
// while the run scans its plugin; any other reads them on the run's connection. A table that cannot
// be read is remembered with SQLite's message, so that the run fails at its first lookup in it.
class RunTables {
public:
    // `workers`: the threads the run may spread its work over (at least 2 for reader connections).
    RunTables(std::string databasePath, std::size_t workers);
    ~RunTables();
    RunTables(const RunTables&) = delete;
    RunTables& operator=(const RunTables&) = delete;

    const std::string& path() const { return path_; }

    // Opens the database, begins the read transaction and lists the tables; with many, their reading
    // begins. Throws SqlError, and std::bad_alloc when the memory runs out.
    void open();
    // Once open: whether the database has a table of that name.
    bool has(const std::string& name) const { return names_.contains(name); }
    // Reads the tables of `cells` ahead, in that order.
    void readAhead(const std::vector<std::string>& cells);
    // The table of `cell`: read before, taken from the readers or read now on the run's connection
    // (under `connection`, when several walkers share it). Null, with SQLite's message, when it
    // cannot be read.
    CellLookup::Table* table(const std::string& cell, std::string& failure, std::mutex* connection);
    CellLookup& lookup() { return *lookup_; }
    // Ends the readers and the transaction and lets the tables go: the run reads no more of the
    // database.
    void release();

private:
    bool readersPossible() const;
    std::size_t readerCount(std::uintmax_t databaseBytes) const;
    void prepareReaders();
    void startReaders(std::vector<std::string> tables);

    std::string path_;
    std::size_t workers_;
    SqliteConnection* connection_ = nullptr;
    std::unique_ptr<ReadTransaction> transaction_;
    std::unique_ptr<CellLookup> lookup_;
    std::unordered_set<std::string> names_;
    std::unordered_map<std::string, std::string> failures_; // cell -> SQLite's message
    // Last, so that its threads end first.
    std::unique_ptr<TableReaders> readers_;
};
