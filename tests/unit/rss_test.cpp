// The podcast feed: the records built from a user and episodes, the exact
// document text, and the handler's answers on a real store.
#include "handler/rss.hpp"

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace {

using handler::BuildFeed;
using handler::WriteFeed;

// No slash at the end: the feed's addresses are made by appending "/uploads/..." or "/rss/..." to
// it, and a trailing slash would double up in the expected texts.
constexpr std::string_view kLink = "https://pods.example";
constexpr std::int64_t kJul8th0930 = 1783503000; // Wed 2026-07-08 09:30:00 UTC

// The seconds are the UTC instant; the offset, in seconds east of UTC, only changes how that
// instant is written. The fraction keeps its default, and a test that needs one sets it
// afterwards.
store::Time timeAt(std::int64_t seconds, std::int32_t offset = 0, std::string zone = "UTC") {
    store::Time t;
    t.seconds = seconds;
    t.offset = offset;
    t.zone = std::move(zone);
    return t;
}

// Only the basic podcast fields are set. Directory details, GUID, funding and people keep their
// defaults, so a test that needs one adds it and the others show the feed without it. The
// ampersand in the author makes the expected texts cover escaping.
store::User showUser() {
    store::User user;
    user.ID = 1;
    user.PodcastTitle = "My Show";
    user.PodcastSlug = "myshow";
    user.PodcastImage = "images/1_cover.png";
    user.PodcastAuthor = "Ann & Bob";
    return user;
}

// There are no audio facts, GUID or details here, so the feed has to use its fallbacks:
// "audio/mpeg" without a length, the audio URL as the guid, and "full" as the episode type. The
// quotes in the description are escaped differently in the two places where it appears.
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

// Runs both halves of the work, records first and then text. Tests that care about a single field
// stop after BuildFeed and look at the records instead.
std::string feedText(const store::User& user, const std::vector<store::Episode>& episodes) {
    return WriteFeed(BuildFeed(user, episodes, kLink));
}

// The whole document is compared, so element order, indentation and the missing newline after the
// closing tag are all fixed. With no description set, the channel repeats its title. The episode's
// notes appear twice: as escaped text with &#34; for quotes, and as an HTML paragraph with &quot;
// inside CDATA.
TEST(RssDocument, PodcastWithImageAuthorAndOneEpisode) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
        "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
        "xmlns:atom=\"http://www.w3.org/2005/Atom\" "
        "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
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
        "      <content:encoded><![CDATA[<p>The &quot;first&quot; one</p>\n]]></content:encoded>\n"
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
    // The slug is the one field this podcast needs, as the feed's link to itself is built from it.
    user.PodcastSlug = "bare";
    EXPECT_EQ(feedText(user, {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
              "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
              "xmlns:atom=\"http://www.w3.org/2005/Atom\" "
              "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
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

// Each optional field gets a value that differs from its fallback, so a field that is ignored
// shows up as a difference in the text.
TEST(RssDocument, EveryDirectoryFieldFilled) {
    store::User user = showUser();
    // Without this and the cleared episode image below, image elements would appear in the
    // expected text; they are covered by tests of their own.
    user.PodcastImage.clear();
    // TimeZone has no counterpart in the expected document, while the subcategory is written as an
    // element nested in its category.
    user.Details = store::PodcastDetails{.Description = "Talk <and> walks",
                                         .Language = "de",
                                         .Category = "Health & Fitness",
                                         .Subcategory = "Mental Health",
                                         .Explicit = true,
                                         .OwnerEmail = "ann@example.org",
                                         .Type = "serial",
                                         .Copyright = "© 2026 Ann",
                                         .TimeZone = ""};
    user.PodcastGUID = "917393e3-1b1e-5cef-ace4-edaa54e1f810";
    store::Episode episode = pilotEpisode();
    episode.ImagePath.clear();
    // A stored GUID wins over the audio URL. The expected guid keeps this old address although the
    // enclosure points to the current one, so apps do not take the episode for a new one.
    episode.GUID = "https://old.example/uploads/audio/1_first.mp3";
    // The episode's "no" is written as its own explicit element with "false", although the channel
    // says "true".
    episode.Details =
        store::EpisodeDetails{.Number = 3, .Season = 2, .Type = "trailer", .Explicit = "no"};
    // The size becomes the enclosure's length and the media type replaces "audio/mpeg". The
    // duration is written as plain seconds: 3725, not 1:02:05.
    episode.Audio = store::AudioFacts{.Size = 123456, .Duration = 3725, .MediaType = "audio/mp4"};
    EXPECT_EQ(
        feedText(user, {episode}),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
        "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
        "xmlns:atom=\"http://www.w3.org/2005/Atom\" "
        "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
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
        "      <content:encoded><![CDATA[<p>The &quot;first&quot; one</p>\n]]></content:encoded>\n"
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

// The owner's name is taken from the podcast's author, so with no author the name element has to
// be left out and not written empty.
TEST(RssDocument, OwnerWithoutAuthorHasOnlyTheAddress) {
    store::User user = showUser();
    user.PodcastAuthor.clear();
    user.Details.OwnerEmail = "ann@example.org";
    const std::string text = feedText(user, {});
    // The searched text runs from the opening tag straight to the address, so a name element
    // between them, even an empty one, would make the search fail.
    EXPECT_NE(text.find("    <itunes:owner>\n"
                        "      <itunes:email>ann@example.org</itunes:email>\n"
                        "    </itunes:owner>\n"),
              std::string::npos)
        << text;
}

// The name is used in three places, the image's title among them, so this test needs showUser's
// image to be present.
TEST(RssFeed, UntitledPodcastIsCalledEchomillEverywhere) {
    store::User user = showUser();
    user.PodcastTitle.clear();
    const handler::rssFeed feed = BuildFeed(user, {}, kLink);
    EXPECT_EQ(feed.Channel.Title, "Echomill");
    EXPECT_EQ(feed.Channel.Description, "Echomill");
    // ASSERT, because the next check reads through the optional and must not run when it is empty.
    ASSERT_TRUE(feed.Channel.Image.has_value());
    EXPECT_EQ(feed.Channel.Image->Title, "Echomill");
    EXPECT_TRUE(feed.Channel.Items.empty());
}

// fullURL answers an empty path with an empty string. Otherwise the enclosure and the guid would
// both point at the bare uploads address.
TEST(RssFeed, EpisodeWithoutAudioIsListedWithEmptyURLAndGUID) {
    store::Episode episode = pilotEpisode();
    episode.AudioPath.clear();
    const handler::rssFeed feed = BuildFeed(showUser(), std::vector{episode}, kLink);
    // The checks below index the first item, so the test stops here if there is none.
    ASSERT_EQ(feed.Channel.Items.size(), 1u);
    EXPECT_EQ(feed.Channel.Items[0].Enclosure.URL, "");
    EXPECT_EQ(feed.Channel.Items[0].GUID, "");

    // In the text the elements are still written, with empty values, and the media type keeps its
    // fallback.
    const std::string text = feedText(showUser(), {episode});
    EXPECT_NE(text.find("      <enclosure url=\"\" type=\"audio/mpeg\"></enclosure>\n"),
              std::string::npos);
    EXPECT_NE(text.find("      <guid isPermaLink=\"false\"></guid>\n"), std::string::npos);
}

TEST(RssFeed, ItemImageFallsBackToPodcastImage) {
    struct Case {
        std::string podcast_image;
        std::string episode_image;
        // No value means that the item must have no image element, which is not the same as an
        // element with an empty address.
        std::optional<std::string> expected_href;
    };

    // The four combinations of the two images: the episode's own wins, the podcast's stands in for
    // a missing one, and with neither there is none.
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
        // Once both sides agree on whether there is a value, the dereference of expected_href
        // below is valid whenever the image is present.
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

// The word "image" occurs in the image elements and in the directory of image paths, and in none
// of the other texts of these records. A single search therefore covers the channel, the item and
// their URLs.
TEST(RssFeed, NoImageAnywhereMeansNoItunesImageElement) {
    store::User user = showUser();
    user.PodcastImage.clear();
    store::Episode episode = pilotEpisode();
    episode.ImagePath.clear();
    const std::string text = feedText(user, {episode});
    EXPECT_EQ(text.find("image"), std::string::npos) << text;
}

// Both episodes carry the same publication time, so only the order of the vector tells them apart:
// BuildFeed must keep it and leave sorting to the store.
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
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows;
    // joined up, the "b" of "byte" would become part of the escape. The expected text is split for
    // the same reason.
    episode.Description = "line one\nline two\r\nbad\x01"
                          "byte\xFF";
    const std::string text = feedText(showUser(), {episode});
    // A tab is written as a character reference so that it survives XML whitespace handling;
    // quotes and apostrophes use numeric references too.
    EXPECT_NE(text.find("<title>Tab&#x9;here &amp; &lt;now&gt; &#39;ok&#39;</title>"),
              std::string::npos)
        << text;
    // The carriage return and the line feed are kept as two references. The byte 0x01, which XML
    // 1.0 does not allow, and 0xFF, which is not valid UTF-8, are each replaced by U+FFFD, the
    // bytes EF BF BD.
    EXPECT_NE(text.find("<description>line one&#xA;line two&#xD;&#xA;bad\xEF\xBF\xBD"
                        "byte\xEF\xBF\xBD</description>"),
              std::string::npos)
        << text;
}

// An empty path stays empty and does not become the bare uploads address; any other path is put
// behind the base and "/uploads/", whatever scheme or port the base has.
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

    // The date has to move together with the clock: 09:30 less 9:30 is midnight of the same day,
    // while 09:30 plus 14:30 is midnight of the next, so Wednesday the 8th turns into Thursday the
    // 9th. The half-hour offsets check that the minutes of an offset are written as minutes,
    // "-0930", and not as a fraction of an hour.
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
        // The zone name is passed empty, which shows that the text depends on the offset alone.
        EXPECT_EQ(handler::FormatPubDate(timeAt(c.seconds, c.offset, "")), c.expected);
    }
    // The fraction is cut off, not rounded: one nanosecond short of the next second still gives
    // 18:45:07.
    store::Time with_fraction = timeAt(946665907);
    with_fraction.nanos = 999'999'999;
    EXPECT_EQ(handler::FormatPubDate(with_fraction), "Fri, 31 Dec 1999 18:45:07 +0000");
}

// Handler tests run on a real store in a temporary directory of their own.
class RssHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "rss_test_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and
        // afterwards the pattern holds the name of the directory it created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        db_path_ = (dir_ / "echomill.db").string();
        auto opened = store::Store::New(db_path_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = std::move(*opened);
        // The handler is built on the open store, so this comes last, and TearDown goes the other
        // way round.
        rss_ = std::make_unique<handler::RSSHandler>(*store_, std::string(kLink));
    }

    // The handler goes before the store it was built on, and the store before its directory, so
    // the database is no longer in use when the files are removed. The error code overload keeps a
    // failed removal from throwing out of the teardown.
    void TearDown() override {
        rss_.reset();
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Creating the user yields the id; the podcast's fields are stored by a second call. An empty
    // slug is allowed and stands for a podcast that never chose one. The checks are EXPECT because
    // the function returns a value.
    std::int64_t addUser(std::string_view email, std::string_view title, std::string_view slug) {
        auto id = store_->CreateUser(email, "hash");
        EXPECT_TRUE(id.has_value());
        EXPECT_TRUE(store_->UpdateUserPodcast(*id, title, slug, "images/c.png", "Ann").has_value());
        return *id;
    }

    // Notes and audio path are the same for each episode, so tests tell them apart by title. The
    // write goes through the store's own connection, in contrast to the changes made with a second
    // SQLite connection.
    void addEpisode(std::int64_t user, std::string_view title, const store::Time& at) {
        auto id = store_->CreateEpisode(user, title, "about it", "audio/a.mp3", "", at);
        EXPECT_TRUE(id.has_value());
    }

    // Changes made here and by another program, each seen at the next poll.
    void expectPollsSeeEveryChange();

    // A request as the router hands it over: the path value set only on "/rss/{slug}".
    http::ResponseRecorder get(std::string_view path_slug, std::string_view query) {
        // The handler is called without a router, so whatever the router would fill in must be set
        // here. No Accept-Encoding is sent, and the tests rely on getting the plain XML back.
        http::Request r;
        r.method = "GET";
        r.path = path_slug.empty() ? "/rss" : "/rss/" + std::string(path_slug);
        r.raw_query = std::string(query);
        r.target = r.path + (query.empty() ? "" : "?" + std::string(query));
        if (!path_slug.empty()) {
            // Left unset for an empty slug, as on a plain "/rss", so that the handler has to turn
            // to the query.
            r.set_path_value("slug", std::string(path_slug));
        }
        http::ResponseRecorder w;
        rss_->ServeRSS(w, r);
        return w;
    }

    std::filesystem::path dir_;
    std::string db_path_;
    // Declared before the handler so that, even without TearDown, members are destroyed in the
    // right order: the handler first, then the store.
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<handler::RSSHandler> rss_;
};

TEST_F(RssHandlerTest, ServesTheFeedWithHeaders) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    // The older episode is added first, so the newest-first order checked at the end cannot come
    // from the order of insertion.
    addEpisode(id, "Older", timeAt(kJul8th0930 - 86400));
    addEpisode(id, "Newer", timeAt(kJul8th0930));

    const http::ResponseRecorder w = get("show-a", "");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.sent_header().get("Content-Type"), "application/rss+xml; charset=utf-8");
    EXPECT_EQ(w.sent_header().get("Content-Length"), std::to_string(w.body.size()));

    auto user = store_->UserBySlug("show-a");
    auto episodes = store_->ListEpisodes(id);
    ASSERT_TRUE(user.has_value() && episodes.has_value());
    // The expected body is built from the store's own rows with the functions tested above, so
    // this checks the handler's part only: that it loads the right rows and sends the document
    // unaltered.
    EXPECT_EQ(w.body, WriteFeed(BuildFeed(*user, *episodes, kLink)));
    // Newest first, as the store lists them.
    EXPECT_LT(w.body.find("<title>Newer</title>"), w.body.find("<title>Older</title>"));
}

TEST_F(RssHandlerTest, StoredOffsetIsKeptInPubDate) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    // The time goes through the database and back, and the offset has to survive the trip: 09:30
    // UTC at seven hours west is written as 02:30 with -0700, not turned back into UTC.
    addEpisode(id, "Mountain", timeAt(kJul8th0930, -7 * 3600, "MST"));
    const http::ResponseRecorder w = get("show-a", "");
    EXPECT_NE(w.body.find("<pubDate>Wed, 08 Jul 2026 02:30:00 -0700</pubDate>"), std::string::npos)
        << w.body;
}

TEST_F(RssHandlerTest, EveryFeedAddressGivesTheSameDocument) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "One", timeAt(kJul8th0930));
    // The second show makes a wrong precedence visible: picking the losing slug would give another
    // valid feed, not merely a 404.
    addUser("b@example.com", "Show B", "show-b");

    const std::string by_path = get("show-a", "").body;
    ASSERT_NE(by_path.find("<title>Show A</title>"), std::string::npos);
    EXPECT_EQ(get("", "slug=show-a").body, by_path);
    EXPECT_EQ(get("", "user=show-a").body, by_path);
    // The path value wins over the query, and "slug" over "user".
    EXPECT_EQ(get("show-a", "slug=show-b").body, by_path);
    EXPECT_EQ(get("show-a", "user=show-b").body, by_path);
    EXPECT_EQ(get("", "slug=show-a&user=show-b").body, by_path);
    // An empty slug parameter counts as absent and does not hide the user parameter behind it.
    EXPECT_EQ(get("", "slug=&user=show-a").body, by_path);
}

