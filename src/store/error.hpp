// The error value of the store: what went wrong with the database, and the
// kind a caller's answer depends on.
#pragma once

#include <expected>
#include <string>

namespace store {

struct Error {
    // Unavailable: the database was held by another program past the busy
    // time-out, or could not be read or written at all; trying again may work.
    // Duplicate: a UNIQUE (or primary key) constraint refused the row, or a
    // trigger that keeps a value to one row did (a slug held by another account).
    // NoSpace: the disk holding the database is full; also unavailable, since
    // it is the database's state rather than the request's.
    enum class Kind { NotFound, Engine, Unavailable, Duplicate, NoSpace };
    Kind kind = Kind::Engine;
    std::string message;

    [[nodiscard]] bool not_found() const { return kind == Kind::NotFound; }

    [[nodiscard]] bool duplicate() const { return kind == Kind::Duplicate; }

    [[nodiscard]] bool unavailable() const {
        return kind == Kind::Unavailable || kind == Kind::NoSpace;
    }

    [[nodiscard]] bool no_space() const { return kind == Kind::NoSpace; }
};

template <class T>
using Result = std::expected<T, Error>;

} // namespace store
