// A podcaster brings a show from another host: the real server fetches the
// feed and files from origins the tests start, and the stories check what
// the dashboard, the database, the disk and the feed then hold.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"
#include "nginx_origin.hpp"
#include "origin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace itest {
namespace {

namespace fs = std::filesystem;

// Runs a server against origins started inside the tests and compares what an import leaves in the
// database, the upload directory and the served feed with what the origins offered. A story builds
// a feed with rss() and often item(), puts it and its media on an origin, and posts its address
// through startImport(). The import goes on after that response, so the story polls with
// waitForJob() or a loop of its own before it checks rows and files. The fixture signs one account
// up before the test body, and the derived fixtures differ in the environment their server gets.
constexpr std::string_view kLink = "http://podcasts.example";
constexpr std::string_view kEmail = "ada@example.com";

// The origins listen on loopback, which the importer refuses by default, hence
// ECHOMILL_IMPORT_ALLOW_PRIVATE. The short retry and stall values keep stories with failing
// downloads well inside the 60 seconds of waitForJob().
std::vector<EnvVar> importEnv(std::vector<EnvVar> more = {}) {
    std::vector<EnvVar> env = {{"ECHOMILL_LINK", std::string(kLink)},
                               {"ECHOMILL_IMPORT_ALLOW_PRIVATE", "1"},
                               {"ECHOMILL_IMPORT_RETRY_MS", "50"},
                               {"ECHOMILL_IMPORT_STALL_SECONDS", "1"}};
    // Extra variables go after the defaults and replace nothing: a name that is already in the
    // list would then be there twice.
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Both arguments are pasted in unescaped, channel_extra before the items, so callers must pass
// well-formed XML. The itunes:owner address equals kEmail, which the story about locked feeds
// depends on.
std::string rss(std::string_view channel_extra, std::string_view items) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
     xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:podcast="https://podcastindex.org/namespace/1.0">
<channel><title>Night Shift</title><description>Stories after dark</description>
<language>en-us</language><itunes:author>Ada</itunes:author>
<itunes:owner><itunes:name>Ada</itunes:name><itunes:email>ada@example.com</itunes:email></itunes:owner>
{}{}</channel></rss>)",
        channel_extra,
        items);
}

// One item with its enclosure at `path` (relative to the feed) and its size.
std::string item(std::string_view guid, std::string_view path, std::size_t size) {
    // The guid doubles as the title's suffix. The size lands in the length attribute as given, so
    // a story can state a wrong one. The pubDate is the same for each item built here, so stories
    // that use this helper sort by guid, id or position and not by date.
    return fmt::format(R"(<item><title>Episode {0}</title><guid>{0}</guid>
<pubDate>Tue, 08 Jul 2025 09:30:00 GMT</pubDate><enclosure url="{1}" length="{2}" type="audio/mpeg"/></item>)",
                       guid,
                       path,
                       size);
}

// gtest builds a new fixture object for each story, so jobs and episodes of one story are not seen
// by the next. An Origin is a local of the test body and is therefore destroyed before the server
// that fetched from it.
class ImportStories : public ::testing::Test {
protected:
    // The server takes its environment at construction, so a derived fixture must have the whole
    // list ready when it calls this constructor.
    explicit ImportStories(std::vector<EnvVar> env = importEnv())
        : server_({.env = std::move(env)})
        , podcaster_(server_) {}

    // A fatal failure in SetUp() makes gtest skip the test body, so no story runs without a
    // signed-in podcaster.
    void SetUp() override { ASSERT_TRUE(podcaster_.sign_up(kEmail, "correct horse battery")); }

    Response startImport(const std::string& url) {
        return podcaster_.post_form("/import", {{"feed_url", url}});
    }

