// The store's download statistics: counts added in one transaction, and the
// readings the statistics page and the export make.
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <utility>

namespace store {

namespace {

// Adds download counts to the attached statistics file and reads them back by user. Writes enter
// through AddStatistics, which loops over the batch in addAll and upserts a row per count with
// run; reads go through rows, which turns result rows into structs. Both paths borrow a cached
// statement from prepared, so they need the store's lock. Arguments are bound by position and
// columns read by number, so a change to an SQL text must be matched at its call. The stats schema
// exists only once Store::migrate has attached it.
constexpr std::string_view kAddEpisodeDay =
    "INSERT INTO stats.episode_downloads (episode_id, day, user_id, downloads, early_downloads, "
    "bot_hits) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (episode_id, day) DO UPDATE SET "
    "downloads = downloads + excluded.downloads, "
    "early_downloads = early_downloads + excluded.early_downloads, "
    "bot_hits = bot_hits + excluded.bot_hits";
// The value passed is an increment, not the day's total: 5 stored listeners and a new 3 make 8, so
// sending the same batch twice counts it twice.
constexpr std::string_view kAddPodcastDay =
    "INSERT INTO stats.podcast_listeners (user_id, day, listeners) VALUES (?, ?, ?) "
    "ON CONFLICT (user_id, day) DO UPDATE SET listeners = listeners + excluded.listeners";
constexpr std::string_view kAddAppDay =
    "INSERT INTO stats.podcast_apps (user_id, day, app, downloads) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (user_id, day, app) DO UPDATE SET downloads = downloads + excluded.downloads";
// Only the user's current episodes: a deleted episode's rows stay in the
// podcast's daily totals but no longer have a line of their own.
constexpr std::string_view kEpisodeDays =
    "SELECT d.episode_id, d.user_id, d.day, d.downloads, d.early_downloads, d.bot_hits "
    "FROM stats.episode_downloads d JOIN episodes e ON e.id = d.episode_id "
    "WHERE e.user_id = ? ORDER BY d.day, d.episode_id";
// Days compare as text, which matches date order only while they are written year first and
// zero-padded, as in "2026-12-21". A day with no row is simply absent from the result, not
// returned as zero.
constexpr std::string_view kPodcastDays =
    "SELECT user_id, day, listeners FROM stats.podcast_listeners WHERE user_id = ? AND day >= ? "
    "ORDER BY day";
// The second sort key settles ties, so the cut is repeatable: with totals 9, 4 and 4 and a limit
// of 2, the app kept beside the 9 is the one whose name sorts first.
constexpr std::string_view kTopApps =
    "SELECT app, SUM(downloads) AS total FROM stats.podcast_apps WHERE user_id = ? AND day >= ? "
    "GROUP BY app ORDER BY total DESC, app LIMIT ?";
// Rows that hold only bot hits have zero downloads and are left out. The title is the episode's
// current one, whatever it was on that day.
constexpr std::string_view kDownloadLines =
    "SELECT d.day, d.episode_id, e.title, d.downloads "
    "FROM stats.episode_downloads d JOIN episodes e ON e.id = d.episode_id "
    "WHERE e.user_id = ? AND d.downloads > 0 ORDER BY d.day, d.episode_id";

Result<void> bindOne(Statement& statement, int index, std::string_view value) {
    return statement.BindText(index, value);
}

Result<void> bindOne(Statement& statement, int index, std::int64_t value) {
    return statement.BindInt64(index, value);
}

// The connection's kept statement for `sql`, bound; reset when the handle goes.
template <class... Args>
Result<CachedStatement> prepared(Database* db, std::string_view sql, const Args&... args) {
    // Store::Close resets the pointer, so a call after it arrives here with null and gets an
    // error.
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(Error{Error::Kind::Engine, "sql: database is closed"});
    }
    Result<CachedStatement> statement = db->Cached(sql);
    // Raised before each use, so the first argument goes to parameter 1. After a failed lookup or
    // bind the fold binds nothing more, which keeps the first error.
    int index = 0;
    Result<void> bound;
    ((bound = statement && bound ? bindOne(statement->get(), ++index, args) : bound), ...);
    // When the lookup itself failed, bound still reads as success; the statement's own error is
    // then returned below.
    if (statement && !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return statement;
}

template <class... Args>
Result<void> run(Database* db, std::string_view sql, const Args&... args) {
    Result<CachedStatement> statement = prepared(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // One Step completes these statements, as they return no rows. The handle resets the statement
    // on return, so addAll can borrow it again for its next count.
    if (Result<bool> stepped = statement->get().Step(); !stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    return {};
}

// Every row of the query, each read by `read`.
template <class Row, class Read, class... Args>
Result<std::vector<Row>> rows(Database* db, Read read, std::string_view sql, const Args&... args) {
    Result<CachedStatement> statement = prepared(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<Row> out;
    for (;;) {
        Result<bool> has_row = statement->get().Step();
        if (!has_row) {
            // A failure part way drops the rows already read: the caller gets a full list or an
            // error. No match at all gives an empty list, not an error.
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return out;
        }
        out.push_back(read(statement->get()));
    }
}

// Stops at the first failure and leaves the counts already written in the open transaction, for
// the caller to roll back.
Result<void> addAll(Database* db, const StatisticsBatch& batch) {
    for (const EpisodeDayCount& c : batch.Episodes) {
        // An existing row keeps its user_id, as the upsert changes only the counts. The triggers
        // in the statistics schema carry the difference into show_downloads: 10 downloads raised
        // to 13 add 3 to the show's day.
        if (Result<void> done = run(db,
                                    kAddEpisodeDay,
                                    c.EpisodeID,
                                    std::string_view(c.Day),
                                    c.UserID,
                                    c.Downloads,
                                    c.EarlyDownloads,
                                    c.BotHits);
            !done) {
            return done;
        }
    }
    for (const PodcastDayCount& c : batch.Podcasts) {
        if (Result<void> done =
                run(db, kAddPodcastDay, c.UserID, std::string_view(c.Day), c.Listeners);
            !done) {
            return done;
        }
    }
    for (const AppDayCount& c : batch.Apps) {
        if (Result<void> done = run(db,
                                    kAddAppDay,
                                    c.UserID,
                                    std::string_view(c.Day),
                                    std::string_view(c.App),
                                    c.Downloads);
            !done) {
            return done;
        }
    }
    return {};
}

} // namespace

Result<void> Store::AddStatistics(const StatisticsBatch& batch) {
    const std::lock_guard lock(mutex_);
    // Deferred: its first statement writes the statistics file, and only that
    // file is locked; IMMEDIATE would lock the main file too.
    if (Result<void> begun = run(db_.get(), "BEGIN"); !begun) {
        return begun;
    }
    Result<void> added = addAll(db_.get(), batch);
    if (!added) {
        (void)run(db_.get(), "ROLLBACK");
        // Returns the error that stopped the batch; the rollback's own result is dropped so it
        // can't hide the cause.
        return added;
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then be refused, hence the rollback here too.
    if (Result<void> committed = run(db_.get(), "COMMIT"); !committed) {
        (void)run(db_.get(), "ROLLBACK");
        return committed;
    }
    return {};
}

Result<std::vector<EpisodeDayCount>> Store::EpisodeDays(std::int64_t user_id) {
    // Held until rows has returned and its handle has reset the cached statement, which allows one
    // use at a time.
    const std::lock_guard lock(mutex_);
    return rows<EpisodeDayCount>(
        db_.get(),
        [](const Statement& row) {
            // The struct is filled by position from the SELECT list, where user_id comes before
            // day; the INSERT has them the other way round.
            return EpisodeDayCount{row.ColumnInt64(0),
                                   row.ColumnInt64(1),
                                   row.ColumnText(2),
                                   row.ColumnInt64(3),
                                   row.ColumnInt64(4),
                                   row.ColumnInt64(5)};
        },
        kEpisodeDays,
        user_id);
}

Result<std::vector<PodcastDayCount>> Store::PodcastDays(std::int64_t user_id,
                                                        std::string_view first_day) {
    const std::lock_guard lock(mutex_);
    return rows<PodcastDayCount>(
        db_.get(),
        [](const Statement& row) {
            return PodcastDayCount{row.ColumnInt64(0), row.ColumnText(1), row.ColumnInt64(2)};
        },
        kPodcastDays,
        user_id,
        first_day);
}

Result<std::vector<AppTotal>>
Store::TopApps(std::int64_t user_id, std::string_view first_day, std::int64_t limit) {
    const std::lock_guard lock(mutex_);
    return rows<AppTotal>(
        db_.get(),
        [](const Statement& row) { return AppTotal{row.ColumnText(0), row.ColumnInt64(1)}; },
        kTopApps,
        user_id,
        first_day,
        limit);
}

Result<std::vector<DownloadLine>> Store::DownloadLines(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    return rows<DownloadLine>(
        db_.get(),
        [](const Statement& row) {
            // ColumnText returns strings of their own, so the lines stay valid after the next Step
            // and after the lock is released.
            return DownloadLine{
                row.ColumnText(0), row.ColumnInt64(1), row.ColumnText(2), row.ColumnInt64(3)};
        },
        kDownloadLines,
        user_id);
}

} // namespace store
