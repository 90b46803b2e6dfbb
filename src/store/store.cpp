#include "store/store.hpp"

#include "store/publication.hpp"
#include "store/slug_schema.hpp"
#include "store/sqlite.hpp"
#include "store/statements.hpp"
#include "store/stats_schema.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace store {

namespace {

using namespace statements;

// Both tables in one batch; on an existing database it changes nothing.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS users (\n"
                                "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                "    email TEXT NOT NULL UNIQUE,\n"
                                "    password_hash TEXT NOT NULL,\n"
                                "    podcast_title TEXT NOT NULL DEFAULT '',\n"
                                "    podcast_slug TEXT NOT NULL DEFAULT '',\n"
                                "    podcast_image TEXT NOT NULL DEFAULT '',\n"
                                "    podcast_author TEXT NOT NULL DEFAULT '',\n"
                                "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
                                ");\n"
                                "CREATE TABLE IF NOT EXISTS episodes (\n"
                                "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                "    user_id INTEGER NOT NULL REFERENCES users(id),\n"
                                "    title TEXT NOT NULL,\n"
                                "    description TEXT NOT NULL DEFAULT '',\n"
                                "    audio_path TEXT NOT NULL DEFAULT '',\n"
                                "    image_path TEXT NOT NULL DEFAULT '',\n"
                                "    published_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
                                ");";

// The original batch above stays as it was; everything added since comes as
// numbered steps, each run once, in order, inside one transaction, and
// recorded in PRAGMA user_version. A new step goes at the end with the next
// number. Columns are added only where missing, so a file that another tool
// (or a half-remembered manual fix) already gave a column still upgrades.
struct AddedColumn {
    const char* table;
    const char* name;
    const char* declaration;
};

struct UpgradeStep {
    int version;
    std::span<const AddedColumn> columns;
    // Statements run after the columns exist; may be empty. {0} names the
    // schema ("main"), for the names a statement creates.
    const char* sql;
};

constexpr AddedColumn kDirectoryColumns[] = {
    {"users", "podcast_description", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_language", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_category", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_subcategory", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_explicit", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "podcast_owner_email", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_type", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_copyright", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_guid", "TEXT NOT NULL DEFAULT ''"},
    {"episodes", "guid", "TEXT NOT NULL DEFAULT ''"},
    {"episodes", "episode_number", "INTEGER NOT NULL DEFAULT 0"},
    {"episodes", "season_number", "INTEGER NOT NULL DEFAULT 0"},
    {"episodes", "episode_type", "TEXT NOT NULL DEFAULT ''"},
    {"episodes", "explicit", "TEXT NOT NULL DEFAULT ''"},
    {"episodes", "audio_size", "INTEGER"},
    {"episodes", "audio_duration", "INTEGER"},
    {"episodes", "audio_type", "TEXT NOT NULL DEFAULT ''"},
};

// What each request reads goes by an index, so its cost is what it touches,
// not what the host holds. The partial ones hold only the rows start-up
// still has work for, so a start finds none without reading every episode.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS {0}.episodes_by_user ON episodes (user_id, published_at);\n"
    "CREATE INDEX IF NOT EXISTS {0}.episodes_by_audio_path ON episodes (audio_path);\n"
    "CREATE INDEX IF NOT EXISTS {0}.users_by_slug ON users (podcast_slug);\n"
    "CREATE INDEX IF NOT EXISTS {0}.episodes_without_guid ON episodes (id) "
    "WHERE guid = '' AND audio_path != '';\n"
    "CREATE INDEX IF NOT EXISTS {0}.episodes_without_audio_facts ON episodes (id) "
    "WHERE audio_path != '' AND audio_size IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS {0}.users_without_guid ON users (id) "
    "WHERE podcast_slug != '' AND podcast_guid = '';";

// Every change to a show's rows gives the show the next revision, whoever
// writes them (this server, the sqlite3 shell, a restore), so a reader
// learns which shows changed from the rows above the last revision it saw.
// Triggers run inside the writing statement: no write can miss its bump.
// They all write to the view show_changes, whose one trigger bumps: an
// episode moved to another show changes both, and an owner that is no
// integer (rows of other tools) names no show.
constexpr const char* kShowRevisions =
    "CREATE TABLE IF NOT EXISTS {0}.show_revisions (\n"
    "    user_id INTEGER PRIMARY KEY,\n"
    "    revision INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS {0}.show_revisions_by_revision ON show_revisions (revision);\n"
    "CREATE VIEW IF NOT EXISTS {0}.show_changes AS SELECT NULL AS user_id WHERE 0;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.show_changed INSTEAD OF INSERT ON show_changes\n"
    "WHEN typeof(NEW.user_id) = 'integer' BEGIN\n"
    "    INSERT INTO show_revisions (user_id, revision)\n"
    "    SELECT NEW.user_id, coalesce(max(revision), 0) + 1 FROM show_revisions WHERE true\n"
    "    ON CONFLICT (user_id) DO UPDATE SET revision = excluded.revision;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.users_inserted AFTER INSERT ON users BEGIN\n"
    "    INSERT INTO show_changes VALUES (NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.users_updated AFTER UPDATE ON users BEGIN\n"
    "    INSERT INTO show_changes VALUES (NEW.id);\n"
    "    INSERT INTO show_changes SELECT OLD.id WHERE OLD.id IS NOT NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.users_deleted AFTER DELETE ON users BEGIN\n"
    "    INSERT INTO show_changes VALUES (OLD.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episodes_inserted AFTER INSERT ON episodes BEGIN\n"
    "    INSERT INTO show_changes VALUES (NEW.user_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episodes_updated AFTER UPDATE ON episodes BEGIN\n"
    "    INSERT INTO show_changes VALUES (NEW.user_id);\n"
    "    INSERT INTO show_changes SELECT OLD.user_id WHERE OLD.user_id IS NOT NEW.user_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episodes_deleted AFTER DELETE ON episodes BEGIN\n"
    "    INSERT INTO show_changes VALUES (OLD.user_id);\n"
    "END;";

// The counts now live in the statistics file; moveStatistics copied them
// there before this step runs.
constexpr const char* kStatisticsMovedOut = "DROP TABLE IF EXISTS {0}.episode_downloads;\n"
                                            "DROP TABLE IF EXISTS {0}.podcast_listeners;\n"
                                            "DROP TABLE IF EXISTS {0}.podcast_apps;";
constexpr int kStatisticsMovedVersion = 5;

// Before a replaced or deleted file is removed, every column that can name
// it is asked whether another row still does.
constexpr const char* kMediaPathIndexes =
    "CREATE INDEX IF NOT EXISTS {0}.episodes_by_image_path ON episodes (image_path);\n"
    "CREATE INDEX IF NOT EXISTS {0}.users_by_image ON users (podcast_image);";

// One-time links (sign-up invitations, password resets) are kept only as a
// hash of their token: a copy of the file hands out no working link. Times
// are Unix seconds; a used token keeps its row, so a second use is told
// apart from a link that never existed.
constexpr const char* kOneTimeTokens =
    "CREATE TABLE IF NOT EXISTS {0}.one_time_tokens (\n"
    "    token_hash TEXT PRIMARY KEY,\n"
    "    purpose TEXT NOT NULL,\n"
    "    user_id INTEGER,\n"
    "    expires_at INTEGER NOT NULL,\n"
    "    used_at INTEGER,\n"
    "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");";

// A show moved to another host keeps its rows (its media stay served) and
// says where its feed went and since when; a locked show tells other hosts
// not to import its feed without its owner.
constexpr AddedColumn kLeavingColumns[] = {
    {"users", "podcast_moved_to", "TEXT NOT NULL DEFAULT ''"},
    {"users", "podcast_moved_at", "DATETIME"},
    {"users", "podcast_locked", "INTEGER NOT NULL DEFAULT 0"},
};

// A draft waits for its podcaster, whatever its time says; the show's time
// zone is the one its podcaster types and reads times in ("" until chosen,
// which reads as UTC, as every time was read before).
constexpr AddedColumn kScheduleColumns[] = {
    {"episodes", "draft", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "podcast_time_zone", "TEXT NOT NULL DEFAULT ''"},
};

// Sessions a podcaster asked to keep past a restart ("Keep me signed in"),
// known only by a hash of their token as one-time links are: a copy of the
// file signs nobody in. Times are Unix seconds; an expired row is never
// honoured and is removed by the next sweep.
constexpr const char* kPersistentSessions =
    "CREATE TABLE IF NOT EXISTS {0}.persistent_sessions (\n"
    "    token_hash TEXT PRIMARY KEY,\n"
    "    user_id INTEGER NOT NULL,\n"
    "    expires_at INTEGER NOT NULL,\n"
    "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS {0}.persistent_sessions_by_user ON persistent_sessions (user_id);\n"
    "CREATE INDEX IF NOT EXISTS {0}.persistent_sessions_by_expiry ON persistent_sessions "
    "(expires_at);";

// The listeners' pages: whether the show has one, and where else it can be
// followed.
constexpr AddedColumn kPublicPageColumns[] = {
    {"users", "public_page", "INTEGER NOT NULL DEFAULT 1"},
    {"users", "link_apple_podcasts", "TEXT NOT NULL DEFAULT ''"},
    {"users", "link_spotify", "TEXT NOT NULL DEFAULT ''"},
    {"users", "link_youtube_music", "TEXT NOT NULL DEFAULT ''"},
    {"users", "link_pocket_casts", "TEXT NOT NULL DEFAULT ''"},
    {"users", "link_overcast", "TEXT NOT NULL DEFAULT ''"},
    {"users", "link_other_label", "TEXT NOT NULL DEFAULT ''"},
    {"users", "link_other_url", "TEXT NOT NULL DEFAULT ''"},
};

// Imports of shows from other hosts: a job per import, an item per feed
// item with what its episode will hold once its files are in, and whether
// the podcaster says the show moved here (the feed then names itself as the
// show's new address).
constexpr AddedColumn kImportColumns[] = {
    {"users", "podcast_moved_here", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kImportTables =
    "CREATE TABLE IF NOT EXISTS {0}.import_jobs (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    user_id INTEGER NOT NULL REFERENCES users(id),\n"
    "    source_kind TEXT NOT NULL DEFAULT 'feed',\n"
    "    source TEXT NOT NULL,\n"
    "    state TEXT NOT NULL DEFAULT 'queued',\n"
    "    message TEXT NOT NULL DEFAULT '',\n"
    "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS {0}.import_jobs_by_user ON import_jobs (user_id, id);\n"
    "CREATE INDEX IF NOT EXISTS {0}.import_jobs_unfinished ON import_jobs (id) "
    "WHERE state IN ('queued', 'running');\n"
    "CREATE TABLE IF NOT EXISTS {0}.import_items (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    job_id INTEGER NOT NULL REFERENCES import_jobs(id),\n"
    "    position INTEGER NOT NULL,\n"
    "    guid TEXT NOT NULL,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    description TEXT NOT NULL DEFAULT '',\n"
    "    published_at DATETIME,\n"
    "    episode_number INTEGER NOT NULL DEFAULT 0,\n"
    "    season_number INTEGER NOT NULL DEFAULT 0,\n"
    "    episode_type TEXT NOT NULL DEFAULT '',\n"
    "    explicit TEXT NOT NULL DEFAULT '',\n"
    "    duration INTEGER,\n"
    "    audio_url TEXT NOT NULL DEFAULT '',\n"
    "    audio_length INTEGER,\n"
    "    audio_type TEXT NOT NULL DEFAULT '',\n"
    "    image_url TEXT NOT NULL DEFAULT '',\n"
    "    state TEXT NOT NULL DEFAULT 'waiting',\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    received INTEGER NOT NULL DEFAULT 0,\n"
    "    total INTEGER,\n"
    "    validator TEXT NOT NULL DEFAULT '',\n"
    "    reason TEXT NOT NULL DEFAULT '',\n"
    "    episode_id INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS {0}.import_items_by_job ON import_items (job_id, position);";

// What listeners see beside the audio: the names of an episode's chapters
// and transcript files, and the people and funding links credited. Credits
// are rows of their own, numbered by position; their changes move the show's
// revision as every write to its rows does, and an episode's guests go with it.
constexpr AddedColumn kListenerColumns[] = {
    {"episodes", "chapters_path", "TEXT NOT NULL DEFAULT ''"},
    {"episodes", "transcript_path", "TEXT NOT NULL DEFAULT ''"},
};

constexpr const char* kCredits =
    "CREATE INDEX IF NOT EXISTS {0}.episodes_by_chapters_path ON episodes (chapters_path);\n"
    "CREATE INDEX IF NOT EXISTS {0}.episodes_by_transcript_path ON episodes (transcript_path);\n"
    "CREATE TABLE IF NOT EXISTS {0}.credited_people (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    episode_id INTEGER NOT NULL DEFAULT 0,\n"
    "    position INTEGER NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    role TEXT NOT NULL DEFAULT '',\n"
    "    href TEXT NOT NULL DEFAULT '',\n"
    "    img TEXT NOT NULL DEFAULT '',\n"
    "    PRIMARY KEY (user_id, episode_id, position)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS {0}.funding_links (\n"
    "    user_id INTEGER NOT NULL,\n"
    "    position INTEGER NOT NULL,\n"
    "    url TEXT NOT NULL,\n"
    "    text TEXT NOT NULL DEFAULT '',\n"
    "    PRIMARY KEY (user_id, position)\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.credited_people_inserted AFTER INSERT ON credited_people "
    "BEGIN\n"
    "    INSERT INTO show_changes VALUES (NEW.user_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.credited_people_deleted AFTER DELETE ON credited_people "
    "BEGIN\n"
    "    INSERT INTO show_changes VALUES (OLD.user_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.funding_links_inserted AFTER INSERT ON funding_links "
    "BEGIN\n"
    "    INSERT INTO show_changes VALUES (NEW.user_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.funding_links_deleted AFTER DELETE ON funding_links "
    "BEGIN\n"
    "    INSERT INTO show_changes VALUES (OLD.user_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS {0}.episode_guests_deleted AFTER DELETE ON episodes BEGIN\n"
    "    DELETE FROM credited_people WHERE episode_id = OLD.id;\n"
    "END;";

// Steps 7 to 12 are held for work on other branches, so that every file
// upgraded by any build carries the same numbers; they change nothing here.
constexpr UpgradeStep kUpgradeSteps[] = {
    {1, kDirectoryColumns, ""},
    {2, {}, kStatisticsSteps[0]},
    {3, {}, kIndexes},
    {4, {}, kShowRevisions},
    {kStatisticsMovedVersion, {}, kStatisticsMovedOut},
    {6, {}, kMediaPathIndexes},
    {7, {}, kOneTimeTokens},
    {8, {}, kSlugHolds},
    {9, kLeavingColumns, ""},
    {10, kScheduleColumns, ""},
    {11, {}, kPersistentSessions},
    {12, kPublicPageColumns, ""},
    {13, kImportColumns, kImportTables},
    {14, kListenerColumns, kCredits},
};

// Numbered 1, 2, 3, … in order: user_version names how many have run.
constexpr bool stepsNumberedInOrder() {
    int expected = 1;
    for (const UpgradeStep& step : kUpgradeSteps) {
        if (step.version != expected++) {
            return false;
        }
    }
    return true;
}

static_assert(stepsNumberedInOrder(), "upgrade steps must be numbered 1, 2, 3, ... in order");

constexpr std::string_view kColumnExists = "SELECT 1 FROM pragma_table_info(?) WHERE name = ?";

constexpr std::string_view kUserSelect =
    "SELECT id, email, password_hash, podcast_title, podcast_slug, podcast_image, "
    "podcast_author, created_at, podcast_description, podcast_language, podcast_category, "
    "podcast_subcategory, podcast_explicit, podcast_owner_email, podcast_type, "
    "podcast_copyright, podcast_guid, podcast_moved_to, podcast_moved_at, podcast_locked, "
    "podcast_time_zone, public_page, link_apple_podcasts, link_spotify, link_youtube_music, "
    "link_pocket_casts, link_overcast, link_other_label, link_other_url, podcast_moved_here ";
constexpr std::string_view kEpisodeSelect =
    "SELECT id, user_id, title, description, audio_path, image_path, published_at, created_at, "
    "guid, episode_number, season_number, episode_type, explicit, audio_size, audio_duration, "
    "audio_type, draft, chapters_path, transcript_path ";

constexpr std::string_view kInsertUser = "INSERT INTO users (email, password_hash) VALUES (?, ?)";
const std::string kUserByEmail = std::string(kUserSelect) + "FROM users WHERE email = ?";
const std::string kUserByID = std::string(kUserSelect) + "FROM users WHERE id = ?";
const std::string kUserBySlug = std::string(kUserSelect) + "FROM users WHERE podcast_slug = ?";
const std::string kUsersWithoutGUID =
    std::string(kUserSelect) +
    "FROM users WHERE podcast_slug != '' AND podcast_guid = '' ORDER BY id";
constexpr std::string_view kUpdatePodcastDetails =
    "UPDATE users SET podcast_description=?, podcast_language=?, podcast_category=?, "
    "podcast_subcategory=?, podcast_explicit=?, podcast_owner_email=?, podcast_type=?, "
    "podcast_copyright=?, podcast_locked=?, podcast_time_zone=? WHERE id=?";
constexpr std::string_view kMoveShow =
    "UPDATE users SET podcast_moved_to=?, podcast_moved_at=? WHERE id=?";
constexpr std::string_view kStayShow =
    "UPDATE users SET podcast_moved_to='', podcast_moved_at=NULL WHERE id=?";
constexpr std::string_view kUpdatePublicPage =
    "UPDATE users SET public_page=?, link_apple_podcasts=?, link_spotify=?, "
    "link_youtube_music=?, link_pocket_casts=?, link_overcast=?, link_other_label=?, "
    "link_other_url=? WHERE id=?";
constexpr std::string_view kKeepPodcastGUID =
    "UPDATE users SET podcast_guid=? WHERE id=? AND podcast_guid=''";
constexpr std::string_view kUpdateUserPodcast =
    "UPDATE users SET podcast_title=?, podcast_slug=?, podcast_image=?, podcast_author=? "
    "WHERE id=?";
const std::string kListEpisodes =
    std::string(kEpisodeSelect) + "FROM episodes WHERE user_id = ? ORDER BY published_at DESC";
constexpr std::string_view kCountEpisodes = "SELECT count(*) FROM episodes WHERE user_id = ?";
// The feed's episodes: public ones only, newest first.
const std::string kListPublicEpisodes = std::string(kEpisodeSelect) +
                                        "FROM episodes WHERE user_id = ? AND " +
                                        std::string(kPublicAt) + " ORDER BY published_at DESC";
// When the feed changes next with nobody acting: its next scheduled episode.
const std::string kNextPublication = "SELECT min(unix_time_of(published_at)) FROM episodes "
                                     "WHERE user_id = ? AND " +
                                     std::string(kScheduledAfter);
const std::string kEpisodeByID = std::string(kEpisodeSelect) + "FROM episodes WHERE id = ?";
const std::string kListAudioEpisodes =
    std::string(kEpisodeSelect) + "FROM episodes WHERE audio_path != ''";
constexpr std::string_view kInsertEpisode =
    "INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at, "
    "guid, episode_number, season_number, episode_type, explicit, audio_size, audio_duration, "
    "audio_type, draft, chapters_path, transcript_path) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateEpisode =
    "UPDATE episodes SET title=?, description=?, audio_path=?, image_path=?, published_at=?, "
    "guid=CASE WHEN guid='' THEN ? ELSE guid END, episode_number=?, season_number=?, "
    "episode_type=?, explicit=?, draft=? WHERE id=?";
constexpr std::string_view kUpdateEpisodeAudio =
    "UPDATE episodes SET audio_size=?, audio_duration=?, audio_type=? WHERE id=?";
constexpr std::string_view kUpdateChaptersPath = "UPDATE episodes SET chapters_path=? WHERE id=?";
constexpr std::string_view kUpdateTranscriptPath =
    "UPDATE episodes SET transcript_path=? WHERE id=?";
constexpr std::string_view kFundingOf =
    "SELECT url, text FROM funding_links WHERE user_id = ? ORDER BY position";
constexpr std::string_view kPeopleOf =
    "SELECT name, role, href, img FROM credited_people WHERE user_id = ? AND episode_id = ? "
    "ORDER BY position";
constexpr std::string_view kShowGuests =
    "SELECT episode_id, name, role, href, img FROM credited_people "
    "WHERE user_id = ? AND episode_id != 0 ORDER BY episode_id, position";
constexpr std::string_view kDeleteFunding = "DELETE FROM funding_links WHERE user_id = ?";
constexpr std::string_view kInsertFunding =
    "INSERT INTO funding_links (user_id, position, url, text) VALUES (?, ?, ?, ?)";
constexpr std::string_view kDeletePeople =
    "DELETE FROM credited_people WHERE user_id = ? AND episode_id = ?";
constexpr std::string_view kInsertPerson =
    "INSERT INTO credited_people (user_id, episode_id, position, name, role, href, img) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kAdoptEpisodeGUIDs =
    "UPDATE episodes SET guid = ? || audio_path WHERE guid = '' AND audio_path != ''";
const std::string kEpisodesWithoutFacts =
    std::string(kEpisodeSelect) +
    "FROM episodes WHERE audio_path != '' AND audio_size IS NULL AND id > ? ORDER BY id LIMIT ?";
constexpr std::string_view kShowsChangedSince =
    "SELECT user_id FROM show_revisions WHERE revision > ? ORDER BY revision";
constexpr std::string_view kLatestRevision =
    "SELECT coalesce(max(revision), 0) FROM show_revisions";
constexpr std::string_view kSchemaCookie = "PRAGMA main.schema_version";
constexpr std::string_view kKeepAudioFacts =
    "UPDATE episodes SET audio_size=?, audio_duration=?, audio_type=? "
    "WHERE id=? AND audio_size IS NULL";
constexpr std::string_view kDeleteEpisode = "DELETE FROM episodes WHERE id = ?";
// The cheapest read of the main file: it opens a read transaction, which is
// when the engine notices commits by other connections.
constexpr std::string_view kTouch = "SELECT 1 FROM users WHERE id = 0";

Result<User> readUser(const Statement& row) {
    User user;
    user.ID = row.ColumnInt64(0);
    user.Email = row.ColumnText(1);
    user.PasswordHash = row.ColumnText(2);
    user.PodcastTitle = row.ColumnText(3);
    user.PodcastSlug = row.ColumnText(4);
    user.PodcastImage = row.ColumnText(5);
    user.PodcastAuthor = row.ColumnText(6);
    Result<Time> created_at = readTime(row, 7);
    if (!created_at) {
        return std::unexpected(std::move(created_at.error()));
    }
    user.CreatedAt = *std::move(created_at);
    user.Details.Description = row.ColumnText(8);
    user.Details.Language = row.ColumnText(9);
    user.Details.Category = row.ColumnText(10);
    user.Details.Subcategory = row.ColumnText(11);
    user.Details.Explicit = row.ColumnInt64(12) != 0;
    user.Details.OwnerEmail = row.ColumnText(13);
    user.Details.Type = row.ColumnText(14);
    user.Details.Copyright = row.ColumnText(15);
    user.PodcastGUID = row.ColumnText(16);
    user.MovedTo = row.ColumnText(17);
    if (!user.MovedTo.empty() && row.ColumnKind(18) != ColumnType::Null) {
        Result<Time> moved_at = readTime(row, 18);
        if (!moved_at) {
            return std::unexpected(std::move(moved_at.error()));
        }
        user.MovedAt = *std::move(moved_at);
    }
    user.Details.Locked = row.ColumnInt64(19) != 0;
    user.Details.TimeZone = row.ColumnText(20);
    user.Public.Enabled = row.ColumnInt64(21) != 0;
    user.Public.ApplePodcasts = row.ColumnText(22);
    user.Public.Spotify = row.ColumnText(23);
    user.Public.YouTubeMusic = row.ColumnText(24);
    user.Public.PocketCasts = row.ColumnText(25);
    user.Public.Overcast = row.ColumnText(26);
    user.Public.OtherLabel = row.ColumnText(27);
    user.Public.OtherURL = row.ColumnText(28);
    user.MovedHere = row.ColumnInt64(29) != 0;
    return user;
}

Result<Episode> readEpisode(const Statement& row) {
    Episode episode;
    episode.ID = row.ColumnInt64(0);
    episode.UserID = row.ColumnInt64(1);
    episode.Title = row.ColumnText(2);
    episode.Description = row.ColumnText(3);
    episode.AudioPath = row.ColumnText(4);
    episode.ImagePath = row.ColumnText(5);
    Result<Time> published_at = readTime(row, 6);
    if (!published_at) {
        return std::unexpected(std::move(published_at.error()));
    }
    Result<Time> created_at = readTime(row, 7);
    if (!created_at) {
        return std::unexpected(std::move(created_at.error()));
    }
    episode.PublishedAt = *std::move(published_at);
    episode.CreatedAt = *std::move(created_at);
    episode.GUID = row.ColumnText(8);
    episode.Details.Number = row.ColumnInt64(9);
    episode.Details.Season = row.ColumnInt64(10);
    episode.Details.Type = row.ColumnText(11);
    episode.Details.Explicit = row.ColumnText(12);
    episode.Audio.Size = optionalInt(row, 13);
    episode.Audio.Duration = optionalInt(row, 14);
    episode.Audio.MediaType = row.ColumnText(15);
    episode.Draft = row.ColumnInt64(16) != 0;
    episode.ChaptersPath = row.ColumnText(17);
    episode.TranscriptPath = row.ColumnText(18);
    return episode;
}

Result<Person> readPerson(const Statement& row, int first) {
    return Person{.Name = row.ColumnText(first),
                  .Role = row.ColumnText(first + 1),
                  .Href = row.ColumnText(first + 2),
                  .Img = row.ColumnText(first + 3)};
}

Result<FundingLink> readFunding(const Statement& row) {
    return FundingLink{.URL = row.ColumnText(0), .Text = row.ColumnText(1)};
}

Result<int> schemaVersion(Database* db, std::string_view schema = "main") {
    const std::string sql = fmt::format("PRAGMA {}.user_version", schema);
    return queryOne(
        db,
        [](const Statement& row) -> Result<int> { return static_cast<int>(row.ColumnInt64(0)); },
        sql);
}

Result<bool> columnExists(Database* db, const AddedColumn& column) {
    Result<bool> found = queryOne(
        db,
        [](const Statement&) -> Result<bool> { return true; },
        kColumnExists,
        std::string_view(column.table),
        std::string_view(column.name));
    if (!found && found.error().not_found()) {
        return false;
    }
    return found;
}

Result<void> addMissingColumns(Database* db, std::span<const AddedColumn> columns) {
    for (const AddedColumn& column : columns) {
        Result<bool> exists = columnExists(db, column);
        if (!exists) {
            return std::unexpected(std::move(exists.error()));
        }
        if (*exists) {
            continue;
        }
        // Names and declarations are our own constants; SQL cannot bind them.
        const std::string sql = fmt::format(
            "ALTER TABLE {} ADD COLUMN {} {}", column.table, column.name, column.declaration);
        if (Result<void> added = db->Exec(sql.c_str()); !added) {
            return added;
        }
    }
    return {};
}

// Every step newer than `from`, then the new version number, all inside the
// caller's transaction.
Result<void> applySteps(Database* db, int from) {
    for (const UpgradeStep& step : kUpgradeSteps) {
        if (step.version <= from) {
            continue;
        }
        if (Result<void> added = addMissingColumns(db, step.columns); !added) {
            return added;
        }
        if (*step.sql != '\0') {
            const std::string sql = fmt::format(fmt::runtime(step.sql), "main");
            if (Result<void> ran = db->Exec(sql.c_str()); !ran) {
                return ran;
            }
        }
    }
    const std::string set_version = fmt::format("PRAGMA user_version = {}", Store::kSchemaVersion);
    return db->Exec(set_version.c_str());
}

Error upgradeFailure(int from, const Error& cause) {
    return Error{Error::Kind::Engine,
                 fmt::format("schema upgrade from version {} to {} failed, database left "
                             "unchanged: {}",
                             from,
                             Store::kSchemaVersion,
                             cause.message)};
}

// Runs `sql` with `text` bound to its one parameter.
Result<void> runWithText(Database* db, std::string_view sql, std::string_view text) {
    Result<Statement> statement = db->Prepare(sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (Result<void> bound = statement->BindText(1, text); !bound) {
        return bound;
    }
    if (Result<bool> stepped = statement->Step(); !stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    return {};
}

// IMMEDIATE (the default) takes the write lock of every attached file at
// once: a second process starting at the same moment waits instead of doing
// the same work twice.
Result<void> inTransaction(Database* db, const auto& work, const char* begin = "BEGIN IMMEDIATE") {
    if (Result<void> begun = db->Exec(begin); !begun) {
        return begun;
    }
    Result<void> done = work();
    if (done) {
        done = db->Exec("COMMIT");
    }
    if (!done) {
        (void)db->Exec("ROLLBACK");
    }
    return done;
}

Error statisticsFailure(const Error& cause) {
    return Error{cause.kind, "statistics database: " + cause.message};
}

// Creates and upgrades the statistics file open as `schema` on `db`.
Result<void> upgradeStatistics(Database* db, std::string_view schema) {
    constexpr int kVersion = static_cast<int>(std::size(kStatisticsSteps));
    Result<int> version = schemaVersion(db, schema);
    if (!version) {
        return std::unexpected(statisticsFailure(version.error()));
    }
    if (*version >= kVersion) {
        return {};
    }
    Result<void> upgraded = inTransaction(db, [&]() -> Result<void> {
        for (int step = *version; step < kVersion; ++step) {
            const std::string sql = fmt::format(fmt::runtime(kStatisticsSteps[step]), schema);
            if (Result<void> ran = db->Exec(sql.c_str()); !ran) {
                return ran;
            }
        }
        const std::string set_version =
            fmt::format("PRAGMA {}.user_version = {}", schema, kVersion);
        return db->Exec(set_version.c_str());
    });
    if (!upgraded) {
        return std::unexpected(statisticsFailure(upgraded.error()));
    }
    return {};
}

Result<bool> hasTable(Database* db, std::string_view schema, std::string_view table) {
    const std::string sql =
        fmt::format("SELECT 1 FROM {}.sqlite_master WHERE type = 'table' AND name = ?", schema);
    Result<bool> found =
        queryOne(db, [](const Statement&) -> Result<bool> { return true; }, sql, table);
    if (!found && found.error().not_found()) {
        return false;
    }
    return found;
}

// The counts of one table of the main file added into the statistics file.
// Taking the larger of two counts, never their sum, makes running it again
// harmless: after a stop between its commit and the main file's, or when an
// older copy of the main file is put back beside a newer statistics file,
// whose counts grew from these.
struct MovedTable {
    const char* name;
    const char* key;
    const char* counts[3]; // nullptr where a table has fewer
};

constexpr MovedTable kMovedTables[] = {
    {"episode_downloads", "episode_id, day, user_id", {"downloads", "early_downloads", "bot_hits"}},
    {"podcast_listeners", "user_id, day", {"listeners", nullptr, nullptr}},
    {"podcast_apps", "user_id, day, app", {"downloads", nullptr, nullptr}},
};

std::string mergeSql(const MovedTable& table) {
    std::string columns = table.key;
    std::string updates;
    for (const char* count : table.counts) {
        if (count != nullptr) {
            columns += fmt::format(", {}", count);
            updates += fmt::format(
                "{}{} = max({}, excluded.{})", updates.empty() ? "" : ", ", count, count, count);
        }
    }
    // episode_downloads is keyed by episode and day; user_id rides along.
    const std::string conflict =
        std::string_view(table.name) == "episode_downloads" ? "episode_id, day" : table.key;
    return fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM old.{0} WHERE true "
                       "ON CONFLICT ({2}) DO UPDATE SET {3}",
                       table.name,
                       columns,
                       conflict,
                       updates);
}

// Copies the counts of a main file made before the split into the
// statistics file, through a connection of its own: the main connection
// holds the main file's write lock meanwhile, so no count can come in
// between, and drops its copies only after this has committed. Each file's
// commit is atomic on its own, whatever journal either keeps.
Result<void> moveStatistics(const std::string& main_path,
                            const std::string& stats_path,
                            std::chrono::milliseconds busy_timeout) {
    Result<std::unique_ptr<Database>> opened = Database::Open(stats_path, busy_timeout);
    if (!opened) {
        return std::unexpected(statisticsFailure(opened.error()));
    }
    Database* stats = opened->get();
    if (Result<void> made = upgradeStatistics(stats, "main"); !made) {
        return made;
    }
    if (Result<void> attached = runWithText(stats, "ATTACH DATABASE ? AS old", main_path);
        !attached) {
        return std::unexpected(statisticsFailure(attached.error()));
    }
    Result<void> moved = inTransaction(
        stats,
        [&]() -> Result<void> {
            for (const MovedTable& table : kMovedTables) {
                Result<bool> present = hasTable(stats, "old", table.name);
                if (!present) {
                    return std::unexpected(std::move(present.error()));
                }
                if (*present) {
                    const std::string sql = mergeSql(table);
                    if (Result<void> ran = stats->Exec(sql.c_str()); !ran) {
                        return ran;
                    }
                }
            }
            return {};
        },
        /* the main file's write lock is the main connection's: read it only */ "BEGIN");
    if (!moved) {
        return std::unexpected(statisticsFailure(moved.error()));
    }
    return {};
}

} // namespace

std::string StatisticsPath(const std::string& path) {
    if (path.empty() || path == ":memory:") {
        return path;
    }
    // "echomill.db" -> "echomill.stats.db"; a name without an extension gets ".stats".
    const std::filesystem::path file(path);
    std::filesystem::path stats = file;
    stats.replace_filename(file.stem().string() + ".stats" + file.extension().string());
    return stats.string();
}

const int Store::kSchemaVersion = std::end(kUpgradeSteps)[-1].version;

Store::Store(std::unique_ptr<Database> db, const std::string& path)
    : header_(std::make_unique<const DatabaseHeader>(path))
    , db_(std::move(db)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::New(const std::string& path,
                                          std::chrono::milliseconds busy_timeout) {
    Result<std::unique_ptr<Database>> db = Database::Open(path, busy_timeout);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    std::unique_ptr<Store> store(new Store(*std::move(db), path));
    if (Result<void> migrated = store->migrate(path, busy_timeout); !migrated) {
        return std::unexpected(std::move(migrated.error()));
    }
    return store;
}

Result<void> Store::migrate(const std::string& path, std::chrono::milliseconds busy_timeout) {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    if (Result<void> created = db_->Exec(kSchema); !created) {
        return created;
    }
    if (Result<void> upgraded = upgrade(path, busy_timeout); !upgraded) {
        return upgraded;
    }
    // Attached only now: the main file's upgrade must lock that file alone,
    // while moving counts writes the statistics file through a connection of
    // its own.
    const std::string stats_path = StatisticsPath(path);
    if (Result<void> attached = runWithText(db_.get(), "ATTACH DATABASE ? AS stats", stats_path);
        !attached) {
        return std::unexpected(statisticsFailure(attached.error()));
    }
    return upgradeStatistics(db_.get(), "stats");
}

Result<void> Store::upgrade(const std::string& path, std::chrono::milliseconds busy_timeout) {
    Result<int> version = schemaVersion(db_.get());
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    if (*version >= kSchemaVersion) {
        return {};
    }
    Result<void> applied = inTransaction(db_.get(), [&]() -> Result<void> {
        if (*version < kStatisticsMovedVersion) {
            Result<bool> counted = hasTable(db_.get(), "main", "episode_downloads");
            if (!counted) {
                return std::unexpected(std::move(counted.error()));
            }
            if (*counted) {
                Result<void> moved = moveStatistics(path, StatisticsPath(path), busy_timeout);
                if (!moved) {
                    return moved;
                }
            }
        }
        return applySteps(db_.get(), *version);
    });
    if (!applied) {
        // Nothing of the upgrade reaches the main file: the rollback undoes every step.
        return std::unexpected(upgradeFailure(*version, applied.error()));
    }
    return {};
}

Result<void> Store::Close() {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr) {
        return {};
    }
    if (Result<void> done = db_->Close(); !done) {
        return done;
    }
    db_.reset();
    return {};
}

Result<std::int64_t> Store::CreateUser(std::string_view email, std::string_view password_hash) {
    const std::lock_guard lock(mutex_);
    return insert(db_.get(), kInsertUser, email, password_hash);
}

Result<User> Store::UserByEmail(std::string_view email) {
    const std::lock_guard lock(mutex_);
    return queryOne(db_.get(), readUser, kUserByEmail, email);
}

Result<User> Store::GetUser(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    Result<User> user = queryOne(db_.get(), readUser, kUserByID, id);
    if (Result<void> credits = user ? readCredits(*user) : Result<void>(); !credits) {
        return std::unexpected(std::move(credits.error()));
    }
    return user;
}

Result<User> Store::UserBySlug(std::string_view slug) {
    const std::lock_guard lock(mutex_);
    Result<User> user = queryOne(db_.get(), readUser, kUserBySlug, slug);
    if (Result<void> credits = user ? readCredits(*user) : Result<void>(); !credits) {
        return std::unexpected(std::move(credits.error()));
    }
    return user;
}

Result<void> Store::withCredits(ShowFeed& feed) {
    Result<void> credits = readCredits(feed.Owner);
    return credits ? readShowGuests(feed.Owner.ID, feed.Episodes) : credits;
}

Result<void> Store::readCredits(User& user) {
    Result<std::vector<FundingLink>> funding =
        queryAll(db_.get(), readFunding, kFundingOf, user.ID);
    if (!funding) {
        return std::unexpected(std::move(funding.error()));
    }
    Result<std::vector<Person>> people = queryAll(
        db_.get(),
        [](const Statement& row) { return readPerson(row, 0); },
        kPeopleOf,
        user.ID,
        std::int64_t{0});
    if (!people) {
        return std::unexpected(std::move(people.error()));
    }
    user.Funding = *std::move(funding);
    user.People = *std::move(people);
    return {};
}

Result<void> Store::readGuests(Episode& episode) {
    Result<std::vector<Person>> guests = queryAll(
        db_.get(),
        [](const Statement& row) { return readPerson(row, 0); },
        kPeopleOf,
        episode.UserID,
        episode.ID);
    if (!guests) {
        return std::unexpected(std::move(guests.error()));
    }
    episode.Guests = *std::move(guests);
    return {};
}

// One query for the guests of every episode of the show, handed out by id.
Result<void> Store::readShowGuests(std::int64_t user_id, std::vector<Episode>& episodes) {
    using Guest = std::pair<std::int64_t, Person>;
    Result<std::vector<Guest>> guests = queryAll(
        db_.get(),
        [](const Statement& row) -> Result<Guest> {
            Result<Person> person = readPerson(row, 1);
            return Guest{row.ColumnInt64(0), *std::move(person)};
        },
        kShowGuests,
        user_id);
    if (!guests || guests->empty()) {
        return guests ? Result<void>() : std::unexpected(std::move(guests.error()));
    }
    std::vector<Episode*> by_id;
    by_id.reserve(episodes.size());
    for (Episode& episode : episodes) {
        by_id.push_back(&episode);
    }
    std::ranges::sort(by_id, {}, &Episode::ID);
    for (Guest& guest : *guests) {
        auto found = std::ranges::lower_bound(by_id, guest.first, {}, &Episode::ID);
        if (found != by_id.end() && (*found)->ID == guest.first) {
            (*found)->Guests.push_back(std::move(guest.second));
        }
    }
    return {};
}

// Replaces the episode's guests; the caller holds the lock inside a savepoint.
Result<void> Store::writeGuests(const Episode& owner, const std::vector<Person>& guests) {
    if (Result<void> cleared = execute(db_.get(), kDeletePeople, owner.UserID, owner.ID);
        !cleared) {
        return cleared;
    }
    std::int64_t position = 0;
    for (const Person& guest : guests) {
        Result<void> added = execute(db_.get(),
                                     kInsertPerson,
                                     owner.UserID,
                                     owner.ID,
                                     ++position,
                                     std::string_view(guest.Name),
                                     std::string_view(guest.Role),
                                     std::string_view(guest.Href),
                                     std::string_view(guest.Img));
        if (!added) {
            return added;
        }
    }
    return {};
}

Result<void> Store::UpdatePodcastCredits(std::int64_t user_id,
                                         const std::vector<FundingLink>& funding,
                                         const std::vector<Person>& people) {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    return inTransaction(db_.get(), [&]() -> Result<void> {
        Result<void> done = execute(db_.get(), kDeleteFunding, user_id);
        std::int64_t position = 0;
        for (const FundingLink& link : funding) {
            if (!done) {
                return done;
            }
            done = execute(db_.get(),
                           kInsertFunding,
                           user_id,
                           ++position,
                           std::string_view(link.URL),
                           std::string_view(link.Text));
        }
        if (!done) {
            return done;
        }
        Episode show;
        show.UserID = user_id;
        show.ID = 0;
        return writeGuests(show, people);
    });
}

Result<void> Store::UpdateUserPodcast(std::int64_t user_id,
                                      std::string_view title,
                                      std::string_view slug,
                                      std::string_view image,
                                      std::string_view author) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kUpdateUserPodcast, title, slug, image, author, user_id);
}

Result<void> Store::UpdatePodcastDetails(std::int64_t user_id, const PodcastDetails& details) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(),
                   kUpdatePodcastDetails,
                   std::string_view(details.Description),
                   std::string_view(details.Language),
                   std::string_view(details.Category),
                   std::string_view(details.Subcategory),
                   std::int64_t{details.Explicit ? 1 : 0},
                   std::string_view(details.OwnerEmail),
                   std::string_view(details.Type),
                   std::string_view(details.Copyright),
                   std::int64_t{details.Locked ? 1 : 0},
                   std::string_view(details.TimeZone),
                   user_id);
}