TEST_F(RssHandlerTest, UnknownOrMissingPodcastIs404) {
    addUser("a@example.com", "Show A", "show-a");
    // A podcast whose slug was never set must not be reachable by an empty slug.
    addUser("b@example.com", "No Slug", "");
    // Pairs of path slug and query, in the order in which get() takes them.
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
        // Missing and unknown slugs get the same text, so the answer does not tell one from the
        // other.
        EXPECT_EQ(w.body, "podcast not found\n") << path_slug << "?" << query;
        EXPECT_EQ(w.sent_header().get("Content-Type"), "text/plain; charset=utf-8");
    }
}

// Subscribers' apps keep polling the address they were given: once the
// podcaster changes the slug, every form of the old address (GET, HEAD, a
// revalidation with the old document's tag, the query forms) leads to the
// current feed, never to the old document. Taking the old slug back turns
// the redirect around.
TEST_F(RssHandlerTest, AnOldSlugLeadsToTheCurrentFeedInEveryForm) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "One", timeAt(kJul8th0930));
    // Copied into a string, because the recorder it is read from is a temporary that is gone at
    // the end of the statement.
    const std::string old_tag(get("show-a", "").sent_header().get("ETag"));
    ASSERT_FALSE(old_tag.empty());
    // From here on "show-a" is a former slug of the podcast and "show-b" the current one.
    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Show A", "show-b", "", "Ann"));

    // The fields are views, so the strings they look at, such as old_tag and to_b, have to live as
    // long as the table.
    struct Case {
        std::string_view method;
        std::string_view path_slug;
        std::string_view query;
        std::string_view if_none_match;
        std::string_view location;
    };

    // Does the same as get(), with a choice of method and an optional If-None-Match header.
    auto ask = [&](const Case& c) {
        http::Request r;
        r.method = std::string(c.method);
        r.path = c.path_slug.empty() ? "/rss" : "/rss/" + std::string(c.path_slug);
        r.raw_query = std::string(c.query);
        r.target = r.path + (c.query.empty() ? "" : "?" + std::string(c.query));
        if (!c.path_slug.empty()) {
            r.set_path_value("slug", std::string(c.path_slug));
        }
        if (!c.if_none_match.empty()) {
            r.headers.set("If-None-Match", c.if_none_match);
        }
        http::ResponseRecorder w;
        rss_->ServeRSS(w, r);
        return w;
    };
    const std::string to_b = std::string(kLink) + "/rss/show-b";
    const std::string to_a = std::string(kLink) + "/rss/show-a";
    const std::vector<Case> moved = {
        {"GET", "show-a", "", "", to_b},
        {"HEAD", "show-a", "", "", to_b},
        {"GET", "show-a", "", old_tag, to_b}, // not a 304 for the old document
        {"HEAD", "show-a", "", old_tag, to_b},
        {"GET", "", "slug=show-a", "", to_b},
        {"GET", "", "user=show-a", "", to_b},
    };
    for (const Case& c : moved) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path_slug) + "?" +
                     std::string(c.query) + " " + std::string(c.if_none_match));
        const http::ResponseRecorder w = ask(c);
        EXPECT_EQ(w.code(), 301);
        EXPECT_EQ(w.sent_header().get("Location"), c.location);
        // The redirect must not carry a tag, or a player could go on revalidating the old address.
        EXPECT_EQ(w.sent_header().get("ETag"), "");
        EXPECT_EQ(w.body.find("<rss"), std::string::npos);
        // A GET redirect comes with a short body, a HEAD one with none.
        EXPECT_EQ(w.body.empty(), c.method == "HEAD");
    }
    EXPECT_EQ(get("show-b", "").code(), 200);
    EXPECT_EQ(get("nope", "").code(), 404) << "an unknown slug is still unknown";

    // Taking the old slug back must also end its role as a former one; otherwise the two addresses
    // would redirect to each other.
    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Show A", "show-a", "", "Ann"));
    EXPECT_EQ(get("show-a", "").code(), 200);
    const http::ResponseRecorder back = get("show-b", "");
    EXPECT_EQ(back.code(), 301);
    EXPECT_EQ(back.sent_header().get("Location"), to_a);
}

