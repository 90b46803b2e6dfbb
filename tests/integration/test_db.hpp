// The server's database written and read behind its back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace itest {

// The schema version the server upgrades every database to: its last
// upgrade step, as "PRAGMA user_version" reads it.
inline constexpr const char* kSchemaVersion = "14";

struct UserRow {
    std::string email = "podcaster@example.com";
    std::string password_hash = "not-a-bcrypt-hash";
    std::string podcast_title;
    std::string podcast_slug;
    std::string podcast_image;
    std::string podcast_author;
};

struct EpisodeRow {
    std::int64_t user_id = 0;
    std::string title = "Episode";
    std::string description;
    std::string audio_path;
    std::string image_path;
    std::string published_at = "2026-07-08 09:30:00 +0000 UTC";
};

// A second connection to the server's database file; closed on destruction.
// Failures fail the test.
class TestDb {
public:
    explicit TestDb(const std::filesystem::path& path);
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    ~TestDb();

    std::int64_t insert_user(const UserRow& row);
    std::int64_t insert_episode(const EpisodeRow& row);
    void exec(std::string_view sql);
    // What the database says refusing `sql`; "" when it ran.
    [[nodiscard]] std::string refusal(std::string_view sql);
    // Every row of the query, each column as text ("" for NULL).
    [[nodiscard]] std::vector<std::vector<std::string>> rows(std::string_view sql);
    // The first column of the first row, or nothing.
    [[nodiscard]] std::optional<std::string> scalar(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
};

} // namespace itest
