// The public feed as a podcast player reads it, from rows written straight
// into the database.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ranges>

#include <libdeflate.h>

namespace itest {
namespace {

// Puts users and episodes straight into the server's database, then fetches the feed over HTTP and
// checks it as raw text or as parsed XML. The helpers podcast and episode make rows with plain
// defaults, addUser inserts a user and returns the id, and addEpisodes puts that id on each row,
// so a user has to be added before its episodes. Bypassing the forms lets the tests store times,
// bytes and missing values that the upload form would not produce. Further tests cover how a
// podcast is looked up, which methods are answered, and how compression and revalidation work.
constexpr std::string_view kLink = "http://feeds.example";
constexpr std::string_view kFeedType = "application/rss+xml; charset=utf-8";

// Nobody is signed in here, since feeds are public; the one test that needs a session creates its
// own browser.
class FeedTest : public ::testing::Test {
protected:
    // Sets the base address that appears in front of the links in the feed, so that expected URLs
    // can be written out in full.
    FeedTest()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}}) {}

    std::int64_t addUser(const UserRow& row) {
        TestDb db(server_.db_path());
        return db.insert_user(row);
    }

    // The rows are taken by value because user_id is overwritten below; the caller's own rows stay
    // as they were. An id set by the caller is lost.
    void addEpisodes(std::int64_t user_id, std::vector<EpisodeRow> rows) {
        TestDb db(server_.db_path());
        for (EpisodeRow& row : rows) {
            row.user_id = user_id;
            db.insert_episode(row);
        }
    }

    // Fetches a feed that must exist and parses it.
    std::unique_ptr<XmlDoc> feed(std::string_view target) {
        const Response response = server_.get(target);
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_EQ(response.header("Content-Type"), kFeedType);
        return ParseFeed(response.body);
    }

    // A member of the fixture, so each test starts with its own server and database contents don't
    // carry over.
    EchomillServer server_;
};

// The email is derived from the slug, so podcasts with different slugs in one test get different
// addresses. Braced initialisers are evaluated from left to right: email copies slug before
// podcast_slug moves it away, and that order must be kept. The password hash only fills the
// column, as no test signs in as one of these users.
UserRow podcast(std::string slug, std::string title = "Night Shift") {
    return {.email = slug + "@example.com",
            .password_hash = "x",
            .podcast_title = std::move(title),
            .podcast_slug = std::move(slug),
            .podcast_image = "",
            .podcast_author = ""};
}

// The zero user_id is a placeholder that addEpisodes replaces. Leaving audio out makes an episode
// without an audio file.
EpisodeRow episode(std::string title, std::string published_at, std::string audio = "") {
    return {.user_id = 0,
            .title = std::move(title),
            .description = "",
            .audio_path = std::move(audio),
            .image_path = "",
            .published_at = std::move(published_at)};
}