TEST_F(RssHandlerTest, UnreadableEpisodesAre500) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    // Another tool wrote a time no reader understands.
    sqlite3* raw = nullptr;
    // A second connection writes past the store, whose own functions take a store::Time and not
    // free text.
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    // The smart pointer closes the connection on each way out, including the early return of a
    // failed ASSERT.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    const std::string insert = "INSERT INTO episodes (user_id, title, published_at) VALUES (" +
                               std::to_string(id) + ", 'bad', 'not a time')";
    ASSERT_EQ(sqlite3_exec(db.get(), insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    const http::ResponseRecorder w = get("show-a", "");
    // One unreadable row fails the whole feed. Leaving the episode out quietly would look to
    // players as if it had been withdrawn.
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
    // SQLite records the write-ahead mode in the database file itself, so it also holds for the
    // store's connection, although it is set through another one.
    ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // This connection stays open while the helper runs, so the write-ahead log is not folded back
    // and removed by a last connection closing.
    expectPollsSeeEveryChange();
}

// Each step changes the data between two polls of a feed that has already been served, so an
// answer taken from a stale copy fails at the step that caused it. The helper returns void because
// ASSERT needs that, and a failed ASSERT leaves only the helper.
void RssHandlerTest::expectPollsSeeEveryChange() {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "One", timeAt(kJul8th0930));
    const std::string first = get("show-a", "").body;
    // The second poll has no change before it and must give the same text; it also shows that
    // repeated polling alone alters nothing.
    EXPECT_EQ(get("show-a", "").body, first);

    addEpisode(id, "Two", timeAt(kJul8th0930 + 60));
    EXPECT_NE(get("show-a", "").body.find("<title>Two</title>"), std::string::npos);

    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Renamed", "show-a", "", "Ann").has_value());
    EXPECT_NE(get("show-a", "").body.find("<title>Renamed</title>"), std::string::npos);

    sqlite3* raw = nullptr;
    // The edit below comes from a connection the store knows nothing about, so the change can be
    // noticed only through the database file.
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "UPDATE episodes SET title = 'Edited elsewhere' WHERE title = 'One'",
                           nullptr,
                           nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_NE(get("show-a", "").body.find("<title>Edited elsewhere</title>"), std::string::npos);

    // A slug that moved away no longer answers from the old document: it
    // leads to the new address.
    ASSERT_TRUE(store_->UpdateUserPodcast(id, "Renamed", "show-b", "", "Ann").has_value());
    // The address polled since the start now has to redirect, although a document was served under
    // it a moment ago.
    const http::ResponseRecorder moved = get("show-a", "");
    EXPECT_EQ(moved.code(), 301);
    EXPECT_EQ(moved.sent_header().get("Location"), std::string(kLink) + "/rss/show-b");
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

    // Sends the given tag for show-a with either method; get() has no way to set headers.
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
        // The 304 repeats the tag, so the player can go on using it for its next poll.
        EXPECT_EQ(again.sent_header().get("ETag"), etag);
    }
    // The quotes belong to the tag's value. A tag that does not match gets the full document.
    EXPECT_EQ(conditional("GET", "\"other\"").code(), 200);

    addEpisode(id, "Two", timeAt(kJul8th0930 + 60));
    // The old tag is sent after the change: it must not match any more, and the answer has to
    // bring the new document together with a new tag.
    const http::ResponseRecorder changed = conditional("GET", etag);
    EXPECT_EQ(changed.code(), 200);
    EXPECT_NE(changed.sent_header().get("ETag"), etag);
    EXPECT_NE(changed.body.find("<title>Two</title>"), std::string::npos);
}

} // namespace

