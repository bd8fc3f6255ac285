#include "lib/database/run_tables.h"

#include "lib/database/sqlite_access.h"
#include "lib/database/table_readers.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

namespace {

constexpr std::size_t fewestTablesForReaders = 64;

} // namespace

RunTables::RunTables(std::string databasePath, std::size_t workers) : path_(std::move(databasePath)), workers_(workers) {}

RunTables::~RunTables() = default;

void RunTables::open()
{
    prepareReaders();
    connection_ = &openDatabaseNow(path_);
    transaction_ = std::make_unique<ReadTransaction>(*connection_);
    std::vector<std::string> listed = listTablesNow(*connection_);
    for (const auto& name : listed)
        names_.insert(name);
    startReaders(std::move(listed));
    lookup_ = std::make_unique<CellLookup>(*connection_);
}

void RunTables::release()
{
    readers_.reset();
    // The tables go now, while the run's copy of its plugin may still be made, rather than when
    // the run ends.
    lookup_.reset();
    failures_.clear();
    transaction_.reset();
}

// Whether the run may have reader connections: the database is a file, and there are threads to
// spare. They read tables on a few threads, one for each MiB of the file (from two to the run's
// workers). When the file is large enough to hold many tables, they open it (and read its schema)
// while the run does.
bool RunTables::readersPossible() const
{
    const bool file = !path_.empty() && path_ != ":memory:" && path_.rfind("file:", 0) != 0;
    return file && workers_ >= 2;
}

std::size_t RunTables::readerCount(std::uintmax_t databaseBytes) const
{
    return std::clamp<std::size_t>(std::size_t(databaseBytes >> 20), 2, workers_);
}

void RunTables::prepareReaders()
{
    if (!readersPossible())
        return;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    if (error || size < fewestTablesForReaders * 4096)
        return;
    try {
        readers_ = std::make_unique<TableReaders>(path_, readerCount(size));
    } catch (const std::bad_alloc&) {
        readers_.reset(); // the tables are read on the run's connection
    }
}

// Begins reading every table of a database that has many, on the reader connections, while the
// plugin is scanned.
void RunTables::startReaders(std::vector<std::string> tables)
{
    if (tables.size() < fewestTablesForReaders) {
        readers_.reset();
        return;
    }
    try {
        if (!readers_ && readersPossible())
            readers_ = std::make_unique<TableReaders>(path_, readerCount(0));
        if (readers_)
            readers_->begin(std::move(tables));
    } catch (const std::bad_alloc&) {
        readers_.reset(); // the tables are read on the run's connection
    }
}

// When the database has many tables and is a file, on the reader connections that began while the
// plugin was scanned; else now, on the run's connection.
void RunTables::readAhead(const std::vector<std::string>& cells)
{
    if (readers_) {
        readers_->want(cells);
        return;
    }
    for (const auto& name : cells) {
        try {
            lookup_->prepare(name);
        } catch (const SqlError& error) {
            failures_.emplace(name, error.what());
        }
    }
}

CellLookup::Table* RunTables::table(const std::string& cell, std::string& failure, std::mutex* connection)
{
    std::unique_lock<std::mutex> lock;
    if (connection)
        lock = std::unique_lock(*connection);
    CellLookup::Table* table = lookup_->readTable(cell);
    auto adopt = [&](const std::string& name, TableReaders::Answer& answer) {
        if (answer.failure)
            failures_.emplace(name, *answer.failure);
        if (answer.table)
            lookup_->adopt(std::move(answer.table));
    };
    if (!table && readers_) {
        // The tables read so far are taken together, so that the walkers do not queue for the
        // readers' lock one table at a time.
        for (auto& [name, answer] : readers_->takeAnswered())
            adopt(name, answer);
        table = lookup_->readTable(cell);
    }
    if (!table && readers_) {
        if (connection)
            lock.unlock();
        TableReaders::Answer answer = readers_->take(cell);
        if (connection)
            lock.lock();
        adopt(cell, answer);
        table = lookup_->readTable(cell);
    }
    if (table)
        return table;
    if (auto failed = failures_.find(cell); failed != failures_.end()) {
        failure = failed->second;
        return nullptr;
    }
    try {
        return &lookup_->prepare(cell);
    } catch (const SqlError& error) {
        failure = error.what();
        failures_.emplace(cell, failure);
        return nullptr;
    }
}