TEST_F(FeedTest, ASmallPodcastIsWrittenExactly) {
    UserRow user = podcast("night");
    user.podcast_image = "images/cover.png";
    user.podcast_author = "Ada";
    const auto id = addUser(user);
    EpisodeRow pilot = episode("Pilot", "2026-07-08 09:30:00 +0000 UTC", "audio/1_pilot.mp3");
    pilot.description = "First";
    addEpisodes(id, {pilot});

    const Response response = server_.get("/rss/night");
    ASSERT_EQ(response.status, 200) << response;
    EXPECT_EQ(response.header("Content-Type"), kFeedType);
    // Compares the whole document, so element order, indentation and the missing newline after the
    // last tag are all fixed here. The expected text also records several rules: the channel
    // description repeats the title, elements without content are written as a pair of tags, the
    // guid is the audio's address, and an episode without an image takes the cover. Any change to
    // the feed's layout has to be made here too.
    EXPECT_EQ(
        response.body,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
        "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
        "xmlns:atom=\"http://www.w3.org/2005/Atom\" "
        "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
        "  <channel>\n"
        "    <title>Night Shift</title>\n"
        "    <link>http://feeds.example</link>\n"
        "    <description>Night Shift</description>\n"
        "    <language>en-us</language>\n"
        "    <itunes:author>Ada</itunes:author>\n"
        "    <image>\n"
        "      <url>http://feeds.example/uploads/images/cover.png</url>\n"
        "      <title>Night Shift</title>\n"
        "      <link>http://feeds.example</link>\n"
        "    </image>\n"
        "    <itunes:image href=\"http://feeds.example/uploads/images/cover.png\"></itunes:image>\n"
        "    <itunes:explicit>false</itunes:explicit>\n"
        "    <itunes:type>episodic</itunes:type>\n"
        "    <atom:link href=\"http://feeds.example/rss/night\" rel=\"self\" "
        "type=\"application/rss+xml\"></atom:link>\n"
        "    <item>\n"
        "      <title>Pilot</title>\n"
        "      <description>First</description>\n"
        "      <content:encoded><![CDATA[<p>First</p>\n]]></content:encoded>\n"
        "      <enclosure url=\"http://feeds.example/uploads/audio/1_pilot.mp3\" "
        "type=\"audio/mpeg\"></enclosure>\n"
        "      <pubDate>Wed, 08 Jul 2026 09:30:00 +0000</pubDate>\n"
        "      <guid isPermaLink=\"false\">http://feeds.example/uploads/audio/1_pilot.mp3</guid>\n"
        "      <itunes:image "
        "href=\"http://feeds.example/uploads/images/cover.png\"></itunes:image>\n"
        "      <itunes:episodeType>full</itunes:episodeType>\n"
        "    </item>\n"
        "  </channel>\n"
        "</rss>");
    // The comparison above says nothing about whether the text is well formed; parsing it does.
    EXPECT_TRUE(ParseFeed(response.body)->ok());
}

TEST_F(FeedTest, APlayerSeesTheChannelAndEveryEpisodeNewestFirst) {
    UserRow user = podcast("deep");
    user.podcast_author = "Grace Hopper";
    const auto id = addUser(user);

    // Written by the server itself and by other tools, in every form the
    // store reads; each day differs, so text order is time order.
    struct Case {
        // The text exactly as it stands in the database.
        std::string stored;
        // What the feed must make of it, with the offset that was stored and not converted to UTC.
        std::string pub_date;
    };

    // Newest first, the order expected from the feed. A missing time means midnight and a missing
    // zone means +0000, so "2026-07-07" becomes "Tue, 07 Jul 2026 00:00:00 +0000". Zone names,
    // fractions of a second and the "m=+" reading are dropped, while "-0700 PDT" stays at 20:15
    // with -0700. A new case needs a date of its own, placed in descending order.
    const std::vector<Case> cases = {
        {"2026-07-09T10:00:00Z", "Thu, 09 Jul 2026 10:00:00 +0000"},
        {"2026-07-08 09:30:00 +0000 UTC", "Wed, 08 Jul 2026 09:30:00 +0000"},
        {"2026-07-07", "Tue, 07 Jul 2026 00:00:00 +0000"},
        {"2026-07-06 20:15:00 -0700 PDT", "Mon, 06 Jul 2026 20:15:00 -0700"},
        {"2026-07-05 08:00:00.123456789 +0200 CEST m=+12.345678901",
         "Sun, 05 Jul 2026 08:00:00 +0200"},
        {"2026-07-04 07:45:00+02:00", "Sat, 04 Jul 2026 07:45:00 +0200"},
        {"2026-07-03T06:00:00.5-03:30", "Fri, 03 Jul 2026 06:00:00 -0330"},
        {"2026-07-02 05:00", "Thu, 02 Jul 2026 05:00:00 +0000"},
        {"2026-07-01T04:30", "Wed, 01 Jul 2026 04:30:00 +0000"},
        {"2026-06-30 12:00:00 +0530 +0530", "Tue, 30 Jun 2026 12:00:00 +0530"},
    };
    // Inserted oldest first so that the feed's order is its own.
    std::vector<EpisodeRow> rows;
    for (const auto& it : std::ranges::reverse_view(cases)) {
        // The first ten characters are the date, so "2026-07-09T10:00:00Z" gets
        // "audio/2026-07-09.mp3". As the dates differ, each episode has its own audio address, and
        // a mix-up between items would be noticed.
        rows.push_back(
            episode("ep " + it.stored, it.stored, "audio/" + it.stored.substr(0, 10) + ".mp3"));
    }
    addEpisodes(id, rows);
    const auto doc = feed("/rss/deep");

    EXPECT_EQ(doc->text("/rss/@version"), "2.0");
    EXPECT_EQ(doc->text("/rss/channel/title"), "Night Shift");
    EXPECT_EQ(doc->text("/rss/channel/link"), kLink);
    EXPECT_EQ(doc->text("/rss/channel/description"), "Night Shift");
    EXPECT_EQ(doc->text("/rss/channel/language"), "en-us");
    EXPECT_EQ(doc->text("/rss/channel/itunes:author"), "Grace Hopper");
    // The user has no podcast image, so both image elements must be left out entirely and not
    // written empty.
    EXPECT_EQ(doc->count("/rss/channel/image"), 0);
    EXPECT_EQ(doc->count("/rss/channel/itunes:image"), 0);

    // Fatal, so that the loop doesn't report every field of items that aren't there.
    ASSERT_EQ(doc->count("/rss/channel/item"), static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].stored);
        // XPath counts from one, so case 0 is item[1].
        const std::string item = "/rss/channel/item[" + std::to_string(i + 1) + "]";
        const std::string url =
            std::string(kLink) + "/uploads/audio/" + cases[i].stored.substr(0, 10) + ".mp3";
        EXPECT_EQ(doc->text(item + "/title"), "ep " + cases[i].stored);
        EXPECT_EQ(doc->text(item + "/pubDate"), cases[i].pub_date);
        EXPECT_EQ(doc->text(item + "/enclosure/@url"), url);
        EXPECT_EQ(doc->text(item + "/enclosure/@type"), "audio/mpeg");
        // No length attribute is expected on the enclosure, which is why its absence is checked
        // and not a value.
        EXPECT_EQ(doc->count(item + "/enclosure/@length"), 0);
        EXPECT_EQ(doc->text(item + "/guid"), url);
        EXPECT_EQ(doc->count(item + "/itunes:image"), 0);
    }
}