Result<void> Store::MoveShow(std::int64_t user_id, std::string_view feed_url, const Time& at) {
    const std::string at_text = FormatTimeText(at);
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kMoveShow, feed_url, std::string_view(at_text), user_id);
}

Result<void> Store::StayShow(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kStayShow, user_id);
}

Result<void> Store::UpdatePublicPage(std::int64_t user_id, const PublicPage& page) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(),
                   kUpdatePublicPage,
                   std::int64_t{page.Enabled ? 1 : 0},
                   std::string_view(page.ApplePodcasts),
                   std::string_view(page.Spotify),
                   std::string_view(page.YouTubeMusic),
                   std::string_view(page.PocketCasts),
                   std::string_view(page.Overcast),
                   std::string_view(page.OtherLabel),
                   std::string_view(page.OtherURL),
                   user_id);
}

Result<void> Store::KeepPodcastGUID(std::int64_t user_id, std::string_view guid) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kKeepPodcastGUID, guid, user_id);
}

Result<std::vector<User>> Store::UsersWithoutPodcastGUID() {
    const std::lock_guard lock(mutex_);
    return queryAll(db_.get(), readUser, kUsersWithoutGUID);
}

// Holds the connection until every row is read, so the caller gets a complete list.
Result<std::vector<Episode>> Store::ListEpisodes(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    return queryAll(db_.get(), readEpisode, kListEpisodes, user_id);
}

