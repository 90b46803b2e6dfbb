// A podcaster leaving for another host, with the real server: the feed sends
// every player and directory on to the new address, the media stay served,
// the move can be undone, and the feed can be locked against importers.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace itest {
namespace {

constexpr std::string_view kLink = "http://podcasts.example";
constexpr std::string_view kNewFeed = "https://new-host.example/shows/night.xml?via=echomill";

class LeavingStories : public ::testing::Test {
protected:
    LeavingStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    void SetUp() override {
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse"));
        ASSERT_EQ(saveSettings({{"podcast_title", "Night Shift"},
                                {"podcast_slug", "night"},
                                {"podcast_owner_email", "owner@example.org"}})
                      .header("Location"),
                  "/?success=podcast+settings+saved");
    }

    Response saveSettings(const std::vector<std::pair<std::string, std::string>>& fields) {
        Multipart form;
        for (const auto& [name, value] : fields) {
            form.field(name, value);
        }
        return podcaster_.post_multipart("/settings", form);
    }

    void addEpisode(std::string_view title, const std::string& audio) {
        Multipart form;
        form.field("title", title).field("published_at", "2026-07-08T09:30");
        form.file("audio_file", std::string(title) + ".mp3", audio, "audio/mpeg");
        ASSERT_EQ(podcaster_.post_multipart("/episodes/new", form).status, 303);
    }

    // Where a post to the move form sends the podcaster.
    std::string move(std::string_view url) {
        const Response moved =
            podcaster_.post_form("/settings/move", {{"new_feed_url", std::string(url)}});
        EXPECT_EQ(moved.status, 303) << moved;
        return moved.header("Location");
    }

    std::string stay() {
        const Response stayed = podcaster_.post_form("/settings/stay", {});
        EXPECT_EQ(stayed.status, 303) << stayed;
        return stayed.header("Location");
    }

