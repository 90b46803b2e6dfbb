/*
 * Runs the store against real SQLite files: the schema it creates, its reads, writes and errors,
 * the upgrade of older files and the separate statistics file. The base fixture gives a test its
 * own directory and an open store, while raw connections to the same path play another program,
 * look at stored text or build an old file. Tests of upgrades and moved counts close the store,
 * rewrite the file, then reopen it so that the store's opening code does the work. Later tests
 * check query plans, daily totals and the feed against worked expectations.
 */
#include "store/store.hpp"

#include "store/stats_schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using store::Store;
using store::Time;

constexpr std::int64_t kJuly8 = 1783503000; // 2026-07-08 09:30:00 UTC

// A fresh directory per test, removed afterwards.
class StoreTest : public ::testing::Test {
protected:
    // The directory name joins the suite, the test and the process id, so tests running at the
    // same time in several processes don't open each other's files. The suite name also keeps
    // derived fixtures apart from this one.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ =
            fs::temp_directory_path() / (std::string("echomill_store_") + info->test_suite_name() +
                                         "_" + info->name() + "_" + std::to_string(::getpid()));
        // Process ids come round again, so a run that was killed may have left a directory of this
        // very name. Clearing it first keeps old rows out of the test; removing a path that
        // doesn't exist is no error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "echomill.db").string();
        // A failed opening leaves null here and is only recorded, so the test body still runs.
        // That is why tests that reopen the file assert that store_ isn't null before using it.
        store_ = open();
    }

    void TearDown() override {
        // The store goes before its directory, so that its connections are closed while their
        // files still exist.
        store_.reset();
        fs::remove_all(dir_);
    }

    // Opens the file at path_, creating it when it is missing. It uses EXPECT because gtest's
    // ASSERT macros return without a value and so can't stand in a function that returns one; a
    // failure is recorded and the caller gets null. Tests call it again after resetting store_ to
    // see what a second start does.
    std::unique_ptr<Store> open() {
        auto opened = Store::New(path_);
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
        return opened ? std::move(*opened) : nullptr;
    }

    // Returns the new row's id, or 0 after recording a failure. AUTOINCREMENT ids start at 1, so 0
    // matches no user in the calls that follow. In a fresh file the first user gets id 1, which
    // several raw SQL texts below count on.
    std::int64_t user(const std::string& email) {
        auto id = store_->CreateUser(email, "$2a$10$hash");
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
        return id.value_or(0);
    }

    // Gives every episode the same non-empty audio path, so rows made here count as having audio
    // but have no known size or duration. Tests that need an empty path, real facts or a draft
    // call CreateEpisode themselves.
    std::int64_t episode(std::int64_t user_id, const std::string& title, const Time& published) {
        auto id = store_->CreateEpisode(user_id, title, "", "audio/a.mp3", "", published);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
        return id.value_or(0);
    }

    // Another tool working on the same file, beside the store's own connection.
    void rawSql(const std::string& sql) {
        // A new connection is opened for each call and closed at its end, so it sees only what was
        // committed to the file. Opening creates a missing file, which the upgrade tests use to
        // build one from nothing. No busy timeout is set, so a lock held by the store makes the
        // call fail at once instead of waiting.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        // sqlite3_exec runs the statements between the semicolons in turn and stops at the first
        // error, so one call can build a whole schema with its rows.
        const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        // The message belongs to SQLite: it is copied before being freed, and the result is
        // asserted only after the close, so that a failing statement doesn't leave the connection
        // open behind it.
        const std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(code, SQLITE_OK) << text;
    }

    // Reads the first column of the first row as text, from the main file unless another is named.
    // Numbers come back converted, so a count is compared with "0". A NULL, an empty result and a
    // failed query all give "", so a query is best written to return something when it succeeds,
    // as the count(*) ones do.
    std::string rawText(const std::string& sql, const std::string& file = {}) {
        sqlite3* db = nullptr;
        std::string text;
        if (sqlite3_open((file.empty() ? path_ : file).c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                // The text belongs to the statement and is gone once that is finalized, so it is
                // copied here.
                const auto* value = sqlite3_column_text(statement, 0);
                text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
            }
            // Finalizing comes before closing because sqlite3_close refuses while a statement is
            // alive. A null statement, left by a failed prepare or open, is accepted and does
            // nothing, so the failures need no branch of their own.
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return text;
    }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<Store> store_;
};

// A column as SQLite reports it (PRAGMA table_info), not as the schema text spells it.
struct ColumnCase {
    std::string name;
    std::string type;
    // True only where NOT NULL was declared. SQLite reports the integer ids as nullable although
    // they are primary keys, so those rows say false here and true for the key.
    bool not_null;
    std::string default_value; // as SQL text, "" for none
    bool primary_key;
};

// Writes one column as a line of text, for example "email TEXT not-null" or "created_at DATETIME
// not-null default=CURRENT_TIMESTAMP". The query in the test below builds the same spelling in
// SQL, so the two must change together. Comparing texts shows a wrong column by name and position
// in the failure message.
std::string describe(const ColumnCase& c) {
    return c.name + " " + c.type + (c.not_null ? " not-null" : "") +
           (c.default_value.empty() ? "" : " default=" + c.default_value) +
           (c.primary_key ? " primary-key" : "");
}

// The original columns first, in their order, then the ones the upgrade adds.
TEST_F(StoreTest, CreatesTablesWithTheDeclaredColumnsInOrder) {
    ASSERT_NE(store_, nullptr);
    // Position counts as well as content. ALTER TABLE can only append a column, so a new one
    // belongs at the end of its table's list; put in the middle, it would not match a file that
    // was upgraded.
    const std::vector<std::pair<std::string, std::vector<ColumnCase>>> tables = {
        {"users",
         {
             {"id", "INTEGER", false, "", true},
             {"email", "TEXT", true, "", false},
             {"password_hash", "TEXT", true, "", false},
             {"podcast_title", "TEXT", true, "''", false},
             {"podcast_slug", "TEXT", true, "''", false},
             {"podcast_image", "TEXT", true, "''", false},
             {"podcast_author", "TEXT", true, "''", false},
             {"created_at", "DATETIME", true, "CURRENT_TIMESTAMP", false},
             {"podcast_description", "TEXT", true, "''", false},
             {"podcast_language", "TEXT", true, "''", false},
             {"podcast_category", "TEXT", true, "''", false},
             {"podcast_subcategory", "TEXT", true, "''", false},
             {"podcast_explicit", "INTEGER", true, "0", false},
             {"podcast_owner_email", "TEXT", true, "''", false},
             {"podcast_type", "TEXT", true, "''", false},
             {"podcast_copyright", "TEXT", true, "''", false},
             {"podcast_guid", "TEXT", true, "''", false},
             {"podcast_moved_to", "TEXT", true, "''", false},
             {"podcast_moved_at", "DATETIME", false, "", false},
             {"podcast_locked", "INTEGER", true, "0", false},
             {"podcast_time_zone", "TEXT", true, "''", false},
             {"public_page", "INTEGER", true, "1", false},
             {"link_apple_podcasts", "TEXT", true, "''", false},
             {"link_spotify", "TEXT", true, "''", false},
             {"link_youtube_music", "TEXT", true, "''", false},
             {"link_pocket_casts", "TEXT", true, "''", false},
             {"link_overcast", "TEXT", true, "''", false},
             {"link_other_label", "TEXT", true, "''", false},
             {"link_other_url", "TEXT", true, "''", false},
             {"podcast_moved_here", "INTEGER", true, "0", false},
         }},
        {"episodes",
         {
             {"id", "INTEGER", false, "", true},
             {"user_id", "INTEGER", true, "", false},
             {"title", "TEXT", true, "", false},
             {"description", "TEXT", true, "''", false},
             {"audio_path", "TEXT", true, "''", false},
             {"image_path", "TEXT", true, "''", false},
             {"published_at", "DATETIME", true, "CURRENT_TIMESTAMP", false},
             {"created_at", "DATETIME", true, "CURRENT_TIMESTAMP", false},
             {"guid", "TEXT", true, "''", false},
             {"episode_number", "INTEGER", true, "0", false},
             {"season_number", "INTEGER", true, "0", false},
             {"episode_type", "TEXT", true, "''", false},
             {"explicit", "TEXT", true, "''", false},
             {"audio_size", "INTEGER", false, "", false},
             {"audio_duration", "INTEGER", false, "", false},
             {"audio_type", "TEXT", true, "''", false},
             {"draft", "INTEGER", true, "0", false},
             {"chapters_path", "TEXT", true, "''", false},
             {"transcript_path", "TEXT", true, "''", false},
         }},
        {"podcast_slugs",
         {
             {"slug", "TEXT", true, "", true},
             {"user_id", "INTEGER", true, "", false},
         }},
    };
    // Builds the expected lines and the reported ones with a newline after each column, then
    // compares the whole tables at once, so a missing, extra or misplaced column fails as surely
    // as a wrong type.
    for (const auto& [table, columns] : tables) {
        std::string expected;
        for (const ColumnCase& column : columns) {
            expected += describe(column) + "\n";
        }
        // The column's default needs the IS NULL test because joining NULL with || gives NULL, and
        // group_concat would then drop the whole column from the report. The newline is added to
        // each piece and the separator is empty, so the last line ends like the others.
        const std::string reported = rawText(
            "SELECT group_concat(name || ' ' || type || iif(\"notnull\", ' not-null', '') || "
            "iif(dflt_value IS NULL, '', ' default=' || dflt_value) || "
            "iif(pk, ' primary-key', '') || char(10), '') FROM pragma_table_info('" +
            table + "')");
        EXPECT_EQ(reported, expected) << table;
    }
    // The keys the column list does not show: the unique e-mail, the owner of
    // each episode, and AUTOINCREMENT's never-reused ids.
    EXPECT_EQ(rawText("SELECT group_concat(info.name) FROM pragma_index_list('users') AS list, "
                      "pragma_index_info(list.name) AS info WHERE list.\"unique\""),
              "email");
    EXPECT_EQ(rawText("SELECT \"from\" || '->' || \"table\" || '.' || \"to\" "
                      "FROM pragma_foreign_key_list('episodes')"),
              "user_id->users.id");
    // Nothing beyond the two tables and the credits, what UNIQUE, AUTOINCREMENT
    // and primary keys bring with them, the indexes, the shows' revisions and
    // the slugs once used with the triggers that keep them, the one-time
    // links' hashes, the kept sessions' hashes, and the imports' jobs and
    // items; the download counts live in a file of their own.
    EXPECT_EQ(
        rawText("SELECT group_concat(type || ' ' || name, ',') FROM (SELECT type, name "
                "FROM sqlite_master ORDER BY name)"),
        "table credited_people,trigger credited_people_deleted,trigger credited_people_inserted,"
        "trigger episode_guests_deleted,"
        "table episodes,index episodes_by_audio_path,index episodes_by_chapters_path,"
        "index episodes_by_image_path,index episodes_by_transcript_path,index episodes_by_user,"
        "trigger episodes_deleted,trigger episodes_inserted,trigger episodes_updated,"
        "index episodes_without_audio_facts,index episodes_without_guid,"
        "table funding_links,trigger funding_links_deleted,trigger funding_links_inserted,"
        "table import_items,index import_items_by_job,"
        "table import_jobs,index import_jobs_by_user,index import_jobs_unfinished,"
        "table one_time_tokens,table persistent_sessions,index persistent_sessions_by_expiry,"
        "index persistent_sessions_by_user,table podcast_slugs,index podcast_slugs_by_user,"
        "trigger show_changed,view show_changes,"
        "table show_revisions,index show_revisions_by_revision,"
        "trigger slug_held_on_insert,trigger slug_held_on_update,"
        "trigger slug_holds_follow_id,trigger slug_holds_retired,"
        "trigger slug_refused_on_insert,trigger slug_refused_on_update,"
        "index sqlite_autoindex_credited_people_1,index sqlite_autoindex_funding_links_1,"
        "index sqlite_autoindex_one_time_tokens_1,index sqlite_autoindex_persistent_sessions_1,"
        "index sqlite_autoindex_podcast_slugs_1,"
        "index sqlite_autoindex_users_1,table sqlite_sequence,table users,"
        "index users_by_image,index users_by_slug,trigger users_deleted,trigger users_inserted,"
        "trigger users_updated,index users_without_guid");
    // The same listing, taken from the statistics file. The inner SELECT sorts by name, so the
    // order in which the objects were created has no effect. A new table, index, trigger or view
    // in either file has to be added to these texts at its sorted place.
    EXPECT_EQ(rawText("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "ORDER BY name)",
                      store::StatisticsPath(path_)),
              "episode_downloads,episode_downloads_by_user,episode_downloads_deleted,"
              "episode_downloads_inserted,episode_downloads_moved,episode_downloads_updated,"
              "podcast_apps,podcast_listeners,show_download_changes,show_downloads,show_downloads_"
              "changed");
}