namespace {

// Another program writing the file beside the store's connection.
void rawSql(const std::string& path, const std::string& sql) {
    // Opens and closes a connection for each call, so nothing of it remains between two changes. A
    // failed ASSERT ends this function only and the calling test goes on, with the failure
    // recorded.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

bool has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
}

} // namespace

// What a change costs, counted in builds: a change to one show rebuilds that
// show's feed and no other, whoever wrote it.
TEST_F(RssHandlerTest, AChangeToOneShowRebuildsThatShowsFeedAlone) {
    const std::int64_t a = addUser("a@example.com", "Show A", "show-a");
    const std::int64_t b = addUser("b@example.com", "Show B", "show-b");
    addEpisode(a, "A one", timeAt(kJul8th0930));
    addEpisode(b, "B one", timeAt(kJul8th0930));
    ASSERT_EQ(get("show-a", "").code(), 200);
    ASSERT_EQ(get("show-b", "").code(), 200);
    // One build for each show. The later counts start from here, and the repeated requests below
    // must not add to it.
    ASSERT_EQ(rss_->FeedBuilds(), 2u);
    EXPECT_EQ(get("show-a", "").code(), 200);
    EXPECT_EQ(get("show-b", "").code(), 200);
    EXPECT_EQ(rss_->FeedBuilds(), 2u) << "unchanged feeds are kept";

    // One way to change a show, with the feed it must appear in; the test does the rest the same
    // way for each.
    struct Change {
        std::string what;
        std::function<void()> make;
        std::string changed_slug;
        std::string shown; // in the changed feed at the next request
    };

    // The rows run in this order and build on one another: "B one" has to exist when it is
    // renamed, and "A one" has to be still with show A when it is moved. The rows made with rawSql
    // bypass the store, so a rebuild that depended on the store's own writes would miss them.
    const std::vector<Change> changes = {
        {"an episode published here",
         [&] { addEpisode(a, "A two", timeAt(kJul8th0930 + 60)); },
         "show-a",
         "<title>A two</title>"},
        {"an episode row inserted by another program",
         [&] {
             rawSql(db_path_,
                    "INSERT INTO episodes (user_id, title, published_at) VALUES (" +
                        std::to_string(b) + ", 'B elsewhere', '2026-07-09 09:30:00 +0000 UTC')");
         },
         "show-b",
         "<title>B elsewhere</title>"},
        {"the podcast renamed in the settings",
         [&] { ASSERT_TRUE(store_->UpdateUserPodcast(a, "Renamed A", "show-a", "", "Ann")); },
         "show-a",
         "<title>Renamed A</title>"},
        {"an episode edited by another program",
         [&] { rawSql(db_path_, "UPDATE episodes SET title = 'B edited' WHERE title = 'B one'"); },
         "show-b",
         "<title>B edited</title>"},
        {"an episode moved to the other show",
         [&] {
             rawSql(db_path_,
                    "UPDATE episodes SET user_id = " + std::to_string(b) +
                        " WHERE title = 'A one'");
         },
         "show-b",
         "<title>A one</title>"},
    };
    // Starts at 2 and rises with the table: four changes with one rebuild each give 6, and the
    // move, which touches both shows, gives 8.
    std::uint64_t builds = rss_->FeedBuilds();
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // The show that the change does not name. It is requested too, as a needless rebuild would
        // only be counted when its feed is asked for.
        const std::string other = change.changed_slug == "show-a" ? "show-b" : "show-a";
        EXPECT_TRUE(has(get(change.changed_slug, "").body, change.shown));
        builds += 1;
        if (change.what == "an episode moved to the other show") {
            // Both shows changed: the one it left rebuilds too.
            EXPECT_FALSE(has(get(other, "").body, "<title>A one</title>"));
            builds += 1;
        } else {
            EXPECT_EQ(get(other, "").code(), 200);
        }
        // Compared after both requests, so it catches a missing rebuild as well as one too many.
        EXPECT_EQ(rss_->FeedBuilds(), builds);
    }
    // A show deleted by another program is gone at the next request (its
    // slug retired with it), and the other one is still kept.
    rawSql(db_path_, "DELETE FROM episodes WHERE user_id = " + std::to_string(a));
    rawSql(db_path_, "DELETE FROM users WHERE id = " + std::to_string(a));
    // 410 and not 404: the slug was once in use, so the answer says that the podcast is gone for
    // good, while a slug never used stays unknown.
    EXPECT_EQ(get("show-a", "").code(), 410);
    EXPECT_EQ(get("show-b", "").code(), 200);
    EXPECT_EQ(rss_->FeedBuilds(), builds + 1);
}

