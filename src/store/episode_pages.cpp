// The readings of the podcaster's pages and of the download catalogue: one
// page of episodes, the totals the database counts itself, and the episode
// behind one audio file. Each is served by an index on `episodes`, so its
// cost follows the page or the file, not the number of episodes stored.
#include "store/bound.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <initializer_list>
#include <utility>
#include <variant>

namespace store {

namespace {

// Newest first; the id breaks ties, so pages never overlap or skip a row.
// The order is the (user_id, published_at) index's, read backwards.
constexpr std::string_view kPageIDs = "SELECT id FROM episodes WHERE user_id = ? "
                                      "ORDER BY published_at DESC, id DESC LIMIT ? OFFSET ?";
constexpr std::string_view kCountEpisodes = "SELECT COUNT(*) FROM episodes WHERE user_id = ?";
// The show's own daily totals, a row a day: a deleted episode's counts stay in them.
constexpr std::string_view kShowDays =
    "SELECT day, downloads, early_downloads, bot_hits FROM show_downloads "
    "WHERE user_id = ? AND day >= ? ORDER BY day";
constexpr std::string_view kEpisodeSums =
    "SELECT COALESCE(SUM(CASE WHEN day = ?2 THEN downloads END), 0), "
    "COALESCE(SUM(CASE WHEN day >= ?2 AND day < date(?2, '+7 days') THEN downloads END), 0), "
    "COALESCE(SUM(CASE WHEN day >= ?2 AND day < date(?2, '+30 days') THEN downloads END), 0), "
    "COALESCE(SUM(downloads), 0) FROM episode_downloads WHERE episode_id = ?1";
constexpr std::string_view kRecentDays =
    "SELECT episode_id, user_id, day, downloads, early_downloads, bot_hits "
    "FROM episode_downloads WHERE episode_id = ? AND day >= ? ORDER BY day";
// Another tool may have given two rows one file: the newest one names it.
constexpr std::string_view kByAudioPath =
    "SELECT id FROM episodes WHERE audio_path = ? ORDER BY id DESC LIMIT 1";
// "+id": sorted after the audio_path index found the rows; ordered by the
// row id itself, the engine would rather walk every episode newest first.
constexpr std::string_view kByAudioPrefix = "SELECT id FROM episodes WHERE audio_path >= ?1 "
                                            "AND audio_path < ?2 ORDER BY +id DESC LIMIT ?3";
// For a prefix of 0xFF bytes only, which has no next text of its length;
// every text at or after it starts with it.
constexpr std::string_view kByAudioPrefixToEnd =
    "SELECT id FROM episodes WHERE audio_path >= ?1 ORDER BY +id DESC LIMIT ?3";

// Hands each row to `each` until the last; stops at the first failure.
template <class Each>
Result<void> eachRow(Result<CachedStatement> statement, Each each) {
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    for (;;) {
        Result<bool> row = statement->get().Step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return {};
        }
        each(statement->get());
    }
}

// Runs `read` in one read transaction: one lock of the file, not one per
// statement, and one state of the data for all of them.
template <class Read>
Result<void> inOneRead(Database* db, Read read) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(Error{Error::Kind::Engine, "the database is closed"});
    }
    if (Result<void> begun = db->Exec("BEGIN"); !begun) {
        return begun;
    }
    Result<void> done = read();
    (void)db->Exec(done ? "COMMIT" : "ROLLBACK");
    return done;
}

// The first text after every text that starts with `prefix`; nullopt when
// there is none (the prefix is 0xFF bytes only).
std::optional<std::string> pastPrefix(std::string_view prefix) {
    std::string next(prefix);
    while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xFF) {
        next.pop_back();
    }
    if (next.empty()) {
        return std::nullopt;
    }
    next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
    return next;
}

// Each row through GetEpisode, which reads episodes one way everywhere; a
// row deleted since its id was read is left out.
Result<std::vector<Episode>> episodesOf(Store& store, const std::vector<std::int64_t>& ids) {
    std::vector<Episode> episodes;
    episodes.reserve(ids.size());
    for (const std::int64_t id : ids) {
        Result<Episode> episode = store.GetEpisode(id);
        if (episode) {
            episodes.push_back(*std::move(episode));
        } else if (!episode.error().not_found()) {
            return std::unexpected(std::move(episode.error()));
        }
    }
    return episodes;
}

} // namespace

