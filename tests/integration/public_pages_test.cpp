// The listeners' side of a show: its page, each episode's page, the embed and
// the oEmbed answer, read as a browser and as a link preview read them.
#include "fixture.hpp"

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace itest {
namespace {

namespace json = boost::json;

// Given to the server as ECHOMILL_LINK. Addresses meant for use elsewhere (feed, canonical, share
// and embed links) have to start with it, although the tests reach the server at a different
// address.
constexpr std::string_view kLink = "http://pods.example";
constexpr std::string_view kOwnerEmail = "owner@private.example";
// `addShow` puts the slug and a dash in front, so each show gets its own login address while a
// search for this constant still finds every one of them.
constexpr std::string_view kLoginEmail = "login-secret@example.org";

// The JSON-LD of a page, parsed; a page without it, or with JSON that does
// not parse, fails the test.
json::object jsonLD(const XmlDoc& page) {
    const std::string text = page.text("//script[@type='application/ld+json']");
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << text;
    // After a parse error `value` is null, and an empty object is returned. The checks that follow
    // then report "<absent>" instead of throwing.
    return value.is_object() ? value.as_object() : json::object{};
}

// A missing key and a value that is not a string both give "<absent>", so a failed comparison
// shows the difference from an empty string.
std::string str(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}

// A missing or wrongly typed member becomes an empty object, so `str(member(...), ...)` can be
// chained without checks and still ends in "<absent>".
json::object member(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value != nullptr && value->is_object() ? value->as_object() : json::object{};
}

std::string meta(const XmlDoc& page, std::string_view property) {
    return page.text("//meta[@property='" + std::string(property) + "']/@content");
}

class PublicPagesTest : public ::testing::Test {
protected:
    // The link is part of the environment the server starts with, so it has to be handed over in
    // the constructor and cannot be changed by a test later.
    PublicPagesTest()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}}) {}

    // A show with a cover, an author, a description and an owner e-mail
    // that the feed names but no page may.
    std::int64_t addShow(const std::string& slug, const std::string& title = "Night Shift") {
        TestDb db(server_.db_path());
        // Written straight into the database, without a sign-up. The title goes in through the row
        // and not through SQL text, so a test may use quotes in it. The password hash is a marker
        // that NoPageOrAnswerNamesAPrivateField looks for.
        const std::int64_t id = db.insert_user({.email = slug + "-" + std::string(kLoginEmail),
                                                .password_hash = "hash-never-shown",
                                                .podcast_title = title,
                                                .podcast_slug = slug,
                                                .podcast_image = "images/podcast1.png",
                                                .podcast_author = "Ada"});
        // The description holds a real line break: the tests expect it as a space in meta tags and
        // unchanged in the JSON-LD. The values are pasted into the SQL between single quotes, so
        // they must not contain any.
        db.exec("UPDATE users SET podcast_description = 'Stories\nafter dark', "
                "podcast_owner_email = '" +
                std::string(kOwnerEmail) + "' WHERE id = " + std::to_string(id));
        return id;
    }

    // An episode published on the given day of July 2026, with its facts.
    std::int64_t addEpisode(std::int64_t show, const std::string& title, int day) {
        TestDb db(server_.db_path());
        // The date needs two digits, so day 8 gives "2026-07-08 09:30:00 +0000 UTC". `day` must be
        // 1 to 31, and a later day makes a newer episode.
        const std::string stamp = "2026-07-" + std::string(day < 10 ? "0" : "") +
                                  std::to_string(day) + " 09:30:00 +0000 UTC";
        // The audio path uses the day without a leading zero, as in "audio/8_ep.mp3". No file is
        // written: the tests look at addresses and stored facts, not at the sound.
        const std::int64_t id =
            db.insert_episode({.user_id = show,
                               .title = title,
                               .description = "First line\nsecond line",
                               .audio_path = "audio/" + std::to_string(day) + "_ep.mp3",
                               .image_path = "",
                               .published_at = stamp});
        // The facts are set by hand because there is no file to read them from. 83 seconds appear
        // as "1:23" on the pages and as "PT1M23S" in the JSON-LD.
        db.exec("UPDATE episodes SET audio_duration = 83, audio_size = 12345, audio_type = "
                "'audio/mpeg' WHERE id = " +
                std::to_string(id));
        return id;
    }

    // Only for pages that must exist: it expects 200 and HTML. Tests of 404s, redirects or headers
    // call `server_.get` themselves.
    std::unique_ptr<XmlDoc> page(const std::string& target) {
        const Response response = server_.get(target);
        EXPECT_EQ(response.status, 200) << target << "\n" << response;
        EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8") << target;
        return ParsePage(response.body);
    }

    EchomillServer server_;
};

