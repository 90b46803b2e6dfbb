// Imports: the jobs, their items, and the episode each finished item becomes.
#include "store/sqlite.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

#include <utility>

namespace store {

namespace {

using namespace statements;

// readJob reads these columns by position, so a column added or moved here has to be moved there
// too. The space at the end lets each query below append its own WHERE.
constexpr std::string_view kJobSelect =
    "SELECT id, user_id, source_kind, source, state, message, created_at FROM import_jobs ";
// Built when the program starts; kJobSelect is constexpr, so it is ready before these strings are
// joined from it.
const std::string kJobByID = std::string(kJobSelect) + "WHERE id = ?";
const std::string kLatestJob =
    std::string(kJobSelect) + "WHERE user_id = ? ORDER BY id DESC LIMIT 1";
// Oldest job first. A 'running' job counts as unfinished too, so one that was cut off halfway is
// listed again.
const std::string kUnfinishedJobs =
    std::string(kJobSelect) + "WHERE state IN ('queued', 'running') ORDER BY id";
// State, message and creation time are not named, so a new job takes the table's defaults for
// them.
constexpr std::string_view kInsertJob =
    "INSERT INTO import_jobs (user_id, source_kind, source) VALUES (?, ?, ?)";
// Unlike kStartJob, kRunAgain and kCancelJob this has no condition on the present state: it writes
// over whatever is there.
constexpr std::string_view kSetJobState =
    "UPDATE import_jobs SET state = ?, message = ? WHERE id = ?";
// Also matches a job that is already 'running', so starting twice still counts as one changed row.
// A job in another state, such as 'cancelled', matches nothing, which StartImportItems reads as a
// refusal.
constexpr std::string_view kStartJob =
    "UPDATE import_jobs SET state = 'running' WHERE id = ? AND state IN ('queued', 'running')";

// readItem depends on this order, from column 0 for id to column 22 for episode_id.
constexpr std::string_view kItemSelect =
    "SELECT id, job_id, position, guid, title, description, published_at, episode_number, "
    "season_number, episode_type, explicit, duration, audio_url, audio_length, audio_type, "
    "image_url, state, attempts, received, total, validator, reason, episode_id "
    "FROM import_items ";
const std::string kItemsOfJob = std::string(kItemSelect) + "WHERE job_id = ? ORDER BY position";
// Sixteen columns, bound in this order by StartImportItems. Attempts, received, total, validator,
// reason and episode_id are left to the table's defaults.
constexpr std::string_view kInsertItem =
    "INSERT INTO import_items (job_id, position, guid, title, description, published_at, "
    "episode_number, season_number, episode_type, explicit, duration, audio_url, audio_length, "
    "audio_type, image_url, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Writes only what changes while an item is worked on; what the feed said about it and its
// episode_id stay as they are.
constexpr std::string_view kUpdateItem =
    "UPDATE import_items SET state = ?, attempts = ?, received = ?, total = ?, validator = ?, "
    "reason = ? WHERE id = ?";
// The only statement here that sets episode_id, together with 'done', so that an item marked by it
// names the episode it became.
constexpr std::string_view kItemDone =
    "UPDATE import_items SET state = 'done', reason = ?, received = ?, episode_id = ? WHERE id = ?";
constexpr std::string_view kInsertImportedEpisode =
    "INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at, "
    "guid, episode_number, season_number, episode_type, explicit, audio_size, audio_duration, "
    "audio_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Attempts start again from 0 and the old reason goes. Received, total and validator are kept as
// the failed attempt left them.
constexpr std::string_view kRetryFailed =
    "UPDATE import_items SET state = 'waiting', attempts = 0, reason = '' "
    "WHERE job_id = ? AND state = 'failed'";
// A cancelled job stays cancelled; one in another state is queued again with its old message
// cleared.
constexpr std::string_view kRunAgain =
    "UPDATE import_jobs SET state = 'queued', message = '' WHERE id = ? AND state != 'cancelled'";
constexpr std::string_view kCancelJob =
    "UPDATE import_jobs SET state = 'cancelled' WHERE id = ? AND state IN ('queued', 'running')";
// Items that are 'done' or 'failed' keep their state, so the job still shows what happened to
// them.
constexpr std::string_view kCancelItems =
    "UPDATE import_items SET state = 'cancelled' WHERE job_id = ? AND state = 'waiting'";
// A finished item is known through its episode's guid, one still to come through its 'waiting' row
// in an unfinished job. A failed item is in neither half, so its guid does not count as known on
// its account. UNION drops duplicates, and ?1 serves both halves with one bound value.
constexpr std::string_view kKnownGUIDs =
    "SELECT guid FROM episodes WHERE user_id = ?1 AND guid != '' "
    "UNION SELECT i.guid FROM import_items i JOIN import_jobs j ON j.id = i.job_id "
    "WHERE j.user_id = ?1 AND j.state IN ('queued', 'running') AND i.state = 'waiting'";
constexpr std::string_view kReplaceGUID = "UPDATE users SET podcast_guid = ? WHERE id = ?";
constexpr std::string_view kSetMovedHere = "UPDATE users SET podcast_moved_here = ? WHERE id = ?";

// Expects a row of kJobSelect. A creation time that cannot be read fails the whole job rather than
// leaving a made-up time in it.
Result<ImportJob> readJob(const Statement& row) {
    ImportJob job;
    job.ID = row.ColumnInt64(0);
    job.UserID = row.ColumnInt64(1);
    job.SourceKind = row.ColumnText(2);
    job.Source = row.ColumnText(3);
    job.State = row.ColumnText(4);
    job.Message = row.ColumnText(5);
    Result<Time> created = readTime(row, 6);
    if (!created) {
        return std::unexpected(std::move(created.error()));
    }
    job.CreatedAt = *std::move(created);
    return job;
}

// Expects a row of kItemSelect. Only the publication time can make it fail.
Result<ImportItem> readItem(const Statement& row) {
    ImportItem item;
    item.ID = row.ColumnInt64(0);
    item.JobID = row.ColumnInt64(1);
    item.Position = row.ColumnInt64(2);
    item.GUID = row.ColumnText(3);
    item.Title = row.ColumnText(4);
    item.Description = row.ColumnText(5);
    // Written empty when the feed gave no date the item could keep.
    if (row.ColumnKind(6) != ColumnType::Null && !row.ColumnText(6).empty()) {
        Result<Time> published = readTime(row, 6);
        if (!published) {
            return std::unexpected(std::move(published.error()));
        }
        item.PublishedAt = *std::move(published);
    }
    item.Details.Number = row.ColumnInt64(7);
    item.Details.Season = row.ColumnInt64(8);
    item.Details.Type = row.ColumnText(9);
    item.Details.Explicit = row.ColumnText(10);
    // Duration, audio length and total go through optionalInt because they may be unknown;
    // ColumnInt64 would turn SQLite's NULL into 0, a number like another.
    item.Duration = optionalInt(row, 11);
    item.AudioURL = row.ColumnText(12);
    item.AudioLength = optionalInt(row, 13);
    item.AudioType = row.ColumnText(14);
    item.ImageURL = row.ColumnText(15);
    item.State = row.ColumnText(16);
    item.Attempts = row.ColumnInt64(17);
    item.Received = row.ColumnInt64(18);
    item.Total = optionalInt(row, 19);
    item.Validator = row.ColumnText(20);
    item.Reason = row.ColumnText(21);
    item.EpisodeID = row.ColumnInt64(22);
    return item;
}

// Runs `work` inside a savepoint: all of it or none.
template <class Work>
auto together(Database* db, std::string_view name, Work work) -> decltype(work()) {
    // Checked before the savepoint, so `work` can count on an open database.
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(closed());
    }
    // The name goes into the SQL as it is, so it has to be a plain identifier; the callers here
    // pass literals. With no transaction open, SQLite's SAVEPOINT starts one; inside another it
    // nests.
    const std::string begin = "SAVEPOINT " + std::string(name);
    if (Result<void> begun = db->Exec(begin.c_str()); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    auto done = work();
    // ROLLBACK TO undoes the changes but leaves the savepoint itself open, which is why the
    // RELEASE below runs after a failure as well.
    if (!done) {
        const std::string undo = "ROLLBACK TO " + std::string(name);
        (void)db->Exec(undo.c_str());
    }
    const std::string release = "RELEASE " + std::string(name);
    // For an outermost savepoint the release is the commit, so its failure means the work was not
    // stored. When `work` has failed already, its own error is the one returned.
    if (Result<void> released = db->Exec(release.c_str()); !released && done) {
        return std::unexpected(std::move(released.error()));
    }
    return done;
}

} // namespace

// Returns the new job's id. Its items come later, through StartImportItems.
Result<std::int64_t> Store::CreateImportJob(std::int64_t user_id,
                                            std::string_view source_kind,
                                            std::string_view source) {
    const std::lock_guard lock(mutex_);
    return insert(db_.get(), kInsertJob, user_id, source_kind, source);
}

Result<ImportJob> Store::GetImportJob(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return queryOne(db_.get(), readJob, kJobByID, id);
}

Result<ImportJob> Store::LatestImportJob(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    return queryOne(db_.get(), readJob, kLatestJob, user_id);
}

Result<std::vector<ImportJob>> Store::UnfinishedImportJobs() {
    const std::lock_guard lock(mutex_);
    return queryAll(db_.get(), readJob, kUnfinishedJobs);
}

Result<void>
Store::SetImportJobState(std::int64_t id, std::string_view state, std::string_view message) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kSetJobState, state, message, id);
}

