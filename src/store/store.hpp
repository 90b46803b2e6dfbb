// The only door to the database: one SQLite connection, one statement at a time.
#pragma once

#include "store/error.hpp"
#include "store/time_text.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

class Database;
class DatabaseHeader;
class Statement;

// What a podcaster tells directories about the show; every text is optional
// and kept as typed. An empty text means "not set" (the feed leaves it out).
struct PodcastDetails {
    std::string Description;
    std::string Language; // "" reads as the feed's default language
    std::string Category;
    std::string Subcategory;
    bool Explicit = false;
    std::string OwnerEmail;
    std::string Type; // "", "episodic" or "serial"
    std::string Copyright;
    // Other hosts are asked not to import the feed unless its owner does
    // (podcast:locked, with OwnerEmail).
    bool Locked = false;
    // The IANA name of the zone the podcaster types and reads times in
    // ("Asia/Tokyo"); "" until chosen, read as UTC.
    std::string TimeZone;
};

// The show's page for listeners: on unless the podcaster turned it off, and
// the addresses of the show in the apps they use (each "" when not given).
struct PublicPage {
    bool Enabled = true;
    std::string ApplePodcasts;
    std::string Spotify;
    std::string YouTubeMusic;
    std::string PocketCasts;
    std::string Overcast;
    std::string OtherLabel; // names OtherURL
    std::string OtherURL;
};

// Someone credited on a show or an episode: a host at show level, a guest
// on one episode. Role is one of the Podcast Taxonomy's, in lower case.
struct Person {
    std::string Name;
    std::string Role;
    std::string Href; // "" for none
    std::string Img;  // "" for none
};

// Where listeners can support the show, and the words of the link.
struct FundingLink {
    std::string URL;
    std::string Text;
};

struct User {
    std::int64_t ID = 0;
    std::string Email;
    std::string PasswordHash;
    std::string PodcastTitle;
    std::string PodcastSlug;
    std::string PodcastImage;
    std::string PodcastAuthor;
    Time CreatedAt;
    PodcastDetails Details;
    // The feed's lasting identity (a UUID), fixed the first time the slug is
    // set; "" until then.
    std::string PodcastGUID;
    // The feed address the show moved to, "" while it lives here; its feed
    // then answers with a permanent redirect there, its media stay served.
    std::string MovedTo;
    std::optional<Time> MovedAt; // when it was moved, with MovedTo
    PublicPage Public;
    // The podcaster says the show came here from another host: the feed
    // then names itself as the show's new feed address.
    bool MovedHere = false;
    // Read with the user by GetUser, UserBySlug and FeedOf; the others leave
    // them empty.
    std::vector<FundingLink> Funding;
    std::vector<Person> People;
};

// What the podcaster says about one episode beyond its title and text.
struct EpisodeDetails {
    std::int64_t Number = 0; // 0: none
    std::int64_t Season = 0; // 0: none
    std::string Type;        // "", "full", "trailer" or "bonus"; "" reads as full
    std::string Explicit;    // "" (as the podcast), "yes" or "no"
};

// What the stored audio file itself says, read when it was uploaded. Rows
// written before these were kept, or by other tools, know none of it.
struct AudioFacts {
    std::optional<std::int64_t> Size;     // bytes
    std::optional<std::int64_t> Duration; // whole seconds
    std::string MediaType;                // the Content-Type the file is served with
};

// The parts of a new or edited episode that the original fields do not carry.
struct EpisodeExtras {
    EpisodeDetails Details;
    // Written only when the row has none yet: the guid never changes once set.
    std::string GUID;
    // Replaces the stored facts when set (a new audio file); kept otherwise.
    std::optional<AudioFacts> Audio;
    // Kept out of the feed until published; written as given.
    bool Draft = false;
};

// What one account's rows say it stores.
struct MediaUsage {
    std::int64_t AudioBytes = 0; // audio of unknown size counts nothing
    std::vector<std::string> ImagePaths;
};

