// A show that grows past one page: episodes written straight into the
// database, the dashboard and the statistics page read 50 at a time, newest
// first, with the show's totals on every page and a way back from any page.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>

namespace itest {
namespace {

constexpr std::string_view kPassword = "correct horse";

// Walks the non-overlapping matches from the first to the default-constructed end iterator, so the
// distance is the number of matches. `pattern` is a regex, not plain text: a literal with `(`, `?`
// or `.` in it would have to be escaped, which is why such strings go through `contains`.
std::size_t count(const std::string& body, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(body.begin(), body.end(), re), std::sregex_iterator()));
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

class PaginationStory : public ::testing::Test {
protected:
    PaginationStory()
        : podcaster_(server_) {}

    void SetUp() override {
        // The sign-up has to succeed first: the query below finds the id of the row it creates,
        // and its result is dereferenced without a check.
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", kPassword));
        TestDb db(server_.db_path());
        user_id_ = std::stoll(*db.scalar("SELECT id FROM users WHERE email = 'ada@example.com'"));
    }

    // Episodes `from` to `to`, one a day in January, "Episode 1" the oldest,
    // each with a small audio file; in one transaction, as an import would.
    void seed(int from, int to) {
        TestDb db(server_.db_path());
        // One transaction holds the whole batch, so the rows become visible to the server together
        // at COMMIT.
        db.exec("BEGIN");
        for (int i = from; i <= to; ++i) {
            const std::string path = "audio/" + std::to_string(i) + "_episode.mp3";
            WriteFile(server_.upload_dir() / path, RandomBytes(2000, static_cast<unsigned>(i)));
            char published[40];
            // Episodes lie one minute apart on a single day: 1 gets 00:01:00, 51 gets 00:51:00 and
            // 60 would get 01:00:00. A higher number is therefore newer, which the order checks
            // rely on; numbers from 1440 on would give an hour that does not exist.
            std::snprintf(
                published, sizeof published, "2026-01-01 %02d:%02d:00 +0000 UTC", i / 60, i % 60);
            db.insert_episode({.user_id = user_id_,
                               .title = "Episode " + std::to_string(i),
                               .description = "",
                               .audio_path = path,
                               .image_path = "",
                               .published_at = published});
        }
        db.exec("COMMIT");
    }

    Response page(std::string_view target) {
        Response response = podcaster_.get(target);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(response.status, 200) << target << "\n" << response;
        return response;
    }