TEST_F(StoreTest, OpeningTwiceKeepsTablesAndRows) {
    const std::int64_t id = user("ada@example.com");
    const std::int64_t episode_id = episode(id, "First", store::Utc(kJuly8));
    // The first connection is gone before the second opens, so what is found afterwards came from
    // the file. Opening runs the table creation again and must leave existing tables and their
    // rows as they are.
    store_.reset();
    store_ = open();
    ASSERT_NE(store_, nullptr);
    auto found = store_->GetUser(id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Email, "ada@example.com");
    auto listed = store_->ListEpisodes(id);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().ID, episode_id);
}

// Statements stay prepared between uses: each use must still end its read,
// or another program's write would wait on this connection (and fail here,
// where the other connection does not wait at all).
TEST_F(StoreTest, ALookupLeavesNoReadOpenForOtherPrograms) {
    const std::int64_t id = user("ada@example.com");
    episode(id, "one", store::Utc(1'780'000'000));
    episode(id, "two", store::Utc(1'780'000'100));
    // The first round prepares the statements and the second uses them again, since a read could
    // be ended properly on one path and left open on the other. Each round runs four reads and
    // then lets the other connection write.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(store_->UserByEmail("ada@example.com").has_value());
        ASSERT_TRUE(store_->GetUser(id).has_value());
        ASSERT_TRUE(store_->ListEpisodes(id).has_value());
        ASSERT_TRUE(store_->DataVersion().has_value());
        // With a rollback journal a writer can't commit while another connection still holds its
        // read lock. A statement left unfinished by the calls above would therefore turn this
        // update into a "database is locked" failure.
        rawSql("UPDATE users SET podcast_author = 'round " + std::to_string(round) + "'");
    }
    // The store must also see the other program's last write, not a value it read in an earlier
    // round.
    EXPECT_EQ(store_->GetUser(id)->PodcastAuthor, "round 1");
}

// The stamp that readers compare with each request: it must move with every
// commit, whoever makes it, and only then.
TEST_F(StoreTest, TheChangeStampMovesWithEveryCommitFromAnyProgram) {
    const std::int64_t id = user("ada@example.com");
    // Taken after the user was created, so the later stamps are compared with a file that already
    // has commits.
    const std::optional<std::uint64_t> start = store_->ChangeStamp();
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(store_->GetUser(id).has_value());
    ASSERT_TRUE(store_->ListEpisodes(id).has_value());
    EXPECT_EQ(store_->ChangeStamp(), start) << "reads change nothing";

    episode(id, "one", store::Utc(1'780'000'000));
    const std::optional<std::uint64_t> after_ours = store_->ChangeStamp();
    EXPECT_NE(after_ours, start);
    // Here the commit comes from a connection the store knows nothing about, so a counter of the
    // store's own writes would not be enough for the stamp to move.
    rawSql("UPDATE episodes SET title = 'edited elsewhere'");
    const std::optional<std::uint64_t> after_theirs = store_->ChangeStamp();
    EXPECT_NE(after_theirs, after_ours);
    // Comparing with the first stamp too rules out one that merely switches between two values: a
    // reader that slept through both commits would otherwise take its old copy for current.
    EXPECT_NE(after_theirs, start);
    // The condition matches no row, so no page changes and nothing is written to the file.
    rawSql("UPDATE episodes SET title = 'edited elsewhere' WHERE 0");
    EXPECT_EQ(store_->ChangeStamp(), after_theirs) << "a transaction that wrote nothing";
}

// With a write-ahead log (which tools like backup replicators switch on) the
// header no longer moves: readers must fall back to DataVersion.
TEST_F(StoreTest, AWriteAheadLogLeavesTheChangeStampToDataVersion) {
    const std::int64_t id = user("ada@example.com");
    ASSERT_TRUE(store_->ChangeStamp().has_value());
    // The journal mode is kept in the file itself, so it also holds for the store's connection,
    // which was open before. Switching needs the file to itself for a moment, and would fail if
    // the store had left a read open.
    rawSql("PRAGMA journal_mode = WAL");
    EXPECT_FALSE(store_->ChangeStamp().has_value());
    const auto before = store_->DataVersion();
    ASSERT_TRUE(before.has_value());
    episode(id, "one", store::Utc(1'780'000'000));
    const auto after = store_->DataVersion();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);

    // A database in memory has no file whose header could be read, so there is no stamp, and
    // callers have to use DataVersion just as with a write-ahead log.
    auto in_memory = Store::New(":memory:");
    ASSERT_TRUE(in_memory.has_value());
    EXPECT_FALSE((*in_memory)->ChangeStamp().has_value());
}

TEST_F(StoreTest, OpeningInAMissingDirectoryFails) {
    // SQLite creates a missing file but not a missing directory, so this path can't be opened. The
    // error must not count as "not found", which is kept for rows that don't exist.
    auto opened = Store::New((dir_ / "missing" / "echomill.db").string());
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(opened.error().not_found());
    EXPECT_EQ(opened.error().message, "unable to open database file");
}

TEST_F(StoreTest, OpeningSomethingThatIsNotADatabaseFails) {
    // The store made a valid database at this path in SetUp; it is closed first so that the bytes
    // are replaced under no open connection.
    store_.reset();
    {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // The content has to be non-empty, because SQLite takes an empty file for a new database.
        // These 4096 bytes lack the header text a database file begins with, and the error appears
        // while opening, not at the first query.
        const std::string junk(4096, 'x');
        std::fwrite(junk.data(), 1, junk.size(), file);
        std::fclose(file);
    }
    auto opened = Store::New(path_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "file is not a database");
}

TEST_F(StoreTest, NewUserHasEmptyPodcastAndEngineTime) {
    // Only the address and the hash are given; the empty podcast fields and the creation time must
    // come from the column defaults.
    const std::int64_t id = user("ada@example.com");
    auto found = store_->UserByEmail("ada@example.com");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->ID, id);
    EXPECT_EQ(found->PasswordHash, "$2a$10$hash");
    EXPECT_EQ(found->PodcastTitle, "");
    EXPECT_EQ(found->PodcastSlug, "");
    EXPECT_EQ(found->PodcastImage, "");
    EXPECT_EQ(found->PodcastAuthor, "");
    // CURRENT_TIMESTAMP: UTC, whole seconds, close to now.
    EXPECT_EQ(found->CreatedAt.offset, 0);
    EXPECT_EQ(found->CreatedAt.zone, "UTC");
    EXPECT_EQ(found->CreatedAt.nanos, 0);
    // The engine cuts the time to whole seconds and the clock is read a little later, so the two
    // may differ by a second even on a fast machine. Five seconds leave room for a slow one.
    EXPECT_LE(std::abs(found->CreatedAt.seconds - store::Now().seconds), 5);
}

TEST_F(StoreTest, EmailIsUniqueWithCase) {
    ASSERT_GT(user("ada@example.com"), 0);
    // The address is the same to the byte, so the column's UNIQUE rule refuses it. The store
    // passes this on as a kind of its own, with SQLite's message unchanged.
    auto again = store_->CreateUser("ada@example.com", "other");
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(again.error().not_found());
    // Only this kind may tell a visitor the address is taken.
    EXPECT_TRUE(again.error().duplicate());
    EXPECT_EQ(again.error().message, "UNIQUE constraint failed: users.email");
    // SQLite compares text byte for byte unless told otherwise, so a different spelling in upper
    // and lower case is another address with a row of its own.
    auto other_case = store_->CreateUser("Ada@Example.com", "other");
    ASSERT_TRUE(other_case.has_value()) << other_case.error().message;
    // The store still works after a failed statement.
    EXPECT_TRUE(store_->UserByEmail("Ada@Example.com").has_value());
}

// A database another program holds is no missing row and no duplicate: the
// caller must be able to say "try again".
TEST_F(StoreTest, AHeldDatabaseIsUnavailableAfterTheBusyTimeout) {
    const std::int64_t id = user("ada@example.com");
    // A second store on the same file, with a wait of 20 milliseconds for locks, so the two
    // refused calls below cost little time. The fixture's own store stays open but idle and holds
    // no lock.
    auto quick = Store::New(path_, std::chrono::milliseconds(20));
    ASSERT_TRUE(quick) << quick.error().message;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // An exclusive transaction under a rollback journal keeps out readers as well as writers, so
    // both the lookup and the insert below have to meet it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto read = (*quick)->GetUser(id);
    // The address already exists, so the insert would be a duplicate if it got as far as the
    // table. Held up by the lock, it must say "unavailable": nothing has been compared yet.
    auto created = (*quick)->CreateUser("ada@example.com", "hash");
    // Both results are in hand by now. Letting go before the checks means the last lookup in the
    // test meets an open file.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    for (const auto* error : {&read.error(), &created.error()}) {
        EXPECT_TRUE(error->unavailable()) << error->message;
        EXPECT_FALSE(error->duplicate());
        EXPECT_FALSE(error->not_found());
    }
    // Let go, the same store works again.
    EXPECT_TRUE((*quick)->GetUser(id));
}

TEST_F(StoreTest, EmptyTextsStayTextNotNull) {
    // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL,
    // which the NOT NULL columns would refuse. The store has to bind an empty text instead, and a
    // lookup with "" must then find the row.
    auto id = store_->CreateUser(std::string_view(), std::string_view());
    ASSERT_TRUE(id.has_value()) << id.error().message;
    auto found = store_->UserByEmail("");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->ID, *id);
}

TEST_F(StoreTest, TextsKeepEveryByte) {
    // The length is passed because a plain C string would end at the zero byte in the middle. The
    // title thus holds both kinds of quotes, SQL, a zero byte with text after it and a letter of
    // two bytes in UTF-8.
    const std::string title = std::string("quote ' and \"; DROP TABLE users; --\0after", 40) + "ü";
    const std::int64_t id = user("ada@example.com");
    const std::int64_t episode_id =
        *store_->CreateEpisode(id, title, "line\nbreak", "audio/x.mp3", "", store::Utc(kJuly8));
    auto found = store_->GetEpisode(episode_id);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->Title, title);
    EXPECT_EQ(found->Description, "line\nbreak");
    // The users table still answers, so the SQL inside the title was stored as data and not run.
    EXPECT_TRUE(store_->GetUser(id).has_value());
}

TEST_F(StoreTest, LookupsOfMissingRowsSayNotFound) {
    const std::int64_t id = user("ada@example.com");
    // One lookup for each way to find a user: by address, by id and by slug. Only one user exists,
    // so id + 1 is unused. All three must give the same kind of error with the same message.
    const std::vector<store::Result<store::User>> users = {
        store_->UserByEmail("nobody@example.com"),
        store_->GetUser(id + 1),
        store_->UserBySlug("nobody"),
    };
    for (std::size_t i = 0; i < users.size(); ++i) {
        ASSERT_FALSE(users[i].has_value()) << i;
        EXPECT_TRUE(users[i].error().not_found()) << i;
        EXPECT_EQ(users[i].error().message, "no row matches");
    }
    auto missing_episode = store_->GetEpisode(42);
    ASSERT_FALSE(missing_episode.has_value());
    EXPECT_TRUE(missing_episode.error().not_found());
}

TEST_F(StoreTest, PodcastSettingsAreStoredAndFoundBySlug) {
    const std::int64_t ada = user("ada@example.com");
    const std::int64_t bob = user("bob@example.com");
    // Saves title, slug, image and author in one call; the lookup by slug then has to return the
    // whole row, not just its id.
    ASSERT_TRUE(store_->UpdateUserPodcast(ada, "Ada Talks", "ada-talks", "images/c.png", "Ada")
                    .has_value());
    auto found = store_->UserBySlug("ada-talks");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->ID, ada);
    EXPECT_EQ(found->PodcastTitle, "Ada Talks");
    EXPECT_EQ(found->PodcastSlug, "ada-talks");
    EXPECT_EQ(found->PodcastImage, "images/c.png");
    EXPECT_EQ(found->PodcastAuthor, "Ada");
    // Bob's row is read back to show that the update touched only the id it was given.
    auto other = store_->GetUser(bob);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->PodcastSlug, "");
    // An update that matches no row is not an error.
    EXPECT_TRUE(store_->UpdateUserPodcast(bob + 100, "t", "s", "", "a").has_value());
}