// What listeners get beside the audio. Each replaces what is stored when
// set ("" removes a file's name); kept otherwise.
struct EpisodeAttachments {
    std::optional<std::string> ChaptersPath;
    std::optional<std::string> TranscriptPath;
    std::optional<std::vector<Person>> Guests;
};

struct Episode {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    std::string Title;
    std::string Description;
    std::string AudioPath;
    std::string ImagePath;
    Time PublishedAt;
    Time CreatedAt;
    std::string GUID; // fixed when the episode got its first audio; "" before
    EpisodeDetails Details;
    AudioFacts Audio;
    bool Draft = false; // never public until published
    // Upload paths of the episode's chapters ("chapters/….json") and
    // transcript ("transcripts/….vtt" or ".srt"); "" for none.
    std::string ChaptersPath;
    std::string TranscriptPath;
    // Read by GetEpisode and FeedOf; the other listings leave them empty.
    std::vector<Person> Guests;
};

// Whether listeners may see the episode at `now` (Unix seconds): not a
// draft, and its publication time reached. The same test as the store's
// queries make (publication.hpp), for an episode already read.
[[nodiscard]] inline bool IsPublicAt(const Episode& episode, std::int64_t now) {
    return !episode.Draft && episode.PublishedAt.seconds <= now;
}

// One import of a show from elsewhere. States: "queued" (waiting for a
// turn), "running" (reading the feed, then fetching files), "finished",
// "cancelled", "failed" (the feed could not be imported; Message says why).
struct ImportJob {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    std::string SourceKind; // "feed": Source is the feed's URL
    std::string Source;
    std::string State;
    std::string Message;
    Time CreatedAt;
};

// One feed item of an import: what its episode will hold, and how fetching
// its files goes. States: "waiting", "done", "failed" (Reason says why),
// "cancelled". An episode row is written only when the item is done.
struct ImportItem {
    std::int64_t ID = 0;
    std::int64_t JobID = 0;
    std::int64_t Position = 0; // order in the feed
    std::string GUID;
    std::string Title;
    std::string Description;
    std::optional<Time> PublishedAt;
    EpisodeDetails Details;
    std::optional<std::int64_t> Duration;
    std::string AudioURL;                    // "" for an item without an enclosure
    std::optional<std::int64_t> AudioLength; // as the feed says
    std::string AudioType;
    std::string ImageURL;
    std::string State = "waiting";
    std::int64_t Attempts = 0;
    std::int64_t Received = 0;         // bytes of the audio held so far
    std::optional<std::int64_t> Total; // the audio's size as its origin told it
    std::string Validator;             // for If-Range on a resume
    std::string Reason;
    std::int64_t EpisodeID = 0;
};

// An item whose files are in the media store, with what its episode holds.
struct CompletedImport {
    ImportItem Item;
    std::string AudioPath; // "" for an item without audio
    std::string ImagePath;
    AudioFacts Audio;
};

// Download counts of one episode on one UTC day.
struct EpisodeDayCount {
    std::int64_t EpisodeID = 0;
    std::int64_t UserID = 0;
    std::string Day; // "2026-12-21"
    std::int64_t Downloads = 0;
    std::int64_t EarlyDownloads = 0; // before the publication time
    std::int64_t BotHits = 0;
};

struct PodcastDayCount {
    std::int64_t UserID = 0;
    std::string Day;
    std::int64_t Listeners = 0;
};

struct AppDayCount {
    std::int64_t UserID = 0;
    std::string Day;
    std::string App;
    std::int64_t Downloads = 0;
};

// Counts to add to the stored ones, written together.
struct StatisticsBatch {
    std::vector<EpisodeDayCount> Episodes;
    std::vector<PodcastDayCount> Podcasts;
    std::vector<AppDayCount> Apps;
};

struct AppTotal {
    std::string App;
    std::int64_t Downloads = 0;
};

