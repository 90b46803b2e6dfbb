// Sessions kept past a restart: rows by the hash of their token, read whole
// at start-up, written when one begins or ends.
#include "store/bound.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <utility>

namespace store {

namespace {

// The values are bound by position, so AddPersistentSession must pass them in this column order.
constexpr std::string_view kAddSession =
    "INSERT INTO persistent_sessions (token_hash, user_id, expires_at) VALUES (?, ?, ?)";
// The exact complement of the condition in kDeleteExpired: at now = 1000 a session with expires_at
// 1000 is no longer read and may be deleted, while one with 1001 is live.
constexpr std::string_view kLiveSessions =
    "SELECT token_hash, user_id, expires_at FROM persistent_sessions WHERE expires_at > ?";
constexpr std::string_view kDeleteSession = "DELETE FROM persistent_sessions WHERE token_hash = ?";
constexpr std::string_view kDeleteUserSessions =
    "DELETE FROM persistent_sessions WHERE user_id = ? AND token_hash != ?";
// RETURNING gives one row for each row deleted, which is how stepAll's count becomes the number of
// expired sessions removed.
constexpr std::string_view kDeleteExpired =
    "DELETE FROM persistent_sessions WHERE expires_at <= ? RETURNING 1";

// Steps `statement` to its end; how many rows it gave.
[[nodiscard]] Result<std::int64_t> stepAll(Result<CachedStatement> statement) {
    // Taking the Result itself lets callers pass Bound's answer straight in; a failure to prepare
    // or bind comes out here, before anything is stepped.
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::int64_t rows = 0;
    for (;;) {
        Result<bool> row = statement->get().Step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return rows;
        }
        ++rows;
    }
}

// For statements that return no rows: stepAll's count would be 0 whatever they changed, so it is
// dropped and only success or failure is kept.
[[nodiscard]] Result<void>
runAll(Database* db, std::string_view sql, std::initializer_list<Param> params) {
    Result<std::int64_t> done = stepAll(Bound(db, sql, params));
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return {};
}

} // namespace

// Takes no lock itself: the caller must already hold the one guarding `db`, as
// DeleteUserPersistentSessions does.
Result<void> DeleteSessionRows(Database* db, std::int64_t user_id, std::string_view keep_hash) {
    return runAll(db, kDeleteUserSessions, {user_id, keep_hash});
}

Result<void> Store::AddPersistentSession(std::string_view token_hash,
                                         std::int64_t user_id,
                                         std::int64_t expires_at) {
    const std::lock_guard lock(mutex_);
    return runAll(db_.get(), kAddSession, {token_hash, user_id, expires_at});
}

// The sessions come in no set order, since the query asks for none. A failure partway returns the
// error alone, not the sessions read so far.
Result<std::vector<PersistentSession>> Store::LivePersistentSessions(std::int64_t now) {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> statement = Bound(db_.get(), kLiveSessions, {now});
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<PersistentSession> sessions;
    Statement& row = statement->get();
    for (;;) {
        Result<bool> has_row = row.Step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return sessions;
        }
        sessions.push_back({.TokenHash = row.ColumnText(0),
                            .UserID = row.ColumnInt64(1),
                            .ExpiresAt = row.ColumnInt64(2)});
    }
}

// A hash that matches no row is still a success, so ending a session twice does no harm.
Result<void> Store::DeletePersistentSession(std::string_view token_hash) {
    const std::lock_guard lock(mutex_);
    return runAll(db_.get(), kDeleteSession, {token_hash});
}

Result<void> Store::DeleteUserPersistentSessions(std::int64_t user_id, std::string_view keep_hash) {
    const std::lock_guard lock(mutex_);
    return DeleteSessionRows(db_.get(), user_id, keep_hash);
}

Result<std::int64_t> Store::DeleteExpiredPersistentSessions(std::int64_t now) {
    const std::lock_guard lock(mutex_);
    return stepAll(Bound(db_.get(), kDeleteExpired, {now}));
}

} // namespace store