TEST_F(FeedTest, ImagesFallBackFromTheEpisodeToThePodcast) {
    UserRow with_cover = podcast("covered");
    with_cover.podcast_image = "images/cover.jpg";
    const auto covered = addUser(with_cover);
    // Has an image of its own, so the podcast's cover must not replace it. The second episode has
    // none and falls back to the cover.
    EpisodeRow own = episode("own image", "2026-07-08 10:00:00 +0000 UTC", "audio/a.mp3");
    own.image_path = "images/own.png";
    addEpisodes(covered,
                {own, episode("no image", "2026-07-08 09:00:00 +0000 UTC", "audio/b.mp3")});
    // A second podcast on the same server with no image at either level, the case where the
    // fallback finds nothing.
    const auto bare = addUser(podcast("bare"));
    addEpisodes(bare,
                {episode("no image anywhere", "2026-07-08 09:00:00 +0000 UTC", "audio/c.mp3")});

    const auto doc = feed("/rss/covered");
    const std::string cover = std::string(kLink) + "/uploads/images/cover.jpg";
    EXPECT_EQ(doc->text("/rss/channel/image/url"), cover);
    EXPECT_EQ(doc->text("/rss/channel/image/title"), "Night Shift");
    EXPECT_EQ(doc->text("/rss/channel/image/link"), kLink);
    EXPECT_EQ(doc->text("/rss/channel/itunes:image/@href"), cover);
    // Items are picked by title and not by position, so this test doesn't depend on the order of
    // the feed.
    EXPECT_EQ(doc->text("/rss/channel/item[title='own image']/itunes:image/@href"),
              std::string(kLink) + "/uploads/images/own.png");
    EXPECT_EQ(doc->text("/rss/channel/item[title='no image']/itunes:image/@href"), cover);

    const auto bare_doc = feed("/rss/bare");
    // The double slash searches the whole document, which covers the channel and its items in one
    // check.
    EXPECT_EQ(bare_doc->count("//itunes:image"), 0);
    EXPECT_EQ(bare_doc->count("/rss/channel/image"), 0);
}

