// Slugs once used: every slug a podcast was published under stays with its
// account, through this store and through any other program writing the
// file, and databases made before the slugs were held hold the ones in use.
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using store::Store;

class SlugStore : public testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("echomill_slug_store_");
        path_ = (dir_ / "echomill.db").string();
    }

    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    void open() {
        auto opened = Store::New(path_);
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
    }

    std::int64_t user(const std::string& email, const std::string& slug = "") {
        auto id = store_->CreateUser(email, "x");
        EXPECT_TRUE(id) << id.error().message;
        if (id && !slug.empty()) {
            setSlug(*id, slug);
        }
        return id.value_or(0);
    }

    void setSlug(std::int64_t id, const std::string& slug) {
        auto saved = store_->UpdateUserPodcast(id, "Show", slug, "", "Ann");
        EXPECT_TRUE(saved) << slug << ": " << saved.error().message;
    }

    // Another program writing the file: SQLite's message, "" when it ran.
    std::string rawSql(const std::string& sql) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
        char* message = nullptr;
        const int code = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
        const std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        return code == SQLITE_OK ? "" : (text.empty() ? "failed" : text);
    }

    bool taken(std::string_view slug, std::int64_t asking) {
        auto answer = store_->SlugTaken(slug, asking);
        EXPECT_TRUE(answer) << answer.error().message;
        return answer.value_or(false);
    }

    // The current slug an old one leads to; "" when it leads nowhere.
    std::string movedTo(std::string_view slug) {
        auto current = store_->SlugMovedTo(slug);
        if (!current) {
            EXPECT_TRUE(current.error().not_found()) << current.error().message;
            return "";
        }
        return *current;
    }

    std::string slugOf(std::int64_t id) {
        auto found = store_->GetUser(id);
        EXPECT_TRUE(found) << found.error().message;
        return found ? found->PodcastSlug : "";
    }

    std::filesystem::path dir_;
    std::string path_;
    std::unique_ptr<Store> store_;
};

TEST_F(SlugStore, ASlugOnceUsedStaysWithItsAccount) {
    open();
    const std::int64_t ada = user("ada@example.org", "first");
    const std::int64_t bob = user("bob@example.org");
    setSlug(ada, "second");

    struct Case {
        std::string slug;
        std::int64_t asking;
        bool taken;
    };

    const std::vector<Case> cases = {
        {"first", bob, true},   // the slug ada left
        {"first", ada, false},  // hers to take back
        {"second", bob, true},  // her current one
        {"second", ada, false}, // and her own
        {"never", bob, false},
        {"FIRST", bob, false}, // compared byte for byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(taken(c.slug, c.asking), c.taken) << c.slug << " asked by " << c.asking;
    }
    EXPECT_EQ(movedTo("first"), "second");
    EXPECT_EQ(movedTo("second"), "") << "the current address is served, not moved";
    EXPECT_EQ(movedTo("never"), "");
    EXPECT_EQ(movedTo(""), "");

    // Checked or not, the row refuses it: two saves racing for one slug
    // can't both have it.
    auto refused = store_->UpdateUserPodcast(bob, "Bob's", "first", "", "Bob");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().duplicate()) << refused.error().message;
    EXPECT_EQ(slugOf(bob), "");

    // Going back to an old slug of one's own works, and the other one is kept.
    setSlug(ada, "first");
    EXPECT_EQ(movedTo("second"), "first");
    EXPECT_EQ(movedTo("first"), "");
    EXPECT_TRUE(taken("second", bob));
}

TEST_F(SlugStore, OtherProgramsCanNeitherTakeAHeldSlugNorEscapeTheHold) {
    open();
    const std::int64_t ada = user("ada@example.org", "first");
    const std::int64_t bob = user("bob@example.org");
    setSlug(ada, "second");
    const std::string bob_id = std::to_string(bob);

    const std::vector<std::string> takes = {
        "UPDATE users SET podcast_slug = 'first' WHERE id = " + bob_id,
        "UPDATE OR REPLACE users SET podcast_slug = 'first' WHERE id = " + bob_id,
        "UPDATE OR IGNORE users SET podcast_slug = 'second' WHERE id = " + bob_id,
        "INSERT INTO users (email, password_hash, podcast_slug) VALUES ('cy@x', 'x', 'first')",
        "INSERT OR REPLACE INTO users (email, password_hash, podcast_slug) "
        "VALUES ('cy@x', 'x', 'second')",
    };
    for (const std::string& sql : takes) {
        EXPECT_NE(rawSql(sql).find("slug already taken"), std::string::npos) << sql;
    }
    EXPECT_EQ(slugOf(bob), "");
    EXPECT_FALSE(store_->UserByEmail("cy@x"));

    // A slug another program sets is held like one saved here.
    EXPECT_EQ(rawSql("UPDATE users SET podcast_slug = 'third' WHERE id = " + std::to_string(ada)),
              "");
    EXPECT_EQ(movedTo("second"), "third");
    EXPECT_EQ(rawSql("INSERT INTO users (email, password_hash, podcast_slug) "
                     "VALUES ('dee@x', 'x', 'dees')"),
              "");
    auto dee = store_->UserByEmail("dee@x");
    ASSERT_TRUE(dee);
    EXPECT_TRUE(taken("dees", bob));
    EXPECT_FALSE(taken("dees", dee->ID));
}

