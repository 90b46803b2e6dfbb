// RAII wrappers over the SQLite C API: one database handle, statements that finalise themselves.
// SQLite's result codes become store::Error here and nowhere else.
#pragma once

#include "store/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// The storage class of one column value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    ~Statement() = default;

    // Parameters are numbered from 1, as in the SQL text.
    [[nodiscard]] Result<void> BindText(int index, std::string_view value);
    [[nodiscard]] Result<void> BindInt64(int index, std::int64_t value);
    [[nodiscard]] Result<void> BindNull(int index);

    // True when a row is ready to be read, false once the statement has run to completion.
    [[nodiscard]] Result<bool> Step();
    // Makes the statement ready to run again (and ends the read it holds open),
    // keeping its bindings.
    void Reset();
    // Sets every parameter back to NULL.
    void ClearBindings();

    // Columns are numbered from 0. A NULL reads as the empty text or zero.
    [[nodiscard]] std::string ColumnText(int column) const;
    [[nodiscard]] std::int64_t ColumnInt64(int column) const;
    [[nodiscard]] ColumnType ColumnKind(int column) const;
    // The type the table declares for the column ("DATETIME"), empty for expressions.
    [[nodiscard]] std::string_view ColumnDeclType(int column) const;
    [[nodiscard]] std::string_view ColumnName(int column) const;

private:
    friend class Database;

    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

    Statement(sqlite3* db, sqlite3_stmt* statement);

    sqlite3* db_; // owned by the Database, which outlives every statement it prepares
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// A statement of the connection's cache, lent for one use: reset, and its
// parameters cleared, when the use ends, ready for the next.
class CachedStatement {
public:
    explicit CachedStatement(Statement& statement)
        : statement_(&statement) {}

    CachedStatement(CachedStatement&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)) {}

    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    [[nodiscard]] Statement& get() const { return *statement_; }

private:
    Statement* statement_;
};

class Database {
public:
    // Opens the file read-write, creating it when missing; its directory must
    // exist. A statement finding the file held waits up to `busy_timeout`.
    [[nodiscard]] static Result<std::unique_ptr<Database>>
    Open(const std::string& path, std::chrono::milliseconds busy_timeout);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() = default;

    // Runs a batch of statements separated by semicolons.
    [[nodiscard]] Result<void> Exec(const char* sql);
    [[nodiscard]] Result<Statement> Prepare(std::string_view sql);
    // The statement for this SQL text, prepared on its first use and kept for
    // the connection's life. One use at a time: callers hold the store's lock.
    [[nodiscard]] Result<CachedStatement> Cached(std::string_view sql);
    // The SQL of every statement Cached keeps.
    [[nodiscard]] std::vector<std::string> CachedSql() const;
    [[nodiscard]] std::int64_t LastInsertRowid() const;
    // Rows the last INSERT, UPDATE or DELETE changed.
    [[nodiscard]] std::int64_t Changes() const;
    // The main database file's change counter. It moves with every committed
    // change, from this connection or any other, as seen by the last read.
    [[nodiscard]] Result<std::uint32_t> FileDataVersion();
    [[nodiscard]] Result<void> Close();

    [[nodiscard]] bool IsOpen() const { return handle_ != nullptr; }

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };

    explicit Database(sqlite3* db);

    std::unique_ptr<sqlite3, Closer> handle_;
    // Declared after the handle, so finalised before it closes.
    std::map<std::string, Statement, std::less<>> cache_;
};

// The header of a database file, read through a read-only descriptor of its
// own. Closing any descriptor of a file drops every POSIX lock the process
// holds on it, SQLite's included: its owner closes it only after the
// Database on the same file has closed.
class DatabaseHeader {
public:
    explicit DatabaseHeader(const std::string& path);
    DatabaseHeader(const DatabaseHeader&) = delete;
    DatabaseHeader& operator=(const DatabaseHeader&) = delete;
    ~DatabaseHeader();

    // The file's change counter, with no lock and no statement, so any
    // thread may ask at any time. In a file with a rollback journal every
    // commit moves it, from any connection. nullopt when the file can't
    // tell it this way (write-ahead log, in memory, unreadable).
    [[nodiscard]] std::optional<std::uint32_t> ChangeCounter() const;

private:
    int fd_ = -1;
};

} // namespace store
