// A podcaster changes the show's slug, with the real server: subscribers'
// apps polling the old address are led to the new feed, no other account can
// take the old slug, and databases from before keep their slugs held.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace itest {
namespace {

constexpr std::string_view kLink = "http://podcasts.example";

std::string feedURL(std::string_view slug) {
    return std::string(kLink) + "/rss/" + std::string(slug);
}

Response saveSlug(Browser& browser, std::string_view slug) {
    Multipart form;
    form.field("podcast_title", "Night Shift")
        .field("podcast_slug", slug)
        .field("podcast_author", "Ada")
        .file("podcast_image", "", "");
    return browser.post_multipart("/settings", form);
}

std::string saved(Browser& browser, std::string_view slug) {
    const Response response = saveSlug(browser, slug);
    EXPECT_EQ(response.status, 303) << response;
    return response.header("Location");
}

constexpr std::string_view kSaved = "/?success=podcast+settings+saved";
constexpr std::string_view kTaken = "/?error=slug+already+taken";

class SlugStories : public ::testing::Test {
protected:
    SlugStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    void SetUp() override {
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse"));
        ASSERT_EQ(saved(podcaster_, "night-shift"), kSaved);
        Multipart episode;
        episode.field("title", "Pilot")
            .field("description", "")
            .file("audio_file", "pilot.mp3", samples::Mp3(2), "audio/mpeg")
            .file("image_file", "", "")
            .field("published_at", "2026-07-08T09:30");
        const Response created = podcaster_.post_multipart("/episodes/new", episode);
        ASSERT_EQ(created.status, 303) << created;
    }

