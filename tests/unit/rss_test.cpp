// The podcast feed: the records built from a user and episodes, the exact
// document text, and the handler's answers on a real store.
#include "handler/rss.hpp"

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace {

using handler::BuildFeed;
using handler::WriteFeed;

constexpr std::string_view kLink = "https://pods.example";
constexpr std::int64_t kJul8th0930 = 1783503000; // Wed 2026-07-08 09:30:00 UTC

store::Time timeAt(std::int64_t seconds, std::int32_t offset = 0, std::string zone = "UTC") {
    store::Time t;
    t.seconds = seconds;
    t.offset = offset;
    t.zone = std::move(zone);
    return t;
}

store::User showUser() {
    store::User user;
    user.ID = 1;
    user.PodcastTitle = "My Show";
    user.PodcastSlug = "myshow";
    user.PodcastImage = "images/1_cover.png";
    user.PodcastAuthor = "Ann & Bob";
    return user;
}

store::Episode pilotEpisode() {
    store::Episode episode;
    episode.ID = 7;
    episode.UserID = 1;
    episode.Title = "Pilot";
    episode.Description = "The \"first\" one";
    episode.AudioPath = "audio/2_pilot.mp3";
    episode.ImagePath = "images/3_pilot.jpg";
    episode.PublishedAt = timeAt(kJul8th0930);
    return episode;
}

std::string feedText(const store::User& user, const std::vector<store::Episode>& episodes) {
    return WriteFeed(BuildFeed(user, episodes, kLink));
}

TEST(RssDocument, PodcastWithImageAuthorAndOneEpisode) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
        "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
        "xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
        "  <channel>\n"
        "    <title>My Show</title>\n"
        "    <link>https://pods.example</link>\n"
        "    <description>My Show</description>\n"
        "    <language>en-us</language>\n"
        "    <itunes:author>Ann &amp; Bob</itunes:author>\n"
        "    <image>\n"
        "      <url>https://pods.example/uploads/images/1_cover.png</url>\n"
        "      <title>My Show</title>\n"
        "      <link>https://pods.example</link>\n"
        "    </image>\n"
        "    <itunes:image "
        "href=\"https://pods.example/uploads/images/1_cover.png\"></itunes:image>\n"
        "    <itunes:explicit>false</itunes:explicit>\n"
        "    <itunes:type>episodic</itunes:type>\n"
        "    <atom:link href=\"https://pods.example/rss/myshow\" rel=\"self\" "
        "type=\"application/rss+xml\"></atom:link>\n"
        "    <item>\n"
        "      <title>Pilot</title>\n"
        "      <description>The &#34;first&#34; one</description>\n"
        "      <enclosure url=\"https://pods.example/uploads/audio/2_pilot.mp3\" "
        "type=\"audio/mpeg\"></enclosure>\n"
        "      <pubDate>Wed, 08 Jul 2026 09:30:00 +0000</pubDate>\n"
        "      <guid isPermaLink=\"false\">https://pods.example/uploads/audio/2_pilot.mp3</guid>\n"
        "      <itunes:image "
        "href=\"https://pods.example/uploads/images/3_pilot.jpg\"></itunes:image>\n"
        "      <itunes:episodeType>full</itunes:episodeType>\n"
        "    </item>\n"
        "  </channel>\n"
        "</rss>";
    EXPECT_EQ(feedText(showUser(), {pilotEpisode()}), expected);
}