TEST_F(StoreTest, SlugTakenLeavesTheAskingUserOut) {
    const std::int64_t ada = user("ada@example.com");
    const std::int64_t bob = user("bob@example.com");
    ASSERT_TRUE(store_->UpdateUserPodcast(ada, "Ada", "ada-talks", "", "").has_value());

    struct Case {
        std::string slug;
        // The user whose own row is left out of the search. No row has id 0, so asking with 0
        // leaves nobody out and any holder of the slug counts.
        std::int64_t asking;
        bool taken;
    };

    const std::vector<Case> cases = {
        {"ada-talks", ada, false}, // one's own slug
        {"ada-talks", bob, true},  // someone else's
        {"ada-talks", 0, true},
        {"unknown", bob, false},
        {"ADA-TALKS", bob, false}, // compared byte for byte
        {"", ada, true},           // bob's empty slug
    };
    for (const Case& c : cases) {
        // Case by case, Ada may keep "ada-talks" while Bob or nobody in particular finds it taken.
        // Bob never chose a slug, so his is empty, which makes the empty slug count as taken when
        // Ada asks.
        auto taken = store_->SlugTaken(c.slug, c.asking);
        ASSERT_TRUE(taken.has_value()) << c.slug;
        EXPECT_EQ(*taken, c.taken) << c.slug << " asked by " << c.asking;
    }
}

TEST_F(StoreTest, IdsAreNeverReused) {
    const std::int64_t ada = user("ada@example.com");
    const std::int64_t first = episode(ada, "one", store::Utc(kJuly8));
    const std::int64_t second = episode(ada, "two", store::Utc(kJuly8));
    EXPECT_GT(second, first);
    // It is the row with the highest id that goes, since that is where the difference shows: plain
    // SQLite row ids would hand out the highest remaining id plus one, that is 2 again after 1 and
    // 2. AUTOINCREMENT remembers the highest id ever given, so the next is 3.
    ASSERT_TRUE(store_->DeleteEpisode(second).has_value());
    EXPECT_TRUE(store_->GetEpisode(second).error().not_found());
    const std::int64_t third = episode(ada, "three", store::Utc(kJuly8));
    EXPECT_GT(third, second);
    // Deleting a row that is gone already succeeds.
    EXPECT_TRUE(store_->DeleteEpisode(second).has_value());
}

// What the quota counts: the account's audio sizes (unknown ones as
// nothing) and each image its rows name once, another account's never.
TEST_F(StoreTest, AnAccountsMediaUsageIsItsAudioSizesAndItsImagesOnce) {
    const std::int64_t ada = user("ada@example.com");
    const std::int64_t grace = user("grace@example.com");
    const Time published = store::Utc(kJuly8);
    // Makes the extras of an episode whose only known facts are its size and type; the duration
    // stays unknown, which must not affect the sum.
    const auto sized = [](std::int64_t bytes) {
        return store::EpisodeExtras{
            .Details = {},
            .GUID = {},
            .Audio = store::AudioFacts{.Size = bytes, .Duration = {}, .MediaType = "audio/mpeg"}};
    };
    ASSERT_TRUE(store_->CreateEpisode(
        ada, "One", "", "audio/1.mp3", "images/shared.png", published, sized(1000)));
    ASSERT_TRUE(store_->CreateEpisode(
        ada, "Two", "", "audio/2.mp3", "images/shared.png", published, sized(234)));
    ASSERT_TRUE(store_->CreateEpisode(ada, "Unsized", "", "audio/3.mp3", "", published));
    ASSERT_TRUE(store_->CreateEpisode(
        grace, "Theirs", "", "audio/4.mp3", "images/4.png", published, sized(5000)));
    ASSERT_TRUE(store_->UpdateUserPodcast(ada, "Show", "show", "images/podcast1.png", "Ada"));

    auto usage = store_->AccountMediaUsage(ada);
    ASSERT_TRUE(usage) << usage.error().message;
    // 1000 + 234 = 1234: the episode without a size adds nothing, and Grace's 5000 bytes are not
    // Ada's.
    EXPECT_EQ(usage->AudioBytes, 1234);
    std::vector<std::string> images = usage->ImagePaths;
    // Sorted here so that the test doesn't depend on the order the store returns. The image shared
    // by two episodes appears once, and the podcast's own image is counted beside the episodes'.
    std::sort(images.begin(), images.end());
    EXPECT_EQ(images, (std::vector<std::string>{"images/podcast1.png", "images/shared.png"}));

    // A sum over no rows is NULL in SQL, so the store has to turn it into 0. The user's empty
    // image path must not be listed as a file either.
    auto none = store_->AccountMediaUsage(user("new@example.com"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->AudioBytes, 0);
    EXPECT_TRUE(none->ImagePaths.empty());
}

TEST_F(StoreTest, EpisodeFieldsRoundTrip) {
    const std::int64_t ada = user("ada@example.com");
    // The seconds name the instant in UTC, and the offset and zone only say how it is written:
    // 09:30 UTC with seven hours off is 02:30 PDT. The last field, a monotonic clock reading, is
    // left out.
    Time published{kJuly8, 0, -7 * 3600, "PDT", std::nullopt};
    auto id = store_->CreateEpisode(ada, "Pilot", "desc", "audio/p.mp3", "images/p.png", published);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    auto found = store_->GetEpisode(*id);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->ID, *id);
    EXPECT_EQ(found->UserID, ada);
    EXPECT_EQ(found->Title, "Pilot");
    EXPECT_EQ(found->Description, "desc");
    EXPECT_EQ(found->AudioPath, "audio/p.mp3");
    EXPECT_EQ(found->ImagePath, "images/p.png");
    // Same instant, and then offset and zone on their own: a store that turned all times into UTC
    // would pass the first check but lose the podcaster's local time.
    EXPECT_TRUE(found->PublishedAt.same_instant(published));
    EXPECT_EQ(found->PublishedAt.offset, -7 * 3600);
    EXPECT_EQ(found->PublishedAt.zone, "PDT");
    // This time comes from the engine's CURRENT_TIMESTAMP, so it is UTC whatever zone the
    // publication time was given in.
    EXPECT_EQ(found->CreatedAt.zone, "UTC");

    // An update replaces the texts and paths as a whole: an empty description or image path clears
    // the old one instead of keeping it. The owner isn't among the arguments and must stay.
    ASSERT_TRUE(
        store_->UpdateEpisode(*id, "Pilot 2", "", "audio/q.mp3", "", store::Utc(kJuly8 + 60))
            .has_value());
    auto updated = store_->GetEpisode(*id);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->Title, "Pilot 2");
    EXPECT_EQ(updated->Description, "");
    EXPECT_EQ(updated->AudioPath, "audio/q.mp3");
    EXPECT_EQ(updated->ImagePath, "");
    EXPECT_EQ(updated->PublishedAt.seconds, kJuly8 + 60);
    EXPECT_EQ(updated->UserID, ada);
    // No row has this id. As with the podcast settings, changing nothing is a success, so callers
    // who need to know whether the episode exists must look it up.
    EXPECT_TRUE(store_->UpdateEpisode(*id + 100, "x", "", "", "", store::Utc(0)).has_value());
}

