// The store's own statement helpers, shared by its source files: binding
// arguments in order, running a cached statement, reading one row or all,
// and reading stored times. Not part of the store's public face.
#pragma once

#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace store::statements {

// Unix seconds of 0000-01-01 and 9999-12-31 23:59:59: the years the stored text can carry.
inline constexpr std::int64_t kEarliestSeconds = -62167219200;
inline constexpr std::int64_t kLatestSeconds = 253402300799;

inline Error notFound() {
    return Error{Error::Kind::NotFound, "no row matches"};
}

inline Error closed() {
    return Error{Error::Kind::Engine, "the database is closed"};
}

// Keeps an error message readable when a column holds a large text.
inline std::string shortened(std::string_view text) {
    constexpr std::size_t kLimit = 64;
    if (text.size() <= kLimit) {
        return std::string(text);
    }
    return std::string(text.substr(0, kLimit)) + "...";
}

// Asked for every time of every row read: compared in place, allocating nothing.
inline bool isTimeDeclaration(std::string_view declared) {
    auto is = [declared](std::string_view name) {
        return std::ranges::equal(declared, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    };
    return is("date") || is("datetime") || is("timestamp");
}

// Times are read by the column's declared type, as the engine keeps no time type of its own.
inline Result<Time> readTime(const Statement& row, int column) {
    const std::string_view name = row.ColumnName(column);
    if (!isTimeDeclaration(row.ColumnDeclType(column))) {
        return std::unexpected(Error{Error::Kind::Engine,
                                     fmt::format("column \"{}\" is declared \"{}\", not as a time",
                                                 name,
                                                 row.ColumnDeclType(column))});
    }
    switch (row.ColumnKind(column)) {
    case ColumnType::Text: {
        const std::string text = row.ColumnText(column);
        if (std::optional<Time> time = ParseTimeText(text)) {
            return *std::move(time);
        }
        return std::unexpected(Error{
            Error::Kind::Engine,
            fmt::format("column \"{}\": unsupported time text \"{}\"", name, shortened(text))});
    }
    case ColumnType::Integer: {
        // Other tools store times as Unix seconds too; the range keeps civil dates sane.
        const std::int64_t seconds = row.ColumnInt64(column);
        if (seconds >= kEarliestSeconds && seconds <= kLatestSeconds) {
            return Utc(seconds);
        }
        return std::unexpected(
            Error{Error::Kind::Engine,
                  fmt::format("column \"{}\": time {} out of range", name, seconds)});
    }
    default:
        return std::unexpected(
            Error{Error::Kind::Engine, fmt::format("column \"{}\": unsupported time value", name)});
    }
}

inline std::optional<std::int64_t> optionalInt(const Statement& row, int column) {
    if (row.ColumnKind(column) != ColumnType::Integer) {
        return std::nullopt;
    }
    return row.ColumnInt64(column);
}

inline Result<void> bindOne(Statement& statement, int index, std::string_view value) {
    return statement.BindText(index, value);
}

inline Result<void> bindOne(Statement& statement, int index, std::int64_t value) {
    return statement.BindInt64(index, value);
}

inline Result<void>
bindOne(Statement& statement, int index, const std::optional<std::int64_t>& value) {
    return value ? statement.BindInt64(index, *value) : statement.BindNull(index);
}

// Binds the arguments to the parameters 1, 2, … in order, stopping at the first failure.
template <class... Args>
Result<void> bindAll(Statement& statement, const Args&... args) {
    Result<void> result;
    int index = 0;
    ((result = result ? bindOne(statement, ++index, args) : result), ...);
    return result;
}

// The connection's statement for `sql` with the arguments bound; it is reset
// for its next use when the returned handle goes.
template <class... Args>
Result<CachedStatement> prepare(Database* db, std::string_view sql, const Args&... args) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(closed());
    }
    Result<CachedStatement> statement = db->Cached(sql);
    if (!statement) {
        return statement;
    }
    if (Result<void> bound = bindAll(statement->get(), args...); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return statement;
}

// Runs a statement that returns no rows.
template <class... Args>
Result<void> execute(Database* db, std::string_view sql, const Args&... args) {
    Result<CachedStatement> statement = prepare(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Result<bool> stepped = statement->get().Step();
    if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    return {};
}

template <class... Args>
Result<std::int64_t> insert(Database* db, std::string_view sql, const Args&... args) {
    if (Result<void> done = execute(db, sql, args...); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return db->LastInsertRowid();
}

// The first row of the query, read by `read`, or the not-found error.
template <class Read, class... Args>
auto queryOne(Database* db, Read read, std::string_view sql, const Args&... args)
    -> decltype(read(std::declval<const Statement&>())) {
    Result<CachedStatement> statement = prepare(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Result<bool> has_row = statement->get().Step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
        return std::unexpected(notFound());
    }
    return read(statement->get());
}

// Every row of the query, each read by `read`, appended to `rows`.
template <class Row, class Read, class... Args>
Result<void> appendAll(
    std::vector<Row>& rows, Database* db, Read read, std::string_view sql, const Args&... args) {
    Result<CachedStatement> statement = prepare(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    while (true) {
        Result<bool> has_row = statement->get().Step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return {};
        }
        auto row = read(statement->get());
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        rows.push_back(*std::move(row));
    }
}

// Every row of the query, each read by `read`.
template <class Read, class... Args>
auto queryAll(Database* db, Read read, std::string_view sql, const Args&... args)
    -> Result<std::vector<typename decltype(read(std::declval<const Statement&>()))::value_type>> {
    std::vector<typename decltype(read(std::declval<const Statement&>()))::value_type> rows;
    if (Result<void> read_all = appendAll(rows, db, read, sql, args...); !read_all) {
        return std::unexpected(std::move(read_all.error()));
    }
    return rows;
}

} // namespace store::statements