Result<std::vector<Episode>> Store::ListAudioEpisodes() {
    const std::lock_guard lock(mutex_);
    return queryAll(db_.get(), readEpisode, kListAudioEpisodes);
}

Result<Episode> Store::GetEpisode(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    Result<Episode> episode = queryOne(db_.get(), readEpisode, kEpisodeByID, id);
    if (Result<void> guests = episode ? readGuests(*episode) : Result<void>(); !guests) {
        return std::unexpected(std::move(guests.error()));
    }
    return episode;
}

Result<std::int64_t> Store::CreateEpisode(std::int64_t user_id,
                                          std::string_view title,
                                          std::string_view description,
                                          std::string_view audio_path,
                                          std::string_view image_path,
                                          const Time& published_at,
                                          const EpisodeExtras& extras,
                                          const EpisodeAttachments& attached) {
    const std::string published_text = FormatTimeText(published_at);
    const AudioFacts audio = extras.Audio.value_or(AudioFacts{});
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    // The row and its guests are stored together or not at all.
    Episode created;
    created.UserID = user_id;
    Result<void> done = inTransaction(db_.get(), [&]() -> Result<void> {
        Result<std::int64_t> id = insert(db_.get(),
                                         kInsertEpisode,
                                         user_id,
                                         title,
                                         description,
                                         audio_path,
                                         image_path,
                                         std::string_view(published_text),
                                         std::string_view(extras.GUID),
                                         extras.Details.Number,
                                         extras.Details.Season,
                                         std::string_view(extras.Details.Type),
                                         std::string_view(extras.Details.Explicit),
                                         audio.Size,
                                         audio.Duration,
                                         std::string_view(audio.MediaType),
                                         std::int64_t{extras.Draft ? 1 : 0},
                                         std::string_view(attached.ChaptersPath.value_or("")),
                                         std::string_view(attached.TranscriptPath.value_or("")));
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        created.ID = *id;
        return attached.Guests ? writeGuests(created, *attached.Guests) : Result<void>();
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return created.ID;
}

Result<void> Store::UpdateEpisode(std::int64_t id,
                                  std::string_view title,
                                  std::string_view description,
                                  std::string_view audio_path,
                                  std::string_view image_path,
                                  const Time& published_at,
                                  const EpisodeExtras& extras,
                                  const EpisodeAttachments& attached) {
    const std::string published_text = FormatTimeText(published_at);
    const std::lock_guard lock(mutex_);
    // The new audio's facts and the rest of the row change together or not at all.
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    if (Result<void> begun = db_->Exec("SAVEPOINT episode_update"); !begun) {
        return begun;
    }
    Result<void> done = execute(db_.get(),
                                kUpdateEpisode,
                                title,
                                description,
                                audio_path,
                                image_path,
                                std::string_view(published_text),
                                std::string_view(extras.GUID),
                                extras.Details.Number,
                                extras.Details.Season,
                                std::string_view(extras.Details.Type),
                                std::string_view(extras.Details.Explicit),
                                std::int64_t{extras.Draft ? 1 : 0},
                                id);
    if (done && extras.Audio) {
        done = execute(db_.get(),
                       kUpdateEpisodeAudio,
                       extras.Audio->Size,
                       extras.Audio->Duration,
                       std::string_view(extras.Audio->MediaType),
                       id);
    }
    if (done && attached.ChaptersPath) {
        done =
            execute(db_.get(), kUpdateChaptersPath, std::string_view(*attached.ChaptersPath), id);
    }
    if (done && attached.TranscriptPath) {
        done = execute(
            db_.get(), kUpdateTranscriptPath, std::string_view(*attached.TranscriptPath), id);
    }
    if (done && attached.Guests) {
        Result<Episode> owner = queryOne(db_.get(), readEpisode, kEpisodeByID, id);
        done = owner ? writeGuests(*owner, *attached.Guests)
                     : std::unexpected(std::move(owner.error()));
    }
    if (!done) {
        (void)db_->Exec("ROLLBACK TO episode_update");
    }
    (void)db_->Exec("RELEASE episode_update");
    return done;
}

Result<void> Store::AdoptEpisodeGUIDs(std::string_view url_prefix) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kAdoptEpisodeGUIDs, url_prefix);
}