// Download counts live in a file of their own: writing them moves nothing
// the feeds watch.
TEST_F(RssHandlerTest, CountingDownloadsRebuildsNoFeed) {
    const std::int64_t a = addUser("a@example.com", "Show A", "show-a");
    addUser("b@example.com", "Show B", "show-b");
    addEpisode(a, "One", timeAt(kJul8th0930));
    const std::string first = get("show-a", "").body;
    ASSERT_EQ(get("show-b", "").code(), 200);
    // Taken after both feeds have been built, so a later difference could only come from the
    // statistics.
    const std::optional<std::uint64_t> stamp = store_->ChangeStamp();
    ASSERT_TRUE(stamp.has_value());
    const std::int64_t episode = store_->ListEpisodes(a)->front().ID;
    // The same batch is written three times, so the stamp is compared after repeated writes and
    // not just a first one.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(store_->AddStatistics({.Episodes = {{episode, a, "2026-12-20", 1, 0, 2}},
                                           .Podcasts = {{a, "2026-12-20", 1}},
                                           .Apps = {{a, "2026-12-20", "AntennaPod", 1}}}));
    }
    EXPECT_EQ(store_->ChangeStamp(), stamp);
    EXPECT_EQ(get("show-a", "").body, first);
    EXPECT_EQ(get("show-b", "").code(), 200);
    EXPECT_EQ(rss_->FeedBuilds(), 2u);
    // Reading the counts back proves that the writes did arrive; without it, an unchanged stamp
    // could also mean that nothing had been stored.
    EXPECT_EQ(store_->EpisodeDays(a)->front().Downloads, 3);
}

