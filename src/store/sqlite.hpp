// RAII wrappers over the SQLite C API: one database handle, statements that finalise themselves.
// SQLite's result codes become store::Error here and nowhere else.
#pragma once

#include "store/store.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
    [[nodiscard]] std::int64_t LastInsertRowid() const;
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
};

} // namespace store
