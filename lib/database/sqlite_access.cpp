#include "lib/database/sqlite_access.h"

#include "core/worker.h"
#include "lib/utils.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>

void SqliteConnection::Closer::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

namespace {

// SQLite's memory statistics take a global lock around every allocation; nothing here reads them.
// They can only be turned off before SQLite is first used.
void configureOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
}

} // namespace

SqliteConnection::SqliteConnection(std::string path, Access access) : path_(std::move(path))
{
    configureOnce();
    sqlite3* db = nullptr;
    int flags = access == Access::readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX
                                            : SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    int status = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    db_.reset(db);
    if (status != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
        throw SqlError("cannot open database " + path_ + ": " + message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);
}

ReadTransaction::ReadTransaction(SqliteConnection& connection) : connection_(connection)
{
    // BEGIN takes no lock yet: the first read takes it (waiting for a writer up to the busy timeout).
    if (sqlite3_exec(connection_.handle(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw SqlError(sqlite3_errmsg(connection_.handle()));
}

ReadTransaction::~ReadTransaction()
{
    // A read transaction has nothing to keep: ending it cannot lose anything.
    if (sqlite3_exec(connection_.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

SqliteConnection::~SqliteConnection() = default;

namespace {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

void bind(sqlite3_stmt* statement, int index, const SqlValue& value)
{
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SqlNull>)
                sqlite3_bind_null(statement, index);
            else if constexpr (std::is_same_v<V, std::int64_t>)
                sqlite3_bind_int64(statement, index, v);
            else if constexpr (std::is_same_v<V, double>)
                sqlite3_bind_double(statement, index, v);
            else if constexpr (std::is_same_v<V, std::string>)
                sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                sqlite3_bind_blob64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT);
        },
        value);
}

SqlValue column(sqlite3_stmt* statement, int index)
{
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
        return std::int64_t(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        return std::string(text, std::size_t(sqlite3_column_bytes(statement, index)));
    }
    case SQLITE_BLOB: {
        auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
        return SqlBlob(data, data + sqlite3_column_bytes(statement, index));
    }
    default:
        return SqlNull{};
    }
}

} // namespace

std::vector<SqlRow> SqliteConnection::queryNow(const std::string& sql, const std::vector<SqlValue>& parameters)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
        throw SqlError(sqlite3_errmsg(db_.get()));
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
    for (std::size_t i = 0; i < parameters.size(); ++i)
        bind(raw, int(i + 1), parameters[i]);
    std::vector<SqlRow> rows;
    for (;;) {
        int status = sqlite3_step(raw);
        if (status == SQLITE_DONE)
            break;
        if (status != SQLITE_ROW)
            throw SqlError(sqlite3_errmsg(db_.get()));
        SqlRow row;
        for (int c = 0; c < sqlite3_column_count(raw); ++c)
            row.emplace(sqlite3_column_name(raw, c), column(raw, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

core::Task<std::vector<SqlRow>> SqliteConnection::query(std::string sql, std::vector<SqlValue> parameters)
{
    co_return co_await core::offload([&] { return queryNow(sql, parameters); });
}

SqliteConnection& openDatabaseNow(const std::string& path)
{
    // Connections live until the process ends; they are never closed, so they are leaked on purpose
    // rather than closed by a static destructor while the worker thread may still use one.
    static std::mutex mutex;
    static auto& connections = *new std::map<std::string, std::unique_ptr<SqliteConnection>>();
    std::lock_guard lock(mutex);
    auto found = connections.find(path);
    if (found != connections.end())
        return *found->second;
    // The path is UTF-8, as SQLite takes it; a narrow std::filesystem::path would read it in the
    // Windows ANSI code page and make a folder under a garbled name.
    std::error_code ignored;
    if (!std::filesystem::exists(pathFromUtf8(path), ignored)) {
        auto folder = pathFromUtf8(path).parent_path();
        if (!folder.empty())
            std::filesystem::create_directories(folder, ignored);
    }
    auto connection = std::make_unique<SqliteConnection>(path);
    auto& result = *connection;
    connections.emplace(path, std::move(connection));
    return result;
}

core::Task<SqliteConnection*> openDatabase(std::string path)
{
    co_return co_await core::offload([&] { return &openDatabaseNow(path); });
}
