// One-time links kept as hashes, the accounts they create or reset, and the
// operator's listing of accounts.
#include "store/bound.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <initializer_list>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace store {

namespace {

// An account id of 0 is stored as NULL, meaning the token belongs to no account yet. The two
// queries below turn NULL back into 0, so callers deal in plain integers only.
constexpr std::string_view kAddToken = "INSERT INTO one_time_tokens "
                                       "(token_hash, purpose, user_id, expires_at) "
                                       "VALUES (?, ?, nullif(?, 0), ?)";
// The comparison is strict: a token with expires_at 1000 is live at 999 and dead at 1000. This
// query only looks; it leaves used_at alone, so the token can still be used afterwards.
constexpr std::string_view kLiveToken =
    "SELECT coalesce(user_id, 0) FROM one_time_tokens "
    "WHERE token_hash = ? AND purpose = ? AND used_at IS NULL AND expires_at > ?";
// Marks the token used only if it is live: of two uses at once, one finds no row.
constexpr std::string_view kUseToken =
    "UPDATE one_time_tokens SET used_at = ?3 "
    "WHERE token_hash = ?1 AND purpose = ?2 AND used_at IS NULL AND expires_at > ?3 "
    "RETURNING coalesce(user_id, 0)";
constexpr std::string_view kInsertUser = "INSERT INTO users (email, password_hash) VALUES (?, ?)";
constexpr std::string_view kSetPassword = "UPDATE users SET password_hash = ? WHERE id = ?";
// Grouped per account in a subquery, so each account's episodes are read by
// the (user_id, published_at) index.
constexpr std::string_view kUserSummaries =
    "SELECT email, podcast_slug, created_at, "
    "(SELECT count(*) FROM episodes WHERE user_id = users.id), "
    "(SELECT coalesce(sum(audio_size), 0) FROM episodes WHERE user_id = users.id) "
    "FROM users ORDER BY id";

// These words are stored in the purpose column and compared by the queries, so changing one would
// stop tokens already stored under it from matching.
[[nodiscard]] std::string_view purposeName(TokenPurpose purpose) {
    return purpose == TokenPurpose::Invitation ? "invite" : "reset";
}

// The first column of the first row as an integer; NotFound when there is no row.
[[nodiscard]] Result<std::int64_t>
firstInteger(Database* db, std::string_view sql, std::initializer_list<Param> params) {
    Result<CachedStatement> statement = Bound(db, sql, params);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // A single step is enough for kUseToken too: SQLite makes all changes of an UPDATE with
    // RETURNING during the first step, before it hands out a row.
    Result<bool> row = statement->get().Step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    // No row is kept apart from a row holding 0: the latter is a live token without an account and
    // counts as success.
    if (!*row) {
        return std::unexpected(Error{Error::Kind::NotFound, "no live token matches"});
    }
    return statement->get().ColumnInt64(0);
}

// For statements whose rows don't matter. Step's flag is dropped, so success means the statement
// ran, not that it changed a row.
[[nodiscard]] Result<void>
run(Database* db, std::string_view sql, std::initializer_list<Param> params) {
    Result<CachedStatement> statement = Bound(db, sql, params);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (Result<bool> stepped = statement->get().Step(); !stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    return {};
}

// Rows of other tools may hold Unix seconds or a text of their own: shown as found.
[[nodiscard]] std::string createdText(const Statement& row, int column) {
    std::optional<Time> time;
    if (row.ColumnKind(column) == ColumnType::Integer) {
        time = Utc(row.ColumnInt64(column));
    } else {
        time = ParseTimeText(row.ColumnText(column));
    }
    if (!time) {
        return row.ColumnText(column);
    }
    // Going through Utc drops the stored offset, because ToCivil works in the offset of the time
    // it is given. A text of 11:30:00 +0200 is thus shown as 09:30:00, and all accounts are listed
    // on one clock.
    const Civil civil = ToCivil(Utc(time->seconds));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                       civil.year,
                       civil.month,
                       civil.day,
                       civil.hour,
                       civil.minute,
                       civil.second);
}

} // namespace

Result<void> Store::AddOneTimeToken(TokenPurpose purpose,
                                    std::string_view token_hash,
                                    std::int64_t user_id,
                                    std::int64_t expires_at) {
    const std::lock_guard lock(mutex_);
    return run(db_.get(), kAddToken, {token_hash, purposeName(purpose), user_id, expires_at});
}

// Gives the account id of a live token, or 0 when it has none, without using it up. The answer may
// be stale by the time the token is used, which is why the methods below test it again in their
// own UPDATE.
Result<std::int64_t>
Store::LiveToken(TokenPurpose purpose, std::string_view token_hash, std::int64_t now) {
    const std::lock_guard lock(mutex_);
    return firstInteger(db_.get(), kLiveToken, {token_hash, purposeName(purpose), now});
}

Result<std::int64_t> Store::CreateInvitedUser(std::string_view email,
                                              std::string_view password_hash,
                                              std::string_view token_hash,
                                              std::int64_t now) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    // Using the token and adding the account share one write transaction, so that a failed insert
    // doesn't leave the invitation spent with no account to show for it.
    return InWriteTransaction(db, [&]() -> Result<std::int64_t> {
        Result<std::int64_t> used =
            firstInteger(db, kUseToken, {token_hash, purposeName(TokenPurpose::Invitation), now});
        // Only success matters here; the id read from the token is not used, since the account is
        // yet to be made.
        if (!used) {
            return used;
        }
        if (Result<void> made = run(db, kInsertUser, {email, password_hash}); !made) {
            return std::unexpected(std::move(made.error()));
        }
        // SQLite keeps the last rowid per connection, so it has to be read before another insert
        // runs on this one; mutex_ is still held here.
        return db->LastInsertRowid();
    });
}

Result<std::int64_t> Store::ResetPassword(std::string_view token_hash,
                                          std::string_view password_hash,
                                          std::int64_t now) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    return InWriteTransaction(db, [&]() -> Result<std::int64_t> {
        // The account comes from the token itself, not from the caller. The purpose is part of the
        // match, so the hash of an invitation ends in NotFound here.
        Result<std::int64_t> user_id = firstInteger(
            db, kUseToken, {token_hash, purposeName(TokenPurpose::PasswordReset), now});
        if (!user_id) {
            return user_id;
        }
        // Parameters bind by position: the hash comes first and the id second, as in kSetPassword.
        if (Result<void> set = run(db, kSetPassword, {password_hash, *user_id}); !set) {
            return std::unexpected(std::move(set.error()));
        }
        // Whoever kept a session of the account signs in anew, the owner too.
        if (Result<void> ended = DeleteSessionRows(db, *user_id, {}); !ended) {
            return std::unexpected(std::move(ended.error()));
        }
        return user_id;
    });
}

// Lists accounts in id order, and gives an empty list when there are none. A step that fails
// midway returns the error and drops the rows gathered so far.
Result<std::vector<UserSummary>> Store::UserSummaries() {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> statement = Bound(db_.get(), kUserSummaries, {});
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<UserSummary> users;
    Statement& row = statement->get();
    while (true) {
        Result<bool> has_row = row.Step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return users;
        }
        // Column numbers follow the SELECT, not the order of the fields: created_at is column 2,
        // ahead of the two subqueries. Values must be read before the next Step moves the row on.
        users.push_back({.Email = row.ColumnText(0),
                         .PodcastSlug = row.ColumnText(1),
                         .Episodes = row.ColumnInt64(3),
                         .StoredBytes = row.ColumnInt64(4),
                         .CreatedAt = createdText(row, 2)});
    }
}

} // namespace store