    EchomillServer server_;
    Browser podcaster_;
};

TEST_F(LeavingStories, AMovedFeedSendsEveryReaderOnForGoodAndTheMediaStayServed) {
    const std::string audio = samples::Mp3(2);
    addEpisode("Pilot", audio);
    const Response before = server_.get("/rss/night");
    ASSERT_EQ(before.status, 200) << before;
    const std::string enclosure = ParseFeed(before.body)->text("/rss/channel/item/enclosure/@url");
    ASSERT_TRUE(enclosure.starts_with(kLink)) << enclosure;
    const std::string media = enclosure.substr(kLink.size());

    EXPECT_EQ(move(kNewFeed), "/?success=show+moved+its+feed+now+redirects");

    // A player polling, one checking only the head, one revalidating the
    // copy it holds, and links made before feed paths: each learns the new address.
    struct Case {
        std::string method;
        std::string target;
        Headers headers;
    };

    const std::vector<Case> readers = {
        {"GET", "/rss/night", {}},
        {"HEAD", "/rss/night", {}},
        {"GET", "/rss/night", {{"If-None-Match", before.header("ETag")}}},
        {"GET", "/rss/night", {{"If-Modified-Since", "Sun, 20 Dec 2026 10:00:00 GMT"}}},
        {"GET", "/rss/night", {{"Accept-Encoding", "gzip"}}},
        {"GET", "/rss?slug=night", {}},
    };
    for (const Case& reader : readers) {
        const Response answer = server_.request({.method = reader.method,
                                                 .target = reader.target,
                                                 .headers = reader.headers,
                                                 .body = {}});
        const std::string name = reader.method + " " + reader.target;
        EXPECT_EQ(answer.status, 301) << name << "\n" << answer;
        EXPECT_EQ(answer.reason, "Moved Permanently") << name;
        EXPECT_EQ(answer.header("Location"), kNewFeed) << name;
    }

    // Old episodes keep playing from here.
    const Response played = server_.get(media);
    ASSERT_EQ(played.status, 200) << played;
    EXPECT_EQ(played.body, audio);
    EXPECT_EQ(server_.get(media, {{"Range", "bytes=0-0"}}).status, 206);

    // The dashboard says so, and since when; a restart keeps it.
    const std::string page = podcaster_.get("/").body;
    EXPECT_NE(page.find("This show is redirected: since <time datetime=\"20"), std::string::npos)
        << page;
    EXPECT_NE(
        page.find(
            "<code id=\"moved-to\">https://new-host.example/shows/night.xml?via=echomill</code>"),
        std::string::npos);
    EXPECT_NE(page.find("action=\"/settings/stay\""), std::string::npos);
    ASSERT_TRUE(server_.restart());
    EXPECT_EQ(server_.get("/rss/night").header("Location"), kNewFeed);
}

TEST_F(LeavingStories, UndoingTheMoveServesTheSameFeedHereAgain) {
    addEpisode("Pilot", samples::Mp3(1));
    const Response before = server_.get("/rss/night");
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(move(kNewFeed), "/?success=show+moved+its+feed+now+redirects");
    ASSERT_EQ(server_.get("/rss/night").status, 301);

    EXPECT_EQ(stay(), "/?success=redirect+undone+the+feed+is+served+here+again");
    const Response after = server_.get("/rss/night");
    ASSERT_EQ(after.status, 200) << after;
    EXPECT_EQ(after.body, before.body);
    EXPECT_EQ(after.header("ETag"), before.header("ETag"));
    // A player revalidating the copy it kept from before hears it is unchanged.
    EXPECT_EQ(server_.get("/rss/night", {{"If-None-Match", before.header("ETag")}}).status, 304);
    const std::string page = podcaster_.get("/").body;
    EXPECT_EQ(page.find("moved-status"), std::string::npos);
    EXPECT_NE(page.find("action=\"/settings/move\""), std::string::npos);
}

TEST_F(LeavingStories, AnAddressPlayersCannotFollowIsRefusedAndTheFeedStaysHere) {
    constexpr std::string_view kRefused =
        "/?error=new+feed+address+must+be+an+http+or+https+address";

    struct Case {
        std::string url;
        std::string outcome;
    };

    for (const Case& c : std::vector<Case>{
             {"", std::string(kRefused)},
             {"new-host.example/feed", std::string(kRefused)},       // no scheme
             {"ftp://new-host.example/feed", std::string(kRefused)}, // players speak HTTP
             {"https://", std::string(kRefused)},                    // no host
             {"https:///feed", std::string(kRefused)},
             {"https://new host.example/feed", std::string(kRefused)},     // a space
             {"https://new-host.example/\xC3\xA9", std::string(kRefused)}, // not ASCII
             {"https://new-host.example/a\r\nSet-Cookie: x=1", std::string(kRefused)},
             {"https://new-host.example/" + std::string(5000, 'a'), std::string(kRefused)},
             // Players would be sent round in a circle.
             {std::string(kLink) + "/rss/night", "/?error=new+feed+address+is+this+feed"},
         }) {
        EXPECT_EQ(move(c.url), c.outcome) << c.url;
        EXPECT_EQ(server_.get("/rss/night").status, 200) << c.url;
    }
    // Surrounding spaces are what a paste leaves; the address itself is kept as typed.
    EXPECT_EQ(move("  HTTPS://New-Host.example/Feed  "),
              "/?success=show+moved+its+feed+now+redirects");
    EXPECT_EQ(server_.get("/rss/night").header("Location"), "HTTPS://New-Host.example/Feed");
}

TEST_F(LeavingStories, ARequestThatIsNotTheOwnersPostMovesNothing) {
    // Without a session: sent to sign in.
    const Response anonymous =
        server_.post("/settings/move", "new_feed_url=https%3A%2F%2Fx.example%2F");
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_EQ(anonymous.header("Location"), "/signin");
    EXPECT_EQ(podcaster_.get("/settings/move").status, 405);
    EXPECT_EQ(podcaster_.get("/settings/stay").status, 405);
    EXPECT_EQ(server_.get("/rss/night").status, 200);

    // A podcaster without a feed has nothing to move.
    Browser newcomer(server_);
    ASSERT_TRUE(newcomer.sign_up("bo@example.com", "correct horse"));
    const Response moved =
        newcomer.post_form("/settings/move", {{"new_feed_url", std::string(kNewFeed)}});
    EXPECT_EQ(moved.header("Location"), "/?error=the+show+has+no+feed+to+move+yet");
}

TEST_F(LeavingStories, ALockedFeedNamesItsOwner) {
    EXPECT_EQ(
        ParseFeed(server_.get("/rss/night").body)->count("/rss/channel/*[local-name()='locked']"),
        0);
    ASSERT_EQ(saveSettings({{"podcast_locked", "yes"}}).header("Location"),
              "/?success=podcast+settings+saved");
    const auto locked = ParseFeed(server_.get("/rss/night").body);
    EXPECT_EQ(locked->text("/rss/channel/*[local-name()='locked' and "
                           "namespace-uri()='https://podcastindex.org/namespace/1.0']"),
              "yes");
    EXPECT_EQ(locked->text("/rss/channel/*[local-name()='locked']/@owner"), "owner@example.org");
    const std::string page = podcaster_.get("/").body;
    const std::size_t field = page.find("id=\"podcast_locked\"");
    ASSERT_NE(field, std::string::npos);
    EXPECT_LT(page.find("<option value=\"yes\" selected>", field), page.find("</select>", field));

    // A lock names the owner who may still import it: without one it is refused.
    EXPECT_EQ(saveSettings({{"podcast_owner_email", ""}}).header("Location"),
              "/?error=locking+the+feed+needs+an+owner+e-mail");
    EXPECT_EQ(saveSettings({{"podcast_locked", "maybe"}}).header("Location"),
              "/?error=locked+must+be+yes+or+no");
    ASSERT_EQ(saveSettings({{"podcast_locked", "no"}}).header("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(
        ParseFeed(server_.get("/rss/night").body)->count("/rss/channel/*[local-name()='locked']"),
        0);
}

} // namespace
} // namespace itest
