// The readings of the podcaster's pages and of the download catalogue: pages
// of episodes at their edges, the show's totals, each episode's sums, the
// episode behind an audio path, and query plans that never scan every episode.
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kJuly8 = 1783503000; // 2026-07-08 09:30:00 UTC

// Two accounts share the database, so a query that forgets to filter by user shows up as the other
// one's rows.
class PagesStore : public testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("echomill_pages_store_");
        auto opened = store::Store::New((dir_ / "echomill.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
        ada_ = *store_->CreateUser("ada@example.org", "x");
        bob_ = *store_->CreateUser("bob@example.org", "x");
    }

    // `count` episodes of the user's, one a day from July 8 on; "Episode 1" is the oldest.
    void publish(std::int64_t user, int count) {
        for (int i = 1; i <= count; ++i) {
            // A failing ASSERT leaves publish but not the test that called it; the episode count
            // checked after the call catches that.
            ASSERT_TRUE(store_->CreateEpisode(user,
                                              "Episode " + std::to_string(i),
                                              "",
                                              "audio/" + std::to_string(i) + ".mp3",
                                              "",
                                              store::Utc(kJuly8 + i * 86400)));
        }
    }

    std::vector<std::string> titles(std::int64_t user, std::int64_t limit, std::int64_t offset) {
        auto page = store_->EpisodePage(user, limit, offset);
        // A failed reading is reported here and then treated as an empty page, so the caller's
        // comparisons still run.
        EXPECT_TRUE(page) << page.error().message;
        std::vector<std::string> out;
        for (const store::Episode& episode : page.value_or(std::vector<store::Episode>{})) {
            out.push_back(episode.Title);
        }
        return out;
    }

    std::filesystem::path dir_;
    std::unique_ptr<store::Store> store_;
    std::int64_t ada_ = 0;
    std::int64_t bob_ = 0;
};

TEST_F(PagesStore, PagesOfFiftyAtTheirEdges) {
    struct Case {
        int episodes;
        std::size_t first_page;
        std::size_t second_page;
    };

    // An episode of somebody else's: in the case with no episodes, a count or page not limited to
    // the user would give 1 instead of 0.
    ASSERT_TRUE(store_->CreateEpisode(bob_, "Bob's", "", "", "", store::Utc(kJuly8)));
    // 50 fills the first page exactly and must leave the second empty; 51 spills a single episode
    // onto it.
    for (const Case c : {Case{0, 0, 0}, Case{50, 50, 0}, Case{51, 50, 1}}) {
        // A new account for each case, because the episodes of the earlier cases stay in the same
        // database.
        const std::int64_t user =
            *store_->CreateUser("podcaster" + std::to_string(c.episodes) + "@example.org", "x");
        publish(user, c.episodes);
        EXPECT_EQ(store_->CountEpisodes(user), c.episodes);
        const std::vector<std::string> first = titles(user, 50, 0);
        const std::vector<std::string> second = titles(user, 50, 50);
        EXPECT_EQ(first.size(), c.first_page) << c.episodes << " episodes";
        EXPECT_EQ(second.size(), c.second_page) << c.episodes << " episodes";
        EXPECT_TRUE(titles(user, 50, 100).empty()) << "past the end";
        if (c.episodes == 51) {
            EXPECT_EQ(first.front(), "Episode 51") << "newest first";
            // The first page took episodes 51 down to 2, so the oldest is what remains.
            EXPECT_EQ(second, std::vector<std::string>{"Episode 1"});
        }
    }
}

TEST_F(PagesStore, EpisodesOfOneTimeKeepOneOrderAcrossPages) {
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(store_->CreateEpisode(
            ada_, "Same " + std::to_string(i), "", "", "", store::Utc(kJuly8)));
    }
    // Equal times fall back to the newest row first. Without a fixed second key the two queries
    // could order the ties differently, showing one episode on both pages and another on neither.
    EXPECT_EQ(titles(ada_, 2, 0), (std::vector<std::string>{"Same 3", "Same 2"}));
    EXPECT_EQ(titles(ada_, 2, 2), std::vector<std::string>{"Same 1"});
}