TEST_F(FeedTest, AnEpisodeWithoutAudioIsListedWithEmptyAddresses) {
    const auto id = addUser(podcast("silent"));
    addEpisodes(id, {episode("Trailer", "2026-07-08 09:30:00 +0000 UTC")});
    const Response response = server_.get("/rss/silent");
    ASSERT_EQ(response.status, 200) << response;
    // Searched in the raw text, where an attribute that is present but empty can be told from one
    // that is missing. The address is wholly empty; the link and "/uploads/" are not written on
    // their own.
    EXPECT_NE(response.body.find("<enclosure url=\"\" type=\"audio/mpeg\"></enclosure>"),
              std::string::npos)
        << response.body;
    EXPECT_NE(response.body.find("<guid isPermaLink=\"false\"></guid>"), std::string::npos)
        << response.body;
    const auto doc = ParseFeed(response.body);
    EXPECT_EQ(doc->count("/rss/channel/item"), 1);
}

TEST_F(FeedTest, APodcastWithoutTitleOrEpisodesIsCalledEchomill) {
    UserRow user = podcast("untitled", "");
    // An image is needed here only because its title element is one of the places where the
    // fallback name has to appear.
    user.podcast_image = "images/c.png";
    addUser(user);
    const auto doc = feed("/rss/untitled");
    EXPECT_EQ(doc->text("/rss/channel/title"), "Echomill");
    EXPECT_EQ(doc->text("/rss/channel/description"), "Echomill");
    EXPECT_EQ(doc->text("/rss/channel/image/title"), "Echomill");
    // An empty author leaves the element out, whereas an empty title is replaced by a name.
    EXPECT_EQ(doc->count("/rss/channel/itunes:author"), 0);
    EXPECT_EQ(doc->count("/rss/channel/item"), 0);
}

TEST_F(FeedTest, OnlyThePodcastsOwnEpisodesAppear) {
    const auto mine = addUser(podcast("mine"));
    const auto theirs = addUser(podcast("theirs"));
    addEpisodes(mine, {episode("Mine", "2026-07-08")});
    addEpisodes(theirs, {episode("Theirs", "2026-07-09")});
    // Compares the full list of titles, so an extra episode from the other podcast fails as surely
    // as a missing one.
    EXPECT_EQ(feed("/rss/mine")->texts("//item/title"), std::vector<std::string>{"Mine"});
    EXPECT_EQ(feed("/rss/theirs")->texts("//item/title"), std::vector<std::string>{"Theirs"});
}

TEST_F(FeedTest, SpecialCharactersAreEscapedAndReadBackUnchanged) {
    // Holds the five characters with a special meaning in XML: ampersand, both angle brackets and
    // both kinds of quotes.
    const std::string title = "Q&A <live> \"quoted\" 'single'";
    const auto id = addUser(podcast("escapes", title));
    EpisodeRow row = episode("Tom & Jerry's <b>", "2026-07-08");
    // A newline, a carriage return with newline, and a tab, each of which has to survive the trip
    // through the feed.
    row.description = "line one\nline two\r\n\tindented";
    addEpisodes(id, {row});

    const Response response = server_.get("/rss/escapes");
    ASSERT_EQ(response.status, 200) << response;
    EXPECT_NE(
        response.body.find("<title>Q&amp;A &lt;live&gt; &#34;quoted&#34; &#39;single&#39;</title>"),
        std::string::npos)
        << response.body;
    // XML parsers turn a literal carriage return and newline into a single newline. Written as the
    // references &#xD; and &#xA; they are kept, which the comparison with the original description
    // below depends on.
    EXPECT_NE(response.body.find(
                  "<description>line one&#xA;line two&#xD;&#xA;&#x9;indented</description>"),
              std::string::npos)
        << response.body;
    const auto doc = ParseFeed(response.body);
    EXPECT_EQ(doc->text("/rss/channel/title"), title);
    EXPECT_EQ(doc->text("//item/title"), "Tom & Jerry's <b>");
    EXPECT_EQ(doc->text("//item/description"), row.description);
}