// Stores the items and marks the job 'running', both or neither. True means they are stored; false
// means the job was no longer 'queued' or 'running', and nothing was kept; an error means the
// database failed. If a job is cancelled while its feed is being read, its items are inserted,
// kStartJob changes 0 rows, and the rollback takes the items out again.
Result<bool> Store::StartImportItems(std::int64_t job_id, const std::vector<ImportItem>& items) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    // One commit for them all: a feed of thousands of items is stored at once.
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(closed());
    }
    if (Result<void> begun = db->Exec("BEGIN IMMEDIATE"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    auto work = [&]() -> Result<bool> {
        const std::optional<std::int64_t> none;
        for (const ImportItem& item : items) {
            // No date is stored as empty text, which readItem turns back into an item without one.
            const std::string published =
                item.PublishedAt ? FormatTimeText(*item.PublishedAt) : std::string();
            Result<void> added = execute(db,
                                         kInsertItem,
                                         job_id,
                                         item.Position,
                                         std::string_view(item.GUID),
                                         std::string_view(item.Title),
                                         std::string_view(item.Description),
                                         std::string_view(published),
                                         item.Details.Number,
                                         item.Details.Season,
                                         std::string_view(item.Details.Type),
                                         std::string_view(item.Details.Explicit),
                                         item.Duration,
                                         std::string_view(item.AudioURL),
                                         item.AudioLength,
                                         std::string_view(item.AudioType),
                                         std::string_view(item.ImageURL),
                                         std::string_view(item.State));
            if (!added) {
                return std::unexpected(std::move(added.error()));
            }
        }
        if (Result<void> started = execute(db, kStartJob, job_id); !started) {
            return std::unexpected(std::move(started.error()));
        }
        // SQLite's count belongs to the latest write, so this has to be read straight after
        // kStartJob, before another statement replaces it.
        return db->Changes() > 0;
    };
    Result<bool> done = work();
    // A refused start is rolled back like a failure, yet returned as false, so the caller can tell
    // the two apart.
    if (!done || !*done) {
        (void)db->Exec("ROLLBACK");
        return done;
    }
    // A commit can fail, for instance on a busy file, and leave the transaction open; the rollback
    // closes it so the next BEGIN is not refused.
    if (Result<void> committed = db->Exec("COMMIT"); !committed) {
        (void)db->Exec("ROLLBACK");
        return std::unexpected(std::move(committed.error()));
    }
    return true;
}

Result<std::vector<ImportItem>> Store::ImportItems(std::int64_t job_id) {
    const std::lock_guard lock(mutex_);
    return queryAll(db_.get(), readItem, kItemsOfJob, job_id);
}

Result<void> Store::UpdateImportItem(const ImportItem& item) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(),
                   kUpdateItem,
                   std::string_view(item.State),
                   item.Attempts,
                   item.Received,
                   item.Total,
                   std::string_view(item.Validator),
                   std::string_view(item.Reason),
                   item.ID);
}