// One line of the statistics export: an episode's downloads on one day.
struct DownloadLine {
    std::string Day;
    std::int64_t EpisodeID = 0;
    std::string EpisodeTitle;
    std::int64_t Downloads = 0;
};

// The file that holds the download counts, beside the database at `path`:
// "echomill.db" keeps them in "echomill.stats.db". An in-memory or temporary
// database keeps them the same way.
[[nodiscard]] std::string StatisticsPath(const std::string& path);

// The shows whose rows changed after a revision a reader saw last.
struct ShowChanges {
    std::int64_t Revision = 0; // the latest revision now; 0 before any change
    // Moves when the file's schema changes or a backup is restored into it:
    // then any show may have changed, whatever the revisions say.
    std::int64_t SchemaCookie = 0;
    std::vector<std::int64_t> UserIDs; // the shows changed after the revision asked about
};

// A podcast and its public episodes, newest first, read as of one moment.
struct ShowFeed {
    User Owner;
    std::vector<Episode> Episodes;
    // When the next scheduled episode becomes public (Unix seconds): the
    // feed changes then with nobody writing. nullopt when none is scheduled.
    std::optional<std::int64_t> NextPublication;
};

// What the operator's listing of accounts shows of one.
struct UserSummary {
    std::string Email;
    std::string PodcastSlug;
    std::int64_t Episodes = 0;
    std::int64_t StoredBytes = 0; // the episodes' audio whose size is known
    std::string CreatedAt;        // "2026-12-21 09:30:00" in UTC, or the stored text as it is
};

// A session kept past a restart, as the database knows it.
struct PersistentSession {
    std::string TokenHash;
    std::int64_t UserID = 0;
    std::int64_t ExpiresAt = 0; // Unix seconds
};

// What a one-time link is for.
enum class TokenPurpose { Invitation, PasswordReset };

class Store {
public:
    // The schema version this build upgrades every database to.
    static const int kSchemaVersion;
    // How long a statement waits for another program holding the database
    // (a backup, the sqlite3 shell) before it fails as Unavailable.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};

    // Opens (creating when missing) the database file, creates the tables and
    // upgrades them to kSchemaVersion; a failed upgrade leaves the file as it was.
    // The statistics file (StatisticsPath) is opened, created and upgraded
    // with it, and read and written through the same connection.
    [[nodiscard]] static Result<std::unique_ptr<Store>>
    New(const std::string& path, std::chrono::milliseconds busy_timeout = kBusyTimeout);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Closes the connection at stop; later calls fail instead of touching it.
    [[nodiscard]] Result<void> Close();

    [[nodiscard]] Result<std::int64_t> CreateUser(std::string_view email,
                                                  std::string_view password_hash);
    [[nodiscard]] Result<User> UserByEmail(std::string_view email);
    [[nodiscard]] Result<User> GetUser(std::int64_t id);
    [[nodiscard]] Result<User> UserBySlug(std::string_view slug);
    // Whether an account other than `exclude_user_id` has `slug`: as its
    // current slug, or as one it published under before (slugs.cpp).
    [[nodiscard]] Result<bool> SlugTaken(std::string_view slug, std::int64_t exclude_user_id);
    [[nodiscard]] Result<void> UpdateUserPodcast(std::int64_t user_id,
                                                 std::string_view title,
                                                 std::string_view slug,
                                                 std::string_view image,
                                                 std::string_view author);
    [[nodiscard]] Result<void> UpdatePodcastDetails(std::int64_t user_id,
                                                    const PodcastDetails& details);
    // The show's feed moves to `feed_url` (from `at` on), or stays here again.
    [[nodiscard]] Result<void>
    MoveShow(std::int64_t user_id, std::string_view feed_url, const Time& at);
    [[nodiscard]] Result<void> StayShow(std::int64_t user_id);
    [[nodiscard]] Result<void> UpdatePublicPage(std::int64_t user_id, const PublicPage& page);
    // Replaces the show's funding links and people, in the order given.
    [[nodiscard]] Result<void> UpdatePodcastCredits(std::int64_t user_id,
                                                    const std::vector<FundingLink>& funding,
                                                    const std::vector<Person>& people);
    // Stores the podcast's identity unless it already has one.
    [[nodiscard]] Result<void> KeepPodcastGUID(std::int64_t user_id, std::string_view guid);
    // Users whose podcast has a slug but no identity yet (made before it was kept).
    [[nodiscard]] Result<std::vector<User>> UsersWithoutPodcastGUID();