TEST_F(StoreTest, PublishedTimeIsStoredAsText) {
    const std::int64_t ada = user("ada@example.com");
    // Whole seconds in UTC, so the stored text has neither a fraction nor a clock suffix and can
    // be compared in full.
    const std::int64_t from_form = episode(ada, "form", store::Utc(kJuly8));
    EXPECT_EQ(rawText("SELECT published_at FROM episodes WHERE id = " + std::to_string(from_form)),
              "2026-07-08 09:30:00 +0000 UTC");

    // The time from the clock also carries a monotonic reading, which is written into the text
    // after " m=+".
    const Time now = store::Now();
    const std::int64_t from_clock = episode(ada, "clock", now);
    const std::string text =
        rawText("SELECT published_at FROM episodes WHERE id = " + std::to_string(from_clock));
    EXPECT_NE(text.find(" m=+"), std::string::npos) << text;
    // A fraction is written only when there is one, and the clock may happen to fall on a whole
    // second.
    if (now.nanos != 0) {
        EXPECT_NE(text.find('.'), std::string::npos) << text;
    }

    // Reads both forms back. The instant and the offset must survive, while the monotonic reading
    // is dropped: it means something only within the run that took it.
    for (const auto& [id, written] : std::vector<std::pair<std::int64_t, Time>>{
             {from_form, store::Utc(kJuly8)}, {from_clock, now}}) {
        auto found = store_->GetEpisode(id);
        ASSERT_TRUE(found.has_value()) << found.error().message;
        EXPECT_TRUE(found->PublishedAt.same_instant(written));
        EXPECT_EQ(found->PublishedAt.offset, written.offset);
        EXPECT_FALSE(found->PublishedAt.monotonic_ns.has_value());
    }
}

TEST_F(StoreTest, ListEpisodesNewestFirst) {
    const std::int64_t ada = user("ada@example.com");
    const std::int64_t bob = user("bob@example.com");
    auto empty = store_->ListEpisodes(ada);
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    // Created in the order middle, oldest, newest, so that sorting by id in either direction gives
    // a different list from sorting by publication time.
    const std::int64_t middle = episode(ada, "middle", store::Utc(kJuly8));
    const std::int64_t oldest = episode(ada, "oldest", store::Utc(kJuly8 - 86400));
    // One second and five nanoseconds later than the middle one, so a time with a fraction in its
    // text has to sort correctly beside times without one.
    const std::int64_t newest = episode(ada, "newest", store::Utc(kJuly8 + 1, 5));
    episode(bob, "bob's", store::Utc(kJuly8 + 999));

    auto listed = store_->ListEpisodes(ada);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].ID, newest);
    EXPECT_EQ((*listed)[1].ID, middle);
    EXPECT_EQ((*listed)[2].ID, oldest);
    // An id that belongs to nobody gives an empty list, not a "not found" error, unlike the
    // lookups of a single row.
    EXPECT_TRUE(store_->ListEpisodes(bob + 1)->empty());
}

TEST_F(StoreTest, TimesWrittenByOtherToolsReadAsUtc) {
    const std::int64_t ada = user("ada@example.com");
    // Three forms the store itself doesn't write: an ISO time with T and Z, a date alone, and a
    // whole number taken as Unix seconds.
    rawSql("INSERT INTO episodes (user_id, title, published_at) VALUES (" + std::to_string(ada) +
           ", 'iso', '2026-07-08T09:30:00Z'), (" + std::to_string(ada) +
           ", 'date', '2026-07-08'), (" + std::to_string(ada) + ", 'unix', " +
           std::to_string(kJuly8 - 60) + ")");
    auto listed = store_->ListEpisodes(ada);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    for (const store::Episode& e : *listed) {
        EXPECT_EQ(e.PublishedAt.offset, 0) << e.Title;
        EXPECT_EQ(e.PublishedAt.zone, "UTC") << e.Title;
        // A date alone means midnight UTC, which is 9 hours 30 minutes before kJuly8; the Unix one
        // was written a minute earlier, at 09:29:00.
        const std::int64_t expected = e.Title == "iso"    ? kJuly8
                                      : e.Title == "unix" ? kJuly8 - 60
                                                          : kJuly8 - 9 * 3600 - 1800;
        EXPECT_EQ(e.PublishedAt.seconds, expected) << e.Title;
    }
}

TEST_F(StoreTest, UnreadableTimeFailsTheReadNotTheProcess) {
    const std::int64_t ada = user("ada@example.com");
    const std::int64_t good = episode(ada, "good", store::Utc(kJuly8));
    // Four ways to be unreadable: a word, a day that February doesn't have, a number with a
    // fraction and a blob. The inner quotes belong to SQL, so the last two reach the column as a
    // real number and as bytes.
    const std::vector<std::string> bad_values = {"'tomorrow'", "'2026-02-30'", "1.5", "x'00'"};
    for (const std::string& value : bad_values) {
        // The rows are tried one at a time and deleted again, so a failure can be put down to a
        // single value.
        rawSql("INSERT INTO episodes (user_id, title, published_at) VALUES (" +
               std::to_string(ada) + ", 'bad', " + value + ")");
        const std::int64_t bad = std::stoll(rawText("SELECT max(id) FROM episodes"));

        // One bad row fails the whole list, with the column named in the message. Leaving it out
        // silently would show the podcaster a shorter list with no sign of trouble.
        auto listed = store_->ListEpisodes(ada);
        ASSERT_FALSE(listed.has_value()) << value;
        EXPECT_FALSE(listed.error().not_found());
        EXPECT_NE(listed.error().message.find("published_at"), std::string::npos)
            << listed.error().message;
        auto got = store_->GetEpisode(bad);
        ASSERT_FALSE(got.has_value()) << value;
        // The row exists, so the error must not read as "not found", which callers may take as
        // leave to treat the episode as gone.
        EXPECT_FALSE(got.error().not_found());

        // With the bad row out of the way the good one must read again, so the failed reads have
        // left the connection usable.
        rawSql("DELETE FROM episodes WHERE id = " + std::to_string(bad));
        EXPECT_TRUE(store_->GetEpisode(good).has_value()) << value;
    }
    // Here the good row itself is spoiled, to check the full message: it names the column and
    // quotes the text it couldn't read.
    rawSql("UPDATE episodes SET published_at = 'tomorrow' WHERE id = " + std::to_string(good));
    EXPECT_EQ(store_->GetEpisode(good).error().message,
              "column \"published_at\": unsupported time text \"tomorrow\"");
}

TEST_F(StoreTest, UnreadableUserTimeFailsTheLookup) {
    const std::int64_t ada = user("ada@example.com");
    rawSql("UPDATE users SET created_at = 'yesterday' WHERE id = " + std::to_string(ada));
    auto found = store_->GetUser(ada);
    ASSERT_FALSE(found.has_value());
    EXPECT_FALSE(found.error().not_found());
    // A bad row is not mistaken for a free slug.
    ASSERT_TRUE(store_->UpdateUserPodcast(ada, "t", "taken", "", "").has_value());
    // Asked on behalf of another user, so Ada's row counts, although reading that row as a user
    // fails because of its time.
    EXPECT_TRUE(*store_->SlugTaken("taken", ada + 1));
}

// Tables made by another tool keep their declarations; only the time types are read as times.
TEST_F(StoreTest, TimeColumnsAreKnownByDeclaredTypeInAnyCase) {
    store_.reset();
    // Removes the file SetUp made, so that the raw connection below creates a new one with its own
    // table declarations.
    fs::remove(path_);
    // The columns differ from the store's in three ways that matter here: "Date" and "timestamp"
    // are spelled in mixed and lower case, the user's created_at is declared TEXT, and the title
    // has no NOT NULL, so it can hold NULL.
    rawSql("CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, password_hash "
           "TEXT, podcast_title TEXT, podcast_slug TEXT, podcast_image TEXT, podcast_author TEXT, "
           "created_at TEXT DEFAULT CURRENT_TIMESTAMP);"
           "CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, title "
           "TEXT, description TEXT, audio_path TEXT, image_path TEXT, published_at Date, "
           "created_at timestamp);"
           "INSERT INTO users (email) VALUES ('ada@example.com');"
           "INSERT INTO episodes (user_id, title, published_at, created_at) VALUES "
           "(1, NULL, '2026-07-08', '2026-07-08 09:30:00');");
    // Opening adds the columns the tables lack but doesn't change the declared types that are
    // there. The reads below depend on those types.
    store_ = open();
    ASSERT_NE(store_, nullptr);
    auto episode = store_->GetEpisode(1);
    ASSERT_TRUE(episode.has_value()) << episode.error().message;
    EXPECT_EQ(episode->Title, ""); // NULL reads as the empty text
    EXPECT_EQ(episode->PublishedAt.seconds, kJuly8 - 9 * 3600 - 1800);
    EXPECT_EQ(episode->CreatedAt.seconds, kJuly8);
    // A created_at declared TEXT holds text, not a time: the read fails instead of guessing.
    auto found = store_->GetUser(1);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message, "column \"created_at\" is declared \"TEXT\", not as a time");
}

TEST_F(StoreTest, ClosedStoreAnswersWithAnError) {
    // Closing twice is allowed: the second call has nothing left to close and reports success.
    ASSERT_TRUE(store_->Close().has_value());
    EXPECT_TRUE(store_->Close().has_value());
    // From here on each call has to answer with an error instead of using the closed connection.
    // The error isn't "not found", as nothing was looked up.
    auto found = store_->GetUser(1);
    ASSERT_FALSE(found.has_value());
    EXPECT_FALSE(found.error().not_found());
    EXPECT_FALSE(store_->ListEpisodes(1).has_value());
    EXPECT_FALSE(store_->CreateUser("a", "b").has_value());
    EXPECT_FALSE(store_->DataVersion().has_value());
    // Feed requests still unwinding at the stop ask this without the lock.
    EXPECT_TRUE(store_->ChangeStamp().has_value());
}

