#include "store/store.hpp"

#include "store/sqlite.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace store {

namespace {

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

constexpr std::string_view kInsertUser = "INSERT INTO users (email, password_hash) VALUES (?, ?)";
constexpr std::string_view kUserByEmail =
    "SELECT id, email, password_hash, podcast_title, podcast_slug, podcast_image, "
    "podcast_author, created_at FROM users WHERE email = ?";
constexpr std::string_view kUserByID =
    "SELECT id, email, password_hash, podcast_title, podcast_slug, podcast_image, "
    "podcast_author, created_at FROM users WHERE id = ?";
constexpr std::string_view kUserBySlug =
    "SELECT id, email, password_hash, podcast_title, podcast_slug, podcast_image, "
    "podcast_author, created_at FROM users WHERE podcast_slug = ?";
constexpr std::string_view kSlugTaken = "SELECT id FROM users WHERE podcast_slug = ? AND id != ?";
constexpr std::string_view kUpdateUserPodcast =
    "UPDATE users SET podcast_title=?, podcast_slug=?, podcast_image=?, podcast_author=? "
    "WHERE id=?";
constexpr std::string_view kListEpisodes =
    "SELECT id, user_id, title, description, audio_path, image_path, published_at, created_at "
    "FROM episodes WHERE user_id = ? ORDER BY published_at DESC";
constexpr std::string_view kEpisodeByID =
    "SELECT id, user_id, title, description, audio_path, image_path, published_at, created_at "
    "FROM episodes WHERE id = ?";
constexpr std::string_view kInsertEpisode =
    "INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateEpisode =
    "UPDATE episodes SET title=?, description=?, audio_path=?, image_path=?, published_at=? "
    "WHERE id=?";
constexpr std::string_view kDeleteEpisode = "DELETE FROM episodes WHERE id = ?";
// The cheapest read of the main file: it opens a read transaction, which is
// when the engine notices commits by other connections.
constexpr std::string_view kTouch = "SELECT 1 FROM users WHERE id = 0";

// Unix seconds of 0000-01-01 and 9999-12-31 23:59:59: the years the stored text can carry.
constexpr std::int64_t kEarliestSeconds = -62167219200;
constexpr std::int64_t kLatestSeconds = 253402300799;

Error notFound() {
    return Error{Error::Kind::NotFound, "sql: no rows in result set"};
}

Error closed() {
    return Error{Error::Kind::Engine, "sql: database is closed"};
}

// Keeps an error message readable when a column holds a large text.
std::string shortened(std::string_view text) {
    constexpr std::size_t kLimit = 64;
    if (text.size() <= kLimit) {
        return std::string(text);
    }
    return std::string(text.substr(0, kLimit)) + "...";
}

bool isTimeDeclaration(std::string_view declared) {
    std::string lower(declared);
    std::ranges::transform(
        lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "date" || lower == "datetime" || lower == "timestamp";
}

// Times are read by the column's declared type, as the engine keeps no time type of its own.
Result<Time> readTime(const Statement& row, int column) {
    const std::string_view name = row.ColumnName(column);
    if (!isTimeDeclaration(row.ColumnDeclType(column))) {
        return std::unexpected(Error{Error::Kind::Engine,
                                     fmt::format("column \"{}\" is declared \"{}\", not as a time",
                                                 name,
                                                 row.ColumnDeclType(column))});
    }
    switch (row.ColumnKind(column)) {
    case ColumnType::Text: {
        const std::string text = row.ColumnText(column);
        if (std::optional<Time> time = ParseTimeText(text)) {
            return *std::move(time);
        }
        return std::unexpected(Error{
            Error::Kind::Engine,
            fmt::format("column \"{}\": unsupported time text \"{}\"", name, shortened(text))});
    }
    case ColumnType::Integer: {
        // Other tools store times as Unix seconds too; the range keeps civil dates sane.
        const std::int64_t seconds = row.ColumnInt64(column);
        if (seconds >= kEarliestSeconds && seconds <= kLatestSeconds) {
            return Utc(seconds);
        }
        return std::unexpected(
            Error{Error::Kind::Engine,
                  fmt::format("column \"{}\": time {} out of range", name, seconds)});
    }
    default:
        return std::unexpected(
            Error{Error::Kind::Engine, fmt::format("column \"{}\": unsupported time value", name)});
    }
}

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
    return episode;
}

Result<void> bindOne(Statement& statement, int index, std::string_view value) {
    return statement.BindText(index, value);
}

Result<void> bindOne(Statement& statement, int index, std::int64_t value) {
    return statement.BindInt64(index, value);
}

// Binds the arguments to the parameters 1, 2, … in order, stopping at the first failure.
template <class... Args>
Result<void> bindAll(Statement& statement, const Args&... args) {
    Result<void> result;
    int index = 0;
    ((result = result ? bindOne(statement, ++index, args) : result), ...);
    return result;
}

template <class... Args>
Result<Statement> prepare(Database* db, std::string_view sql, const Args&... args) {
    if (db == nullptr || !db->IsOpen()) {
        return std::unexpected(closed());
    }
    Result<Statement> statement = db->Prepare(sql);
    if (!statement) {
        return statement;
    }
    if (Result<void> bound = bindAll(*statement, args...); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return statement;
}

// Runs a statement that returns no rows.
template <class... Args>
Result<void> execute(Database* db, std::string_view sql, const Args&... args) {
    Result<Statement> statement = prepare(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Result<bool> stepped = statement->Step();
    if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    return {};
}

template <class... Args>
Result<std::int64_t> insert(Database* db, std::string_view sql, const Args&... args) {
    if (Result<void> done = execute(db, sql, args...); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return db->LastInsertRowid();
}

// The first row of the query, read by `read`, or the not-found error.
template <class Read, class... Args>
auto queryOne(Database* db, Read read, std::string_view sql, const Args&... args)
    -> decltype(read(std::declval<const Statement&>())) {
    Result<Statement> statement = prepare(db, sql, args...);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Result<bool> has_row = statement->Step();
    if (!has_row) {
        return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) {
        return std::unexpected(notFound());
    }
    return read(*statement);
}

} // namespace

Store::Store(std::unique_ptr<Database> db)
    : db_(std::move(db)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::New(const std::string& path,
                                          std::chrono::milliseconds busy_timeout) {
    Result<std::unique_ptr<Database>> db = Database::Open(path, busy_timeout);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }
    std::unique_ptr<Store> store(new Store(*std::move(db)));
    if (Result<void> migrated = store->migrate(); !migrated) {
        return std::unexpected(std::move(migrated.error()));
    }
    return store;
}

Result<void> Store::migrate() {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr || !db_->IsOpen()) {
        return std::unexpected(closed());
    }
    return db_->Exec(kSchema);
}

Result<void> Store::Close() {
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr) {
        return {};
    }
    touch_.reset(); // an open statement would keep the connection from closing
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
    return queryOne(db_.get(), readUser, kUserByID, id);
}

Result<User> Store::UserBySlug(std::string_view slug) {
    const std::lock_guard lock(mutex_);
    return queryOne(db_.get(), readUser, kUserBySlug, slug);
}

Result<bool> Store::SlugTaken(std::string_view slug, std::int64_t exclude_user_id) {
    const std::lock_guard lock(mutex_);
    Result<std::int64_t> id = queryOne(
        db_.get(),
        [](const Statement& row) -> Result<std::int64_t> { return row.ColumnInt64(0); },
        kSlugTaken,
        slug,
        exclude_user_id);
    if (id) {
        return true;
    }
    if (id.error().not_found()) {
        return false;
    }
    return std::unexpected(std::move(id.error()));
}

Result<void> Store::UpdateUserPodcast(std::int64_t user_id,
                                      std::string_view title,
                                      std::string_view slug,
                                      std::string_view image,
                                      std::string_view author) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kUpdateUserPodcast, title, slug, image, author, user_id);
}