// A budget smaller than the feeds asked for: the least recently asked for
// show goes first, one at a time, and every answer is still the show's feed.
TEST_F(RssHandlerTest, ATinyBudgetDropsTheLeastRecentFeedsAndServesEachCorrectly) {
    const std::vector<std::string> slugs = {"show-a", "show-b", "show-c"};
    std::vector<std::string> expected;
    for (const std::string& slug : slugs) {
        const std::int64_t id = addUser(slug + "@example.com", "Title of " + slug, slug);
        addEpisode(id, "Episode of " + slug, timeAt(kJul8th0930));
        // The reference texts come from the handler made in SetUp, before it is replaced by one
        // with a small budget.
        expected.push_back(get(slug, "").body);
    }
    // The size is measured, not assumed. The three shows differ by a letter, so each takes about a
    // third of it, and three quarters of the total has room for two (two thirds) but not for
    // three.
    const std::size_t three = rss_->CachedBytes();
    ASSERT_GT(three, 0u);
    // Room for two of the three.
    rss_ = std::make_unique<handler::RSSHandler>(*store_, std::string(kLink), "", three * 3 / 4);
    // Requests a show, checks the text and the budget, and returns the number of builds so far. An
    // unchanged number means the feed was kept, one more means it was built again. The new handler
    // counts from zero.
    auto body = [&](std::size_t show) {
        const std::string text = get(slugs[show], "").body;
        EXPECT_EQ(text, expected[show]) << slugs[show];
        // The budget must hold after each request, not only at the end.
        EXPECT_LE(rss_->CachedBytes(), three * 3 / 4);
        return rss_->FeedBuilds();
    };
    EXPECT_EQ(body(0), 1u);
    EXPECT_EQ(body(1), 2u);
    // This hit also makes a more recent than b. Without it, the request for c would push out a
    // instead.
    EXPECT_EQ(body(0), 2u) << "a is kept";
    EXPECT_EQ(body(2), 3u) << "c pushes out b, the least recently asked for";
    EXPECT_EQ(body(0), 3u) << "a is still kept";
    EXPECT_EQ(body(1), 4u) << "b was dropped";

    // The gzip copy counts too, and a budget of nothing keeps nothing.
    rss_ = std::make_unique<handler::RSSHandler>(*store_, std::string(kLink), "", 0);
    // With no budget the second request cannot find a kept feed, so two rounds cost two builds,
    // and the text is still right.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(get("show-a", "").body, expected[0]);
    }
    EXPECT_EQ(rss_->FeedBuilds(), 2u);
    EXPECT_EQ(rss_->CachedBytes(), 0u);
}