TEST_F(StoreTest, ManyThreadsShareTheOneConnection) {
    const std::int64_t ada = user("ada@example.com");
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    // Worker threads only count failures, and the checks are made on the main thread after the
    // join. The counter is atomic because several threads may raise it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is copied because the loop changes it while threads are running. The
        // rest is taken by reference, which holds since all threads are joined before those
        // variables go away.
        threads.emplace_back([&, t] {
            const std::string title = std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                // A thread lists right after its own insert, so the list can't be empty, whatever
                // the others do. Writes and reads from different threads thus mix on the one
                // connection.
                auto id = store_->CreateEpisode(
                    ada, title, "", "", "", store::Utc(kJuly8 + t * 1000 + i));
                auto listed = store_->ListEpisodes(ada);
                if (!id || !listed || listed->empty()) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    auto listed = store_->ListEpisodes(ada);
    ASSERT_TRUE(listed.has_value());
    // 8 threads with 25 episodes each make 200 rows; a lost or doubled insert would change the
    // number.
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------
// The versioned upgrade and the fields it brings

// The tables exactly as the first release created them.
constexpr const char* kOriginalSchema =
    "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE, "
    "password_hash TEXT NOT NULL, podcast_title TEXT NOT NULL DEFAULT '', podcast_slug TEXT NOT "
    "NULL DEFAULT '', podcast_image TEXT NOT NULL DEFAULT '', podcast_author TEXT NOT NULL "
    "DEFAULT '', created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL "
    "REFERENCES users(id), title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', audio_path "
    "TEXT NOT NULL DEFAULT '', image_path TEXT NOT NULL DEFAULT '', published_at DATETIME NOT "
    "NULL DEFAULT CURRENT_TIMESTAMP, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);";

// Reads a whole file in pieces of 4096 bytes and returns its raw content, or an empty text if it
// can't be opened. Tests compare two readings to show that an opening left the file as it was, so
// the store should be closed before each.
std::string fileBytes(const std::string& path) {
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.append(buffer, n);
        }
        std::fclose(file);
    }
    return bytes;
}

class StoreUpgradeTest : public StoreTest {
protected:
    void SetUp() override {
        // The base fixture is run for its directory and path, and makes a current file along the
        // way. store_ is null when the test body starts: each test builds a file with rawSql and
        // then opens it.
        StoreTest::SetUp();
        // Start from a file the first release made, not from one this build made.
        store_.reset();
        fs::remove(path_);
    }
};

TEST_F(StoreUpgradeTest, AnOriginalFileIsUpgradedOnceWithItsRowsIntact) {
    rawSql(std::string(kOriginalSchema) +
           "INSERT INTO users (email, password_hash, podcast_title, podcast_slug) "
           "VALUES ('ann@example.org', 'h', 'Show', 'show');"
           "INSERT INTO episodes (user_id, title, audio_path, published_at) "
           "VALUES (1, 'Pilot', 'audio/1_pilot.mp3', '2026-07-08 09:30:00+00:00');");
    store_ = open();
    ASSERT_NE(store_, nullptr);
    // SQLite keeps a version number in the file for the application's use. A file that never set
    // it reads as 0, which is how the original tables are recognised as being due for all the
    // steps.
    EXPECT_EQ(rawText("PRAGMA user_version"), std::to_string(Store::kSchemaVersion));

    auto user = store_->UserBySlug("show");
    ASSERT_TRUE(user.has_value()) << user.error().message;
    EXPECT_EQ(user->PodcastTitle, "Show");
    // The columns the upgrade added must read as "not set" for rows that were there before.
    EXPECT_EQ(user->Details.Language, "");
    EXPECT_FALSE(user->Details.Explicit);
    EXPECT_EQ(user->PodcastGUID, "");
    // A show that never chose has its public page, with no links elsewhere.
    EXPECT_TRUE(user->Public.Enabled);
    EXPECT_EQ(user->Public.ApplePodcasts, "");
    EXPECT_EQ(user->Public.OtherURL, "");
    auto episodes = store_->ListEpisodes(user->ID);
    ASSERT_TRUE(episodes.has_value());
    ASSERT_EQ(episodes->size(), 1u);
    EXPECT_EQ((*episodes)[0].AudioPath, "audio/1_pilot.mp3");
    EXPECT_EQ((*episodes)[0].GUID, "");
    // No value means the size isn't known, which differs from a size of 0. Such episodes can then
    // be measured later, as EpisodesWithoutAudioFacts shows.
    EXPECT_FALSE((*episodes)[0].Audio.Size.has_value());
    EXPECT_FALSE((*episodes)[0].Audio.Duration.has_value());

    // Opening again finds nothing left to do and changes nothing.
    store_.reset();
    // Taken while no store is open, so that the bytes are those of a finished file. A commit would
    // change a counter in the header even if no row differed, so equal bytes after the next
    // opening mean that it wrote nothing to this file.
    const std::string upgraded = fileBytes(path_);
    store_ = open();
    ASSERT_NE(store_, nullptr);
    store_.reset();
    EXPECT_EQ(fileBytes(path_), upgraded);
}

TEST_F(StoreUpgradeTest, AColumnAnotherToolAddedIsKept) {
    // The guid column exists before the upgrade comes to it. SQLite refuses to add a column twice,
    // so the upgrade has to notice it and go on, leaving the value in it alone.
    rawSql(std::string(kOriginalSchema) +
           "ALTER TABLE episodes ADD COLUMN guid TEXT NOT NULL DEFAULT '';"
           "INSERT INTO users (email, password_hash) VALUES ('a@b.c', 'h');"
           "INSERT INTO episodes (user_id, title, guid) VALUES (1, 'T', 'urn:kept');");
    store_ = open();
    ASSERT_NE(store_, nullptr);
    auto episode = store_->GetEpisode(1);
    ASSERT_TRUE(episode.has_value()) << episode.error().message;
    EXPECT_EQ(episode->GUID, "urn:kept");
}

TEST_F(StoreUpgradeTest, AFailedUpgradeSaysSoAndLeavesTheFileUnchanged) {
    // A "users" that is a view: the original batch passes it by, the upgrade
    // can't add columns to it, and nothing of the steps before must remain.
    rawSql("CREATE TABLE people (id INTEGER PRIMARY KEY, email TEXT);"
           "CREATE VIEW users AS SELECT id, email FROM people;"
           "CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, "
           "title TEXT NOT NULL, published_at DATETIME, created_at DATETIME);");
    // Compared with the bytes after the failed opening. The steps have to run in one transaction,
    // since anything committed before the failure would show up here.
    const std::string before = fileBytes(path_);
    auto opened = Store::New(path_);
    ASSERT_FALSE(opened.has_value());
    // Only the beginning of the message is matched, so the test doesn't change when the version
    // aimed at goes up.
    EXPECT_NE(opened.error().message.find("schema upgrade from version 0 to"), std::string::npos)
        << opened.error().message;
    EXPECT_EQ(fileBytes(path_), before);
}

TEST_F(StoreTest, PodcastDetailsRoundTripAndTheIdentityIsKeptOnce) {
    const std::int64_t id = user("ann@example.org");
    // Each field gets a value unlike its default and unlike the other texts where possible, so a
    // column left out of the write or read shows. The line break and the letters outside ASCII
    // must survive too.
    const store::PodcastDetails details{.Description = "About\nthings",
                                        .Language = "pt-br",
                                        .Category = "Arts",
                                        .Subcategory = "Books",
                                        .Explicit = true,
                                        .OwnerEmail = "ann@example.org",
                                        .Type = "serial",
                                        .Copyright = "© Ann",
                                        .TimeZone = "Asia/Tokyo"};
    ASSERT_TRUE(store_->UpdatePodcastDetails(id, details).has_value());
    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Show", "show", "", "Ann").has_value());
    // The user has no guid yet and so is listed; once one is kept, the list at the end is empty.
    auto missing = store_->UsersWithoutPodcastGUID();
    ASSERT_TRUE(missing.has_value());
    ASSERT_EQ(missing->size(), 1u);
    ASSERT_TRUE(store_->KeepPodcastGUID(id, "first").has_value());
    // The second call succeeds but changes nothing: a guid is written only where none is set. Apps
    // identify a show by it, so it must not move once published.
    ASSERT_TRUE(store_->KeepPodcastGUID(id, "second").has_value());
    auto read = store_->GetUser(id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Details.Description, details.Description);
    EXPECT_EQ(read->Details.Language, details.Language);
    EXPECT_EQ(read->Details.Category, details.Category);
    EXPECT_EQ(read->Details.Subcategory, details.Subcategory);
    EXPECT_TRUE(read->Details.Explicit);
    EXPECT_EQ(read->Details.OwnerEmail, details.OwnerEmail);
    EXPECT_EQ(read->Details.Type, details.Type);
    EXPECT_EQ(read->Details.Copyright, details.Copyright);
    EXPECT_EQ(read->Details.TimeZone, details.TimeZone);
    EXPECT_EQ(read->PodcastGUID, "first");
    EXPECT_TRUE(store_->UsersWithoutPodcastGUID()->empty());
}

TEST_F(StoreTest, ThePublicPageSettingsRoundTrip) {
    const std::int64_t id = user("ann@example.org");
    EXPECT_TRUE(store_->GetUser(id)->Public.Enabled);
    // The page is on by default, so turning it off is what proves the write. The links all differ,
    // so two columns swapped on the way in or out would fail a check.
    const store::PublicPage page{.Enabled = false,
                                 .ApplePodcasts = "https://podcasts.apple.com/a",
                                 .Spotify = "https://open.spotify.com/show/b",
                                 .YouTubeMusic = "https://music.youtube.com/c",
                                 .PocketCasts = "https://pca.st/d",
                                 .Overcast = "https://overcast.fm/e",
                                 .OtherLabel = "Castro",
                                 .OtherURL = "https://castro.fm/f"};
    ASSERT_TRUE(store_->UpdatePublicPage(id, page).has_value());
    auto read = store_->GetUser(id);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->Public.Enabled);
    EXPECT_EQ(read->Public.ApplePodcasts, page.ApplePodcasts);
    EXPECT_EQ(read->Public.Spotify, page.Spotify);
    EXPECT_EQ(read->Public.YouTubeMusic, page.YouTubeMusic);
    EXPECT_EQ(read->Public.PocketCasts, page.PocketCasts);
    EXPECT_EQ(read->Public.Overcast, page.Overcast);
    EXPECT_EQ(read->Public.OtherLabel, page.OtherLabel);
    EXPECT_EQ(read->Public.OtherURL, page.OtherURL);
}

TEST_F(StoreTest, TheGuidOutlivesANewAudioFileAndFactsChangeOnlyWithIt) {
    const std::int64_t owner = user("ann@example.org");
    // The guid is given by the caller at creation and is the audio file's address at that time;
    // later it is only an identity and need not match the file.
    const store::EpisodeExtras created{
        .Details = {.Number = 1, .Season = 2, .Type = "bonus", .Explicit = "yes"},
        .GUID = "https://pods.example/uploads/audio/1_a.mp3",
        .Audio = store::AudioFacts{.Size = 1000, .Duration = 61, .MediaType = "audio/mpeg"}};
    auto id =
        store_->CreateEpisode(owner, "T", "", "audio/1_a.mp3", "", store::Utc(kJuly8), created);
    ASSERT_TRUE(id.has_value()) << id.error().message;

    // Text edits keep the facts; a new file replaces them; the guid never moves.
    store::EpisodeExtras edit{.Details = {.Number = 4, .Season = 0, .Type = "", .Explicit = ""},
                              .GUID = "https://x/other",
                              .Audio = {}};
    // The path is the same and the edit brings no facts, so the size of 1000 and the duration of
    // 61 stay. The details are replaced as a whole: the number goes from 1 to 4 and the type from
    // "bonus" to empty. The guid in the edit is ignored.
    ASSERT_TRUE(store_->UpdateEpisode(*id, "T2", "", "audio/1_a.mp3", "", store::Utc(kJuly8), edit)
                    .has_value());
    auto read = store_->GetEpisode(*id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->GUID, created.GUID);
    EXPECT_EQ(read->Details.Number, 4);
    EXPECT_EQ(read->Details.Type, "");
    EXPECT_EQ(read->Audio.Size, 1000);
    EXPECT_EQ(read->Audio.Duration, 61);

    // Now both the path and the facts are new. They replace the old ones together: the unknown
    // duration must clear the 61 of the old file instead of leaving it beside the new size.
    edit.Audio = store::AudioFacts{.Size = 5, .Duration = std::nullopt, .MediaType = "audio/mp4"};
    ASSERT_TRUE(store_->UpdateEpisode(*id, "T2", "", "audio/2_b.m4a", "", store::Utc(kJuly8), edit)
                    .has_value());
    read = store_->GetEpisode(*id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->GUID, created.GUID);
    EXPECT_EQ(read->Audio.Size, 5);
    EXPECT_FALSE(read->Audio.Duration.has_value());
    EXPECT_EQ(read->Audio.MediaType, "audio/mp4");
}