// Each item gets an episode row and is then marked 'done' with that row's id. All items share one
// savepoint: if the third of five fails, the first two episodes are undone with it, and no item is
// left 'done' without its episode.
Result<void> Store::CompleteImportItems(std::int64_t user_id,
                                        const std::vector<CompletedImport>& completed) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    return together(db, "import_items", [&]() -> Result<void> {
        for (const CompletedImport& done : completed) {
            const ImportItem& item = done.Item;
            // An item without a date is published as of now, since the episode is always given one
            // here.
            const std::string published = FormatTimeText(item.PublishedAt.value_or(Now()));
            Result<std::int64_t> episode = insert(db,
                                                  kInsertImportedEpisode,
                                                  user_id,
                                                  std::string_view(item.Title),
                                                  std::string_view(item.Description),
                                                  std::string_view(done.AudioPath),
                                                  std::string_view(done.ImagePath),
                                                  std::string_view(published),
                                                  std::string_view(item.GUID),
                                                  item.Details.Number,
                                                  item.Details.Season,
                                                  std::string_view(item.Details.Type),
                                                  std::string_view(item.Details.Explicit),
                                                  done.Audio.Size,
                                                  done.Audio.Duration,
                                                  std::string_view(done.Audio.MediaType));
            if (!episode) {
                return std::unexpected(std::move(episode.error()));
            }
            // Comes after the insert because it needs the new episode's id.
            Result<void> marked = execute(
                db, kItemDone, std::string_view(item.Reason), item.Received, *episode, item.ID);
            if (!marked) {
                return marked;
            }
        }
        return {};
    });
}

