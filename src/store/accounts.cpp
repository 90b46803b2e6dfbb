// The podcaster's own account: a new address or password hash, and the
// account's deletion, every row of it in one transaction over both files.
#include "store/bound.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <utility>

namespace store {

namespace {

constexpr std::string_view kChangeEmail = "UPDATE users SET email = ? WHERE id = ?";
constexpr std::string_view kChangePasswordHash = "UPDATE users SET password_hash = ? WHERE id = ?";
// A file another account's row names too stays: it is that account's as well.
constexpr std::string_view kAccountMediaPaths =
    "SELECT path FROM (SELECT audio_path AS path FROM episodes WHERE user_id = ?1 "
    "UNION SELECT image_path FROM episodes WHERE user_id = ?1 "
    "UNION SELECT podcast_image FROM users WHERE id = ?1) "
    "WHERE path != '' "
    "AND NOT EXISTS (SELECT 1 FROM episodes WHERE audio_path = path AND user_id IS NOT ?1) "
    "AND NOT EXISTS (SELECT 1 FROM episodes WHERE image_path = path AND user_id IS NOT ?1) "
    "AND NOT EXISTS (SELECT 1 FROM users WHERE podcast_image = path AND id != ?1) "
    "ORDER BY path";
constexpr std::string_view kSlugRetired =
    "SELECT 1 FROM podcast_slugs WHERE slug = ? AND user_id = 0";

// In order; each takes the account's id as its one parameter. A literal
// split over lines is parenthesised: one statement, not a lost comma.
constexpr std::string_view kDeleteAccountRows[] = {
    // A current slug that two rows shared before slugs were held may have
    // no hold of its own: it is retired too, unless the other account holds it.
    ("INSERT OR IGNORE INTO podcast_slugs (slug, user_id) "
     "SELECT podcast_slug, 0 FROM users WHERE id = ?1 AND podcast_slug != ''"),
    ("DELETE FROM stats.episode_downloads WHERE user_id = ?1 "
     "OR episode_id IN (SELECT id FROM episodes WHERE user_id = ?1)"),
    // Emptied by the triggers above already, unless a tool wrote it by hand.
    "DELETE FROM stats.show_downloads WHERE user_id = ?1",
    "DELETE FROM stats.podcast_listeners WHERE user_id = ?1",
    "DELETE FROM stats.podcast_apps WHERE user_id = ?1",
    "DELETE FROM episodes WHERE user_id = ?1",
    "DELETE FROM persistent_sessions WHERE user_id = ?1",
    "DELETE FROM users WHERE id = ?1",
};

[[nodiscard]] Error closedError() {
    return Error{Error::Kind::Engine, "the database is closed"};
}

// The connection's statement for `sql` with its parameters bound by `bind`;
// the caller holds the store's lock.
template <class Bind>
[[nodiscard]] Result<CachedStatement> bound(Database* db, std::string_view sql, Bind bind) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(closedError());
    }
    Result<CachedStatement> statement = db->Cached(sql);
    if (!statement) {
        return statement;
    }
    if (Result<void> done = bind(statement->get()); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return statement;
}

[[nodiscard]] Result<void> step(Result<CachedStatement> statement) {
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Result<bool> stepped = statement->get().Step();
    if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    return {};
}

// Sets one text column of the user's row.
[[nodiscard]] Result<void>
setUserText(Database* db, std::string_view sql, std::string_view value, std::int64_t user_id) {
    return step(bound(db, sql, [&](Statement& s) -> Result<void> {
        if (Result<void> text = s.BindText(1, value); !text) {
            return text;
        }
        return s.BindInt64(2, user_id);
    }));
}

[[nodiscard]] Result<void> deleteRows(Database* db, std::int64_t user_id) {
    for (std::string_view sql : kDeleteAccountRows) {
        Result<void> done =
            step(bound(db, sql, [&](Statement& s) { return s.BindInt64(1, user_id); }));
        if (!done) {
            return done;
        }
    }
    return {};
}

} // namespace

Result<void> Store::ChangeEmail(std::int64_t user_id, std::string_view email) {
    const std::lock_guard lock(mutex_);
    return setUserText(db_.get(), kChangeEmail, email, user_id);
}

Result<void> Store::ChangePasswordHash(std::int64_t user_id,
                                       std::string_view password_hash,
                                       std::string_view keep_session_hash) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    // A session kept under the old password must not outlive it, not even
    // when the server stops between the two writes.
    return InWriteTransaction(db, [&]() -> Result<void> {
        if (Result<void> set = setUserText(db, kChangePasswordHash, password_hash, user_id); !set) {
            return set;
        }
        return DeleteSessionRows(db, user_id, keep_session_hash);
    });
}

Result<std::vector<std::string>> Store::AccountMediaPaths(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> statement =
        bound(db_.get(), kAccountMediaPaths, [&](Statement& s) { return s.BindInt64(1, user_id); });
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<std::string> paths;
    for (;;) {
        Result<bool> row = statement->get().Step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return paths;
        }
        paths.push_back(statement->get().ColumnText(0));
    }
}

Result<void> Store::DeleteAccount(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closedError());
    }
    // IMMEDIATE takes both files' write locks at once; with the rollback
    // journal the commit over both files is atomic.
    if (Result<void> begun = db_->Exec("BEGIN IMMEDIATE"); !begun) {
        return begun;
    }
    Result<void> done = deleteRows(db_.get(), user_id);
    if (done) {
        done = db_->Exec("COMMIT");
    }
    if (!done) {
        (void)db_->Exec("ROLLBACK");
    }
    return done;
}

Result<bool> Store::SlugRetired(std::string_view slug) {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> statement =
        bound(db_.get(), kSlugRetired, [&](Statement& s) { return s.BindText(1, slug); });
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    return statement->get().Step();
}

} // namespace store