// Holds the connection until every row is read, so the caller gets a complete list.
Result<std::vector<Episode>> Store::ListEpisodes(std::int64_t user_id) {
    const std::lock_guard lock(mutex_);
    Result<Statement> statement = prepare(db_.get(), kListEpisodes, user_id);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<Episode> episodes;
    while (true) {
        Result<bool> has_row = statement->Step();
        if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
        }
        if (!*has_row) {
            return episodes;
        }
        Result<Episode> episode = readEpisode(*statement);
        if (!episode) {
            return std::unexpected(std::move(episode.error()));
        }
        episodes.push_back(*std::move(episode));
    }
}

Result<Episode> Store::GetEpisode(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return queryOne(db_.get(), readEpisode, kEpisodeByID, id);
}

Result<std::int64_t> Store::CreateEpisode(std::int64_t user_id,
                                          std::string_view title,
                                          std::string_view description,
                                          std::string_view audio_path,
                                          std::string_view image_path,
                                          const Time& published_at) {
    const std::string published_text = FormatTimeText(published_at);
    const std::lock_guard lock(mutex_);
    return insert(db_.get(),
                  kInsertEpisode,
                  user_id,
                  title,
                  description,
                  audio_path,
                  image_path,
                  std::string_view(published_text));
}

Result<void> Store::UpdateEpisode(std::int64_t id,
                                  std::string_view title,
                                  std::string_view description,
                                  std::string_view audio_path,
                                  std::string_view image_path,
                                  const Time& published_at) {
    const std::string published_text = FormatTimeText(published_at);
    const std::lock_guard lock(mutex_);
    return execute(db_.get(),
                   kUpdateEpisode,
                   title,
                   description,
                   audio_path,
                   image_path,
                   std::string_view(published_text),
                   id);
}

Result<void> Store::DeleteEpisode(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return execute(db_.get(), kDeleteEpisode, id);
}

Result<std::uint64_t> Store::DataVersion() {
    const std::lock_guard lock(mutex_);
    if (!touch_) {
        Result<Statement> statement = prepare(db_.get(), kTouch);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        touch_ = std::make_unique<Statement>(std::move(*statement));
    }
    // Read the counter while the statement holds the read transaction open.
    Result<bool> stepped = touch_->Step();
    Result<std::uint32_t> file_version =
        stepped ? db_->FileDataVersion() : std::unexpected(std::move(stepped.error()));
    touch_->Reset();
    if (!file_version) {
        return std::unexpected(std::move(file_version.error()));
    }
    return *file_version;
}

} // namespace store
