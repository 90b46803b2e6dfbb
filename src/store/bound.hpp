// A cached statement with its parameters bound in one call, for the store's
// files that read a few statements each.
#pragma once

#include "store/sqlite.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

namespace store {

using Param = std::variant<std::int64_t, std::string_view>;

// The connection's statement for `sql` with `params` bound to 1, 2, … in
// turn; the caller holds the store's lock.
[[nodiscard]] Result<CachedStatement>
Bound(Database* db, std::string_view sql, std::initializer_list<Param> params);

// `work` in one write transaction, committed whole or rolled back whole;
// the caller holds the store's lock. IMMEDIATE takes the write lock at
// once, so a busy file fails before any work is done.
template <class Work>
[[nodiscard]] auto InWriteTransaction(Database* db, Work work) -> decltype(work()) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(Error{Error::Kind::Engine, "the database is closed"});
    }
    if (Result<void> begun = db->Exec("BEGIN IMMEDIATE"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    auto done = work();
    if (done) {
        if (Result<void> committed = db->Exec("COMMIT"); !committed) {
            done = std::unexpected(std::move(committed.error()));
        }
    }
    if (!done) {
        (void)db->Exec("ROLLBACK");
    }
    return done;
}

// Ends every kept session of `user_id` but the one of `keep_hash` ("" keeps
// none), for the transactions that change who may sign in; the caller holds
// the store's lock (sessions.cpp).
[[nodiscard]] Result<void>
DeleteSessionRows(Database* db, std::int64_t user_id, std::string_view keep_hash);

} // namespace store