    // Declared before the browser, which is constructed from it; members are initialised in this
    // order and destroyed in reverse.
    EchomillServer server_;
    Browser podcaster_;
    std::int64_t user_id_ = 0;
};

TEST_F(PaginationStory, TheDashboardPagesThroughAGrowingShow) {
    // With no episodes at all, every page number gives the same message as the first page. The
    // message for a page past the end is a different one, checked further down.
    EXPECT_TRUE(contains(page("/").body, "No episodes yet"));
    EXPECT_TRUE(contains(page("/?page=3").body, "No episodes yet"));

    // Exactly one full page, the last count at which no page links may appear.
    seed(1, 50);
    std::string body = page("/").body;
    EXPECT_EQ(count(body, "<li class=\"episode-card\">"), 50u);
    EXPECT_TRUE(contains(body, "All Episodes (50)"));
    EXPECT_FALSE(contains(body, "class=\"pages\"")) << "one page needs no links";

    seed(51, 51);
    body = page("/?success=episode+created").body;
    EXPECT_EQ(count(body, "<li class=\"episode-card\">"), 50u);
    EXPECT_TRUE(contains(body, "All Episodes (51)"));
    EXPECT_LT(body.find("Episode 51<"), body.find("Episode 50<")) << "newest first";
    // The `<` ends the number: without it "Episode 1" would also match "Episode 10" to "Episode
    // 19", which are on this page.
    EXPECT_FALSE(contains(body, "Episode 1<"));
    EXPECT_TRUE(contains(body, "Page 1 of 2: episodes 1 to 50, newest first."));
    EXPECT_TRUE(contains(body, "<a href=\"/?page=2\" class=\"nb-button default\" rel=\"next\">"))
        << "the message is not carried to the next page";

    body = page("/?page=2").body;
    EXPECT_EQ(count(body, "<li class=\"episode-card\">"), 1u);
    EXPECT_TRUE(contains(body, "<h3 class=\"ep-title\">Episode 1</h3>"));
    EXPECT_TRUE(contains(body, "All Episodes (51)")) << "the show's count on every page";
    // The way back to the first page is the bare address, without `page=1`.
    EXPECT_TRUE(contains(body, "<a href=\"/\" class=\"nb-button default\" rel=\"prev\">"));

    // Past the end: the page is there, empty, with the way back.
    body = page("/?page=3").body;
    EXPECT_EQ(count(body, "<li class=\"episode-card\">"), 0u);
    EXPECT_TRUE(contains(body, "No episodes on this page: the last one is page 2."));
    EXPECT_TRUE(contains(body, "<a href=\"/?page=2\" class=\"nb-button default\">Last</a>"));
    EXPECT_FALSE(contains(body, "No episodes yet"));

    // Episode 51 is only on the first page, so finding it shows that zero, a negative number, a
    // word and a missing value all fall back to page one.
    for (const char* odd : {"/?page=0", "/?page=-1", "/?page=abc", "/?page=", "/?page=1"}) {
        EXPECT_TRUE(contains(page(odd).body, "<h3 class=\"ep-title\">Episode 51</h3>")) << odd;
    }
    // More than 64 bits can hold, yet still a number: it counts as past the end and does not fall
    // back to page one like the words above.
    EXPECT_TRUE(contains(page("/?page=99999999999999999999999").body,
                         "No episodes on this page: the last one is page 2."));
}

TEST_F(PaginationStory, TheStatisticsPageShowsTheWholeShowOnEveryPage) {
    seed(1, 51);
    // A whole download of the oldest episode, which is on the second page.
    const Response download = server_.request({.method = "GET",
                                               .target = "/uploads/audio/1_episode.mp3",
                                               .headers = {{"User-Agent", "AntennaPod/3.2.0"}},
                                               .body = ""});
    ASSERT_EQ(download.status, 200) << download;
    const std::string figure = R"(<span class="figure" id="downloads-90">1</span>)";
    std::string second;
    // The download may reach the figures some time after its response, so the page is read again
    // until the figure shows or the time is up. The do-while makes at least one read.
    const auto deadline = Clock::now() + kDefaultTimeout;
    do {
        second = page("/stats?page=2").body;
    } while (!contains(second, figure) && Clock::now() < deadline);
    EXPECT_TRUE(contains(second, figure)) << second;
    // Each episode is one table row, so the second page has only the oldest: 51 - 50 = 1.
    EXPECT_EQ(count(second, "<tr>\n<th scope=\"row\">Episode"), 1u) << second;
    EXPECT_TRUE(contains(second, "<td class=\"all-time\">1</td>"));

    // No waiting here: the loop above has already seen the download counted.
    const std::string first = page("/stats").body;
    EXPECT_TRUE(contains(first, figure)) << "the show's figures on every page";
    EXPECT_TRUE(contains(first, "All Episodes (51)"));
    EXPECT_EQ(count(first, "<tr>\n<th scope=\"row\">Episode"), 50u);
    // The one download belongs to episode 1, so no row of this page may show it, although the
    // show's total above does.
    EXPECT_FALSE(contains(first, "<td class=\"all-time\">1</td>"));
    EXPECT_TRUE(
        contains(first, "<a href=\"/stats?page=2\" class=\"nb-button default\" rel=\"next\">"));

    const std::string past = page("/stats?page=5").body;
    EXPECT_TRUE(contains(past, figure));
    EXPECT_TRUE(contains(past, "No episodes on this page: the last one is page 2."));
    EXPECT_EQ(count(past, "<th scope=\"row\">Episode"), 0u);
}

} // namespace
} // namespace itest