    [[nodiscard]] Result<std::vector<Episode>> ListEpisodes(std::int64_t user_id);
    [[nodiscard]] Result<Episode> GetEpisode(std::int64_t id);
    [[nodiscard]] Result<std::int64_t> CreateEpisode(std::int64_t user_id,
                                                     std::string_view title,
                                                     std::string_view description,
                                                     std::string_view audio_path,
                                                     std::string_view image_path,
                                                     const Time& published_at,
                                                     const EpisodeExtras& extras = {},
                                                     const EpisodeAttachments& attached = {});
    [[nodiscard]] Result<void> UpdateEpisode(std::int64_t id,
                                             std::string_view title,
                                             std::string_view description,
                                             std::string_view audio_path,
                                             std::string_view image_path,
                                             const Time& published_at,
                                             const EpisodeExtras& extras = {},
                                             const EpisodeAttachments& attached = {});
    // Gives every episode that has audio but no guid the guid its feed has
    // carried so far: `url_prefix` ("https://host/uploads/") + its audio path.
    [[nodiscard]] Result<void> AdoptEpisodeGUIDs(std::string_view url_prefix);
    // Episodes with audio whose facts were never kept (rows from before they
    // were, or written by other tools): the first `limit` of those with an id
    // above `after_id`, by id.
    [[nodiscard]] Result<std::vector<Episode>> EpisodesWithoutAudioFacts(std::int64_t after_id = 0,
                                                                         std::int64_t limit = -1);
    // Stores the facts of each episode that still has none, all in one transaction.
    [[nodiscard]] Result<void>
    KeepAudioFacts(const std::vector<std::pair<std::int64_t, AudioFacts>>& facts);
    [[nodiscard]] Result<void> DeleteEpisode(std::int64_t id);

    // A number that changes whenever the database changes, through this store
    // or through another program writing the same file: lets readers keep
    // results derived from the data until it changes.
    [[nodiscard]] Result<std::uint64_t> DataVersion();
    // The same promise at a fraction of the cost, for readers that ask with
    // every request: no lock and no statement. Only while the file keeps a
    // rollback journal (the default); nullopt otherwise, and DataVersion
    // answers instead. Its numbers never equal DataVersion's.
    [[nodiscard]] std::optional<std::uint64_t> ChangeStamp() const;

    // The podcast whose slug is `slug` with its episodes public at `now`
    // (Unix seconds), both read in one read transaction, so the pair is
    // never half old and half new.
    [[nodiscard]] Result<ShowFeed> FeedOf(std::string_view slug, std::int64_t now);
    // The podcast of user `user_id`, slug or none, with every episode
    // (drafts and scheduled ones too), read the same way.
    [[nodiscard]] Result<ShowFeed> ShowOf(std::int64_t user_id);
    // Which shows changed after revision `since`: every write to a user's
    // row or to an episode's gives its show a new revision, also when
    // another program writes the file.
    [[nodiscard]] Result<ShowChanges> ShowsChangedSince(std::int64_t since);