TEST_F(PagesStore, ShowDaysKeepDeletedEpisodesAndEpisodeSumsStartOnThePublicationDay) {
    const std::int64_t pilot =
        *store_->CreateEpisode(ada_, "Pilot", "", "audio/p.mp3", "", store::Utc(kJuly8));
    const std::int64_t gone =
        *store_->CreateEpisode(ada_, "Gone", "", "audio/g.mp3", "", store::Utc(kJuly8));
    const std::int64_t bobs =
        *store_->CreateEpisode(bob_, "Bob's", "", "audio/b.mp3", "", store::Utc(kJuly8));
    // The pilot's days are chosen around its publication on July 8: the day before, the day
    // itself, 3 days later within the first week, 10 days later within the first month, and 40
    // days later beyond it. The fourth value of a row is its downloads and the last its bot hits.
    ASSERT_TRUE(store_->AddStatistics({.Episodes =
                                           {
                                               {pilot, ada_, "2026-07-07", 0, 2, 0},
                                               {pilot, ada_, "2026-07-08", 3, 0, 1},
                                               {pilot, ada_, "2026-07-11", 2, 0, 0},
                                               {pilot, ada_, "2026-07-18", 4, 0, 0},
                                               {pilot, ada_, "2026-08-17", 1, 0, 5},
                                               {gone, ada_, "2026-08-17", 8, 0, 0},
                                               {bobs, bob_, "2026-08-17", 100, 0, 0},
                                           },
                                       .Podcasts = {},
                                       .Apps = {}}));
    // Deleted only after its counts are stored, so what is tested is that they outlive the
    // episode.
    ASSERT_TRUE(store_->DeleteEpisode(gone));

    auto days = store_->ShowDays(ada_, "2026-07-08");
    ASSERT_TRUE(days) << days.error().message;
    // July 8, 11 and 18 and August 17; July 7 lies before the day asked for.
    ASSERT_EQ(days->size(), 4u) << "from the first day asked for on";
    EXPECT_EQ(days->front().Day, "2026-07-08");
    EXPECT_EQ(days->front().BotHits, 1);
    EXPECT_EQ(days->back().Day, "2026-08-17");
    // 1 of the pilot's and 8 of the deleted episode's; Bob's 100 on the same day stay out.
    EXPECT_EQ(days->back().Downloads, 9) << "the deleted episode's downloads stay the show's";
    EXPECT_EQ(days->back().BotHits, 5);

    // The day passed in is where the first day, week and month begin. Here they add up to 3, then
    // 3 + 2 = 5, then 5 + 4 = 9, and August's single download appears in the total of 10 alone.
    auto sums = store_->EpisodeDownloadSums({{.EpisodeID = pilot, .Day = "2026-07-08"}});
    ASSERT_TRUE(sums) << sums.error().message;
    ASSERT_EQ(sums->size(), 1u);
    EXPECT_EQ((*sums)[0].EpisodeID, pilot);
    EXPECT_EQ((*sums)[0].FirstDay, 3);
    EXPECT_EQ((*sums)[0].FirstWeek, 5);
    EXPECT_EQ((*sums)[0].FirstMonth, 9);
    EXPECT_EQ((*sums)[0].AllTime, 10);

    // The starting day itself is included: the pilot has July 18 and August 17, and Bob's episode
    // has August 17.
    auto recent = store_->RecentEpisodeDays({pilot, bobs}, "2026-07-18");
    ASSERT_TRUE(recent) << recent.error().message;
    ASSERT_EQ(recent->size(), 3u);
    EXPECT_EQ((*recent)[0].Day, "2026-07-18");
    EXPECT_EQ((*recent)[1].Downloads, 1);
    EXPECT_EQ((*recent)[2].EpisodeID, bobs);
}