// A deleted account's slugs stay held, by no account: its subscribers' apps
// never receive another account's episodes under them.
TEST_F(SlugStore, AnAccountsSlugsStayRetiredWhenItIsDeleted) {
    open();
    const std::int64_t ada = user("ada@example.org", "first");
    const std::int64_t bob = user("bob@example.org");
    setSlug(ada, "second");
    // A new id (another tool renumbering rows) keeps the holds with the account.
    EXPECT_EQ(rawSql("UPDATE users SET id = 500 WHERE id = " + std::to_string(ada)), "");
    EXPECT_FALSE(taken("first", 500));
    EXPECT_TRUE(taken("first", bob));

    // A deleted account's slugs stay held, by no account: its subscribers'
    // apps never receive another show under them.
    EXPECT_EQ(rawSql("DELETE FROM users WHERE id = 500"), "");
    for (const char* slug : {"first", "second"}) {
        SCOPED_TRACE(slug);
        EXPECT_TRUE(taken(slug, bob));
        EXPECT_EQ(movedTo(slug), "");
        auto retired = store_->SlugRetired(slug);
        ASSERT_TRUE(retired) << retired.error().message;
        EXPECT_TRUE(*retired);
    }
    EXPECT_EQ(rawSql("UPDATE users SET podcast_slug = 'first' WHERE id = " + std::to_string(bob)),
              "slug already taken");
}

// Databases of earlier releases had no holds: opening one holds every slug
// in use, by the account the feed serves it for.
TEST_F(SlugStore, AnEarlierDatabaseHoldsTheSlugsInUseOnceUpgraded) {
    constexpr const char* kOriginalSchema =
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE, "
        "password_hash TEXT NOT NULL, podcast_title TEXT NOT NULL DEFAULT '', podcast_slug TEXT "
        "NOT NULL DEFAULT '', podcast_image TEXT NOT NULL DEFAULT '', podcast_author TEXT NOT "
        "NULL DEFAULT '', created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL "
        "REFERENCES users(id), title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
        "audio_path TEXT NOT NULL DEFAULT '', image_path TEXT NOT NULL DEFAULT '', published_at "
        "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, created_at DATETIME NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP);";
    // The file the release before the holds made: this build's, less them.
    constexpr const char* kWithoutHolds =
        "DROP TRIGGER slug_refused_on_insert; DROP TRIGGER slug_refused_on_update;"
        "DROP TRIGGER slug_held_on_insert; DROP TRIGGER slug_held_on_update;"
        "DROP TRIGGER slug_holds_follow_id; DROP TRIGGER slug_holds_retired;"
        "DROP TABLE podcast_slugs; PRAGMA user_version = 6;";
    // Two rows that came to share a slug (saved at the same moment) and one without.
    constexpr const char* kRows =
        "INSERT INTO users (email, password_hash, podcast_slug) VALUES "
        "('ann@x', 'x', 'show'), ('bob@x', 'x', 'twin'), ('cy@x', 'x', 'twin'), ('dee@x', 'x', "
        "'');";

    struct Start {
        std::string what;
        bool original; // the first release's file, else the last one's
    };

    for (const Start& start :
         {Start{"the first release", true}, Start{"the last release", false}}) {
        SCOPED_TRACE(start.what);
        store_.reset();
        std::filesystem::remove(path_);
        std::filesystem::remove(store::StatisticsPath(path_));
        if (start.original) {
            ASSERT_EQ(rawSql(kOriginalSchema), "");
        } else {
            open();
            store_.reset();
            ASSERT_EQ(rawSql(kWithoutHolds), "");
        }
        ASSERT_EQ(rawSql(kRows), "");
        open();
        ASSERT_NE(store_, nullptr);

        auto ann = store_->UserByEmail("ann@x");
        auto bob = store_->UserByEmail("bob@x");
        auto cy = store_->UserByEmail("cy@x");
        auto dee = store_->UserByEmail("dee@x");
        ASSERT_TRUE(ann && bob && cy && dee);
        EXPECT_TRUE(taken("show", dee->ID));
        // Of the two, the one the feed lookup finds holds it.
        auto served = store_->UserBySlug("twin");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->ID, bob->ID);
        EXPECT_TRUE(taken("twin", cy->ID));
        EXPECT_TRUE(taken("twin", bob->ID)) << "cy has it still, as before";
        // The one that shares it can still save it unchanged.
        setSlug(cy->ID, "twin");

        setSlug(ann->ID, "new-show");
        EXPECT_EQ(movedTo("show"), "new-show");
        EXPECT_TRUE(taken("show", dee->ID));
        auto refused = store_->UpdateUserPodcast(dee->ID, "Dee", "show", "", "");
        EXPECT_FALSE(refused);
    }
}

} // namespace