TEST_F(StoreTest, RowsWithoutAGuidAdoptTheirAudioURL) {
    const std::int64_t owner = user("ann@example.org");
    const Time at = store::Utc(kJuly8);
    // Three rows: audio without a guid, neither, and audio with a guid of its own. In a fresh file
    // they get the ids 1, 2 and 3 used below.
    ASSERT_TRUE(
        store_->CreateEpisode(owner, "With audio", "", "audio/1_a.mp3", "", at).has_value());
    ASSERT_TRUE(store_->CreateEpisode(owner, "Without", "", "", "", at).has_value());
    ASSERT_TRUE(store_
                    ->CreateEpisode(owner,
                                    "Own",
                                    "",
                                    "audio/2_b.mp3",
                                    "",
                                    at,
                                    {.Details = {}, .GUID = "urn:own", .Audio = {}})
                    .has_value());
    // The guid is the given base joined to the stored path, so the base has to end in a slash. The
    // row without audio has no address to adopt and stays empty, and the third keeps what it has.
    ASSERT_TRUE(store_->AdoptEpisodeGUIDs("https://pods.example/uploads/").has_value());
    EXPECT_EQ(store_->GetEpisode(1)->GUID, "https://pods.example/uploads/audio/1_a.mp3");
    EXPECT_EQ(store_->GetEpisode(2)->GUID, "");
    EXPECT_EQ(store_->GetEpisode(3)->GUID, "urn:own");
}

TEST_F(StoreTest, AudioFactsAreKeptOnlyWhereNoneWere) {
    const std::int64_t owner = user("ann@example.org");
    const Time at = store::Utc(kJuly8);
    // Facts given at creation. They differ from those offered later in size, duration and type, so
    // an overwrite would be seen.
    const store::EpisodeExtras known{
        .Details = {},
        .GUID = "",
        .Audio = store::AudioFacts{.Size = 7, .Duration = 1, .MediaType = "audio/mp4"}};
    ASSERT_TRUE(store_->CreateEpisode(owner, "Old", "", "audio/1_a.mp3", "", at).has_value());
    ASSERT_TRUE(
        store_->CreateEpisode(owner, "New", "", "audio/2_b.m4a", "", at, known).has_value());
    ASSERT_TRUE(store_->CreateEpisode(owner, "Silent", "", "", "", at).has_value());

    // Only "Old" is listed: "New" came with its facts, and "Silent" has no file that could be
    // measured.
    auto open = store_->EpisodesWithoutAudioFacts();
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].Title, "Old");

    const store::AudioFacts found{.Size = 99, .Duration = std::nullopt, .MediaType = "audio/mpeg"};
    // Takes pairs of episode id and facts. The second names an episode that got its facts at
    // creation, as when a file was measured in the background while something else had already
    // filled the row.
    ASSERT_TRUE(store_->KeepAudioFacts({{1, found}, {2, found}}).has_value());
    EXPECT_EQ(store_->GetEpisode(1)->Audio.Size, 99);
    EXPECT_EQ(store_->GetEpisode(2)->Audio.Size, 7); // its own facts stay
    // "Old" leaves the list although its duration is still unknown, so a file whose length can't
    // be found isn't measured again at each start.
    EXPECT_TRUE(store_->EpisodesWithoutAudioFacts()->empty());
}

} // namespace

namespace {

// The store's operations each request makes, by the page or answer that makes them.
struct PlannedOperation {
    // Shown in the failure trace, so that a bad plan can be put down to the page that caused it.
    std::string what;
    // Receives the store and the ids of the test's user and episode. What the calls return is of
    // no interest, only the statements they prepare.
    std::function<void(Store&, std::int64_t user, std::int64_t episode)> run;
};

const std::vector<PlannedOperation>& plannedOperations() {
    // Built once and shared by reference. A call that finds nothing still prepares its query, so
    // deleting episode 999 is enough for the delete plan and leaves the real episode for the
    // operations after it.
    static const std::vector<PlannedOperation> operations = {
        {"feed",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.FeedOf("show", store::Now().seconds);
         }},
        {"feed's change check",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.ShowsChangedSince(0);
         }},
        {"feed by slug",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.UserBySlug("show");
         }},
        {"old feed address",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.SlugMovedTo("show");
         }},
        {"dashboard",
         [](Store& s, std::int64_t u, std::int64_t) {
             (void)s.ListEpisodes(u);
         }},
        {"sign-in",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.UserByEmail("ann@example.org");
         }},
        {"session",
         [](Store& s, std::int64_t u, std::int64_t) {
             (void)s.GetUser(u);
         }},
        {"settings",
         [](Store& s, std::int64_t u, std::int64_t) {
             (void)s.SlugTaken("show", u);
             (void)s.UpdateUserPodcast(u, "Show", "show", "", "Ann");
         }},
        {"edit",
         [](Store& s, std::int64_t, std::int64_t e) {
             (void)s.GetEpisode(e);
             (void)s.UpdateEpisode(e, "T", "", "audio/1_a.mp3", "", store::Utc(kJuly8));
         }},
        {"delete",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.DeleteEpisode(999);
         }},
        {"dashboard page",
         [](Store& s, std::int64_t u, std::int64_t) {
             (void)s.EpisodePage(u, 50, 50);
             (void)s.CountEpisodes(u);
         }},
        {"statistics page of episodes",
         [](Store& s, std::int64_t u, std::int64_t e) {
             (void)s.ShowDays(u, "2026-01-01");
             (void)s.EpisodeDownloadSums({{.EpisodeID = e, .Day = "2026-07-08"}});
             (void)s.RecentEpisodeDays({e}, "2026-01-01");
         }},
        {"counting's lookup of a file",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.EpisodeByAudioPath("audio/1_a.mp3");
             (void)s.EpisodesByAudioPathPrefix("audio/1_", 4);
         }},
        {"removing a replaced file",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.MediaPathNamed("images/1_a.png");
         }},
        {"statistics page",
         [](Store& s, std::int64_t u, std::int64_t) {
             (void)s.EpisodeDays(u);
             (void)s.PodcastDays(u, "2026-01-01");
             (void)s.TopApps(u, "2026-01-01", 10);
         }},
        {"statistics export",
         [](Store& s, std::int64_t u, std::int64_t) {
             (void)s.DownloadLines(u);
         }},
        {"counting",
         [](Store& s, std::int64_t u, std::int64_t e) {
             (void)s.AddStatistics({.Episodes = {{e, u, "2026-12-20", 1, 0, 0}},
                                    .Podcasts = {{u, "2026-12-20", 1}},
                                    .Apps = {{u, "2026-12-20", "AntennaPod", 1}}});
         }},
        {"start-up",
         [](Store& s, std::int64_t, std::int64_t) {
             (void)s.AdoptEpisodeGUIDs("https://pods.example/uploads/");
             (void)s.EpisodesWithoutAudioFacts(0, 1000);
             (void)s.UsersWithoutPodcastGUID();
         }},
    };
    return operations;
}

} // namespace

// Whether a plan reads every row of a table (or of a whole index of it).
// The partial indexes hold only the rows start-up still has work for, so
// walking one of them is the work itself.
bool readsEveryRow(const std::string& plan) {
    std::size_t at = 0;
    while ((at = plan.find("SCAN ", at)) != std::string::npos) {
        // The last step may have no newline after it. The end is then npos, the step is the rest
        // of the text, and the next search starts past the end and finishes the loop.
        const std::size_t end = plan.find('\n', at);
        const std::string step = plan.substr(at, end - at);
        // A constant row is the one row of a SELECT without FROM, not a table's.
        if (step.find("_without_") == std::string::npos && step != "SCAN CONSTANT ROW") {
            // For example, "SCAN episodes" ends here with true. "SEARCH episodes USING INDEX
            // episodes_by_user" has no SCAN at all, and a scan of users_without_guid is passed
            // over because of its name, so a partial index of that kind has to keep "_without_" in
            // its name.
            return true;
        }
        at = end;
    }
    return false;
}

// On a host of thousands of shows a request must cost what it touches: no
// query of a page, a feed or a count reads every episode (or every user).
// A new operation gets a line in plannedOperations.
TEST_F(StoreTest, EveryRequestsQueriesGoByAnIndex) {
    const std::int64_t owner = user("ann@example.org");
    // The slug matches the one the operations ask for, so the lookups run against a show that
    // exists.
    ASSERT_TRUE(store_->UpdateUserPodcast(owner, "Show", "show", "", "Ann"));
    const std::int64_t id = episode(owner, "One", store::Utc(kJuly8));
    // What opening the file ran (reading the schema while upgrading) is no request's.
    std::set<std::string> opening;
    auto opened = store_->QueryPlans();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Only the SQL text is kept; statements are told apart by it when the plans are looked at
    // again.
    for (const auto& [sql, plan] : *opened) {
        opening.insert(sql);
    }
    for (const PlannedOperation& operation : plannedOperations()) {
        SCOPED_TRACE(operation.what);
        operation.run(*store_, owner, id);
        auto plans = store_->QueryPlans();
        ASSERT_TRUE(plans.has_value()) << plans.error().message;
        for (const auto& [sql, plan] : *plans) {
            // A query whose text was already seen at opening is passed over even if a request runs
            // the same one.
            if (!opening.contains(sql)) {
                EXPECT_FALSE(readsEveryRow(plan)) << sql << "\n" << plan;
            }
        }
    }
}