    // The latest job's state once it has stopped running, and its message.
    std::pair<std::string, std::string>
    waitForJob(std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The newest job is found by the highest id. After a second import the new row must exist
        // before this is called, or the finished state of the earlier job would be returned at
        // once.
        TestDb db(server_.db_path());
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto rows = db.rows("SELECT state, message FROM import_jobs ORDER BY id DESC LIMIT 1");
            // Whatever is neither queued nor running counts as the end, so finished, failed and
            // cancelled all return here and the caller checks which it was. An empty result just
            // means polling again.
            if (!rows.empty() && rows[0][0] != "queued" && rows[0][0] != "running") {
                return {rows[0][0], rows[0][1]};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The ASSERT macros return void and cannot be used in a function with a result, so the
        // timeout is recorded as a non-fatal failure. The empty pair then fails the caller's
        // comparison of the state as well.
        ADD_FAILURE() << "the import did not finish in time";
        return {};
    }

    // Values come back as text, indexed by row and then by column in SELECT order, so numbers are
    // compared with strings such as "3". Check the size before indexing unless the query, like
    // count(*), returns a row in any case.
    std::vector<std::vector<std::string>> rows(std::string_view sql) {
        TestDb db(server_.db_path());
        return db.rows(sql);
    }

    // Serves for image paths as well as audio. The database has to hold a relative path: with an
    // absolute one, operator/ would drop the upload directory.
    std::string storedFile(const std::string& audio_path) {
        return ReadFile(server_.upload_dir() / audio_path);
    }

    // Members are built in the order of declaration, and podcaster_ is constructed from server_,
    // so server_ must stay first. Destruction runs the other way round, browser before server.
    EchomillServer server_;
    Browser podcaster_;
};

TEST_F(ImportStories, FeedShapesBecomeEpisodesWithTheirFilesAndGuids) {
    Origin origin;
    // The three files are made with different arguments so that a file stored under the wrong
    // episode shows up in the comparison of contents.
    const std::string one = samples::Mp3(3);
    const std::string two = samples::Mp3(4);
    const std::string three = samples::Mp3(5);
    origin.put("/media/one.mp3", {.body = one, .content_type = "audio/mpeg"});
    origin.put("/shows/two.mp3", {.body = two, .content_type = "audio/mpeg"});
    origin.put("/cdn/three.mp3", {.body = three, .content_type = "audio/mpeg"});
    const std::string cover = samples::JpegHeader(1400, 1400);
    const std::string episode_art = samples::PngHeader(600, 600);
    origin.put("/art/cover.jpg", {.body = cover, .content_type = "image/jpeg"});
    origin.put("/art/one.png", {.body = episode_art, .content_type = "image/png"});
    // The items vary the enclosure address (path from the root, relative path, full address,
    // none), the duration (3, 00:04, 0:00:05) and the way HTML is carried (CDATA, escaped). The
    // two placeholders are filled in order: the length of the first file, then the full address of
    // the third.
    const std::string items = fmt::format(
        R"(<item><title>CDATA</title><guid isPermaLink="false">tag:old.example,2025:1</guid>
  <pubDate>Tue, 08 Jul 2025 09:30:00 +0200</pubDate>
  <description><![CDATA[<p>Hello <b>there</b></p>]]></description>
  <enclosure url="/media/one.mp3" length="{}" type="audio/mpeg"/><itunes:duration>3</itunes:duration>
  <itunes:season>2</itunes:season><itunes:episode>5</itunes:episode><itunes:episodeType>bonus</itunes:episodeType>
  <itunes:explicit>yes</itunes:explicit><itunes:image href="/art/one.png"/></item>
<item><title>Escaped</title><guid isPermaLink="true">https://old.example/ep/2</guid>
  <pubDate>Wed, 09 Jul 2025 09:30:00 GMT</pubDate>
  <description>&lt;p&gt;Escaped &amp;amp; kept&lt;/p&gt;</description>
  <enclosure url="two.mp3" type="audio/mpeg"/><itunes:duration>00:04</itunes:duration></item>
<item><title>Clock</title><guid>three</guid><pubDate>Thu, 10 Jul 2025 09:30:00 GMT</pubDate>
  <enclosure url="{}" type="audio/mpeg"/><itunes:duration>0:00:05</itunes:duration></item>
<item><title>Notes only</title><guid>notes</guid><pubDate>Fri, 11 Jul 2025 09:30:00 GMT</pubDate>
  <description>No audio</description></item>)",
        one.size(),
        origin.url("/cdn/three.mp3"));
    // Relative addresses resolve against the final address, /shows/feed.xml: two.mp3 becomes
    // /shows/two.mp3 and ../art/cover.jpg becomes /art/cover.jpg. Resolved against /old, the first
    // would be /two.mp3, which this origin does not have.
    origin.put(
        "/shows/feed.xml",
        {.body = rss(
             "<itunes:category text=\"Arts\"><itunes:category text=\"Books\"/></itunes:category>"
             "<podcast:guid>917393e3-1b1e-5cef-ace4-edaa54e1f810</podcast:guid>"
             "<itunes:image href=\"../art/cover.jpg\"/>",
             items),
         .content_type = "application/rss+xml",
         .gzip = true});
    // The address the podcaster has moves twice before the feed.
    origin.redirect("/old", origin.url("/older"));
    // One redirect target is given as a full address and the other as a bare path, so the importer
    // meets two hops before the feed.
    origin.redirect("/older", "/shows/feed.xml");

    const Response started = startImport(origin.url("/old"));
    ASSERT_EQ(started.status, 303) << started;
    EXPECT_EQ(started.header("Location"), "/import");
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma between the pair's template arguments.
    EXPECT_EQ(waitForJob(), (std::pair<std::string, std::string>{"finished", ""}));