Result<std::vector<Episode>> Store::EpisodesWithoutAudioFacts(std::int64_t after_id,
                                                              std::int64_t limit) {
    const std::lock_guard lock(mutex_);
    return queryAll(db_.get(), readEpisode, kEpisodesWithoutFacts, after_id, limit);
}

Result<void> Store::KeepAudioFacts(const std::vector<std::pair<std::int64_t, AudioFacts>>& facts) {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    // One commit for them all: a row at a time would wait for the disk each time.
    if (Result<void> begun = db_->Exec("BEGIN IMMEDIATE"); !begun) {
        return begun;
    }
    for (const auto& [id, audio] : facts) {
        Result<void> kept = execute(db_.get(),
                                    kKeepAudioFacts,
                                    audio.Size,
                                    audio.Duration,
                                    std::string_view(audio.MediaType),
                                    id);
        if (!kept) {
            (void)db_->Exec("ROLLBACK");
            return kept;
        }
    }
    return db_->Exec("COMMIT");
}

Result<void> Store::DeleteEpisode(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kDeleteEpisode, id);
}

// A read transaction around `read`, ended however it went; the caller holds the lock.
Result<void> Store::readTogether(const std::function<Result<void>()>& read) {
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    if (Result<void> begun = db_->Exec("BEGIN"); !begun) {
        return begun;
    }
    Result<void> done = read();
    // Ending a read fails only where the read did; its error says more.
    (void)db_->Exec(done ? "COMMIT" : "ROLLBACK");
    return done;
}