// A file of the release that kept the download counts in the main file:
// what this build makes, taken back to version 2 by hand, with counts.
constexpr const char* kCountsInTheMainFile =
    "DROP TRIGGER users_inserted; DROP TRIGGER users_updated; DROP TRIGGER users_deleted;"
    "DROP TRIGGER episodes_inserted; DROP TRIGGER episodes_updated; DROP TRIGGER "
    "episodes_deleted; DROP TRIGGER show_changed; DROP VIEW show_changes;"
    "DROP TABLE show_revisions; DROP INDEX episodes_by_user; DROP INDEX episodes_by_audio_path;"
    "DROP INDEX users_by_slug; DROP INDEX episodes_without_guid;"
    "DROP INDEX episodes_without_audio_facts; DROP INDEX users_without_guid;"
    "CREATE TABLE episode_downloads (episode_id INTEGER NOT NULL, day TEXT NOT NULL, user_id "
    "INTEGER NOT NULL, downloads INTEGER NOT NULL DEFAULT 0, early_downloads INTEGER NOT NULL "
    "DEFAULT 0, bot_hits INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (episode_id, day)) WITHOUT ROWID;"
    "CREATE INDEX episode_downloads_by_user ON episode_downloads (user_id, day);"
    "CREATE TABLE podcast_listeners (user_id INTEGER NOT NULL, day TEXT NOT NULL, listeners "
    "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, day)) WITHOUT ROWID;"
    "CREATE TABLE podcast_apps (user_id INTEGER NOT NULL, day TEXT NOT NULL, app TEXT NOT NULL, "
    "downloads INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, day, app)) WITHOUT ROWID;"
    "INSERT INTO episode_downloads VALUES (1, '2026-12-19', 1, 5, 1, 2), (1, '2026-12-20', 1, 7, "
    "0, 0), (2, '2026-12-20', 1, 3, 0, 9);"
    "INSERT INTO podcast_listeners VALUES (1, '2026-12-19', 4), (1, '2026-12-20', 6);"
    "INSERT INTO podcast_apps VALUES (1, '2026-12-20', 'Overcast', 8), (1, '2026-12-20', "
    "'AntennaPod', 2);"
    "PRAGMA user_version = 2;";

class StoreCountsMoveTest : public StoreTest {
protected:
    // A podcast of two episodes in a version-2 file, its counts in it.
    void SetUp() override {
        StoreTest::SetUp();
        // In the fresh file the owner gets id 1 and the episodes 1 and 2, which the SQL below
        // writes out as numbers.
        const std::int64_t owner = user("ann@example.org");
        episode(owner, "One", store::Utc(kJuly8));
        episode(owner, "Two", store::Utc(kJuly8 + 60));
        store_.reset();
        // The first opening made a current statistics file. It has to go, or the next opening
        // would find the tables already there and the case of an older release wouldn't be tried.
        fs::remove(store::StatisticsPath(path_));
        // Besides putting counts into the main file, this sets its version back to 2, which is
        // what makes the next opening run the later steps again.
        rawSql(kCountsInTheMainFile);
    }

    // Every count the store reads back, as one text.
    std::string counts() {
        std::string text;
        const auto days = store_->EpisodeDays(1);
        const auto listeners = store_->PodcastDays(1, "2026-01-01");
        const auto apps = store_->TopApps(1, "2026-01-01", 10);
        const auto show_days = store_->ShowDays(1, "2026-01-01");
        // One failed read makes the whole text "unreadable", which matches no expectation, so the
        // results below are only used when all four succeeded.
        if (!days || !listeners || !apps || !show_days) {
            return "unreadable";
        }
        // Rows are written in the order the store returns them, with a semicolon after each, so a
        // comparison checks the order as well as the numbers.
        for (const store::EpisodeDayCount& c : *days) {
            text += fmt::format(
                "{} {} {} {} {};", c.EpisodeID, c.Day, c.Downloads, c.EarlyDownloads, c.BotHits);
        }
        for (const store::PodcastDayCount& c : *listeners) {
            text += fmt::format("{} {};", c.Day, c.Listeners);
        }
        for (const store::AppTotal& c : *apps) {
            text += fmt::format("{} {};", c.App, c.Downloads);
        }
        for (const Store::ShowDay& c : *show_days) {
            text += fmt::format("{} {} {} {};", c.Day, c.Downloads, c.EarlyDownloads, c.BotHits);
        }
        return text;
    }

    // Three episode rows, two days of listeners, two apps by downloads and two days of show
    // totals. The totals are worked out, not moved: on 20 December 7 + 3 = 10 downloads and 0 + 9
    // = 9 bot hits.
    static constexpr std::string_view kCounts =
        "1 2026-12-19 5 1 2;1 2026-12-20 7 0 0;2 2026-12-20 3 0 9;2026-12-19 4;2026-12-20 6;"
        "Overcast 8;AntennaPod 2;2026-12-19 5 1 2;2026-12-20 10 0 9;";
};

TEST_F(StoreCountsMoveTest, CountsInTheMainFileMoveToTheirOwnFileOnceAndAllOfThem) {
    store_ = open();
    ASSERT_NE(store_, nullptr);
    EXPECT_EQ(counts(), kCounts);
    EXPECT_EQ(rawText("PRAGMA user_version"), std::to_string(Store::kSchemaVersion));
    EXPECT_EQ(rawText("SELECT count(*) FROM sqlite_master WHERE name IN ('episode_downloads', "
                      "'podcast_listeners', 'podcast_apps')"),
              "0")
        << "the main copies are gone";
    // 5 + 7 + 3 = 15, read straight from the statistics file and not through the store.
    EXPECT_EQ(rawText("SELECT sum(downloads) FROM episode_downloads", store::StatisticsPath(path_)),
              "15");
    // New counts add to the moved ones, and a second start moves nothing again.
    ASSERT_TRUE(store_->AddStatistics(
        {.Episodes = {{2, 1, "2026-12-20", 1, 0, 0}}, .Podcasts = {}, .Apps = {}}));
    store_.reset();
    store_ = open();
    ASSERT_NE(store_, nullptr);
    // The 15 that were moved and the 1 just added. Had the second start moved anything again, the
    // sum would not be 16.
    EXPECT_EQ(rawText("SELECT sum(downloads) FROM episode_downloads", store::StatisticsPath(path_)),
              "16");
}

// A main file another tool switched to a write-ahead log: the counts move
// all the same, each file committing on its own.
TEST_F(StoreCountsMoveTest, CountsMoveOutOfAMainFileWithAWriteAheadLog) {
    // The mode is stored in the file, so it is still in force when the store opens it next.
    rawSql("PRAGMA journal_mode = WAL");
    store_ = open();
    ASSERT_NE(store_, nullptr);
    EXPECT_EQ(counts(), kCounts);
    EXPECT_EQ(rawText("SELECT count(*) FROM sqlite_master WHERE name = 'episode_downloads'"), "0");
}

// A stop between the statistics file's commit and the main file's leaves
// the counts in both; so does an old copy of the main file put back beside
// a newer statistics file. Moving again neither doubles nor loses a count.
TEST_F(StoreCountsMoveTest, MovingAgainKeepsTheLargerOfTwoCounts) {
    // Attaching creates the statistics file, which SetUp had removed. For episode 1 on 20 December
    // it holds 9 where the main file has 7; for episode 2 both hold the same row; the row of 19
    // December is in the main file only.
    rawSql("ATTACH '" + store::StatisticsPath(path_) +
           "' AS s; CREATE TABLE s.episode_downloads (episode_id INTEGER NOT NULL, day TEXT NOT "
           "NULL, user_id INTEGER NOT NULL, downloads INTEGER NOT NULL DEFAULT 0, early_downloads "
           "INTEGER NOT NULL DEFAULT 0, bot_hits INTEGER NOT NULL DEFAULT 0, PRIMARY KEY "
           "(episode_id, day)) WITHOUT ROWID; INSERT INTO s.episode_downloads VALUES "
           "(1, '2026-12-20', 1, 9, 0, 0), (2, '2026-12-20', 1, 3, 0, 9);");
    store_ = open();
    ASSERT_NE(store_, nullptr);
    // The larger 9 wins over 7, the equal row stays 3 and does not become 6, and the missing row
    // is copied. The day's total follows from the result: 9 + 3 = 12 downloads.
    EXPECT_EQ(counts(),
              "1 2026-12-19 5 1 2;1 2026-12-20 9 0 0;2 2026-12-20 3 0 9;2026-12-19 4;2026-12-20 "
              "6;Overcast 8;AntennaPod 2;2026-12-19 5 1 2;2026-12-20 12 0 9;");
}

// The original schema, with rows: the statistics file is made empty beside
// it, and the main file keeps no counts' tables.
TEST_F(StoreUpgradeTest, AnOriginalFileGetsAnEmptyStatisticsFileBesideIt) {
    rawSql(std::string(kOriginalSchema) +
           "INSERT INTO users (email, password_hash, podcast_slug) VALUES ('a@b.c', 'h', 's');"
           "INSERT INTO episodes (user_id, title, audio_path) VALUES (1, 'T', 'audio/1_t.mp3');");
    store_ = open();
    ASSERT_NE(store_, nullptr);
    // Written as a count so that a missing table gives "0" and not an empty text, which a failed
    // query would give too.
    EXPECT_EQ(rawText("SELECT count(*) FROM sqlite_master WHERE name = 'episode_downloads'"), "0");
    EXPECT_EQ(rawText("SELECT count(*) FROM episode_downloads", store::StatisticsPath(path_)), "0");
    // The statistics file has a version of its own, equal to the number of its steps that have
    // run, so adding a step raises the expected value by itself.
    EXPECT_EQ(rawText("PRAGMA user_version", store::StatisticsPath(path_)),
              std::to_string(std::size(store::kStatisticsSteps)));
    EXPECT_EQ(store_->ListEpisodes(1)->size(), 1u);
    EXPECT_TRUE(store_->EpisodeDays(1)->empty());
}