// The ids under the lock, then the rows one by one: the lock is never held
// across a page's worth of reading.
Result<std::vector<Episode>>
Store::EpisodePage(std::int64_t user_id, std::int64_t limit, std::int64_t offset) {
    std::vector<std::int64_t> ids;
    {
        const std::lock_guard lock(mutex_);
        Result<void> read =
            eachRow(Bound(db_.get(), kPageIDs, {user_id, limit, offset}),
                    [&](const Statement& row) { ids.push_back(row.ColumnInt64(0)); });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return episodesOf(*this, ids);
}

Result<std::int64_t> Store::CountEpisodes(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    std::int64_t count = 0;
    Result<void> read = eachRow(Bound(db_.get(), kCountEpisodes, {user_id}),
                                [&](const Statement& row) { count = row.ColumnInt64(0); });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return count;
}

Result<std::vector<Store::ShowDay>> Store::ShowDays(std::int64_t user_id,
                                                    std::string_view first_day) {
    const std::lock_guard lock(mutex_);
    std::vector<ShowDay> days;
    Result<void> read =
        eachRow(Bound(db_.get(), kShowDays, {user_id, first_day}), [&](const Statement& row) {
            days.push_back({.Day = row.ColumnText(0),
                            .Downloads = row.ColumnInt64(1),
                            .EarlyDownloads = row.ColumnInt64(2),
                            .BotHits = row.ColumnInt64(3)});
        });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return days;
}

Result<std::vector<Store::EpisodeSums>>
Store::EpisodeDownloadSums(const std::vector<LaunchDay>& episodes) {
    const std::lock_guard lock(mutex_);
    std::vector<EpisodeSums> sums;
    sums.reserve(episodes.size());
    Result<void> read = inOneRead(db_.get(), [&]() -> Result<void> {
        for (const LaunchDay& episode : episodes) {
            EpisodeSums s{.EpisodeID = episode.EpisodeID};
            Result<void> one =
                eachRow(Bound(db_.get(), kEpisodeSums, {episode.EpisodeID, episode.Day}),
                        [&](const Statement& row) {
                            s.FirstDay = row.ColumnInt64(0);
                            s.FirstWeek = row.ColumnInt64(1);
                            s.FirstMonth = row.ColumnInt64(2);
                            s.AllTime = row.ColumnInt64(3);
                        });
            if (!one) {
                return one;
            }
            sums.push_back(s);
        }
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return sums;
}

Result<std::vector<EpisodeDayCount>>
Store::RecentEpisodeDays(const std::vector<std::int64_t>& episode_ids, std::string_view first_day) {
    const std::lock_guard lock(mutex_);
    std::vector<EpisodeDayCount> days;
    Result<void> read = inOneRead(db_.get(), [&]() -> Result<void> {
        for (const std::int64_t id : episode_ids) {
            Result<void> one =
                eachRow(Bound(db_.get(), kRecentDays, {id, first_day}), [&](const Statement& row) {
                    days.push_back({.EpisodeID = row.ColumnInt64(0),
                                    .UserID = row.ColumnInt64(1),
                                    .Day = row.ColumnText(2),
                                    .Downloads = row.ColumnInt64(3),
                                    .EarlyDownloads = row.ColumnInt64(4),
                                    .BotHits = row.ColumnInt64(5)});
                });
            if (!one) {
                return one;
            }
        }
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return days;
}

Result<Episode> Store::EpisodeByAudioPath(std::string_view audio_path) {
    std::optional<std::int64_t> id;
    {
        const std::lock_guard lock(mutex_);
        Result<void> read = eachRow(Bound(db_.get(), kByAudioPath, {audio_path}),
                                    [&](const Statement& row) { id = row.ColumnInt64(0); });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (!id) {
        return std::unexpected(Error{Error::Kind::NotFound, "no episode has this audio"});
    }
    return GetEpisode(*id);
}

Result<std::vector<Episode>> Store::EpisodesByAudioPathPrefix(std::string_view prefix,
                                                              std::int64_t limit) {
    const std::optional<std::string> past = pastPrefix(prefix);
    std::vector<std::int64_t> ids;
    {
        const std::lock_guard lock(mutex_);
        Result<void> read = eachRow(
            past ? Bound(db_.get(), kByAudioPrefix, {prefix, std::string_view(*past), limit})
                 : Bound(db_.get(), kByAudioPrefixToEnd, {prefix, prefix, limit}),
            [&](const Statement& row) { ids.push_back(row.ColumnInt64(0)); });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return episodesOf(*this, ids);
}

std::vector<std::string_view> Store::PageQueries() {
    return {kPageIDs, kCountEpisodes, kByAudioPath, kByAudioPrefix, kByAudioPrefixToEnd};
}

} // namespace store