TEST_F(PublicPagesTest, TheShowPageListsItsEpisodesNewestFirstTwentyAPage) {
    struct Case {
        int episodes;
        int on_first_page;
        bool several_pages;
    };

    // An empty show, the smallest one with an episode, and the first size that needs a second
    // page, since 21 is one more than the 20 a page holds. All three live on the same server, told
    // apart by their slugs.
    for (const Case c : {Case{0, 0, false}, Case{1, 1, false}, Case{21, 20, true}}) {
        SCOPED_TRACE(c.episodes);
        const std::string slug = "show" + std::to_string(c.episodes);
        const std::int64_t show = addShow(slug);
        for (int day = 1; day <= c.episodes; ++day) {
            addEpisode(show, "Episode " + std::to_string(day), day);
        }
        const auto first = page("/p/" + slug);
        EXPECT_EQ(first->text("//h1"), "Night Shift");
        EXPECT_EQ(first->text("//p[@class='show-author']"), "By Ada");
        EXPECT_EQ(first->count("//ol[@class='public-episodes']/li"), c.on_first_page);
        // `preload='none'` is part of the check: opening a list of twenty players must not start
        // fetching their audio.
        EXPECT_EQ(first->count("//li//audio[@preload='none'][@controls]"), c.on_first_page);
        EXPECT_EQ(first->count("//p[.='No episodes yet.']"), c.episodes == 0 ? 1 : 0);
        EXPECT_EQ(first->count("//a[@rel='next']"), c.several_pages ? 1 : 0);
        // The checks below look at the first item of the list, which an empty show does not have.
        if (c.episodes == 0) {
            continue;
        }
        // The newest first, each linking to its page and playing its file.
        const std::string newest = std::to_string(c.episodes);
        EXPECT_EQ(first->text("//li[1]//h3/a"), "Episode " + newest);
        // `rfind` with position 0 can only match at the very start, so this asks whether the link
        // begins with the show's own address; the episode's id follows.
        EXPECT_EQ(first->text("//li[1]//h3/a/@href").rfind("/p/" + slug + "/", 0), 0u);
        EXPECT_EQ(first->text("//li[1]//audio/@src"), "/uploads/audio/" + newest + "_ep.mp3");
        // The newest episode's number is also its day in July: 21 gives "Jul 21, 2026", and 1
        // gives "Jul 1, 2026" without a leading zero.
        EXPECT_EQ(first->text("//li[1]//time"), "Jul " + newest + ", 2026");
        EXPECT_EQ(first->text("//li[1]//span[@class='duration']"), "1:23");
        if (c.several_pages) {
            EXPECT_EQ(first->text("//a[@rel='next']/@href"), "/p/" + slug + "?page=2");
            const auto second = page("/p/" + slug + "?page=2");
            EXPECT_EQ(second->count("//ol[@class='public-episodes']/li"), 1);
            // With 21 episodes, newest first, the first page ends at episode 2, and the oldest is
            // left alone on the second.
            EXPECT_EQ(second->text("//li[1]//h3/a"), "Episode 1");
            // The first page has one address only, the one without `page=1`.
            EXPECT_EQ(second->text("//a[@rel='prev']/@href"), "/p/" + slug);
        }
    }
}

TEST_F(PublicPagesTest, AnEpisodePagePlaysTheEpisodeAndStartsWhereTheAddressSays) {
    const std::int64_t show = addShow("night");
    const std::int64_t id = addEpisode(show, "Pilot", 8);
    const std::string target = "/p/night/" + std::to_string(id);

    const auto episode = page(target);
    EXPECT_EQ(episode->text("//h1"), "Pilot");
    EXPECT_EQ(episode->text("//article//time"), "Jul 8, 2026");
    // The machine-readable time keeps the zone as an offset, "+00:00", while the visible date
    // above shows neither time nor zone.
    EXPECT_EQ(episode->text("//article//time/@datetime"), "2026-07-08T09:30+00:00");
    EXPECT_EQ(episode->text("//span[@class='duration']"), "1:23");
    EXPECT_EQ(episode->text("//audio[@id='player'][@preload='none'][@controls]/@src"),
              "/uploads/audio/8_ep.mp3");
    EXPECT_EQ(episode->text("//a[@download]/@href"), "/uploads/audio/8_ep.mp3");
    // The address offered for sharing is absolute, with the configured link in front, whereas the
    // player's source above is relative to the site.
    EXPECT_EQ(episode->text("//input[@id='share-url']/@value"), std::string(kLink) + target);
    // The notes as their Markdown reads: two lines of one paragraph.
    EXPECT_EQ(episode->count("//div[@class='show-notes-text']/p"), 1);
    EXPECT_EQ(episode->text("//div[@class='show-notes-text']/p"), "First line\nsecond line");
    EXPECT_EQ(episode->text("//nav//a/@href"), "/p/night");

    // A media fragment starts the player there, with or without script.
    struct Start {
        std::string query;
        std::string src;
    };

    // Plain seconds, minutes with seconds, and hours are all turned into seconds: 1:02:03 is 3600
    // + 120 + 3 = 3723. A word, or seconds past 59 as in 1:99, leaves the source without a
    // fragment, and the page still opens with 200.
    for (const Start& start : {Start{"?t=83", "/uploads/audio/8_ep.mp3#t=83"},
                               Start{"?t=1:23", "/uploads/audio/8_ep.mp3#t=83"},
                               Start{"?t=1:02:03", "/uploads/audio/8_ep.mp3#t=3723"},
                               Start{"?t=soon", "/uploads/audio/8_ep.mp3"},
                               Start{"?t=1:99", "/uploads/audio/8_ep.mp3"}}) {
        SCOPED_TRACE(start.query);
        EXPECT_EQ(page(target + start.query)->text("//audio[@id='player']/@src"), start.src);
    }
}

