// The upload paths rows name, for the sweep of stored files nobody claims,
// for the check before a replaced or deleted file is removed, and for what
// an account's stored media take.
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <functional>
#include <limits>
#include <utility>

namespace store {

namespace {

// Rows read per hold of the connection: other requests wait for one chunk at
// most, never for a walk over every row.
constexpr std::int64_t kChunkRows = 512;

// The id leads as the cursor, and the four path columns follow it in the number EachMediaPath
// gives for this query. Going on from the last id seen, rather than by an offset, keeps rows added
// or deleted between chunks from shifting the rest of the walk.
constexpr std::string_view kEpisodeMediaChunk =
    "SELECT id, audio_path, image_path, chapters_path, transcript_path FROM episodes "
    "WHERE id > ? ORDER BY id LIMIT ?";
constexpr std::string_view kCoverChunk =
    "SELECT id, podcast_image FROM users WHERE id > ? ORDER BY id LIMIT ?";
// A lookup per column rather than one OR, so each may use an index on its column.
constexpr std::string_view kPathNamed =
    "SELECT EXISTS (SELECT 1 FROM episodes WHERE audio_path = ?1) "
    "OR EXISTS (SELECT 1 FROM episodes WHERE image_path = ?1) "
    "OR EXISTS (SELECT 1 FROM episodes WHERE chapters_path = ?1) "
    "OR EXISTS (SELECT 1 FROM episodes WHERE transcript_path = ?1) "
    "OR EXISTS (SELECT 1 FROM users WHERE podcast_image = ?1)";
// Through the episodes' user index; an image named by several rows is
// stored once.
constexpr std::string_view kAudioBytes =
    "SELECT coalesce(sum(audio_size), 0) FROM episodes WHERE user_id = ?";
// UNION, unlike UNION ALL, drops duplicates, also between the two halves: a cover that an episode
// names too comes back once.
constexpr std::string_view kImagePaths =
    "SELECT image_path FROM episodes WHERE user_id = ?1 AND image_path != '' "
    "UNION SELECT podcast_image FROM users WHERE id = ?1 AND podcast_image != ''";

// The connection's statement for `sql`; the caller holds the store's lock.
[[nodiscard]] Result<CachedStatement> cachedStatement(Database* db, std::string_view sql) {
    // Checked before each use because Cached would hand its SQL to a connection that is gone; a
    // closed store gives an ordinary error instead.
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(Error{Error::Kind::Engine, "the database is closed"});
    }
    return db->Cached(sql);
}

} // namespace

Result<bool> Store::MediaPathNamed(std::string_view upload_path) {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> statement = cachedStatement(db_.get(), kPathNamed);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (Result<void> bound = statement->get().BindText(1, upload_path); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    Result<bool> row = statement->get().Step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    // The query gives one row whether or not the path is named, so the answer is the 0 or 1 in its
    // column, not the row's presence.
    return *row && statement->get().ColumnInt64(0) != 0;
}

// Reads one chunk of rows with ids above `after` and returns the last id read, or `after` itself
// when none are left. `sql` must select the id first and then `path_columns` paths. `each` runs
// while the lock is held, so its time adds to what other requests wait.
Result<std::int64_t> Store::mediaPathChunk(std::string_view sql,
                                           int path_columns,
                                           std::int64_t after,
                                           const std::function<void(std::string_view)>& each) {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> statement = cachedStatement(db_.get(), sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Statement& rows = statement->get();
    if (Result<void> bound = rows.BindInt64(1, after); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (Result<void> bound = rows.BindInt64(2, kChunkRows); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::int64_t last = after;
    while (true) {
        Result<bool> row = rows.Step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return last;
        }
        // Moved on for every row, even one with no paths; otherwise a chunk of such rows would
        // look like the end of the table.
        last = rows.ColumnInt64(0);
        for (int column = 1; column <= path_columns; ++column) {
            // ColumnText gives an empty string for NULL as for empty text, so both are skipped.
            // The view passed on points into this local string: a callback that keeps the path
            // must copy it.
            if (const std::string path = rows.ColumnText(column); !path.empty()) {
                each(path);
            }
        }
    }
}

// The lock is taken anew for each chunk, so the walk is no snapshot: a row written behind the
// cursor is missed. A path named by several rows or columns is passed once for each. On an error,
// the paths already passed on stay passed on.
Result<void> Store::EachMediaPath(const std::function<void(std::string_view)>& each) {
    const std::pair<std::string_view, int> tables[] = {{kEpisodeMediaChunk, 4}, {kCoverChunk, 1}};
    for (const auto& [sql, path_columns] : tables) {
        // Below the ids in use, negative ones included, so the first chunk starts at the lowest
        // row.
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        while (true) {
            Result<std::int64_t> last = mediaPathChunk(sql, path_columns, after, each);
            if (!last) {
                return std::unexpected(std::move(last.error()));
            }
            // An unmoved cursor means an empty chunk, the end of this table. With ids 1 to 600,
            // the chunks return 512, then 600, then 600 again, which stops the loop.
            if (*last == after) {
                break;
            }
            after = *last;
        }
    }
    return {};
}

// One lock spans both queries, so no other call that takes it can change the rows between the sum
// and the image list.
Result<MediaUsage> Store::AccountMediaUsage(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    MediaUsage usage;
    {
        // The inner block ends this statement's use before the next begins: CachedStatement's
        // destructor resets it and clears its bindings, leaving no read open on it.
        Result<CachedStatement> statement = cachedStatement(db_.get(), kAudioBytes);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        if (Result<void> bound = statement->get().BindInt64(1, user_id); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        Result<bool> row = statement->get().Step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        usage.AudioBytes = *row ? statement->get().ColumnInt64(0) : 0;
    }
    Result<CachedStatement> statement = cachedStatement(db_.get(), kImagePaths);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Statement& rows = statement->get();
    if (Result<void> bound = rows.BindInt64(1, user_id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    for (;;) {
        Result<bool> row = rows.Step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return usage;
        }
        usage.ImagePaths.push_back(rows.ColumnText(0));
    }
}

} // namespace store