TEST_F(PagesStore, TheNewestEpisodeNamesAnAudioPath) {
    // 310 bytes, so that the 256-byte prefix below is a real cut of the path and not the whole of
    // it.
    const std::string long_path = "audio/" + std::string(300, 'x') + ".mp3";
    // Bytes of 0xff test the upper end of a prefix range. A bound made by raising the last byte
    // works for "audio/", giving "audio0", but 0xff can't be raised, and a prefix of nothing but
    // 0xff has no such bound at all.
    const std::string far_path = "audio/\xff\xff";
    const std::int64_t first =
        *store_->CreateEpisode(ada_, "First", "", "audio/a.mp3", "", store::Utc(kJuly8));
    const std::int64_t second =
        *store_->CreateEpisode(bob_, "Second", "", "audio/a.mp3", "", store::Utc(kJuly8));
    const std::int64_t longer =
        *store_->CreateEpisode(ada_, "Long", "", long_path, "", store::Utc(kJuly8));
    const std::int64_t far =
        *store_->CreateEpisode(ada_, "Far", "", far_path, "", store::Utc(kJuly8));
    ASSERT_NE(first, second);

    auto found = store_->EpisodeByAudioPath("audio/a.mp3");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->ID, second) << "another tool gave two rows one file: the newest counts";
    auto missing = store_->EpisodeByAudioPath("audio/b.mp3");
    // An unknown path is an error of the not-found kind, not an episode with empty fields.
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());

    struct Case {
        std::string prefix;
        std::vector<std::int64_t> ids;
    };

    // The expected ids are listed newest first, and the limit of 10 is above the four rows there
    // are, so nothing is cut off.
    for (const Case& c : {Case{long_path.substr(0, 256), {longer}},
                          Case{"audio/", {far, longer, second, first}},
                          Case{"audio/\xff", {far}},
                          Case{"audio/\xff\xff", {far}},
                          Case{"\xff", {}},
                          Case{"images/", {}}}) {
        auto listed = store_->EpisodesByAudioPathPrefix(c.prefix, 10);
        ASSERT_TRUE(listed) << listed.error().message;
        std::vector<std::int64_t> ids;
        for (const store::Episode& episode : *listed) {
            ids.push_back(episode.ID);
        }
        EXPECT_EQ(ids, c.ids) << c.prefix.size() << " bytes: " << c.prefix.substr(0, 12);
    }
    // The same prefix matches four episodes, so here it is the limit that decides.
    EXPECT_EQ(store_->EpisodesByAudioPathPrefix("audio/", 1)->size(), 1u);
}

// The database file read by a second connection of the test's own.
class Connection {
public:
    explicit Connection(const std::filesystem::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }

    // A copy would hold the same handle, and both destructors would close it.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() { sqlite3_close(db_); }

    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        std::vector<std::string> out;
        // After a failed prepare the statement is null: the loop is skipped, and finalizing null
        // does nothing.
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            // In the rows of EXPLAIN QUERY PLAN the last column is the readable step, such as
            // "SCAN episodes"; the ones before it are numbers.
            const int last = sqlite3_column_count(statement) - 1;
            const unsigned char* text = sqlite3_column_text(statement, last);
            // The text belongs to SQLite and is gone after the next step, so it is copied now. A
            // NULL column gives a null pointer, which a std::string can't be built from.
            out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(statement);
        return out;
    }

    void exec(const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(PagesStore, NoPageQueryScansEveryEpisode) {
    Connection db(dir_ / "echomill.db");
    for (const std::string_view sql : store::Store::PageQueries()) {
        // Explaining a statement doesn't run it, so no parameters have to be bound and the empty
        // tables don't matter.
        const std::vector<std::string> plan = db.column("EXPLAIN QUERY PLAN " + std::string(sql));
        // An empty plan would skip the loop below and pass without having checked anything.
        ASSERT_FALSE(plan.empty()) << sql;
        for (const std::string& step : plan) {
            // SQLite writes SEARCH when an index or key narrows the rows and SCAN when it walks
            // them all. A scan through an index also begins with these words, so it fails too.
            EXPECT_FALSE(step.starts_with("SCAN episodes")) << sql << "\n  " << step;
            // A page is read in the index's order: no sort of the whole show first.
            if (sql.find("ORDER BY published_at") != std::string_view::npos) {
                // SQLite reports a separate sort as "USE TEMP B-TREE FOR ORDER BY". Such a sort
                // would read all of a show's episodes before giving the first row of a page.
                EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << sql << "\n  " << step;
            }
        }
    }
}

} // namespace