TEST_F(PublicPagesTest, UnknownShowsAndEpisodesAreNotFound) {
    const std::int64_t night = addShow("night");
    // A real episode of the show "night". Its id is used below with a sign in front, so that only
    // the way it is written can be the reason for the 404.
    const std::int64_t ours = addEpisode(night, "Ours", 1);
    const std::int64_t day = addShow("day", "Day Shift");
    const std::int64_t theirs = addEpisode(day, "Theirs", 2);
    TestDb db(server_.db_path());
    // A user who never chose a slug. Their episode exists in the database, but there is no show
    // page it could belong to, so its embed must not be served.
    UserRow nameless_show;
    nameless_show.email = "nameless@example.org";
    const std::int64_t nameless = db.insert_user(nameless_show);
    EpisodeRow hidden;
    hidden.user_id = nameless;
    const std::int64_t unlisted = db.insert_episode(hidden);

    // Slugs are compared with case, and an id must be plain digits: "-" or "+" in front is refused
    // even when the rest is the id of a real episode. An episode is found only under the slug of
    // its own show.
    const std::vector<std::string> missing = {
        "/p/nope",
        "/p/NIGHT",
        "/p/night/999",
        "/p/night/" + std::to_string(theirs), // another show's episode under this slug
        "/p/night/abc",
        "/p/night/0",
        "/p/night/-" + std::to_string(ours),
        "/p/night/+" + std::to_string(ours),
        "/embed/999",
        "/embed/abc",
        "/embed/" + std::to_string(unlisted), // its show has no address
    };
    for (const std::string& target : missing) {
        SCOPED_TRACE(target);
        const Response response = server_.get(target);
        EXPECT_EQ(response.status, 404) << response;
        EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // The counterpart to the list: the same two episodes are found under their right addresses, so
    // the 404s above do not come from missing rows.
    EXPECT_EQ(server_.get("/p/day/" + std::to_string(theirs)).status, 200);
    EXPECT_EQ(server_.get("/embed/" + std::to_string(ours)).status, 200);
}

TEST_F(PublicPagesTest, AShowWhosePageIsOffHasNoneButKeepsItsFeed) {
    const std::int64_t show = addShow("night");
    const std::int64_t id = addEpisode(show, "Pilot", 1);
    // No WHERE is needed, as this test has added a single show. The server is already running and
    // has to notice the change in the database.
    TestDb(server_.db_path()).exec("UPDATE users SET public_page = 0");
    // The switch covers everything that is built on the page: the show, its episodes, the embed
    // and the oEmbed answer that would describe it.
    for (const std::string& target :
         std::vector<std::string>{"/p/night",
                                  "/p/night/" + std::to_string(id),
                                  "/embed/" + std::to_string(id),
                                  "/oembed?url=" + UrlEncode(std::string(kLink) + "/p/night")}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(server_.get(target).status, 404);
    }
    // Podcast apps that already subscribe depend on the feed, so it stays up whatever the page's
    // setting.
    EXPECT_EQ(server_.get("/rss/night").status, 200);
}

TEST_F(PublicPagesTest, TheShowPagesMetadataNamesItsFeedAndItsShow) {
    addShow("night");
    const auto show = page("/p/night");
    const std::string feed = std::string(kLink) + "/rss/night";
    const std::string url = std::string(kLink) + "/p/night";
    const std::string cover = std::string(kLink) + "/uploads/images/podcast1.png";
    // This link is how a browser or podcast app that is given the page's address finds the feed;
    // the title tells it apart for a reader.
    EXPECT_EQ(show->text("//link[@rel='alternate'][@type='application/rss+xml']/@href"), feed);
    EXPECT_EQ(show->text("//link[@rel='alternate'][@type='application/rss+xml']/@title"),
              "Night Shift");
    EXPECT_EQ(show->text("//link[@rel='canonical']/@href"), url);
    EXPECT_EQ(show->text("//title"), "Night Shift");
    EXPECT_EQ(meta(*show, "og:title"), "Night Shift");
    // The stored line break becomes a space here, since the meta description is a single line of
    // text. The JSON-LD below keeps the break.
    EXPECT_EQ(meta(*show, "og:description"), "Stories after dark");
    EXPECT_EQ(meta(*show, "og:image"), cover);
    EXPECT_EQ(meta(*show, "og:url"), url);
    // A show has no single recording to name; the tag belongs to episode pages, where the next
    // test expects it.
    EXPECT_EQ(show->count("//meta[@property='og:audio']"), 0);
    EXPECT_EQ(show->text("//img[@class='show-cover']/@src"), "/uploads/images/podcast1.png");
    EXPECT_EQ(show->text("//input[@id='feed-url']/@value"), feed);

    const json::object ld = jsonLD(*show);
    EXPECT_EQ(str(ld, "@context"), "https://schema.org");
    EXPECT_EQ(str(ld, "@type"), "PodcastSeries");
    EXPECT_EQ(str(ld, "name"), "Night Shift");
    EXPECT_EQ(str(ld, "description"), "Stories\nafter dark");
    EXPECT_EQ(str(ld, "url"), url);
    EXPECT_EQ(str(ld, "webFeed"), feed);
    EXPECT_EQ(str(ld, "image"), cover);
    // The author is a nested object with a type and a name, not a plain string; `member` steps
    // into it.
    EXPECT_EQ(str(member(ld, "author"), "@type"), "Person");
    EXPECT_EQ(str(member(ld, "author"), "name"), "Ada");
}

TEST_F(PublicPagesTest, TheEpisodePagesMetadataNamesItsAudioAndItsShow) {
    const std::int64_t show = addShow("night");
    const std::int64_t id = addEpisode(show, "Pilot", 8);
    const std::string url = std::string(kLink) + "/p/night/" + std::to_string(id);
    const std::string audio = std::string(kLink) + "/uploads/audio/8_ep.mp3";
    const auto episode = page("/p/night/" + std::to_string(id));

    EXPECT_EQ(episode->text("//link[@rel='alternate'][@type='application/rss+xml']/@href"),
              std::string(kLink) + "/rss/night");
    // The episode's address is itself a parameter here, so it has to be percent-encoded. It is
    // read from the parsed attribute, so an `&amp;` in the source is already a plain "&".
    EXPECT_EQ(episode->text("//link[@rel='alternate'][@type='application/json+oembed']/@href"),
              std::string(kLink) + "/oembed?url=" + UrlEncode(url) + "&format=json");
    EXPECT_EQ(meta(*episode, "og:title"), "Pilot");
    EXPECT_EQ(meta(*episode, "og:description"), "First line second line");
    EXPECT_EQ(meta(*episode, "og:url"), url);
    // Without an image of its own, the episode shows the show's cover.
    EXPECT_EQ(meta(*episode, "og:image"), std::string(kLink) + "/uploads/images/podcast1.png");
    EXPECT_EQ(meta(*episode, "og:audio"), audio);
    // The type comes from the episode's row, where `addEpisode` stored "audio/mpeg"; the encoding
    // format in the JSON-LD below has to agree with it.
    EXPECT_EQ(meta(*episode, "og:audio:type"), "audio/mpeg");

    const json::object ld = jsonLD(*episode);
    EXPECT_EQ(str(ld, "@type"), "PodcastEpisode");
    EXPECT_EQ(str(ld, "name"), "Pilot");
    EXPECT_EQ(str(ld, "description"), "First line\nsecond line");
    EXPECT_EQ(str(ld, "url"), url);
    EXPECT_EQ(str(ld, "datePublished"), "2026-07-08T09:30+00:00");
    // The stored 83 seconds as an ISO 8601 duration: one minute and 23 seconds.
    EXPECT_EQ(str(ld, "timeRequired"), "PT1M23S");
    EXPECT_EQ(str(member(ld, "associatedMedia"), "@type"), "MediaObject");
    EXPECT_EQ(str(member(ld, "associatedMedia"), "contentUrl"), audio);
    EXPECT_EQ(str(member(ld, "associatedMedia"), "encodingFormat"), "audio/mpeg");
    // The series is described inside the episode, with its name, page and feed, so that a reader
    // of this page alone can find the show.
    EXPECT_EQ(str(member(ld, "partOfSeries"), "@type"), "PodcastSeries");
    EXPECT_EQ(str(member(ld, "partOfSeries"), "name"), "Night Shift");
    EXPECT_EQ(str(member(ld, "partOfSeries"), "url"), std::string(kLink) + "/p/night");
    EXPECT_EQ(str(member(ld, "partOfSeries"), "webFeed"), std::string(kLink) + "/rss/night");
}

TEST_F(PublicPagesTest, TextThatLooksLikeMarkupStaysText) {
    // Used as the title of both the show and the episode, so that each of the three pages has it
    // in its text and its JSON-LD. It tries to end the script element early and has both kinds of
    // quotes, an ampersand and a plus sign.
    const std::string title = "</script><script>alert(1)</script> \"quoted\" & 'single' +1";
    const std::int64_t show = addShow("night", title);
    TestDb(server_.db_path())
        .exec("UPDATE users SET podcast_description = '<b>bold</b>\u2028line'");
    const std::int64_t id = addEpisode(show, title, 1);
    for (const std::string& target : std::vector<std::string>{
             "/p/night", "/p/night/" + std::to_string(id), "/embed/" + std::to_string(id)}) {
        SCOPED_TRACE(target);
        const Response response = server_.get(target);
        ASSERT_EQ(response.status, 200);
        // Searches the raw bytes, before any parsing: within a script element the HTML parser ends
        // at the first "</script>", even in the middle of a JSON string.
        EXPECT_EQ(response.body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(response.body.find("<b>"), std::string::npos);
        const auto doc = ParsePage(response.body);
        // After parsing, no script element may exist besides those loaded from a file and the
        // JSON-LD, so nothing in the title has become an element.
        EXPECT_EQ(doc->count("//script[not(@src)][not(@type='application/ld+json')]"), 0);
        const json::object ld = jsonLD(*doc);
        // Escaping must not lose anything either: once the JSON is parsed, the title is again
        // exactly what was stored.
        EXPECT_EQ(str(ld, "name"), title);
    }
    EXPECT_EQ(page("/p/night")->text("//h1"), title);
}

TEST_F(PublicPagesTest, NoPageOrAnswerNamesAPrivateField) {
    const std::int64_t show = addShow("night");
    const std::int64_t id = addEpisode(show, "Pilot", 1);
    for (const std::string& target : std::vector<std::string>{
             "/p/night",
             "/p/night/" + std::to_string(id),
             "/embed/" + std::to_string(id),
             "/oembed?url=" + UrlEncode(std::string(kLink) + "/p/night/" + std::to_string(id))}) {
        SCOPED_TRACE(target);
        const Response response = server_.get(target);
        // ASSERT, because an error page would contain none of the private values and would pass
        // the checks below without showing anything.
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.body.find(kOwnerEmail), std::string::npos);
        EXPECT_EQ(response.body.find(kLoginEmail), std::string::npos);
        EXPECT_EQ(response.body.find("hash-never-shown"), std::string::npos);
        // Catches an address at any domain that starts with "example", even if the name before the
        // "@" were changed or cut. The owner's address, at a different domain, is covered by its
        // own check above.
        EXPECT_EQ(response.body.find('@' + std::string("example")), std::string::npos);
    }
}

TEST_F(PublicPagesTest, TheEmbedIsAPlayerAnySiteMayFrame) {
    const std::int64_t show = addShow("night");
    const std::int64_t id = addEpisode(show, "Pilot", 8);
    const Response response = server_.get("/embed/" + std::to_string(id));
    ASSERT_EQ(response.status, 200) << response;
    // The embed exists to be shown inside other sites, so its policy lets any of them frame it;
    // the show page checked at the end keeps this to the site itself.
    EXPECT_NE(response.header("Content-Security-Policy").find("frame-ancestors *"),
              std::string::npos);
    const auto embed = ParsePage(response.body);
    EXPECT_EQ(embed->text("//audio[@id='player'][@controls]/@src"), "/uploads/audio/8_ep.mp3");
    // Inside a foreign page the link has to be absolute and open a new tab, or the full episode
    // page would load within the small frame.
    EXPECT_EQ(embed->text("//h1/a/@href"), std::string(kLink) + "/p/night/" + std::to_string(id));
    EXPECT_EQ(embed->text("//h1/a/@target"), "_blank");
    EXPECT_EQ(embed->text("//img[@class='embed-cover']/@src"), "/uploads/images/podcast1.png");
    // The show's own pages may only be framed by the site itself.
    EXPECT_NE(
        server_.get("/p/night").header("Content-Security-Policy").find("frame-ancestors 'self'"),
        std::string::npos);
}

TEST_F(PublicPagesTest, OEmbedDescribesTheEmbedOfAnEpisodeOrOfTheNewestOne) {
    const std::int64_t show = addShow("night");
    // Only there to be passed over: a show's address must lead to the embed of the newer episode.
    addEpisode(show, "Older", 1);
    const std::int64_t newest = addEpisode(show, "Newest", 2);
    // The same for all four cases below, since they name either the newest episode or the show,
    // whose embed is that of its newest episode.
    const std::string embed = std::string(kLink) + "/embed/" + std::to_string(newest);

    struct Case {
        std::string page;
        std::string query;
        std::string title;
        std::int64_t width;
    };

    const std::string episode_url = std::string(kLink) + "/p/night/" + std::to_string(newest);
    // The title follows the address asked about, so a show's address gives the show's title even
    // though an episode is embedded. `maxwidth` can only narrow the player: 300 is taken, 9999
    // stays at 600. A trailing slash and a start time in the address do no harm.
    for (const Case& c :
         {Case{episode_url, "&format=json", "Newest", 600},
          Case{std::string(kLink) + "/p/night", "", "Night Shift", 600},
          Case{std::string(kLink) + "/p/night/", "&maxwidth=300", "Night Shift", 300},
          Case{episode_url + "?t=10", "&maxwidth=9999", "Newest", 600}}) {
        SCOPED_TRACE(c.page + c.query);
        const Response response = server_.get("/oembed?url=" + UrlEncode(c.page) + c.query);
        ASSERT_EQ(response.status, 200) << response;
        EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
        // Lets scripts on other sites read the answer, which they need in order to show the embed.
        EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
        const json::object answer = json::parse(response.body).as_object();
        EXPECT_EQ(str(answer, "version"), "1.0");
        EXPECT_EQ(str(answer, "type"), "rich");
        EXPECT_EQ(str(answer, "title"), c.title);
        EXPECT_EQ(str(answer, "provider_name"), "Echomill");
        EXPECT_EQ(str(answer, "author_name"), "Ada");
        EXPECT_EQ(answer.at("width").as_int64(), c.width);
        EXPECT_EQ(answer.at("height").as_int64(), 160);
        const std::string html = str(answer, "html");
        // A match at position 0 means that the HTML starts with this text. The frame's width has
        // to be the one given in the `width` field, not the default.
        EXPECT_EQ(html.rfind("<iframe src=\"" + embed + "\" width=\"" + std::to_string(c.width) +
                                 "\" height=\"160\"",
                             0),
                  0u)
            << html;
    }

    // JSON is the one format offered. XML gets 501, which tells the asker that the format is the
    // trouble and not the address.
    EXPECT_EQ(server_.get("/oembed?url=" + UrlEncode(episode_url) + "&format=xml").status, 501);
    // Another host, an unknown show, an unknown episode and an address of this server that is not
    // a page: for none of them is there an embed to describe.
    for (const std::string& url : {std::string("http://elsewhere.example/p/night"),
                                   std::string(kLink) + "/p/nope",
                                   std::string(kLink) + "/p/night/999",
                                   std::string(kLink) + "/rss/night",
                                   std::string()}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(server_.get("/oembed?url=" + UrlEncode(url)).status, 404);
    }
}

TEST_F(PublicPagesTest, AnUnchangedPageCostsA304) {
    addShow("night");
    const Response first = server_.get("/p/night");
    ASSERT_EQ(first.status, 200);
    // Without a tag the requests below would carry an empty condition and compare nothing.
    ASSERT_FALSE(first.header("ETag").empty());
    const Response again = server_.get("/p/night", {{"If-None-Match", first.header("ETag")}});
    EXPECT_EQ(again.status, 304) << again;
    EXPECT_TRUE(again.body.empty());
    // Changed directly in the database, past the settings form, so the new tag has to come from
    // what is stored or shown and not from a note made on saving.
    TestDb(server_.db_path()).exec("UPDATE users SET podcast_title = 'Day Shift'");
    // Sends the old tag again: it no longer fits, so the whole page must come back with a new one.
    const Response changed = server_.get("/p/night", {{"If-None-Match", first.header("ETag")}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), first.header("ETag"));
}

// What every page loads comes from this server: the framework's sheet
// included, so no third party learns who opens which page.
TEST_F(PublicPagesTest, NoPageLoadsAnythingFromAnotherOrigin) {
    Browser podcaster(server_);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    TestDb db(server_.db_path());
    // The signed-up user has no slug and no cover yet. The slug gives the public pages an address,
    // and the cover makes them load an image that the checks can look at.
    db.exec("UPDATE users SET podcast_slug = 'night', podcast_image = 'images/podcast1.png' "
            "WHERE email = 'ada@example.com'");
    const std::int64_t show = std::stoll(*db.scalar("SELECT id FROM users"));
    const std::string id = std::to_string(addEpisode(show, "Pilot", 1));

    // A browser that never signs in, so the public pages are read as a listener gets them, while
    // the dashboard pages need the podcaster's session.
    Browser visitor(server_);

    struct Visit {
        // Points to one of the two browsers above, which are declared before the list and outlive
        // it.
        Browser* browser;
        std::string target;
    };

    const std::vector<Visit> visits = {
        {&visitor, "/signin"},
        {&visitor, "/signup"},
        {&podcaster, "/"},
        {&podcaster, "/episodes/new"},
        {&podcaster, "/episodes/edit?id=" + id},
        {&podcaster, "/stats"},
        {&visitor, "/p/night"},
        {&visitor, "/p/night/" + id},
        {&visitor, "/embed/" + id},
    };
    // The addresses a browser fetches by itself when it opens a page. Ordinary links, the
    // canonical address and the feed link are left out: they may be absolute, but nothing is
    // loaded from them.
    const std::string loads = "//link[@rel='stylesheet']/@href | //link[@rel='icon']/@href | "
                              "//script/@src | //img/@src | //audio/@src | //video/@src | "
                              "//source/@src | //track/@src | //iframe/@src";
    for (const Visit& visit : visits) {
        SCOPED_TRACE(visit.target);
        const Response response = visit.browser->get(visit.target);
        ASSERT_EQ(response.status, 200) << response;
        const std::string policy = response.header("Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("style-src 'self'"), std::string::npos) << policy;
        // A policy that named another site would do so by its address, so the text "http" must not
        // occur in it.
        EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
        // Rules out keywords such as 'unsafe-inline' and 'unsafe-eval', which would let scripts or
        // styles written into the page run.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        const auto doc = ParsePage(response.body);
        const std::vector<std::string> addresses = doc->texts(loads);
        // Guards the loop below, which would pass without checking anything if the XPath found no
        // address.
        EXPECT_FALSE(addresses.empty());
        for (const std::string& address : addresses) {
            // One slash is not enough of a test: "//host/file" also starts with one, but leads to
            // another host.
            EXPECT_TRUE(address.starts_with('/') && !address.starts_with("//")) << address;
        }
        // The embed is the one page that goes without the framework's sheet; all the others load
        // it exactly once, from this server.
        EXPECT_EQ(doc->count("//link[@rel='stylesheet'][@href='/static/neobrutalism.min.css']"),
                  visit.target.starts_with("/embed/") ? 0 : 1);
        EXPECT_EQ(response.body.find("cdn."), std::string::npos);
    }
}

// The podcaster's side: the address on the dashboard, the page turned off
// and on, and the Subscribe links typed into the settings.
class PublicPageSettingsTest : public ::testing::Test {
protected:
    PublicPageSettingsTest()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    void SetUp() override {
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse"));
        // Without a slug the show has no public address, so the tests of this fixture start from a
        // saved one.
        ASSERT_EQ(save({{"podcast_slug", "night"}}), "/?success=podcast+settings+saved");
    }

    // The redirect target of saving the settings form with `fields`.
    std::string save(const std::vector<std::pair<std::string, std::string>>& fields) {
        // Sends just the given fields and leaves out the rest of the form, which the server takes
        // as "keep what is stored". An empty value is different: it clears the field.
        Multipart body;
        for (const auto& [name, value] : fields) {
            body.field(name, value);
        }
        const Response response = podcaster_.post_multipart("/settings", body);
        EXPECT_EQ(response.status, 303) << response;
        // Success and refusal are both a 303, so the message in the address is what tells them
        // apart; callers compare it whole.
        return response.header("Location");
    }

    std::unique_ptr<XmlDoc> dashboard() {
        const Response response = podcaster_.get("/");
        EXPECT_EQ(response.status, 200) << response;
        return ParsePage(response.body);
    }

    // Comes before the browser, which is constructed from it, so that the server is up first and
    // goes last.
    EchomillServer server_;
    Browser podcaster_;
};

TEST_F(PublicPageSettingsTest, TheDashboardShowsThePublicAddressUntilThePageIsTurnedOff) {
    auto page = dashboard();
    EXPECT_EQ(page->text("//a[@id='public-url']/@href"), std::string(kLink) + "/p/night");
    EXPECT_EQ(page->text("//a[@id='public-url']"), std::string(kLink) + "/p/night");
    // Of the choices for this setting only the checked one is selected, so its value is the
    // current state; a new user's page is on.
    EXPECT_EQ(page->text("//input[@name='public_page'][@checked]/@value"), "on");
    EXPECT_EQ(server_.get("/p/night").status, 200);

    EXPECT_EQ(save({{"public_page", "off"}}), "/?success=podcast+settings+saved");
    page = dashboard();
    // The link goes away altogether and a hint takes its place, so the dashboard never offers an
    // address that answers 404.
    EXPECT_EQ(page->count("//a[@id='public-url']"), 0);
    EXPECT_EQ(page->text("//p[@id='public-hint']"),
              "Turned off: listeners find your show by its feed only.");
    EXPECT_EQ(page->text("//input[@name='public_page'][@checked]/@value"), "off");
    EXPECT_EQ(server_.get("/p/night").status, 404);
    // A form that leaves the choice out keeps it.
    EXPECT_EQ(save({{"podcast_title", "Night Owls"}}), "/?success=podcast+settings+saved");
    // Still off after a save that changed only the title. If a missing choice were read as its
    // default, this save would have turned the page on again.
    EXPECT_EQ(server_.get("/p/night").status, 404);

    EXPECT_EQ(save({{"public_page", "on"}}), "/?success=podcast+settings+saved");
    EXPECT_EQ(server_.get("/p/night").status, 200);
}

TEST_F(PublicPageSettingsTest, SubscribeLinksAppearOnTheShowPageInTheirOrder) {
    // Sent in exactly the reverse of the order expected on the page, so the order there cannot
    // come from the form. The Apple address has spaces around it to be trimmed, and the YouTube
    // one an "&" that must come back as it was.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"link_other_url", "https://castro.fm/podcast/night"},
        {"link_other_label", "Castro"},
        {"link_overcast", "https://overcast.fm/itunes1"},
        {"link_pocket_casts", "https://pca.st/night"},
        {"link_youtube_music", "https://music.youtube.com/playlist?list=N&x=1"},
        {"link_spotify", "https://open.spotify.com/show/night"},
        {"link_apple_podcasts", "  https://podcasts.apple.com/podcast/id1  "},
    };
    ASSERT_EQ(save(links), "/?success=podcast+settings+saved");
    const Response response = server_.get("/p/night");
    ASSERT_EQ(response.status, 200);
    const auto page = ParsePage(response.body);
    // The sixth link is the free one, shown last and under the label typed for it; the other five
    // names are the server's own.
    EXPECT_EQ(
        page->texts("//ul[@class='subscribe-links']//a"),
        (std::vector<std::string>{
            "Apple Podcasts", "Spotify", "YouTube Music", "Pocket Casts", "Overcast", "Castro"}));
    EXPECT_EQ(page->texts("//ul[@class='subscribe-links']//a/@href"),
              (std::vector<std::string>{"https://podcasts.apple.com/podcast/id1",
                                        "https://open.spotify.com/show/night",
                                        "https://music.youtube.com/playlist?list=N&x=1",
                                        "https://pca.st/night",
                                        "https://overcast.fm/itunes1",
                                        "https://castro.fm/podcast/night"}));
    // The form shows them again as typed (trimmed), for the next edit.
    EXPECT_EQ(dashboard()->text("//input[@name='link_spotify']/@value"),
              "https://open.spotify.com/show/night");

    // A link sent empty is gone; the others stay.
    ASSERT_EQ(save({{"link_spotify", ""}}), "/?success=podcast+settings+saved");
    // Six links less the emptied one. The form named no other link, and each of those must have
    // kept its value.
    EXPECT_EQ(ParsePage(server_.get("/p/night").body)->count("//ul[@class='subscribe-links']//a"),
              5);
}

TEST_F(PublicPageSettingsTest, LinksThatAreNotWebAddressesAreRefusedAndNothingIsSaved) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string refusal;
    };

    // In turn: another scheme, no scheme, characters that could end the attribute, no host after
    // the scheme, a free link without its label, and a choice that is neither on nor off. Each
    // refusal names the field at fault.
    const std::vector<Case> cases = {
        {{{"link_spotify", "javascript:alert(1)"}},
         "/?error=the+Spotify+link+must+be+an+http+or+https+address"},
        {{{"link_overcast", "overcast.fm/itunes1"}},
         "/?error=the+Overcast+link+must+be+an+http+or+https+address"},
        {{{"link_apple_podcasts", "https://a.example/\"><script>"}},
         "/?error=the+Apple+Podcasts+link+must+be+an+http+or+https+address"},
        {{{"link_pocket_casts", "https://"}},
         "/?error=the+Pocket+Casts+link+must+be+an+http+or+https+address"},
        {{{"link_other_url", "https://castro.fm/x"}}, "/?error=the+other+link+needs+a+label"},
        {{{"public_page", "maybe"}}, "/?error=public+page+must+be+on+or+off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto fields = c.fields;
        // A valid change rides along with each bad field. Had the server saved field by field, the
        // title would now read "Changed".
        fields.emplace_back("podcast_title", "Changed");
        EXPECT_EQ(save(fields), c.refusal);
    }
    TestDb db(server_.db_path());
    // One look after all the cases: the title and the links are still empty and the page is still
    // on, the state before the first refused form.
    EXPECT_EQ(db.rows("SELECT podcast_title, public_page, link_spotify, link_overcast, "
                      "link_apple_podcasts, link_other_url FROM users"),
              (std::vector<std::vector<std::string>>{{"", "1", "", "", "", ""}}));
}

} // namespace
} // namespace itest