// Returns how many items went back to 'waiting'. With three failed items it returns 3 and the job
// is queued again; with none it returns 0 and the job is not touched.
Result<std::int64_t> Store::RetryFailedImportItems(std::int64_t job_id) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    return together(db, "import_retry", [&]() -> Result<std::int64_t> {
        if (Result<void> retried = execute(db, kRetryFailed, job_id); !retried) {
            return std::unexpected(std::move(retried.error()));
        }
        // Taken before kRunAgain, whose own changed row would otherwise be counted instead.
        const std::int64_t count = db->Changes();
        if (count > 0) {
            if (Result<void> again = execute(db, kRunAgain, job_id); !again) {
                return std::unexpected(std::move(again.error()));
            }
        }
        return count;
    });
}

// Job and items change in one savepoint, so no reader finds a cancelled job whose items are still
// half 'waiting'. Cancelling a job that is neither 'queued' nor 'running' changes no job row and
// is not an error.
Result<void> Store::CancelImportJob(std::int64_t job_id) {
    const std::lock_guard lock(mutex_);
    Database* db = db_.get();
    return together(db, "import_cancel", [&]() -> Result<void> {
        if (Result<void> job = execute(db, kCancelJob, job_id); !job) {
            return job;
        }
        return execute(db, kCancelItems, job_id);
    });
}

// The guids an import can compare a feed with, to pass over episodes the user has or is about to
// get.
Result<std::vector<std::string>> Store::KnownGUIDs(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    return queryAll(
        db_.get(),
        [](const Statement& row) -> Result<std::string> { return row.ColumnText(0); },
        kKnownGUIDs,
        user_id);
}

Result<void> Store::ReplacePodcastGUID(std::int64_t user_id, std::string_view guid) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kReplaceGUID, guid, user_id);
}

Result<void> Store::SetMovedHere(std::int64_t user_id, bool moved_here) {
    const std::lock_guard lock(mutex_);
    // The column holds a number, so the flag is written as 1 or 0.
    return execute(db_.get(), kSetMovedHere, std::int64_t{moved_here ? 1 : 0}, user_id);
}

} // namespace store