TEST_F(FeedTest, BytesXmlCannotCarryBecomeReplacementCharacters) {
    const auto id = addUser(podcast("bytes"));
    // XML 1.0 doesn't allow the control character 0x07, and 0xFF can't occur in UTF-8 at all. Each
    // is a single bad byte, so each becomes one replacement character.
    EpisodeRow row = episode(std::string("bell\x07 and \xff byte"), "2026-07-08");
    // 0xC3 starts a two-byte character, but 0x28 can't be its second byte, so that pair is broken.
    // The final 0xC3 0xA9 is a valid "é" and has to come through untouched.
    row.description = std::string("nul\x01 \xc3\x28 ok \xc3\xa9");
    addEpisodes(id, {row});
    const auto doc = feed("/rss/bytes");
    ASSERT_TRUE(doc->ok());
    // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(doc->text("//item/title"), "bell\xEF\xBF\xBD and \xEF\xBF\xBD byte");
    const std::string description = doc->text("//item/description");
    // Only the start and the end are checked, which leaves open whether the 0x28 after the broken
    // byte is kept or swallowed.
    EXPECT_TRUE(description.starts_with("nul\xEF\xBF\xBD \xEF\xBF\xBD")) << description;
    EXPECT_TRUE(description.ends_with(" ok \xc3\xa9")) << description;
}

TEST_F(FeedTest, EveryFeedAddressGivesTheSameDocument) {
    const auto id = addUser(podcast("same"));
    // The other podcast really exists, so if the server read the wrong parameter it would answer
    // with a different feed and the body comparison would catch it.
    addUser(podcast("other", "Other Show"));
    addEpisodes(id, {episode("One", "2026-07-08", "audio/one.mp3")});
    const Response canonical = server_.get("/rss/same");
    ASSERT_EQ(canonical.status, 200) << canonical;
    // The list fixes an order of precedence: a slug in the path beats the query, slug beats user,
    // and an empty slug counts as not given, so "/rss?slug=&user=same" falls through to user.
    for (const char* target : {"/rss?slug=same",
                               "/rss?user=same",
                               "/rss/same?slug=other",
                               "/rss?slug=same&user=other",
                               "/rss?slug=&user=same"}) {
        SCOPED_TRACE(target);
        const Response response = server_.get(target);
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_EQ(response.header("Content-Type"), kFeedType);
        EXPECT_EQ(response.body, canonical.body);
    }
    // The "/rss" route answers every method the same way.
    const Response posted = server_.post("/rss?slug=same", "");
    // Unlike a path with a slug in it, which serves the feed only for some methods.
    EXPECT_EQ(posted.status, 200) << posted;
    EXPECT_EQ(posted.body, canonical.body);
}