namespace {

// The owner found by `owner_sql` with `key`, and the owner's episodes (those
// public at `public_at`, Unix seconds, with the next one due; every one
// without it), then `more` of them, in one read transaction; the caller
// holds the lock.
template <class Key>
Result<ShowFeed> readShow(Database* db,
                          std::string_view owner_sql,
                          const Key& key,
                          std::optional<std::int64_t> public_at,
                          auto& together,
                          const std::function<Result<void>(ShowFeed&)>& more) {
    ShowFeed feed;
    Result<void> read = together([&]() -> Result<void> {
        Result<User> owner = queryOne(db, readUser, owner_sql, key);
        if (!owner) {
            return std::unexpected(std::move(owner.error()));
        }
        feed.Owner = *std::move(owner);
        // Counted first from the index alone: a list of thousands grown a
        // row at a time spent more on moving rows than on reading them.
        Result<std::int64_t> count = queryOne(
            db,
            [](const Statement& row) -> Result<std::int64_t> { return row.ColumnInt64(0); },
            kCountEpisodes,
            feed.Owner.ID);
        if (!count) {
            return std::unexpected(std::move(count.error()));
        }
        // An upper bound: drafts and scheduled episodes are counted too.
        feed.Episodes.reserve(static_cast<std::size_t>(*count));
        if (!public_at) {
            Result<void> listed =
                appendAll(feed.Episodes, db, readEpisode, kListEpisodes, feed.Owner.ID);
            return listed ? more(feed) : listed;
        }
        Result<std::optional<std::int64_t>> next = queryOne(
            db,
            [](const Statement& row) -> Result<std::optional<std::int64_t>> {
                return optionalInt(row, 0);
            },
            kNextPublication,
            feed.Owner.ID,
            *public_at);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        feed.NextPublication = *next;
        Result<void> listed = appendAll(
            feed.Episodes, db, readEpisode, kListPublicEpisodes, feed.Owner.ID, *public_at);
        return listed ? more(feed) : listed;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return feed;
}

} // namespace

Result<ShowFeed> Store::FeedOf(std::string_view slug, std::int64_t now) {
    const std::lock_guard lock(mutex_);
    auto together = [this](const std::function<Result<void>()>& read) {
        return readTogether(read);
    };
    return readShow(db_.get(), kUserBySlug, slug, now, together, [this](ShowFeed& feed) {
        return withCredits(feed);
    });
}

Result<ShowFeed> Store::ShowOf(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    auto together = [this](const std::function<Result<void>()>& read) {
        return readTogether(read);
    };
    return readShow(db_.get(), kUserByID, user_id, std::nullopt, together, [this](ShowFeed& feed) {
        return withCredits(feed);
    });
}

Result<ShowChanges> Store::ShowsChangedSince(std::int64_t since) {
    const std::lock_guard lock(mutex_);
    ShowChanges changes;
    auto number = [](const Statement& row) -> Result<std::int64_t> {
        return row.ColumnInt64(0);
    };
    Result<void> read = readTogether([&]() -> Result<void> {
        Result<std::int64_t> cookie = queryOne(db_.get(), number, kSchemaCookie);
        Result<std::int64_t> latest =
            cookie ? queryOne(db_.get(), number, kLatestRevision) : cookie;
        Result<std::vector<std::int64_t>> changed =
            latest ? queryAll(db_.get(), number, kShowsChangedSince, since)
                   : std::unexpected(latest.error());
        if (!changed) {
            return std::unexpected(std::move(changed.error()));
        }
        changes.SchemaCookie = *cookie;
        changes.Revision = *latest;
        changes.UserIDs = *std::move(changed);
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return changes;
}

Result<std::vector<std::pair<std::string, std::string>>> Store::QueryPlans() {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    std::vector<std::pair<std::string, std::string>> plans;
    for (std::string& sql : db_->CachedSql()) {
        // Transaction control has no plan.
        if (sql.starts_with("BEGIN") || sql == "COMMIT" || sql == "ROLLBACK") {
            continue;
        }
        Result<Statement> explain = db_->Prepare("EXPLAIN QUERY PLAN " + sql);
        if (!explain) {
            return std::unexpected(std::move(explain.error()));
        }
        std::string plan;
        for (;;) {
            Result<bool> row = explain->Step();
            if (!row) {
                return std::unexpected(std::move(row.error()));
            }
            if (!*row) {
                break;
            }
            plan += explain->ColumnText(3) + "\n";
        }
        plans.emplace_back(std::move(sql), std::move(plan));
    }
    return plans;
}

Result<std::uint64_t> Store::DataVersion() {
    const std::lock_guard lock(mutex_);
    Result<CachedStatement> touch = prepare(db_.get(), kTouch);
    if (!touch) {
        return std::unexpected(std::move(touch.error()));
    }
    // Read the counter while the statement holds the read transaction open
    // (until `touch` is reset, at the end of this function).
    Result<bool> stepped = touch->get().Step();
    Result<std::uint32_t> file_version =
        stepped ? db_->FileDataVersion() : std::unexpected(std::move(stepped.error()));
    if (!file_version) {
        return std::unexpected(std::move(file_version.error()));
    }
    return *file_version;
}

std::optional<std::uint64_t> Store::ChangeStamp() const {
    // The header has a descriptor of its own and outlives Close, so a
    // request still unwinding after it reads a file, never a freed handle.
    if (std::optional<std::uint32_t> counter = header_->ChangeCounter()) {
        // Kept apart from every DataVersion, which fits in 32 bits.
        return std::uint64_t{1} << 32 | *counter;
    }
    return std::nullopt;
}

} // namespace store
