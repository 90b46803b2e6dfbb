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
    // Upload paths of the episode's chapters ("chapters/….json") and
    // transcript ("transcripts/….vtt" or ".srt"); "" for none.
    std::string ChaptersPath;
    std::string TranscriptPath;
    // Read by GetEpisode and FeedOf; the other listings leave them empty.
    std::vector<Person> Guests;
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

// A podcast and its episodes, newest first, read as of one moment.
struct ShowFeed {
    User Owner;
    std::vector<Episode> Episodes;
};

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
    [[nodiscard]] Result<bool> SlugTaken(std::string_view slug, std::int64_t exclude_user_id);
    [[nodiscard]] Result<void> UpdateUserPodcast(std::int64_t user_id,
                                                 std::string_view title,
                                                 std::string_view slug,
                                                 std::string_view image,
                                                 std::string_view author);
    [[nodiscard]] Result<void> UpdatePodcastDetails(std::int64_t user_id,
                                                    const PodcastDetails& details);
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

    // The podcast whose slug is `slug` with its episodes, both read in one
    // read transaction, so the pair is never half old and half new.
    [[nodiscard]] Result<ShowFeed> FeedOf(std::string_view slug);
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

    // Upload paths (media_paths.cpp).
    // Whether any row names `upload_path`, spelt exactly so: an episode's
    // audio, image, chapters or transcript, or a podcast's cover.
    [[nodiscard]] Result<bool> MediaPathNamed(std::string_view upload_path);
    // Calls `each` with every non-empty upload path a row names (a path may
    // come more than once), reading a few hundred rows per hold of the lock.
    [[nodiscard]] Result<void> EachMediaPath(const std::function<void(std::string_view)>& each);

private:
    Store(std::unique_ptr<Database> db, const std::string& path);
    [[nodiscard]] Result<void> migrate(const std::string& path,
                                       std::chrono::milliseconds busy_timeout);
    [[nodiscard]] Result<void> upgrade(const std::string& path,
                                       std::chrono::milliseconds busy_timeout);
    [[nodiscard]] Result<void> readTogether(const std::function<Result<void>()>& read);
    // The credits of users and episodes, read where the caller holds the lock.
    [[nodiscard]] Result<void> readCredits(User& user);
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