TEST_F(FeedTest, AMissingPodcastIsNotFound) {
    addUser(podcast("exists"));
    // A user who has no slug yet. Requests with an empty or missing slug must not match this row
    // and publish its feed.
    addUser(podcast("", "No Slug"));
    // The last address differs from the existing slug only in case, so slugs are compared
    // case-sensitively.
    for (const char* target : {"/rss",
                               "/rss?slug=",
                               "/rss?slug=nobody",
                               "/rss/nobody",
                               "/rss?user=nobody",
                               "/rss/EXISTS"}) {
        SCOPED_TRACE(target);
        const Response response = server_.get(target);
        EXPECT_EQ(response.status, 404) << response;
        EXPECT_EQ(response.body, "podcast not found\n");
        EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(FeedTest, ASlugThatLooksLikeSqlIsJustASlug) {
    addUser(podcast("exists"));
    // Decoded, the first value is ' OR '1'='1, which would match every row if it were pasted into
    // the query. The other two are "%" and "_xists", which would match "exists" if the lookup used
    // LIKE, where they are wildcards.
    for (const char* target :
         {"/rss?slug=%27%20OR%20%271%27%3D%271", "/rss?slug=%25", "/rss?slug=_xists"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(server_.get(target).status, 404);
    }
}

TEST_F(FeedTest, OtherMethodsOnAFeedPathGoToTheDashboardRoute) {
    addUser(podcast("myshow"));
    // A POST here isn't taken as a feed request but as one for the dashboard, which sends visitors
    // without a session to the sign-in page, even though the podcast exists.
    const Response anonymous = server_.post("/rss/myshow", "");
    EXPECT_EQ(anonymous.status, 303) << anonymous;
    EXPECT_EQ(anonymous.header("Location"), "/signin");

    Browser browser(server_);
    ASSERT_TRUE(browser.sign_up("poster@example.com", "secret sauce"));
    // The same request with a session gets the dashboard page, which shows that the redirect above
    // came from the missing session and not from the path.
    const Response signed_in = browser.post_form("/rss/myshow", {});
    EXPECT_EQ(signed_in.status, 200) << signed_in;
    EXPECT_EQ(signed_in.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(signed_in.body.find("Podcast Settings"), std::string::npos);

    // "/rss/" has no slug segment, so it is no feed address either.
    const Response bare = server_.get("/rss/");
    EXPECT_EQ(bare.status, 303) << bare;
    EXPECT_EQ(bare.header("Location"), "/signin");
}

TEST_F(FeedTest, HeadGivesTheHeadersWithoutTheBody) {
    addUser(podcast("heads"));
    const Response head = server_.head("/rss/heads");
    EXPECT_EQ(head.status, 200) << head;
    EXPECT_EQ(head.header("Content-Type"), kFeedType);
    EXPECT_TRUE(head.body.empty());
    // The connection stays usable: no stray body bytes follow the head.
    Connection connection = server_.connect();
    // Sent over the connection that the next request will reuse. Any body bytes after this head
    // would be read as the start of the following answer.
    EXPECT_TRUE(
        connection.send({.method = "HEAD", .target = "/rss/heads", .headers = {}, .body = {}})
            .body.empty());
    const Response next =
        connection.send({.method = "GET", .target = "/rss/heads", .headers = {}, .body = {}});
    EXPECT_EQ(next.status, 200) << next;
    // The answer begins with the XML declaration, so it was read from its proper start.
    EXPECT_EQ(next.body.substr(0, 5), "<?xml");
}

// Returns the unpacked text, or "not gzip" if the data can't be unpacked. No feed equals that
// text, so the caller's comparison simply fails.
std::string gunzip(std::string_view gzip) {
    // The deleter is a function pointer, so it has to be passed along with the object; it frees
    // the decompressor on both ways out of the function.
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    // libdeflate writes into a buffer of fixed size and fails if it is too small. For 1000
    // compressed bytes this allows 65024, far more than the feeds here need. Input that expands
    // beyond that would also be reported as "not gzip".
    std::string out(64 * gzip.size() + 1024, '\0');
    std::size_t got = 0;
    if (libdeflate_gzip_decompress(
            inflater.get(), gzip.data(), gzip.size(), out.data(), out.size(), &got) !=
        LIBDEFLATE_SUCCESS) {
        return "not gzip";
    }
    // The buffer is larger than the text, so it is cut to the number of bytes actually written;
    // otherwise trailing zero bytes would break the comparison.
    out.resize(got);
    return out;
}

// Directories and players ask for gzip; a long feed shrinks about tenfold.
TEST_F(FeedTest, ClientsThatAcceptGzipGetTheCompressedCopy) {
    const auto id = addUser(podcast("zipped"));
    std::vector<EpisodeRow> rows;
    // Two hundred nearly identical items give the compressor plenty of repetition, which the size
    // check below relies on. They share one publication time because order plays no part here.
    for (int i = 0; i < 200; ++i) {
        rows.push_back(episode("Episode " + std::to_string(i),
                               "2026-07-08 09:30:00 +0000 UTC",
                               "audio/" + std::to_string(i) + "_e.mp3"));
    }
    addEpisodes(id, std::move(rows));

    const Response plain = server_.get("/rss/zipped");
    ASSERT_EQ(plain.status, 200) << plain;
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    // The plain copy needs this header as well. Without it, a shared cache could hand the copy it
    // stored for one client to another that asked for a different encoding.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(plain.header("Cache-Control"), "public, max-age=60");

    const Response zipped = server_.get("/rss/zipped", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(zipped.status, 200) << zipped;
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.header("Content-Type"), kFeedType);
    EXPECT_EQ(zipped.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(zipped.header("Cache-Control"), "public, max-age=60");
    // The length must be that of the compressed bytes, since those are what the client has to
    // read.
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    // Asks for a factor of more than five, well below the usual tenfold, so small changes to the
    // feed don't break the test.
    EXPECT_LT(zipped.body.size() * 5, plain.body.size());
    EXPECT_EQ(gunzip(zipped.body), plain.body);
    const std::string plain_tag = plain.header("ETag");
    const std::string zipped_tag = zipped.header("ETag");
    ASSERT_FALSE(zipped_tag.empty());
    // The two copies consist of different bytes, so they can't share a tag; a cache could
    // otherwise take one for the other.
    EXPECT_NE(zipped_tag, plain_tag);

    // Each form revalidates with its own tag.
    const Response same =
        server_.get("/rss/zipped", {{"Accept-Encoding", "gzip"}, {"If-None-Match", zipped_tag}});
    EXPECT_EQ(same.status, 304) << same;
    EXPECT_EQ(same.header("ETag"), zipped_tag);
    EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(same.body, "");
    const Response other_form =
        server_.get("/rss/zipped", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain_tag}});
    // The client holds the plain copy but asks for gzip, so its tag doesn't match the form it
    // would now receive and the full answer is sent.
    EXPECT_EQ(other_form.status, 200) << other_form;
    // The same tag without an Accept-Encoding header does match, as the plain copy is what this
    // request would get.
    EXPECT_EQ(server_.get("/rss/zipped", {{"If-None-Match", plain_tag}}).status, 304);

    const Response head = server_.head("/rss/zipped", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.status, 200) << head;
    EXPECT_EQ(head.header("Content-Encoding"), "gzip");
    // HEAD reports the length of the body that a GET with the same headers would bring, although
    // none is sent.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(zipped.body.size()));
    EXPECT_EQ(head.header("ETag"), zipped_tag);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(FeedTest, AcceptEncodingWeightsAreHonoured) {
    addUser(podcast("weights"));
    // Pairs of the header sent and the encoding expected, where empty means uncompressed. A weight
    // of zero forbids a coding. In "gzip;q=0.5, identity" the plain form has the default weight of
    // 1 and wins over 0.5. The star includes gzip, and "x-gzip" is an old name for the same
    // coding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gzip;q=0", ""},
        {"deflate, br", ""},
        {"gzip;q=0.5, identity", ""},
        {"*", "gzip"},
        {"gzip, identity;q=0", "gzip"},
        {"x-gzip", "gzip"},
    };
    for (const auto& [accept, coding] : cases) {
        SCOPED_TRACE(accept);
        const Response response = server_.get("/rss/weights", {{"Accept-Encoding", accept}});
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_EQ(response.header("Content-Encoding"), coding);
    }
    // Nothing the server has is acceptable.
    const Response refused = server_.get("/rss/weights", {{"Accept-Encoding", "br, identity;q=0"}});
    // The client accepts only br, which the server doesn't offer, and rules out the plain form
    // with a zero weight, so no copy is left to send.
    EXPECT_EQ(refused.status, 406) << refused;
}

TEST_F(FeedTest, AnUnreadablePublicationTimeFailsTheFeed) {
    const auto id = addUser(podcast("broken"));
    // One row is readable and one isn't. The whole feed fails instead of leaving out the bad
    // episode, so a player is not shown a list that is quietly incomplete.
    addEpisodes(id, {episode("Fine", "2026-07-08"), episode("Bad", "next tuesday")});
    const Response response = server_.get("/rss/broken");
    EXPECT_EQ(response.status, 500) << response;
    EXPECT_EQ(response.body, "failed to load episodes\n");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
}

} // namespace
} // namespace itest
