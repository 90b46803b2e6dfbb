// Slugs once used: the holds kept in "podcast_slugs" (slug_schema.hpp), read
// to tell a taken slug and to lead an old feed address to the current one.
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace store {

namespace {

// Held by another account, or that account's current slug where it holds
// none (rows that shared a slug before slugs were held).
constexpr std::string_view kSlugTaken =
    "SELECT 1 FROM podcast_slugs WHERE slug = ?1 AND user_id != ?2 "
    "UNION ALL SELECT 1 FROM users WHERE podcast_slug = ?1 AND id != ?2 LIMIT 1";
// The holder's own current slug is left out: that address is served, not moved.
constexpr std::string_view kSlugMovedTo =
    "SELECT users.podcast_slug FROM podcast_slugs JOIN users ON users.id = podcast_slugs.user_id "
    "WHERE podcast_slugs.slug = ?1 AND users.podcast_slug != '' AND users.podcast_slug != ?1";

// The connection's statement for `sql` with `slug` bound to ?1 and, when
// given, `user_id` to ?2, stepped to its first row: whether there is one.
// The caller holds the store's lock.
[[nodiscard]] Result<CachedStatement> firstRow(Database* db,
                                               std::string_view sql,
                                               std::string_view slug,
                                               std::optional<std::int64_t> user_id,
                                               bool& found) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(Error{Error::Kind::Engine, "the database is closed"});
    }
    Result<CachedStatement> statement = db->Cached(sql);
    if (!statement) {
        return statement;
    }
    Result<void> bound = statement->get().BindText(1, slug);
    if (bound && user_id) {
        bound = statement->get().BindInt64(2, *user_id);
    }
    if (!bound) {
        return std::unexpected(std::move(bound.error()));
    }
    Result<bool> row = statement->get().Step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    found = *row;
    return statement;
}

} // namespace

Result<bool> Store::SlugTaken(std::string_view slug, std::int64_t exclude_user_id) {
    const std::lock_guard lock(mutex_);
    bool found = false;
    Result<CachedStatement> row = firstRow(db_.get(), kSlugTaken, slug, exclude_user_id, found);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    return found;
}

Result<std::string> Store::SlugMovedTo(std::string_view slug) {
    const std::lock_guard lock(mutex_);
    bool found = false;
    Result<CachedStatement> row = firstRow(db_.get(), kSlugMovedTo, slug, std::nullopt, found);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    if (!found) {
        return std::unexpected(Error{Error::Kind::NotFound, "no row matches"});
    }
    return row->get().ColumnText(0);
}

} // namespace store