// A feed is kept as its gzip form; the plain form is unpacked when a client
// first asks for it, then counted with the document, and is the very feed.
TEST_F(RssHandlerTest, ThePlainFormIsUnpackedWhenFirstAskedForAndCounted) {
    const std::int64_t a = addUser("a@example.com", "Show A", "show-a");
    addEpisode(a, "One", timeAt(kJul8th0930));
    // The encoding is set on each request, because it decides which of the two forms is sent. An
    // empty tag leaves out If-None-Match.
    auto request = [&](std::string_view accept, std::string_view tag) {
        http::Request r;
        r.method = "GET";
        r.path = "/rss/show-a";
        r.target = r.path;
        r.set_path_value("slug", "show-a");
        r.headers.set("Accept-Encoding", accept);
        if (!tag.empty()) {
            r.headers.set("If-None-Match", tag);
        }
        http::ResponseRecorder w;
        rss_->ServeRSS(w, r);
        return w;
    };
    const http::ResponseRecorder zipped = request("gzip", "");
    EXPECT_EQ(zipped.sent_header().get("Content-Encoding"), "gzip");
    // The baseline, taken while only the gzip form has been asked for.
    const std::size_t zipped_bytes = rss_->CachedBytes();
    EXPECT_EQ(request("gzip", zipped.sent_header().get("ETag")).code(), 304);
    EXPECT_EQ(rss_->CachedBytes(), zipped_bytes) << "a revalidation unpacks nothing";

    const http::ResponseRecorder plain = request("identity", "");
    auto user = store_->UserBySlug("show-a");
    auto episodes = store_->ListEpisodes(a);
    ASSERT_TRUE(user.has_value() && episodes.has_value());
    EXPECT_EQ(plain.body, WriteFeed(BuildFeed(*user, *episodes, kLink)));
    // A lower bound and not an exact sum: the count has to grow by more than half the plain text,
    // which shows that the unpacked form is included without fixing how the rest is counted.
    EXPECT_GT(rss_->CachedBytes(), zipped_bytes + plain.body.size() / 2);
    // The two forms are different bytes, so they need different tags; a shared one could confirm a
    // copy in the wrong encoding.
    EXPECT_NE(plain.sent_header().get("ETag"), zipped.sent_header().get("ETag"));
    EXPECT_EQ(request("identity", plain.sent_header().get("ETag")).code(), 304);
    // Still one build after four requests: the plain form comes from the kept gzip copy and not
    // from the database rows.
    EXPECT_EQ(rss_->FeedBuilds(), 1u);
}