    EchomillServer server_;
    Browser podcaster_;
};

TEST_F(SlugStories, AChangedSlugLeadsSubscribersToTheNewFeed) {
    const Response before = server_.get("/rss/night-shift");
    ASSERT_EQ(before.status, 200) << before;
    const std::string old_tag = before.header("ETag");
    const std::string enclosure = ParseFeed(before.body)->text("/rss/channel/item/enclosure/@url");
    ASSERT_FALSE(enclosure.empty());

    ASSERT_EQ(saved(podcaster_, "day-shift"), kSaved);

    struct Poll {
        std::string method;
        std::string target;
        Headers headers;
    };

    const Headers old_tag_header{{"If-None-Match", old_tag}};
    const std::vector<Poll> polls = {
        {"GET", "/rss/night-shift", {}},
        {"HEAD", "/rss/night-shift", {}},
        {"GET", "/rss/night-shift", old_tag_header}, // not a 304 for the old document
        {"HEAD", "/rss/night-shift", old_tag_header},
        {"GET", "/rss/night-shift", {{"Accept-Encoding", "gzip"}, {"If-None-Match", old_tag}}},
        {"GET", "/rss?slug=night-shift", {}},
        {"GET", "/rss?user=night-shift", {}},
    };
    for (const Poll& poll : polls) {
        SCOPED_TRACE(poll.method + " " + poll.target + " " + poll.headers.get("If-None-Match"));
        const Response moved = poll.method == "HEAD" ? server_.head(poll.target, poll.headers)
                                                     : server_.get(poll.target, poll.headers);
        EXPECT_EQ(moved.status, 301) << moved;
        EXPECT_EQ(moved.header("Location"), feedURL("day-shift"));
        EXPECT_EQ(moved.header("ETag"), "");
        EXPECT_EQ(moved.body.find("<rss"), std::string::npos);
    }

    // The new address serves the show, with the same media URLs: they never
    // held the slug.
    const Response after = server_.get("/rss/day-shift");
    ASSERT_EQ(after.status, 200) << after;
    const auto feed = ParseFeed(after.body);
    EXPECT_EQ(feed->text("/rss/channel/item/enclosure/@url"), enclosure);
    EXPECT_EQ(enclosure.find("night-shift"), std::string::npos);
    EXPECT_EQ(feed->text("/rss/channel/*[local-name()='link' and @rel='self']/@href"),
              feedURL("day-shift"));
    EXPECT_EQ(server_.get(enclosure.substr(kLink.size())).status, 200);

    EXPECT_EQ(server_.get("/rss/never-used").status, 404);
}

TEST_F(SlugStories, AnOldSlugCantBeTakenByAnotherAccountButComesBackToItsOwn) {
    ASSERT_EQ(saved(podcaster_, "day-shift"), kSaved);
    Browser other(server_);
    ASSERT_TRUE(other.sign_up("mallory@example.com", "another horse"));
    EXPECT_EQ(saved(other, "night-shift"), kTaken);
    EXPECT_EQ(saved(other, "day-shift"), kTaken);
    TestDb db(server_.db_path());
    EXPECT_EQ(db.scalar("SELECT podcast_slug FROM users WHERE email = 'mallory@example.com'"), "");
    // The old subscribers still reach the first show, not the other account's.
    EXPECT_EQ(server_.get("/rss/night-shift").header("Location"), feedURL("day-shift"));

    // Another program writing the file is refused too.
    EXPECT_EQ(db.refusal("UPDATE users SET podcast_slug = 'night-shift' "
                         "WHERE email = 'mallory@example.com'"),
              "slug already taken");
    EXPECT_EQ(server_.get("/rss/night-shift").status, 301);

    // Taking the old slug back turns the redirect around.
    EXPECT_EQ(saved(podcaster_, "night-shift"), kSaved);
    EXPECT_EQ(server_.get("/rss/night-shift").status, 200);
    const Response back = server_.get("/rss/day-shift");
    EXPECT_EQ(back.status, 301) << back;
    EXPECT_EQ(back.header("Location"), feedURL("night-shift"));
    EXPECT_EQ(saved(other, "other-show"), kSaved);
}

TEST_F(SlugStories, TheSettingsFormSaysThatAppsAreRedirected) {
    const Response dashboard = podcaster_.get("/");
    ASSERT_EQ(dashboard.status, 200);
    EXPECT_NE(dashboard.body.find("Changing it moves the feed: apps subscribed to the old address "
                                  "are redirected to the new one"),
              std::string::npos);
    EXPECT_NE(dashboard.body.find("data-confirm-change=\"Change the feed address? Apps subscribed "
                                  "to the old address will be redirected to the new one.\""),
              std::string::npos);
}

// A database of the last release, before slugs were held: what this build
// makes, less the holds. Its slugs in use are held once the server opens it.
TEST(SlugUpgrade, ADatabaseFromBeforeHoldsItsSlugsInUse) {
    EchomillServer server({.env = {{"ECHOMILL_LINK", std::string(kLink)}}});
    server.stop();
    {
        TestDb db(server.db_path());
        db.exec("DROP TRIGGER slug_refused_on_insert; DROP TRIGGER slug_refused_on_update;"
                "DROP TRIGGER slug_held_on_insert; DROP TRIGGER slug_held_on_update;"
                "DROP TRIGGER slug_holds_follow_id; DROP TRIGGER slug_holds_retired;"
                "DROP TABLE podcast_slugs; PRAGMA user_version = 6;");
    }
    UserRow ada;
    ada.email = "ada@example.com";
    ada.podcast_slug = "old";
    (void)TestDb(server.db_path()).insert_user(ada);
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(TestDb(server.db_path()).scalar("PRAGMA user_version"), "9");
    EXPECT_EQ(server.get("/rss/old").status, 200);

    Browser other(server);
    ASSERT_TRUE(other.sign_up("mallory@example.com", "another horse"));
    EXPECT_EQ(saved(other, "old"), kTaken);
    // Moved by another program (the first account can't sign in here): the
    // old address leads to the new one, and is still not the other's to take.
    TestDb(server.db_path())
        .exec("UPDATE users SET podcast_slug = 'new' WHERE email = 'ada@example.com'");
    const Response moved = server.get("/rss/old");
    EXPECT_EQ(moved.status, 301) << moved;
    EXPECT_EQ(moved.header("Location"), feedURL("new"));
    EXPECT_EQ(saved(other, "old"), kTaken);
}

} // namespace
} // namespace itest