    // Sorting by published_at gives the order of the feed, 8 to 11 July, so rows 0 to 3 are the
    // CDATA, Escaped, Clock and Notes only items. The column indexes below follow this SELECT
    // list; a column added in the middle shifts them.
    const auto episodes = rows(
        "SELECT guid, title, description, audio_path, audio_size, audio_duration, season_number, "
        "episode_number, episode_type, explicit, published_at FROM episodes ORDER BY published_at");
    ASSERT_EQ(episodes.size(), 4U);
    EXPECT_EQ(episodes[0][0], "tag:old.example,2025:1");
    EXPECT_EQ(episodes[0][2], "<p>Hello <b>there</b></p>") << "show notes stay HTML";
    EXPECT_EQ(storedFile(episodes[0][3]), one);
    EXPECT_EQ(episodes[0][4], std::to_string(one.size()));
    EXPECT_EQ(episodes[0][5], "3");
    EXPECT_EQ(
        (std::vector<std::string>{episodes[0][6], episodes[0][7], episodes[0][8], episodes[0][9]}),
        (std::vector<std::string>{"2", "5", "bonus", "yes"}));
    // The date keeps the offset the feed gave, 09:30 at +0200, and is not turned into 07:30 UTC.
    // What follows the offset is left unchecked.
    EXPECT_TRUE(episodes[0][10].starts_with("2025-07-08 09:30:00 +0200")) << episodes[0][10];
    EXPECT_EQ(episodes[1][0], "https://old.example/ep/2");
    // XML decoding happens exactly once: &amp;amp; in the feed becomes &amp;, which is still
    // correct HTML. A second decoding would leave a bare ampersand.
    EXPECT_EQ(episodes[1][2], "<p>Escaped &amp; kept</p>");
    EXPECT_EQ(storedFile(episodes[1][3]), two) << "relative to the feed after its redirects";
    EXPECT_EQ(storedFile(episodes[2][3]), three);
    const auto art = rows("SELECT image_path FROM episodes WHERE guid = 'tag:old.example,2025:1'");
    ASSERT_FALSE(art[0][0].empty());
    EXPECT_EQ(storedFile(art[0][0]), episode_art);
    const auto stored_cover = rows("SELECT podcast_image FROM users");
    ASSERT_FALSE(stored_cover[0][0].empty());
    EXPECT_EQ(storedFile(stored_cover[0][0]), cover);
    EXPECT_EQ(episodes[3][0], "notes");
    EXPECT_EQ(episodes[3][3], "") << "an item without an enclosure is an episode without audio";

    // There is no WHERE clause because this story has a single account. Author, title, description
    // and owner address come from rss(), the category pair and the guid from the extra channel
    // text.
    const auto show =
        rows("SELECT podcast_title, podcast_author, podcast_description, "
             "podcast_category, podcast_subcategory, podcast_owner_email, podcast_guid "
             "FROM users");
    EXPECT_EQ(show[0],
              (std::vector<std::string>{"Night Shift",
                                        "Ada",
                                        "Stories after dark",
                                        "Arts",
                                        "Books",
                                        "ada@example.com",
                                        "917393e3-1b1e-5cef-ace4-edaa54e1f810"}));

    // Every request named us, gzip was asked for the feed only.
    for (const std::string& head : origin.requests()) {
        EXPECT_EQ(HeadValue(head, "User-Agent"), "Echomill/0.1.0 (+" + std::string(kLink) + ")");
    }
    EXPECT_NE(
        HeadValue(origin.requests_for("/shows/feed.xml").at(0), "Accept-Encoding").find("gzip"),
        std::string::npos);