TEST(RssDocument, BarePodcastWithoutEpisodes) {
    // No title, image, author, directory fields or episodes: only the fixed
    // channel fields remain.
    store::User user;
    user.PodcastSlug = "bare";
    EXPECT_EQ(feedText(user, {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
              "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
              "xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
              "  <channel>\n"
              "    <title>Echomill</title>\n"
              "    <link>https://pods.example</link>\n"
              "    <description>Echomill</description>\n"
              "    <language>en-us</language>\n"
              "    <itunes:explicit>false</itunes:explicit>\n"
              "    <itunes:type>episodic</itunes:type>\n"
              "    <atom:link href=\"https://pods.example/rss/bare\" rel=\"self\" "
              "type=\"application/rss+xml\"></atom:link>\n"
              "  </channel>\n"
              "</rss>");
}

TEST(RssDocument, EveryDirectoryFieldFilled) {
    store::User user = showUser();
    user.PodcastImage.clear();
    user.Details = store::PodcastDetails{.Description = "Talk <and> walks",
                                         .Language = "de",
                                         .Category = "Health & Fitness",
                                         .Subcategory = "Mental Health",
                                         .Explicit = true,
                                         .OwnerEmail = "ann@example.org",
                                         .Type = "serial",
                                         .Copyright = "© 2026 Ann"};
    user.PodcastGUID = "917393e3-1b1e-5cef-ace4-edaa54e1f810";
    store::Episode episode = pilotEpisode();
    episode.ImagePath.clear();
    episode.GUID = "https://old.example/uploads/audio/1_first.mp3";
    episode.Details =
        store::EpisodeDetails{.Number = 3, .Season = 2, .Type = "trailer", .Explicit = "no"};
    episode.Audio = store::AudioFacts{.Size = 123456, .Duration = 3725, .MediaType = "audio/mp4"};
    EXPECT_EQ(
        feedText(user, {episode}),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
        "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
        "xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
        "  <channel>\n"
        "    <title>My Show</title>\n"
        "    <link>https://pods.example</link>\n"
        "    <description>Talk &lt;and&gt; walks</description>\n"
        "    <language>de</language>\n"
        "    <itunes:author>Ann &amp; Bob</itunes:author>\n"
        "    <copyright>© 2026 Ann</copyright>\n"
        "    <itunes:explicit>true</itunes:explicit>\n"
        "    <itunes:type>serial</itunes:type>\n"
        "    <itunes:category text=\"Health &amp; Fitness\">\n"
        "      <itunes:category text=\"Mental Health\"></itunes:category>\n"
        "    </itunes:category>\n"
        "    <itunes:owner>\n"
        "      <itunes:name>Ann &amp; Bob</itunes:name>\n"
        "      <itunes:email>ann@example.org</itunes:email>\n"
        "    </itunes:owner>\n"
        "    <atom:link href=\"https://pods.example/rss/myshow\" rel=\"self\" "
        "type=\"application/rss+xml\"></atom:link>\n"
        "    <podcast:guid>917393e3-1b1e-5cef-ace4-edaa54e1f810</podcast:guid>\n"
        "    <item>\n"
        "      <title>Pilot</title>\n"
        "      <description>The &#34;first&#34; one</description>\n"
        "      <enclosure url=\"https://pods.example/uploads/audio/2_pilot.mp3\" "
        "length=\"123456\" type=\"audio/mp4\"></enclosure>\n"
        "      <pubDate>Wed, 08 Jul 2026 09:30:00 +0000</pubDate>\n"
        "      <guid isPermaLink=\"false\">https://old.example/uploads/audio/1_first.mp3</guid>\n"
        "      <itunes:duration>3725</itunes:duration>\n"
        "      <itunes:episode>3</itunes:episode>\n"
        "      <itunes:season>2</itunes:season>\n"
        "      <itunes:episodeType>trailer</itunes:episodeType>\n"
        "      <itunes:explicit>false</itunes:explicit>\n"
        "    </item>\n"
        "  </channel>\n"
        "</rss>");
}

TEST(RssDocument, OwnerWithoutAuthorHasOnlyTheAddress) {
    store::User user = showUser();
    user.PodcastAuthor.clear();
    user.Details.OwnerEmail = "ann@example.org";
    const std::string text = feedText(user, {});
    EXPECT_NE(text.find("    <itunes:owner>\n"
                        "      <itunes:email>ann@example.org</itunes:email>\n"
                        "    </itunes:owner>\n"),
              std::string::npos)
        << text;
}

TEST(RssFeed, UntitledPodcastIsCalledEchomillEverywhere) {
    store::User user = showUser();
    user.PodcastTitle.clear();
    const handler::rssFeed feed = BuildFeed(user, {}, kLink);
    EXPECT_EQ(feed.Channel.Title, "Echomill");
    EXPECT_EQ(feed.Channel.Description, "Echomill");
    ASSERT_TRUE(feed.Channel.Image.has_value());
    EXPECT_EQ(feed.Channel.Image->Title, "Echomill");
    EXPECT_TRUE(feed.Channel.Items.empty());
}

TEST(RssFeed, EpisodeWithoutAudioIsListedWithEmptyURLAndGUID) {
    store::Episode episode = pilotEpisode();
    episode.AudioPath.clear();
    const handler::rssFeed feed = BuildFeed(showUser(), std::vector{episode}, kLink);
    ASSERT_EQ(feed.Channel.Items.size(), 1u);
    EXPECT_EQ(feed.Channel.Items[0].Enclosure.URL, "");
    EXPECT_EQ(feed.Channel.Items[0].GUID, "");

    const std::string text = feedText(showUser(), {episode});
    EXPECT_NE(text.find("      <enclosure url=\"\" type=\"audio/mpeg\"></enclosure>\n"),
              std::string::npos);
    EXPECT_NE(text.find("      <guid isPermaLink=\"false\"></guid>\n"), std::string::npos);
}

TEST(RssFeed, ItemImageFallsBackToPodcastImage) {
    struct Case {
        std::string podcast_image;
        std::string episode_image;
        std::optional<std::string> expected_href;
    };

    const Case cases[] = {
        {"images/p.png", "images/e.png", "https://pods.example/uploads/images/e.png"},
        {"images/p.png", "", "https://pods.example/uploads/images/p.png"},
        {"", "images/e.png", "https://pods.example/uploads/images/e.png"},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        store::User user = showUser();
        user.PodcastImage = c.podcast_image;
        store::Episode episode = pilotEpisode();
        episode.ImagePath = c.episode_image;
        const handler::rssFeed feed = BuildFeed(user, std::vector{episode}, kLink);
        const auto& image = feed.Channel.Items.at(0).ItunesImage;
        ASSERT_EQ(image.has_value(), c.expected_href.has_value())
            << c.podcast_image << " / " << c.episode_image;
        if (image) {
            EXPECT_EQ(image->Href, *c.expected_href);
        }
        // The channel's own images come from the podcast only.
        EXPECT_EQ(feed.Channel.Image.has_value(), !c.podcast_image.empty());
        EXPECT_EQ(feed.Channel.ItunesImage.has_value(), !c.podcast_image.empty());
    }
}

TEST(RssFeed, NoImageAnywhereMeansNoItunesImageElement) {
    store::User user = showUser();
    user.PodcastImage.clear();
    store::Episode episode = pilotEpisode();
    episode.ImagePath.clear();
    const std::string text = feedText(user, {episode});
    EXPECT_EQ(text.find("image"), std::string::npos) << text;
}

TEST(RssFeed, ItemsKeepTheOrderGiven) {
    store::Episode newer = pilotEpisode();
    newer.Title = "Two";
    store::Episode older = pilotEpisode();
    older.Title = "One";
    const handler::rssFeed feed = BuildFeed(showUser(), std::vector{newer, older}, kLink);
    ASSERT_EQ(feed.Channel.Items.size(), 2u);
    EXPECT_EQ(feed.Channel.Items[0].Title, "Two");
    EXPECT_EQ(feed.Channel.Items[1].Title, "One");
}

TEST(RssDocument, TextIsEscapedAndSanitised) {
    store::Episode episode = pilotEpisode();
    episode.Title = "Tab\there & <now> 'ok'";
    episode.Description = "line one\nline two\r\nbad\x01"
                          "byte\xFF";
    const std::string text = feedText(showUser(), {episode});
    EXPECT_NE(text.find("<title>Tab&#x9;here &amp; &lt;now&gt; &#39;ok&#39;</title>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<description>line one&#xA;line two&#xD;&#xA;bad\xEF\xBF\xBD"
                        "byte\xEF\xBF\xBD</description>"),
              std::string::npos)
        << text;
}

TEST(RssFeed, FullURL) {
    EXPECT_EQ(handler::fullURL(kLink, ""), "");
    EXPECT_EQ(handler::fullURL(kLink, "audio/1_a.mp3"),
              "https://pods.example/uploads/audio/1_a.mp3");
    EXPECT_EQ(handler::fullURL("http://localhost:8080", "images/x.png"),
              "http://localhost:8080/uploads/images/x.png");
}

TEST(RssFeed, PubDateInStoredOffset) {
    struct Case {
        std::int64_t seconds;
        std::int32_t offset;
        std::string expected;
    };

    const Case cases[] = {
        {kJul8th0930, 0, "Wed, 08 Jul 2026 09:30:00 +0000"},
        {kJul8th0930, -7 * 3600, "Wed, 08 Jul 2026 02:30:00 -0700"},
        {kJul8th0930, -(9 * 3600 + 30 * 60), "Wed, 08 Jul 2026 00:00:00 -0930"},
        {kJul8th0930, 14 * 3600 + 30 * 60, "Thu, 09 Jul 2026 00:00:00 +1430"},
        // Back across a year boundary, and forward across a leap day.
        {946684800, -5 * 3600, "Fri, 31 Dec 1999 19:00:00 -0500"},
        {1709251199, 5 * 3600 + 30 * 60, "Fri, 01 Mar 2024 05:29:59 +0530"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler::FormatPubDate(timeAt(c.seconds, c.offset, "")), c.expected);
    }
    store::Time with_fraction = timeAt(946665907);
    with_fraction.nanos = 999'999'999;
    EXPECT_EQ(handler::FormatPubDate(with_fraction), "Fri, 31 Dec 1999 18:45:07 +0000");
}

// Handler tests run on a real store in a temporary directory of their own.
class RssHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "rss_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        db_path_ = (dir_ / "echomill.db").string();
        auto opened = store::Store::New(db_path_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = std::move(*opened);
        rss_ = std::make_unique<handler::RSSHandler>(*store_, std::string(kLink));
    }

    void TearDown() override {
        rss_.reset();
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::int64_t addUser(std::string_view email, std::string_view title, std::string_view slug) {
        auto id = store_->CreateUser(email, "hash");
        EXPECT_TRUE(id.has_value());
        EXPECT_TRUE(store_->UpdateUserPodcast(*id, title, slug, "images/c.png", "Ann").has_value());
        return *id;
    }

    void addEpisode(std::int64_t user, std::string_view title, const store::Time& at) {
        auto id = store_->CreateEpisode(user, title, "about it", "audio/a.mp3", "", at);
        EXPECT_TRUE(id.has_value());
    }

    // Changes made here and by another program, each seen at the next poll.
    void expectPollsSeeEveryChange();

    // A request as the router hands it over: the path value set only on "/rss/{slug}".
    http::ResponseRecorder get(std::string_view path_slug, std::string_view query) {
        http::Request r;
        r.method = "GET";
        r.path = path_slug.empty() ? "/rss" : "/rss/" + std::string(path_slug);
        r.raw_query = std::string(query);
        r.target = r.path + (query.empty() ? "" : "?" + std::string(query));
        if (!path_slug.empty()) {
            r.set_path_value("slug", std::string(path_slug));
        }
        http::ResponseRecorder w;
        rss_->ServeRSS(w, r);
        return w;
    }

    std::filesystem::path dir_;
    std::string db_path_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<handler::RSSHandler> rss_;
};

TEST_F(RssHandlerTest, ServesTheFeedWithHeaders) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "Older", timeAt(kJul8th0930 - 86400));
    addEpisode(id, "Newer", timeAt(kJul8th0930));

    const http::ResponseRecorder w = get("show-a", "");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.sent_header().get("Content-Type"), "application/rss+xml; charset=utf-8");
    EXPECT_EQ(w.sent_header().get("Content-Length"), std::to_string(w.body.size()));

    auto user = store_->UserBySlug("show-a");
    auto episodes = store_->ListEpisodes(id);
    ASSERT_TRUE(user.has_value() && episodes.has_value());
    EXPECT_EQ(w.body, WriteFeed(BuildFeed(*user, *episodes, kLink)));
    // Newest first, as the store lists them.
    EXPECT_LT(w.body.find("<title>Newer</title>"), w.body.find("<title>Older</title>"));
}