    // The query plan (EXPLAIN QUERY PLAN, one step a line) of every
    // statement the connection keeps prepared, by its SQL: what tests read to
    // see that each request's queries go by an index.
    [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> QueryPlans();

    // Download statistics (stats.cpp).
    // Every episode that has audio, of every podcast.
    [[nodiscard]] Result<std::vector<Episode>> ListAudioEpisodes();
    // Adds the batch to the stored counts in one transaction: all or nothing.
    [[nodiscard]] Result<void> AddStatistics(const StatisticsBatch& batch);
    // Every day with counts of the user's current episodes, oldest first.
    [[nodiscard]] Result<std::vector<EpisodeDayCount>> EpisodeDays(std::int64_t user_id);
    // The podcast's listeners by day, from `first_day` on.
    [[nodiscard]] Result<std::vector<PodcastDayCount>> PodcastDays(std::int64_t user_id,
                                                                   std::string_view first_day);
    // Downloads by application from `first_day` on, most first.
    [[nodiscard]] Result<std::vector<AppTotal>>
    TopApps(std::int64_t user_id, std::string_view first_day, std::int64_t limit);
    // The export: each of the user's episodes' days with a download, by day then episode.
    [[nodiscard]] Result<std::vector<DownloadLine>> DownloadLines(std::int64_t user_id);

    // The podcaster's pages and the download catalogue (episode_pages.cpp):
    // each reads what one page or one file needs, never every episode.

    // `limit` of the podcast's episodes from `offset` on, newest first (of
    // two at the same time, the later made first).
    [[nodiscard]] Result<std::vector<Episode>>
    EpisodePage(std::int64_t user_id, std::int64_t limit, std::int64_t offset);
    [[nodiscard]] Result<std::int64_t> CountEpisodes(std::int64_t user_id);

    // The whole podcast's counts of one UTC day, deleted episodes' included.
    struct ShowDay {
        std::string Day;
        std::int64_t Downloads = 0;
        std::int64_t EarlyDownloads = 0;
        std::int64_t BotHits = 0;
    };

    // Each day from `first_day` on that has counts, oldest first.
    [[nodiscard]] Result<std::vector<ShowDay>> ShowDays(std::int64_t user_id,
                                                        std::string_view first_day);

    // One episode's downloads from its publication day on: on that day, in
    // the 7 and the 30 days from it, and in all.
    struct LaunchDay {
        std::int64_t EpisodeID = 0;
        std::string Day; // the UTC day of publication, "2026-12-13"
    };

    struct EpisodeSums {
        std::int64_t EpisodeID = 0;
        std::int64_t FirstDay = 0;
        std::int64_t FirstWeek = 0;
        std::int64_t FirstMonth = 0;
        std::int64_t AllTime = 0;
    };

    [[nodiscard]] Result<std::vector<EpisodeSums>>
    EpisodeDownloadSums(const std::vector<LaunchDay>& episodes);
    // The listed episodes' counts from `first_day` on, by episode, then day.
    [[nodiscard]] Result<std::vector<EpisodeDayCount>>
    RecentEpisodeDays(const std::vector<std::int64_t>& episode_ids, std::string_view first_day);

    // The newest episode whose audio is this upload path ("audio/…"); NotFound if none.
    [[nodiscard]] Result<Episode> EpisodeByAudioPath(std::string_view audio_path);
    // Episodes whose audio path starts with `prefix`, newest first, at most
    // `limit`: for a path known only by its beginning and its hash.
    [[nodiscard]] Result<std::vector<Episode>> EpisodesByAudioPathPrefix(std::string_view prefix,
                                                                         std::int64_t limit);

    // The statements the methods above run on `episodes`, for a check of
    // their query plans.
    [[nodiscard]] static std::vector<std::string_view> PageQueries();

    // Imports (imports.cpp).
    [[nodiscard]] Result<std::int64_t>
    CreateImportJob(std::int64_t user_id, std::string_view source_kind, std::string_view source);
    [[nodiscard]] Result<ImportJob> GetImportJob(std::int64_t id);
    // The user's newest import; NotFound when there was none.
    [[nodiscard]] Result<ImportJob> LatestImportJob(std::int64_t user_id);
    // Every job still queued or running, oldest first: what a start resumes.
    [[nodiscard]] Result<std::vector<ImportJob>> UnfinishedImportJobs();
    [[nodiscard]] Result<void>
    SetImportJobState(std::int64_t id, std::string_view state, std::string_view message);
    // Stores the items and marks the job running, in one transaction, unless
    // the job was cancelled meanwhile (then nothing is stored: false).
    [[nodiscard]] Result<bool> StartImportItems(std::int64_t job_id,
                                                const std::vector<ImportItem>& items);
    [[nodiscard]] Result<std::vector<ImportItem>> ImportItems(std::int64_t job_id);
    // Writes the item's state, attempts, bytes, total, validator and reason.
    [[nodiscard]] Result<void> UpdateImportItem(const ImportItem& item);
    // Creates each item's episode with its files and facts and marks the
    // item done, all in one transaction: a stop in between can never make
    // an episode twice, and a batch of items costs one commit.
    [[nodiscard]] Result<void> CompleteImportItems(std::int64_t user_id,
                                                   const std::vector<CompletedImport>& completed);
    // Failed items back to waiting with no attempts; the job runs again when
    // there was one. How many went back.
    [[nodiscard]] Result<std::int64_t> RetryFailedImportItems(std::int64_t job_id);
    // The job and every item not done yet cancelled.
    [[nodiscard]] Result<void> CancelImportJob(std::int64_t job_id);
    // The guids of the user's episodes, and of items of the user's unfinished
    // imports: what a new import leaves out.
    [[nodiscard]] Result<std::vector<std::string>> KnownGUIDs(std::int64_t user_id);
    // Replaces the show's lasting identity: an imported show keeps its own.
    [[nodiscard]] Result<void> ReplacePodcastGUID(std::int64_t user_id, std::string_view guid);
    [[nodiscard]] Result<void> SetMovedHere(std::int64_t user_id, bool moved_here);

    // Upload paths (media_paths.cpp).
    // Whether any row names `upload_path`, spelt exactly so: an episode's
    // audio, image, chapters or transcript, or a podcast's cover.
    [[nodiscard]] Result<bool> MediaPathNamed(std::string_view upload_path);
    // Calls `each` with every non-empty upload path a row names (a path may
    // come more than once), reading a few hundred rows per hold of the lock.
    [[nodiscard]] Result<void> EachMediaPath(const std::function<void(std::string_view)>& each);

    // One-time links (tokens.cpp), each known only by the hash of its token;
    // times are Unix seconds. A token is live while unused and before it expires.
    // `user_id` names the account a reset is for; 0 for an invitation.
    [[nodiscard]] Result<void> AddOneTimeToken(TokenPurpose purpose,
                                               std::string_view token_hash,
                                               std::int64_t user_id,
                                               std::int64_t expires_at);
    // The account a live token is for (0 for an invitation); NotFound when
    // no live token has this hash and purpose.
    [[nodiscard]] Result<std::int64_t>
    LiveToken(TokenPurpose purpose, std::string_view token_hash, std::int64_t now);
    // Uses a live invitation and creates the account in one transaction: a
    // refused account (Duplicate, …) leaves the invitation unused, and an
    // invitation used or expired (NotFound) creates nothing.
    [[nodiscard]] Result<std::int64_t> CreateInvitedUser(std::string_view email,
                                                         std::string_view password_hash,
                                                         std::string_view token_hash,
                                                         std::int64_t now);
    // Uses a live reset token, sets its account's password and ends every
    // kept session of the account in one transaction; the account's id, or
    // NotFound when the token is not live.
    [[nodiscard]] Result<std::int64_t>
    ResetPassword(std::string_view token_hash, std::string_view password_hash, std::int64_t now);
    // Every account, oldest first.
    [[nodiscard]] Result<std::vector<UserSummary>> UserSummaries();

    // Slugs once used (slugs.cpp): every slug an account has published under
    // stays with it while the account exists.
    // The current slug of the account that published under `slug` before and
    // now publishes under another one; NotFound when no account holds
    // `slug`, or its holder has no other slug now.
    [[nodiscard]] Result<std::string> SlugMovedTo(std::string_view slug);

    // The podcaster's own account (accounts.cpp).
    // Duplicate when another account has the address.
    [[nodiscard]] Result<void> ChangeEmail(std::int64_t user_id, std::string_view email);
    // The new hash and the end of every kept session of the account but the
    // one whose token hashes to `keep_session_hash`, in one transaction.
    [[nodiscard]] Result<void> ChangePasswordHash(std::int64_t user_id,
                                                  std::string_view password_hash,
                                                  std::string_view keep_session_hash = {});
    // Every upload path the account's rows name (its episodes' audio and
    // images, its cover) that no row of another account names, each once.
    [[nodiscard]] Result<std::vector<std::string>> AccountMediaPaths(std::int64_t user_id);
    // In one transaction: the account's episodes, their and the podcast's
    // statistics, its kept sessions, and the user row; every slug it held stays held, by no
    // account. All or nothing.
    [[nodiscard]] Result<void> DeleteAccount(std::int64_t user_id);
    // Whether `slug` was held by an account that was deleted.
    [[nodiscard]] Result<bool> SlugRetired(std::string_view slug);
    // Stored media of one account (media_paths.cpp): the sum of its episodes'
    // audio sizes and the image paths its rows name, each once.
    [[nodiscard]] Result<MediaUsage> AccountMediaUsage(std::int64_t user_id);

    // Sessions kept past a restart (sessions.cpp), each known only by the
    // hash of its token; times are Unix seconds.
    [[nodiscard]] Result<void> AddPersistentSession(std::string_view token_hash,
                                                    std::int64_t user_id,
                                                    std::int64_t expires_at);
    // Every session that is still live at `now`.
    [[nodiscard]] Result<std::vector<PersistentSession>> LivePersistentSessions(std::int64_t now);
    // Ending a session that is not kept is no error.
    [[nodiscard]] Result<void> DeletePersistentSession(std::string_view token_hash);
    // Every kept session of the account but the one of `keep_hash` ("" keeps none).
    [[nodiscard]] Result<void> DeleteUserPersistentSessions(std::int64_t user_id,
                                                            std::string_view keep_hash = {});
    // Removes the sessions expired at `now`; how many went.
    [[nodiscard]] Result<std::int64_t> DeleteExpiredPersistentSessions(std::int64_t now);

private:
    Store(std::unique_ptr<Database> db, const std::string& path);
    [[nodiscard]] Result<void> migrate(const std::string& path,
                                       std::chrono::milliseconds busy_timeout);
    [[nodiscard]] Result<void> upgrade(const std::string& path,
                                       std::chrono::milliseconds busy_timeout);
    [[nodiscard]] Result<void> readTogether(const std::function<Result<void>()>& read);
    // The credits of users and episodes, read where the caller holds the lock.
    [[nodiscard]] Result<void> readCredits(User& user);
    // The show's credits and its episodes' guests, read into `feed`.
    [[nodiscard]] Result<void> withCredits(ShowFeed& feed);
    [[nodiscard]] Result<void> readGuests(Episode& episode);
    [[nodiscard]] Result<void> readShowGuests(std::int64_t user_id, std::vector<Episode>& episodes);
    [[nodiscard]] Result<void> writeGuests(const Episode& owner, const std::vector<Person>& guests);
    // One chunk of `sql` (id, then `path_columns` paths) after id `after`:
    // the last id read, `after` when there were no more rows.
    [[nodiscard]] Result<std::int64_t>
    mediaPathChunk(std::string_view sql,
                   int path_columns,
                   std::int64_t after,
                   const std::function<void(std::string_view)>& each);

    std::mutex mutex_; // the one connection runs one statement at a time
    // Read without the lock, for the store's whole life (Close leaves it);
    // declared before db_, so it closes after the connection does.
    const std::unique_ptr<const DatabaseHeader> header_;
    std::unique_ptr<Database> db_;
};

} // namespace store