// A backup restored into the live file (the sqlite3 shell's .restore) may
// bring any show back to an older state, even when new writes carry the
// revisions past the ones seen before it.
TEST_F(RssHandlerTest, ABackupRestoredIntoTheFileIsServedAtTheNextRequest) {
    const std::int64_t a = addUser("a@example.com", "Show A", "show-a");
    const std::int64_t b = addUser("b@example.com", "Show B", "show-b");
    addEpisode(a, "A kept", timeAt(kJul8th0930));
    addEpisode(b, "B kept", timeAt(kJul8th0930));
    const std::string backup = (dir_ / "backup.db").string();
    // VACUUM INTO writes a complete copy to a new file. It is made before "B lost" is added, so
    // the backup knows only the "kept" episodes.
    rawSql(db_path_, "VACUUM INTO '" + backup + "'");
    addEpisode(b, "B lost", timeAt(kJul8th0930 + 60));
    // This request is needed: it puts the newer state of show B into the handler's memory, which
    // is the copy that must not be served after the restore.
    ASSERT_TRUE(has(get("show-b", "").body, "<title>B lost</title>"));

    {
        // The block closes both connections before the store writes again.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> live(raw, &sqlite3_close);
        sqlite3* source_raw = nullptr;
        ASSERT_EQ(sqlite3_open(backup.c_str(), &source_raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> source(source_raw, &sqlite3_close);
        // The destination comes first and the source second, so the live file is overwritten with
        // the backup.
        sqlite3_backup* restore = sqlite3_backup_init(live.get(), "main", source.get(), "main");
        ASSERT_NE(restore, nullptr);
        // A page count of -1 copies everything in one step, and SQLITE_DONE says that nothing is
        // left.
        EXPECT_EQ(sqlite3_backup_step(restore, -1), SQLITE_DONE);
        // Ends the backup and frees its object, which has to happen before the two connections are
        // closed.
        EXPECT_EQ(sqlite3_backup_finish(restore), SQLITE_OK);
    }
    // Writes to show A alone, so that change counters move on past their values from before the
    // restore. Show B gets no write of its own, so a check that merely looks for a higher number
    // could take its old feed for current.
    for (int i = 0; i < 3; ++i) {
        addEpisode(a, "A after " + std::to_string(i), timeAt(kJul8th0930 + 120 + i));
    }
    const std::string restored = get("show-b", "").body;
    EXPECT_TRUE(has(restored, "<title>B kept</title>"));
    EXPECT_FALSE(has(restored, "<title>B lost</title>"));
}

// A scheduled episode joins the feed when its time comes, with no row
// changing to tell the kept feed; a draft never does, whatever its time;
// caches in front are told to keep the feed no longer than until then.
TEST_F(RssHandlerTest, AScheduledEpisodeJoinsTheKeptFeedAtItsTimeAndADraftNever) {
    const std::int64_t id = addUser("a@example.com", "Show A", "show-a");
    addEpisode(id, "Out", timeAt(kJul8th0930 - 3600));
    addEpisode(id, "Scheduled", timeAt(kJul8th0930));
    // The draft's time is two hours back, earlier than the published episode's, so only its Draft
    // flag can be what keeps it out.
    ASSERT_TRUE(store_
                    ->CreateEpisode(id,
                                    "Draft",
                                    "",
                                    "audio/d.mp3",
                                    "",
                                    timeAt(kJul8th0930 - 7200),
                                    {.Details = {}, .GUID = {}, .Audio = {}, .Draft = true})
                    .has_value());
    std::int64_t now = kJul8th0930 - 10;
    // The handler asks this function for the time, and the loop moves the time by assigning to the
    // variable it refers to. The variable is local, so the handler must not serve a request after
    // the test body has ended.
    rss_->Clock = [&now] {
        return now;
    };

    struct Poll {
        std::int64_t at;
        bool scheduled_shown;
        std::string max_age;
    };

    // The allowed age is the time left until the next scheduled episode, 10 seconds and then 1,
    // and goes back to 60 once nothing is waiting. The third row sets the boundary: at exactly its
    // publication time the episode is already in the feed.
    const std::vector<Poll> polls = {
        {kJul8th0930 - 10, false, "public, max-age=10"},
        {kJul8th0930 - 1, false, "public, max-age=1"},
        {kJul8th0930, true, "public, max-age=60"},
        {kJul8th0930 + 1, true, "public, max-age=60"},
    };
    for (const Poll& poll : polls) {
        // A failure is labelled with the seconds relative to the publication time, such as -10.
        SCOPED_TRACE(poll.at - kJul8th0930);
        now = poll.at;
        const http::ResponseRecorder answer = get("show-a", "");
        ASSERT_EQ(answer.code(), 200);
        EXPECT_TRUE(has(answer.body, "<title>Out</title>"));
        EXPECT_EQ(has(answer.body, "<title>Scheduled</title>"), poll.scheduled_shown);
        EXPECT_FALSE(has(answer.body, "<title>Draft</title>"));
        EXPECT_EQ(answer.sent_header().get("Cache-Control"), poll.max_age);
    }
    // Built before the time and once at it; kept between.
    EXPECT_EQ(rss_->FeedBuilds(), 2u);
}

namespace {

// The Podcasting 2.0 elements of what listeners get beside the audio, each
// where apps look for it; an episode without them is written as before.
TEST(RssDocument, ChaptersTranscriptFundingAndPeople) {
    store::User user = showUser();
    user.Funding = {{.URL = "https://pods.example/support", .Text = "Buy us a tea"}};
    // The group is not stored but follows from the role: "host" gives "cast" and "sound designer"
    // gives "audio post-production". An empty Href or Img leaves its attribute out.
    user.People = {{.Name = "Ann", .Role = "host", .Href = "https://ann.example", .Img = ""},
                   {.Name = "Bob & co", .Role = "sound designer", .Href = "", .Img = ""}};
    store::Episode episode = pilotEpisode();
    // Cleared here and in the second episode, as the last check wants a document without any
    // notes.
    episode.Description.clear();
    // The feed does not show these stored paths. The links are made from the episode's ID, 7, and
    // the file's extension: "/chapters/7.json" and "/transcripts/7.vtt".
    episode.ChaptersPath = "chapters/1_chapters.json";
    episode.TranscriptPath = "transcripts/1_transcript.vtt";
    episode.Guests = {
        {.Name = "Cy", .Role = "guest", .Href = "", .Img = "https://cy.example/c.png"}};
    store::Episode plain = pilotEpisode();
    // Its own ID makes the two episodes' links differ. The .srt file gets another media type and,
    // unlike the .vtt one, no "captions" relation.
    plain.ID = 8;
    plain.Description.clear();
    plain.TranscriptPath = "transcripts/2_transcript.srt";
    const std::string text = feedText(user, {episode, plain});
    // Each piece spans several lines, so it also fixes the order and what stands next to what: the
    // people come directly before the first item, and the chapters directly after the episode
    // type.
    const std::string_view expected_pieces[] = {
        "    <podcast:funding url=\"https://pods.example/support\">Buy us a tea</podcast:funding>\n"
        "    <podcast:person role=\"host\" group=\"cast\" href=\"https://ann.example\">Ann"
        "</podcast:person>\n"
        "    <podcast:person role=\"sound designer\" group=\"audio post-production\">Bob &amp; co"
        "</podcast:person>\n"
        "    <item>\n",
        "      <itunes:episodeType>full</itunes:episodeType>\n"
        "      <podcast:chapters url=\"https://pods.example/chapters/7.json\" "
        "type=\"application/json+chapters\"></podcast:chapters>\n"
        "      <podcast:transcript url=\"https://pods.example/transcripts/7.vtt\" "
        "type=\"text/vtt\" "
        "rel=\"captions\"></podcast:transcript>\n"
        "      <podcast:person role=\"guest\" group=\"cast\" img=\"https://cy.example/c.png\">Cy"
        "</podcast:person>\n"
        "    </item>\n",
        "      <podcast:transcript url=\"https://pods.example/transcripts/8.srt\" "
        "type=\"application/x-subrip\"></podcast:transcript>\n"
        "    </item>\n",
    };
    for (std::string_view piece : expected_pieces) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
    }
    // Nothing rendered where there are no notes.
    EXPECT_EQ(text.find("content:encoded>"), std::string::npos);
}

} // namespace