TEST_F(RssHandlerTest, StoredOffsetIsKeptInPubDate) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "Mountain", timeAt(kJul8th0930, -7 * 3600, "MST"));
    const http::ResponseRecorder w = get("show-a", "");
    EXPECT_NE(w.body.find("<pubDate>Wed, 08 Jul 2026 02:30:00 -0700</pubDate>"), std::string::npos)
        << w.body;
}

TEST_F(RssHandlerTest, EveryFeedAddressGivesTheSameDocument) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "One", timeAt(kJul8th0930));
    addUser("b@example.com", "Show B", "show-b");

    const std::string by_path = get("show-a", "").body;
    ASSERT_NE(by_path.find("<title>Show A</title>"), std::string::npos);
    EXPECT_EQ(get("", "slug=show-a").body, by_path);
    EXPECT_EQ(get("", "user=show-a").body, by_path);
    // The path value wins over the query, and "slug" over "user".
    EXPECT_EQ(get("show-a", "slug=show-b").body, by_path);
    EXPECT_EQ(get("show-a", "user=show-b").body, by_path);
    EXPECT_EQ(get("", "slug=show-a&user=show-b").body, by_path);
    EXPECT_EQ(get("", "slug=&user=show-a").body, by_path);
}

TEST_F(RssHandlerTest, UnknownOrMissingPodcastIs404) {
    addUser("a@example.com", "Show A", "show-a");
    // A podcast whose slug was never set must not be reachable by an empty slug.
    addUser("b@example.com", "No Slug", "");
    const std::pair<std::string_view, std::string_view> requests[] = {
        {"", ""},
        {"", "slug="},
        {"", "user="},
        {"", "slug=&user="},
        {"nope", ""},
        {"", "slug=nope"},
        {"", "user=nope"},
        {"SHOW-A", ""},   // looked up exactly as it arrives
        {"show-a ", ""},  // no trimming either
        {"", "slug=%20"}, // a decoded space is not empty
    };
    for (const auto& [path_slug, query] : requests) {
        const http::ResponseRecorder w = get(path_slug, query);
        EXPECT_EQ(w.code(), 404) << path_slug << "?" << query;
        EXPECT_EQ(w.body, "podcast not found\n") << path_slug << "?" << query;
        EXPECT_EQ(w.sent_header().get("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(RssHandlerTest, UnreadableEpisodesAre500) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    // Another tool wrote a time no reader understands.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    const std::string insert = "INSERT INTO episodes (user_id, title, published_at) VALUES (" +
                               std::to_string(id) + ", 'bad', 'not a time')";
    ASSERT_EQ(sqlite3_exec(db.get(), insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    const http::ResponseRecorder w = get("show-a", "");
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body, "failed to load episodes\n");
}

// Players poll the same feed over and over; whatever changes the data, here
// or through another program writing the file, must show at the next poll:
// in the default rollback-journal file and in one another tool switched to a
// write-ahead log.
TEST_F(RssHandlerTest, RepeatedPollsSeeEveryChange) {
    expectPollsSeeEveryChange();
}

TEST_F(RssHandlerTest, RepeatedPollsSeeEveryChangeWithAWriteAheadLog) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    expectPollsSeeEveryChange();
}

void RssHandlerTest::expectPollsSeeEveryChange() {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "One", timeAt(kJul8th0930));
    const std::string first = get("show-a", "").body;
    EXPECT_EQ(get("show-a", "").body, first);

    addEpisode(id, "Two", timeAt(kJul8th0930 + 60));
    EXPECT_NE(get("show-a", "").body.find("<title>Two</title>"), std::string::npos);

    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Renamed", "show-a", "", "Ann").has_value());
    EXPECT_NE(get("show-a", "").body.find("<title>Renamed</title>"), std::string::npos);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "UPDATE episodes SET title = 'Edited elsewhere' WHERE title = 'One'",
                           nullptr,
                           nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_NE(get("show-a", "").body.find("<title>Edited elsewhere</title>"), std::string::npos);

    // A slug that moved away no longer answers from the old document.
    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Renamed", "show-b", "", "Ann").has_value());
    EXPECT_EQ(get("show-a", "").code(), 404);
    EXPECT_EQ(get("show-b", "").code(), 200);
}

// A player that sends back the tag it was given gets a body-less 304 until the
// podcast changes.
TEST_F(RssHandlerTest, AnUnchangedFeedIsNotSentAgain) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "One", timeAt(kJul8th0930));
    const http::ResponseRecorder first = get("show-a", "");
    const std::string etag(first.sent_header().get("ETag"));
    ASSERT_FALSE(etag.empty());

    auto conditional = [&](std::string_view method, std::string_view tag) {
        http::Request r;
        r.method = std::string(method);
        r.path = "/rss/show-a";
        r.target = r.path;
        r.set_path_value("slug", "show-a");
        r.headers.set("If-None-Match", tag);
        http::ResponseRecorder w;
        rss_->ServeRSS(w, r);
        return w;
    };
    for (std::string_view method : {"GET", "HEAD"}) {
        const http::ResponseRecorder again = conditional(method, etag);
        EXPECT_EQ(again.code(), 304) << method;
        EXPECT_TRUE(again.body.empty());
        EXPECT_EQ(again.sent_header().get("ETag"), etag);
    }
    EXPECT_EQ(conditional("GET", "\"other\"").code(), 200);

    addEpisode(id, "Two", timeAt(kJul8th0930 + 60));
    const http::ResponseRecorder changed = conditional("GET", etag);
    EXPECT_EQ(changed.code(), 200);
    EXPECT_NE(changed.sent_header().get("ETag"), etag);
    EXPECT_NE(changed.body.find("<title>Two</title>"), std::string::npos);
}

} // namespace
