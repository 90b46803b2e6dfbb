// The only door to the database: one SQLite connection, one statement at a time.
#pragma once

#include "store/time_text.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class Database;
class Statement;

struct Error {
    // Unavailable: the database was held by another program past the busy
    // time-out, or could not be read or written at all; trying again may work.
    // Duplicate: a UNIQUE (or primary key) constraint refused the row.
    enum class Kind { NotFound, Engine, Unavailable, Duplicate };
    Kind kind = Kind::Engine;
    std::string message;

    [[nodiscard]] bool not_found() const { return kind == Kind::NotFound; }

    [[nodiscard]] bool duplicate() const { return kind == Kind::Duplicate; }

    [[nodiscard]] bool unavailable() const { return kind == Kind::Unavailable; }
};

template <class T>
using Result = std::expected<T, Error>;

struct User {
    std::int64_t ID = 0;
    std::string Email;
    std::string PasswordHash;
    std::string PodcastTitle;
    std::string PodcastSlug;
    std::string PodcastImage;
    std::string PodcastAuthor;
    Time CreatedAt;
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
};

class Store {
public:
    // How long a statement waits for another program holding the database
    // (a backup, the sqlite3 shell) before it fails as Unavailable.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};

    // Opens (creating when missing) the database file and creates the tables.
    [[nodiscard]] static Result<std::unique_ptr<Store>>
    New(const std::string& path, std::chrono::milliseconds busy_timeout = kBusyTimeout);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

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

    [[nodiscard]] Result<std::vector<Episode>> ListEpisodes(std::int64_t user_id);
    [[nodiscard]] Result<Episode> GetEpisode(std::int64_t id);
    [[nodiscard]] Result<std::int64_t> CreateEpisode(std::int64_t user_id,
                                                     std::string_view title,
                                                     std::string_view description,
                                                     std::string_view audio_path,
                                                     std::string_view image_path,
                                                     const Time& published_at);
    [[nodiscard]] Result<void> UpdateEpisode(std::int64_t id,
                                             std::string_view title,
                                             std::string_view description,
                                             std::string_view audio_path,
                                             std::string_view image_path,
                                             const Time& published_at);
    [[nodiscard]] Result<void> DeleteEpisode(std::int64_t id);

    // A number that changes whenever the database changes, through this store
    // or through another program writing the same file: lets readers keep
    // results derived from the data until it changes.
    [[nodiscard]] Result<std::uint64_t> DataVersion();

private:
    explicit Store(std::unique_ptr<Database> db);
    [[nodiscard]] Result<void> migrate();

    std::mutex mutex_; // the one connection runs one statement at a time
    std::unique_ptr<Database> db_;
    // Kept prepared: readers of DataVersion ask it with every feed request.
    std::unique_ptr<Statement> touch_;
};

} // namespace store