namespace {

// The shows' daily totals beside the episodes' counts they add up.
class ShowTotalsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Made in this order in a fresh file, so Ann is 1, Bob is 2 and the episodes are 1, 2 and
        // 3. The raw SQL in the tests below uses these numbers.
        ann_ = user("ann@example.org");
        bob_ = user("bob@example.org");
        one_ = episode(ann_, "One", store::Utc(kJuly8));
        two_ = episode(ann_, "Two", store::Utc(kJuly8));
        bobs_ = episode(bob_, "Bob's", store::Utc(kJuly8));
        // Ann's two episodes share 20 December, so that day's total is a real sum: 7 + 3 = 10
        // downloads, 0 early and 0 + 9 = 9 bot hits. Bob has the same day with 4, 2 and 0, to show
        // that shows are kept apart.
        ASSERT_TRUE(store_->AddStatistics({.Episodes = {{one_, ann_, "2026-12-19", 5, 1, 2},
                                                        {one_, ann_, "2026-12-20", 7, 0, 0},
                                                        {two_, ann_, "2026-12-20", 3, 0, 9},
                                                        {bobs_, bob_, "2026-12-20", 4, 2, 0}},
                                           .Podcasts = {},
                                           .Apps = {}}));
    }

    std::string statistics() const { return store::StatisticsPath(path_); }

    // How many show-days the totals and the sums over the episodes' rows disagree on.
    std::string disagreements() {
        constexpr const char* kSums =
            "SELECT user_id, day, SUM(downloads), SUM(early_downloads), SUM(bot_hits) "
            "FROM episode_downloads GROUP BY user_id, day";
        constexpr const char* kTotals =
            "SELECT user_id, day, downloads, early_downloads, bot_hits FROM show_downloads";
        // EXCEPT is taken in both directions, since one alone would miss rows that only the other
        // side has. A day whose numbers differ counts twice, once from each side, so only "0" has
        // a plain meaning: the two agree. A total left behind at zero for a day without rows
        // counts as a disagreement.
        return rawText(fmt::format("SELECT (SELECT count(*) FROM ({0} EXCEPT {1})) + "
                                   "(SELECT count(*) FROM ({1} EXCEPT {0}))",
                                   kSums,
                                   kTotals),
                       statistics());
    }

    // The show's days as the statistics page reads them.
    std::string showDays(std::int64_t user_id) {
        // On failure the error's message is returned as the text, so that it shows up in the
        // failed comparison.
        auto days = store_->ShowDays(user_id, "2026-01-01");
        if (!days) {
            return days.error().message;
        }
        std::string text;
        for (const Store::ShowDay& d : *days) {
            text += fmt::format("{} {} {} {};", d.Day, d.Downloads, d.EarlyDownloads, d.BotHits);
        }
        return text;
    }

    // Another tool's write to the statistics file; returns how many steps
    // of it (its triggers' included) walked a table whole.
    int writeElsewhere(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(statistics().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        // Only the first statement of the text is prepared, so a write has to be a single
        // statement; its triggers run as part of it.
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        // A write returns no rows, so one step runs it to the end, and SQLITE_DONE means that it
        // and its triggers succeeded.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        // The counter lives in the statement and must be read before that is finalized. It grows
        // with each step forward in a full table scan; the last argument, 0, leaves it as it is
        // after reading.
        const int scanned = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return scanned;
    }

    std::int64_t ann_ = 0, bob_ = 0, one_ = 0, two_ = 0, bobs_ = 0;
};

// A statistics file from before the totals, with counts, some written by
// another tool: opening it adds the totals in place and keeps every count.
TEST_F(ShowTotalsTest, AFileWithoutTotalsGetsThemFromItsCounts) {
    store_.reset();
    // Takes the statistics file back to version 1 through an attached name. The triggers are
    // dropped before the row is inserted, so the new count is known only to the episodes' table
    // and the totals have to be worked out from there.
    rawSql("ATTACH '" + statistics() +
           "' AS s; DROP TRIGGER s.episode_downloads_inserted; "
           "DROP TRIGGER s.episode_downloads_updated; DROP TRIGGER s.episode_downloads_moved; "
           "DROP TRIGGER s.episode_downloads_deleted; "
           "DROP TRIGGER s.show_downloads_changed; DROP VIEW s.show_download_changes; "
           "DROP TABLE s.show_downloads; PRAGMA s.user_version = 1; "
           "INSERT INTO s.episode_downloads VALUES (2, '2026-12-21', 1, 6, 0, 1);");
    store_ = open();
    ASSERT_NE(store_, nullptr);
    EXPECT_EQ(rawText("PRAGMA user_version", statistics()),
              std::to_string(std::size(store::kStatisticsSteps)));
    // The four rows of SetUp and the one just inserted: 5 + 7 + 3 + 4 + 6 = 25 downloads and 2 + 0
    // + 9 + 0 + 1 = 12 bot hits. Adding the totals must not touch these rows.
    EXPECT_EQ(rawText("SELECT count(*) || ' ' || sum(downloads) || ' ' || sum(bot_hits) FROM "
                      "episode_downloads",
                      statistics()),
              "5 25 12");
    EXPECT_EQ(disagreements(), "0");
    EXPECT_EQ(showDays(ann_), "2026-12-19 5 1 2;2026-12-20 10 0 9;2026-12-21 6 0 1;");
    EXPECT_EQ(showDays(bob_), "2026-12-20 4 2 0;");
    // Counts after the upgrade keep adding to them.
    ASSERT_TRUE(store_->AddStatistics(
        {.Episodes = {{one_, ann_, "2026-12-21", 1, 1, 1}}, .Podcasts = {}, .Apps = {}}));
    // 21 December goes from 6 0 1 to 7 1 2, so the triggers are in place again and add to the
    // totals the upgrade made.
    EXPECT_EQ(showDays(ann_), "2026-12-19 5 1 2;2026-12-20 10 0 9;2026-12-21 7 1 2;");
}

// Whatever writes the episodes' counts (the sqlite3 shell, a restore), the
// totals follow within the same statement, and by key: no write reads a
// table whole.
TEST_F(ShowTotalsTest, WritesByAnotherToolKeepTheTotalsInStep) {
    // One write and the days both shows should have after it, in the form showDays gives.
    struct Write {
        std::string what;
        std::string sql;
        std::string ann_days;
        std::string bob_days;
    };

    // The writes run in order on the same file, so each expectation includes those before. The
    // upsert adds 2 1 1 to episode 1, taking the day from 10 0 9 to 12 1 10. Moving episode 2's
    // row takes 3 0 9 away from that day, leaving 9 1 1, and gives it to Bob on 18 December.
    const std::vector<Write> writes = {
        {"a new row",
         "INSERT INTO episode_downloads VALUES (2, '2026-12-21', 1, 6, 0, 1)",
         "2026-12-19 5 1 2;2026-12-20 10 0 9;2026-12-21 6 0 1;",
         "2026-12-20 4 2 0;"},
        {"a row added to",
         "INSERT INTO episode_downloads VALUES (1, '2026-12-20', 1, 2, 1, 1) ON CONFLICT "
         "(episode_id, day) DO UPDATE SET downloads = downloads + excluded.downloads, "
         "early_downloads = early_downloads + excluded.early_downloads, bot_hits = bot_hits + "
         "excluded.bot_hits",
         "2026-12-19 5 1 2;2026-12-20 12 1 10;2026-12-21 6 0 1;",
         "2026-12-20 4 2 0;"},
        {"a count corrected",
         "UPDATE episode_downloads SET downloads = 1 WHERE episode_id = 1 AND day = '2026-12-19'",
         "2026-12-19 1 1 2;2026-12-20 12 1 10;2026-12-21 6 0 1;",
         "2026-12-20 4 2 0;"},
        {"a row moved to another show and day",
         "UPDATE episode_downloads SET user_id = 2, day = '2026-12-18' WHERE episode_id = 2 AND "
         "day = '2026-12-20'",
         "2026-12-19 1 1 2;2026-12-20 9 1 1;2026-12-21 6 0 1;",
         "2026-12-18 3 0 9;2026-12-20 4 2 0;"},
        {"a row deleted",
         "DELETE FROM episode_downloads WHERE episode_id = 2 AND day = '2026-12-21'",
         "2026-12-19 1 1 2;2026-12-20 9 1 1;",
         "2026-12-18 3 0 9;2026-12-20 4 2 0;"},
        {"a show's rows deleted, its days with them",
         "DELETE FROM episode_downloads WHERE user_id = 2",
         "2026-12-19 1 1 2;2026-12-20 9 1 1;",
         ""},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        // Reading a whole table for one count would make each write slower as the file grows, so
        // the write and its triggers have to find their rows by key or index.
        EXPECT_EQ(writeElsewhere(write.sql), 0) << "a table read whole";
        EXPECT_EQ(disagreements(), "0");
        EXPECT_EQ(showDays(ann_), write.ann_days);
        // After the last write Bob has no days at all: a total whose rows are gone is removed, not
        // left at zero.
        EXPECT_EQ(showDays(bob_), write.bob_days);
    }
}

} // namespace

namespace {

// The feed lists the episodes public at the moment asked about, comparing
// instants whatever offset or form each row's time was written in, and
// tells when the next scheduled one comes due; a draft is neither.
TEST_F(StoreTest, TheFeedHoldsWhatIsPublicAtTheMomentAndKnowsTheNextOneDue) {
    const std::int64_t owner = user("ann@example.org");
    ASSERT_TRUE(store_->UpdateUserPodcast(owner, "Show", "show", "", "Ann"));
    const std::string id = std::to_string(owner);
    // All name 09:30:00 UTC on 8 July 2026, but the last, an hour later.
    rawSql("INSERT INTO episodes (user_id, title, published_at) VALUES "
           "(" +
           id +
           ", 'in Tokyo', '2026-07-08 18:30:00 +0900 JST'), "
           "(" +
           id +
           ", 'by another tool', '2026-07-08T09:30:00Z'), "
           "(" +
           id + ", 'as Unix seconds', " + std::to_string(kJuly8) +
           "), "
           "(" +
           id +
           ", 'west', '2026-07-08 05:30:00 -0400 EDT'), "
           "(" +
           id + ", 'an hour on', '2026-07-08 10:30:00 +0000 UTC')");
    // Its date lies a day before the others, so only the draft flag keeps it out, both from the
    // list and from the next publication.
    ASSERT_TRUE(store_->CreateEpisode(owner,
                                      "draft",
                                      "",
                                      "",
                                      "",
                                      store::Utc(kJuly8 - 86400),
                                      {.Details = {}, .GUID = {}, .Audio = {}, .Draft = true}));

    struct Case {
        std::int64_t now;
        std::size_t listed;
        // The instant at which the list will next grow, or nothing when no episode is waiting.
        std::optional<std::int64_t> next;
    };

    // One second before the hour nothing is listed. At kJuly8 itself the four rows of that instant
    // appear together, so an episode is public from its very second on; 18:30 in Tokyo must count
    // as 09:30 UTC and not be compared as text. The fifth comes after 3600 seconds, not 3599, and
    // then nothing is due.
    for (const Case& c : std::vector<Case>{{kJuly8 - 1, 0, kJuly8},
                                           {kJuly8, 4, kJuly8 + 3600},
                                           {kJuly8 + 3599, 4, kJuly8 + 3600},
                                           {kJuly8 + 3600, 5, std::nullopt}}) {
        // The trace shows the distance from kJuly8, so -1, 0, 3599 or 3600 instead of a long
        // number of seconds.
        SCOPED_TRACE(c.now - kJuly8);
        auto feed = store_->FeedOf("show", c.now);
        ASSERT_TRUE(feed.has_value()) << feed.error().message;
        EXPECT_EQ(feed->Episodes.size(), c.listed);
        EXPECT_EQ(feed->NextPublication, c.next);
        for (const store::Episode& episode : feed->Episodes) {
            // The query that picks the rows and IsPublicAt must agree on what is public at a
            // moment.
            EXPECT_TRUE(store::IsPublicAt(episode, c.now)) << episode.Title;
        }
    }
}

} // namespace