    // The job page tells it all.
    const Response page = podcaster_.get("/import");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("episode 4 of 4"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Finished."), std::string::npos);

    // The feed serves the same guids players have.
    Multipart slug;
    // The feed is served under the show's slug, so the slug is saved through the settings form
    // before /rss/night-shift is read.
    slug.field("podcast_slug", "night-shift");
    ASSERT_EQ(podcaster_.post_multipart("/settings", slug).status, 303);
    auto feed = ParseFeed(server_.get("/rss/night-shift").body);
    // The served feed lists the newest first, the reverse of the query above: 11 July is "notes"
    // and 8 July is the tag guid.
    EXPECT_EQ(feed->texts("/rss/channel/item/guid"),
              (std::vector<std::string>{
                  "notes", "three", "https://old.example/ep/2", "tag:old.example,2025:1"}));
}

TEST_F(ImportStories, TroubledDownloadsAreRetriedResumedOrListedWithTheirReason) {
    Origin origin;
    const std::string whole = RandomBytes(10) + samples::Mp3(6);
    const std::string dropped = samples::Mp3(7);
    // The first transfer of this file breaks off at half its size, and the next request is
    // answered normally. The range check further down relies on that half.
    origin.put("/dropped.mp3", {.body = dropped, .content_type = "audio/mpeg", .drops = 1});
    origin.put("/stalled.mp3",
               {.body = samples::Mp3(3), .content_type = "audio/mpeg", .stall = true});
    origin.put("/text.mp3", {.body = std::string(5000, 'x'), .content_type = "audio/mpeg"});
    origin.put("/fine.mp3", {.body = samples::Mp3(2), .content_type = "audio/mpeg"});
    // Five items with five outcomes, and the good one comes last, so it also shows that failures
    // before it do not stop the job. Its length of 123 is wrong on purpose.
    origin.put("/feed.xml",
               {.body = rss("",
                            item("dropped", "/dropped.mp3", dropped.size()) +
                                item("missing", "/missing.mp3", 1000) +
                                item("stalled", "/stalled.mp3", samples::Mp3(3).size()) +
                                item("text", "/text.mp3", 5000) + item("fine", "/fine.mp3", 123)),
                .content_type = "application/rss+xml"});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    // The job counts as finished even though some of its items failed; the failures are recorded
    // per item in import_items.
    EXPECT_EQ(waitForJob().first, "finished");

    // Sorting by position gives the order of the feed: 0 dropped, 1 missing, 2 stalled, 3 text, 4
    // fine.
    const auto items =
        rows("SELECT guid, state, reason, attempts FROM import_items ORDER BY position");
    ASSERT_EQ(items.size(), 5U);
    EXPECT_EQ(items[0][1], "done") << items[0][2];
    EXPECT_EQ((std::vector<std::string>{items[1][1], items[1][2]}),
              (std::vector<std::string>{"failed", "HTTP 404"}));
    EXPECT_EQ(origin.requests_for("/missing.mp3").size(), 4U) << "tried once and 3 times more";
    EXPECT_EQ(items[2][1], "failed");
    EXPECT_NE(items[2][2].find("no data arrived"), std::string::npos) << items[2][2];
    EXPECT_EQ(items[3][1], "failed");
    EXPECT_NE(items[3][2].find("not audio we can read"), std::string::npos) << items[3][2];
    EXPECT_EQ(origin.requests_for("/text.mp3").size(), 1U)
        << "what is not audio is not fetched again";
    EXPECT_EQ(items[4][1], "done") << "a length in the feed that is wrong is no failure";

    // The break was resumed where it stopped, and the file is whole.
    const auto dropped_requests = origin.requests_for("/dropped.mp3");
    ASSERT_EQ(dropped_requests.size(), 2U);
    // The resume starts at the first byte not yet received: of 1001 bytes, 500 are in (0 to 499),
    // so the header reads bytes=500-. If-Range carries the origin's version tag, quotes included,
    // so a file changed in between is sent whole and not joined to an old half.
    EXPECT_EQ(HeadValue(dropped_requests[1], "Range"),
              fmt::format("bytes={}-", dropped.size() / 2));
    EXPECT_EQ(HeadValue(dropped_requests[1], "If-Range"), "\"v1\"");
    const auto stored = rows("SELECT guid, audio_path, audio_size FROM episodes ORDER BY guid");
    // The two stored episodes sort as "dropped" and "fine", which makes row 0 the resumed file.
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(storedFile(stored[0][1]), dropped);
    EXPECT_EQ(stored[0][2], std::to_string(dropped.size()));
    EXPECT_TRUE(fs::is_empty(server_.upload_dir() / ".imports")) << "no partial file stays";

    const Response page = podcaster_.get("/import");
    EXPECT_NE(page.body.find("HTTP 404"), std::string::npos);
    EXPECT_NE(page.body.find("Retry failed"), std::string::npos);
    EXPECT_EQ(server_.get("/uploads/.imports/").status, 404) << "partial files are never served";

    // The origin has the file now: "Retry failed" brings it in.
    origin.put("/missing.mp3", {.body = samples::Mp3(1), .content_type = "audio/mpeg"});
    ASSERT_EQ(podcaster_.post_form("/import/retry", {}).status, 303);
    // This works only if the retry has taken the job out of its finished state, or made a newer
    // one, by the time the 303 arrives. Otherwise the poll would return the old result.
    EXPECT_EQ(waitForJob().first, "finished");
    EXPECT_EQ(rows("SELECT state FROM import_items WHERE guid = 'missing'")[0][0], "done");
    // The three are dropped, fine and now missing. The stalled and text files have not changed on
    // the origin and still give no episode.
    EXPECT_EQ(rows("SELECT count(*) FROM episodes")[0][0], "3");
}

TEST_F(ImportStories, ASecondImportAddsOnlyTheNewItems) {
    Origin origin;
    origin.put("/a.mp3", {.body = samples::Mp3(1), .content_type = "audio/mpeg"});
    origin.put("/b.mp3", {.body = samples::Mp3(2), .content_type = "audio/mpeg"});
    origin.put("/feed.xml", {.body = rss("", item("a", "/a.mp3", 0)), .content_type = "text/xml"});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    EXPECT_EQ(waitForJob().first, "finished");
    origin.put("/feed.xml",
               {.body = rss("", item("b", "/b.mp3", 0) + item("a", "/a.mp3", 0)),
                .content_type = "text/xml"});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    EXPECT_EQ(waitForJob().first, "finished");
    // Sorting by id shows the order of insertion: a from the first import, then b, although b
    // stands first in the second feed.
    EXPECT_EQ(rows("SELECT guid FROM episodes ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
    // One request over two imports: an item whose guid the account already has is skipped before
    // its file is fetched.
    EXPECT_EQ(origin.requests_for("/a.mp3").size(), 1U);
    // A third time there is nothing to add, and the page says so.
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    const auto [state, message] = waitForJob();
    EXPECT_EQ(state, "finished");
    EXPECT_NE(message.find("No new episodes"), std::string::npos);
}

// Imported files count against the account's quota as uploads do: a file
// that would pass it is listed with the room left, and nothing of it stays.
class QuotaImportStories : public ImportStories {
protected:
    // The base constructor starts from a complete list, so the quota is added inside a lambda that
    // is called on the spot.
    QuotaImportStories()
        : ImportStories([] {
            std::vector<EnvVar> env = importEnv();
            env.push_back({"ECHOMILL_QUOTA_MB", "1"});
            return env;
        }()) {}
};

TEST_F(QuotaImportStories, AFilePastTheQuotaIsListedWithTheRoomLeft) {
    Origin origin;
    const std::string small = samples::Mp3(1);
    // At 1.5 million bytes the file is over 1 MB whether that means 1,000,000 or 1,048,576 bytes.
    // It stands before the small one in the feed, so the small one arriving shows that a refusal
    // does not end the import.
    const std::string big = samples::Mp3Over(RandomBytes(1'500'000, 7));
    origin.put("/small.mp3", {.body = small, .content_type = "audio/mpeg"});
    origin.put("/big.mp3", {.body = big, .content_type = "audio/mpeg"});
    origin.put(
        "/feed.xml",
        {.body = rss(
             "", item("big", "/big.mp3", big.size()) + item("small", "/small.mp3", small.size())),
         .content_type = "text/xml"});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    waitForJob();
    EXPECT_EQ(rows("SELECT guid FROM episodes"),
              (std::vector<std::vector<std::string>>{{"small"}}));
    const auto refused = rows("SELECT state, reason FROM import_items WHERE guid = 'big'");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0][0], "failed");
    EXPECT_NE(refused[0][1].find("Not enough room in your storage:"), std::string::npos)
        << refused[0][1];
    EXPECT_NE(refused[0][1].find("of your 1 MB is left."), std::string::npos) << refused[0][1];
}

TEST_F(ImportStories, AFeedOverFiftyMegabytesIsRefused) {
    Origin origin;
    // The padding alone is one byte over 50,000,000. It is white space between elements, so the
    // document stays well-formed and its size is the ground for refusal.
    origin.put("/huge.xml",
               {.body = rss(std::string(50'000'001, ' '), ""), .content_type = "text/xml"});
    ASSERT_EQ(startImport(origin.url("/huge.xml")).status, 303);
    const auto [state, message] = waitForJob();
    EXPECT_EQ(state, "failed");
    EXPECT_NE(message.find("larger than 50 MB"), std::string::npos) << message;
}

TEST_F(ImportStories, AFeedOfTwoThousandItems) {
    Origin origin;
    std::string items;
    // Without enclosures there is nothing to download, so the story exercises parsing, storing and
    // progress counting for n0 to n1999. Counting distinct guids would reveal a lost item.
    for (int i = 0; i < 2000; ++i) {
        items += fmt::format("<item><title>Note {0}</title><guid>n{0}</guid></item>", i);
    }
    origin.put("/feed.xml", {.body = rss("", items), .content_type = "text/xml", .gzip = true});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    EXPECT_EQ(waitForJob().first, "finished");
    EXPECT_EQ(rows("SELECT count(DISTINCT guid) FROM episodes")[0][0], "2000");
    const Response page = podcaster_.get("/import");
    EXPECT_NE(page.body.find("episode 2000 of 2000"), std::string::npos);
}

TEST_F(ImportStories, ALockedFeedNeedsItsOwnersAccount) {
    Origin origin;
    origin.put("/theirs.xml",
               {.body = rss("<podcast:locked owner=\"bob@example.com\">yes</podcast:locked>", ""),
                .content_type = "text/xml"});
    // This lock names no owner, so the address in itunes:owner decides, and rss() sets that to the
    // podcaster's own. The feed above names bob, who is not the account importing it.
    origin.put("/ours.xml",
               {.body = rss("<podcast:locked>yes</podcast:locked>", item("x", "/x.mp3", 0)),
                .content_type = "text/xml"});
    origin.put("/x.mp3", {.body = samples::Mp3(1), .content_type = "audio/mpeg"});
    ASSERT_EQ(startImport(origin.url("/theirs.xml")).status, 303);
    const auto [state, message] = waitForJob();
    EXPECT_EQ(state, "failed");
    EXPECT_NE(message.find("locked"), std::string::npos) << message;
    EXPECT_NE(message.find("bob@example.com"), std::string::npos) << message;
    EXPECT_NE(podcaster_.get("/import").body.find("locked against moving"), std::string::npos);
    EXPECT_EQ(rows("SELECT count(*) FROM episodes")[0][0], "0");
    // Locked, but its owner e-mail (itunes:owner) is the account's own.
    ASSERT_EQ(startImport(origin.url("/ours.xml")).status, 303);
    EXPECT_EQ(waitForJob().first, "finished");
    EXPECT_EQ(rows("SELECT count(*) FROM episodes")[0][0], "1");
}

TEST_F(ImportStories, AKilledServerFinishesTheImportAfterItsRestart) {
    Origin origin;
    std::string items;
    std::vector<std::string> bodies;
    // At 100,000 bytes a second a file of about 160 KB takes some 1.6 seconds, long enough for the
    // 20 ms poll below to catch one half done. Each body has its own length, so swapped files
    // would be noticed.
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(samples::Mp3(10 + i)); // about 160 KB each
        origin.put(
            fmt::format("/{}.mp3", i),
            {.body = bodies.back(), .content_type = "audio/mpeg", .bytes_per_second = 100'000});
        items += item(std::to_string(i), fmt::format("/{}.mp3", i), bodies.back().size());
    }
    origin.put("/feed.xml", {.body = rss("", items), .content_type = "text/xml"});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    // Killed once a file is partly in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until a partial file has passed 50,000 bytes, so that there is something worth
    // resuming. If the deadline passes first, the loop just ends, and the check on resumed at the
    // end reports it.
    while (std::chrono::steady_clock::now() < deadline) {
        const fs::path partial = server_.upload_dir() / ".imports";
        bool started = false;
        if (fs::exists(partial)) {
            for (const auto& entry : fs::directory_iterator(partial)) {
                started = started || entry.file_size() > 50'000;
            }
        }
        if (started) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(server_.restart());
    EXPECT_EQ(waitForJob().first, "finished");
    const auto episodes = rows("SELECT guid, audio_path FROM episodes ORDER BY guid");
    ASSERT_EQ(episodes.size(), 4U) << "each item once";
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        EXPECT_EQ(episodes[i][0], std::to_string(i));
        EXPECT_EQ(storedFile(episodes[i][1]), bodies[i]) << i;
    }
    // At least one request after the restart must carry a Range header. For that, both the partial
    // file and the version tag it began with have to outlive the killed process.
    bool resumed = false;
    for (const std::string& head : origin.requests()) {
        if (!HeadValue(head, "Range").empty()) {
            resumed = true;
            EXPECT_EQ(HeadValue(head, "If-Range"), "\"v1\"")
                << "resumed against the version it began with";
        }
    }
    EXPECT_TRUE(resumed) << "a file partly in before the kill is resumed, not fetched again";
}

TEST_F(ImportStories, TwoImportsRunAtOnceEachFetchingTwoFiles) {
    Origin origin;
    std::string items;
    // The slow rate stretches each transfer to about a second, so that jobs and downloads overlap
    // long enough for the polling to see it.
    for (int i = 0; i < 3; ++i) {
        origin.put(
            fmt::format("/{}.mp3", i),
            {.body = samples::Mp3(3), .content_type = "audio/mpeg", .bytes_per_second = 40'000});
        items += item(std::to_string(i), fmt::format("/{}.mp3", i), 0);
    }
    origin.put("/feed.xml", {.body = rss("", items), .content_type = "text/xml"});
    // Held by pointer so that the vector can grow without moving a Browser.
    std::vector<std::unique_ptr<Browser>> others;
    for (const char* email : {"bob@example.com", "cy@example.com"}) {
        others.push_back(std::make_unique<Browser>(server_));
        ASSERT_TRUE(others.back()->sign_up(email, "correct horse battery"));
    }
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    for (auto& other : others) {
        ASSERT_EQ(other->post_form("/import", {{"feed_url", origin.url("/feed.xml")}}).status, 303);
    }
    TestDb db(server_.db_path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool one_waited = false;
    while (std::chrono::steady_clock::now() < deadline &&
           db.scalar("SELECT count(*) FROM import_jobs WHERE state = 'finished'") != "3") {
        // The two counts are separate queries, and a job may change state between them. A missed
        // sample does no harm, since a single match in the whole loop is enough.
        const bool two_run_one_waits =
            db.scalar("SELECT count(*) FROM import_jobs WHERE state = 'running'") == "2" &&
            db.scalar("SELECT count(*) FROM import_jobs WHERE state = 'queued'") == "1";
        one_waited = one_waited || two_run_one_waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Three accounts with three items each make nine. The guids are the same in all three, so
    // duplicates are judged per account and not across the server.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM episodes"), "9");
    EXPECT_TRUE(one_waited) << "the third import waited for its turn";
    EXPECT_LE(origin.most_at_once(), 4) << "2 imports of 2 files each at the most";
    // One import alone reaches two transfers at most, so three prove that files of different
    // imports overlapped. Reaching four depends on timing and is not demanded.
    EXPECT_GE(origin.most_at_once(), 3);
}

TEST_F(ImportStories, CancelStopsTheImportAndKeepsWhatIsIn) {
    Origin origin;
    origin.put(
        "/slow.mp3",
        {.body = samples::Mp3(20), .content_type = "audio/mpeg", .bytes_per_second = 20'000});
    origin.put("/feed.xml",
               {.body = rss("", item("slow", "/slow.mp3", 0)), .content_type = "text/xml"});
    ASSERT_EQ(startImport(origin.url("/feed.xml")).status, 303);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Cancelling waits for the origin to see the request, so that it hits a download under way. At
    // 20,000 bytes a second the file takes many seconds, which leaves time for the page and the
    // cancel.
    while (origin.requests_for("/slow.mp3").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(podcaster_.get("/import").body.find("Cancel"), std::string::npos);
    ASSERT_EQ(podcaster_.post_form("/import/cancel", {}).status, 303);
    EXPECT_EQ(waitForJob().first, "cancelled");
    EXPECT_EQ(rows("SELECT state FROM import_items")[0][0], "cancelled");
    EXPECT_EQ(rows("SELECT count(*) FROM episodes")[0][0], "0");
}

TEST_F(ImportStories, ThisShowMovedHereNamesOurFeedAsItsNewAddress) {
    Multipart on;
    // Browsers send nothing for an unticked checkbox. The _shown field says that the box was on
    // the form, so its absence can be read as unticked and not as a form without it.
    on.field("podcast_slug", "night-shift")
        .field("podcast_moved_here_shown", "1")
        .field("podcast_moved_here", "yes");
    ASSERT_EQ(podcaster_.post_multipart("/settings", on).status, 303);
    auto feed = ParseFeed(server_.get("/rss/night-shift").body);
    // Matching on local-name() spares the query a binding for the element's namespace prefix.
    EXPECT_EQ(feed->text("/rss/channel/*[local-name()='new-feed-url']"),
              std::string(kLink) + "/rss/night-shift");
    EXPECT_NE(podcaster_.get("/").body.find("checked"), std::string::npos);
    // A save of the form with the box unticked takes it away.
    Multipart off;
    off.field("podcast_moved_here_shown", "1");
    // This form leaves out podcast_slug, yet the feed is still found under night-shift: a field
    // that is not sent keeps its stored value.
    ASSERT_EQ(podcaster_.post_multipart("/settings", off).status, 303);
    feed = ParseFeed(server_.get("/rss/night-shift").body);
    EXPECT_EQ(feed->count("/rss/channel/*[local-name()='new-feed-url']"), 0);
}

// Over HTTPS from nginx, whose certificate the server is told to trust; a
// server that is not told refuses the same origin.
// A base of its own, so nginx and its certificate exist before the server
// that is told to trust it.
struct WithNginx {
    NginxOrigin nginx_;
};

// Bases are built from left to right and before members, so WithNginx must stay first: the
// constructor below reads nginx_ to fill the environment for ImportStories. Listed second, or held
// as a member, it would be read before it exists.
class HttpsImportStories : protected WithNginx, public ImportStories {
protected:
    HttpsImportStories()
        : ImportStories(importEnv({{"ECHOMILL_IMPORT_CA_FILE", nginx_.certificate().string()}})) {}
};

TEST_F(HttpsImportStories, AShowComesOverTLSFromATrustedCertificateOnly) {
    ASSERT_TRUE(nginx_.ready());
    const std::string audio = samples::Mp3(4);
    nginx_.put("/media/ep.mp3", audio);
    // The enclosure path has no leading slash and resolves against /feed.xml to /media/ep.mp3,
    // where the file was put.
    nginx_.put("/feed.xml",
               rss(std::string(200, ' '), item("tls-1", "media/ep.mp3", audio.size())));
    ASSERT_EQ(startImport(nginx_.url("/feed.xml")).status, 303);
    EXPECT_EQ(waitForJob(), (std::pair<std::string, std::string>{"finished", ""}));
    const auto episodes = rows("SELECT guid, audio_path FROM episodes");
    ASSERT_EQ(episodes.size(), 1U);
    EXPECT_EQ(storedFile(episodes[0][1]), audio);
    EXPECT_NE(nginx_.access_log().find("Echomill/0.1.0"), std::string::npos);

    // The second server differs from the first only by the missing ECHOMILL_IMPORT_CA_FILE, so the
    // failure comes down to trust in the certificate.
    EchomillServer untrusting({.env = importEnv()});
    Browser other(untrusting);
    ASSERT_TRUE(other.sign_up("bob@example.com", "correct horse battery"));
    ASSERT_EQ(other.post_form("/import", {{"feed_url", nginx_.url("/feed.xml")}}).status, 303);
    TestDb db(untrusting.db_path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::vector<std::string>> job;
    // waitForJob() reads the database of server_, so this server needs a loop of its own. A job
    // still running at the deadline is caught by the checks after the loop.
    while (std::chrono::steady_clock::now() < deadline) {
        job = db.rows("SELECT state, message FROM import_jobs");
        if (!job.empty() && job[0][0] == "failed") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(job[0][0], "failed");
    EXPECT_NE(job[0][1].find("certificate"), std::string::npos) << job[0][1];
}

// Without ECHOMILL_IMPORT_ALLOW_PRIVATE: the server itself and the networks
// behind it are never reached, by name, by address or by a redirect.
class RefusedAddressStories : public ImportStories {
protected:
    RefusedAddressStories()
        : ImportStories({{"ECHOMILL_LINK", std::string(kLink)},
                         {"ECHOMILL_IMPORT_RETRY_MS", "10"},
                         {"ECHOMILL_IMPORT_TEST_PUBLIC_ADDRESSES", "127.0.0.1"}}) {}
};

TEST_F(RefusedAddressStories, EveryRefusedClass) {
    Origin local("::1");
    local.put("/feed.xml", {.body = rss("", ""), .content_type = "text/xml"});
    Origin listed; // on 127.0.0.1, which this server takes for a public address
    listed.redirect("/moved", local.url("/feed.xml"));

    struct RefusedCase {
        std::string url;
        std::string reason;
    };

    const RefusedCase cases[] = {
        {local.url("/feed.xml"), "refused to connect to ::1, a loopback address"},
        {"http://127.0.0.2/feed.xml", "refused to connect to 127.0.0.2, a loopback address"},
        {"http://10.1.2.3/feed.xml", "refused to connect to 10.1.2.3, a private address"},
        {"http://169.254.169.254/latest/meta-data/", "a link-local address"},
        {"http://[fc00::1]/feed.xml", "refused to connect to fc00::1, a private address"},
        {"http://0.0.0.0/feed.xml", "an unspecified address"},
        {listed.url("/moved"), "refused to connect to ::1, a loopback address"},
    };
    for (const RefusedCase& c : cases) {
        ASSERT_EQ(startImport(c.url).status, 303) << c.url;
        // Waiting inside the loop keeps the jobs apart, so the newest one belongs to the address
        // just posted.
        const auto [state, message] = waitForJob();
        EXPECT_EQ(state, "failed") << c.url;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.url << ": " << message;
    }
    EXPECT_TRUE(local.requests().empty()) << "nothing reached the refused origin";
    EXPECT_EQ(listed.requests_for("/moved").size(), 1U)
        << "the listed origin was asked, and redirected";
    // A name that resolves to a refused address, also with an origin listening there.
    listed.put("/feed.xml", {.body = rss("", ""), .content_type = "text/xml"});
    {
        // This server has no address listed as public, so localhost is refused whichever loopback
        // address it resolves to, even though an origin answers on that port.
        EchomillServer strict({.env = {{"ECHOMILL_LINK", std::string(kLink)}}});
        Browser other(strict);
        ASSERT_TRUE(other.sign_up("bob@example.com", "correct horse battery"));
        const std::string by_name = fmt::format("http://localhost:{}/feed.xml", listed.port());
        ASSERT_EQ(other.post_form("/import", {{"feed_url", by_name}}).status, 303);
        TestDb db(strict.db_path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<std::vector<std::string>> job;
        // The at() calls throw on an empty result, so the job row must exist once the post has
        // been answered. The assignment inside the condition keeps the last row for the check
        // below.
        while (std::chrono::steady_clock::now() < deadline &&
               (job = db.rows("SELECT state, message FROM import_jobs")).at(0).at(0) != "failed") {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(job.at(0).at(1).find("a loopback address"), std::string::npos) << job.at(0).at(1);
        EXPECT_TRUE(listed.requests_for("/feed.xml").empty());
    }
    // A name with a refused address and an allowed one is reached by the allowed one.
    ASSERT_EQ(startImport(fmt::format("http://localhost:{}/feed.xml", listed.port())).status, 303);
    EXPECT_EQ(waitForJob().first, "finished");
    // Only http and https are ever fetched.
    const Response other = startImport("file:///etc/passwd");
    EXPECT_EQ(other.status, 303);
    EXPECT_NE(other.header("Location").find("error="), std::string::npos);
}

} // namespace
} // namespace itest
