// A podcaster leaving for another host, with the real server: the feed sends
// every player and directory on to the new address, the media stay served,
// the move can be undone, and the feed can be locked against importers.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace itest {
namespace {

namespace fs = std::filesystem;

// There is no trailing slash, so removing this prefix from an absolute address leaves a target
// that can be requested from the server.
constexpr std::string_view kLink = "http://podcasts.example";
// The query string shows that the redirect carries the address on whole, not just its path. It
// holds no ampersand, so the dashboard's HTML shows it unchanged.
constexpr std::string_view kNewFeed = "https://new-host.example/shows/night.xml?via=echomill";

class LeavingStories : public ::testing::Test {
protected:
    LeavingStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    // The slug puts the show's feed at /rss/night, which the stories request, and the owner's
    // e-mail is what a locked feed has to name. Both stay in place for tests that save further
    // settings.
    void SetUp() override {
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse"));
        ASSERT_EQ(saveSettings({{"podcast_title", "Night Shift"},
                                {"podcast_slug", "night"},
                                {"podcast_owner_email", "owner@example.org"}})
                      .header("Location"),
                  "/?success=podcast+settings+saved");
    }

    // Sends just the given fields. Stories rely on the others keeping their stored values: saving
    // podcast_locked alone leaves the slug and owner as SetUp set them.
    Response saveSettings(const std::vector<std::pair<std::string, std::string>>& fields) {
        Multipart form;
        for (const auto& [name, value] : fields) {
            form.field(name, value);
        }
        return podcaster_.post_multipart("/settings", form);
    }

    // The title doubles as the upload's file name. The assertion is fatal for this helper but does
    // not stop the test that called it.
    void addEpisode(std::string_view title, const std::string& audio) {
        Multipart form;
        form.field("title", title).field("published_at", "2026-07-08T09:30");
        form.file("audio_file", std::string(title) + ".mp3", audio, "audio/mpeg");
        ASSERT_EQ(podcaster_.post_multipart("/episodes/new", form).status, 303);
    }

    // Where a post to the move form sends the podcaster.
    std::string move(std::string_view url) {
        // The status is checked without stopping, since a function that returns a value cannot use
        // the fatal assertions. The outcome is read from the success or error text in the
        // redirect.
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

    // Declared before podcaster_, which is built from it: members are initialised in declaration
    // order and destroyed in reverse.
    EchomillServer server_;
    Browser podcaster_;
};

TEST_F(LeavingStories, AMovedFeedSendsEveryReaderOnForGoodAndTheMediaStayServed) {
    const std::string audio = samples::Mp3(2);
    addEpisode("Pilot", audio);
    // Fetched before the move, because its ETag is needed for the revalidating reader and its
    // enclosure for the media check.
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

    // The third reader holds a current copy and would normally be told 304. It must get the
    // redirect as well, or a player with an unchanged copy would not learn that the show has
    // moved.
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
        // 301 means the move is permanent, so a client may replace the address it has stored; a
        // temporary redirect would leave it coming back here.
        EXPECT_EQ(answer.status, 301) << name << "\n" << answer;
        EXPECT_EQ(answer.reason, "Moved Permanently") << name;
        EXPECT_EQ(answer.header("Location"), kNewFeed) << name;
    }

    // Old episodes keep playing from here.
    const Response played = server_.get(media);
    ASSERT_EQ(played.status, 200) << played;
    EXPECT_EQ(played.body, audio);
    // The range 0-0 asks for the first byte alone. A 206 shows that seeking in old episodes still
    // works after the move.
    EXPECT_EQ(server_.get(media, {{"Range", "bytes=0-0"}}).status, 206);

    // The dashboard says so, and since when; a restart keeps it.
    const std::string page = podcaster_.get("/").body;
    // The time of the move varies from run to run, so the match stops after the first two digits
    // of the year.
    EXPECT_NE(page.find("This show is redirected: since <time datetime=\"20"), std::string::npos)
        << page;
    EXPECT_NE(
        page.find(
            "<code id=\"moved-to\">https://new-host.example/shows/night.xml?via=echomill</code>"),
        std::string::npos);
    EXPECT_NE(page.find("action=\"/settings/stay\""), std::string::npos);
    // The redirect has to come from stored data: a move remembered in memory would be lost here
    // and the feed served again.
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
    // Body and ETag are compared with those from before the move, so a trace of the move left in
    // the feed, or a changed date, would show up here.
    EXPECT_EQ(after.body, before.body);
    EXPECT_EQ(after.header("ETag"), before.header("ETag"));
    // A player revalidating the copy it kept from before hears it is unchanged.
    EXPECT_EQ(server_.get("/rss/night", {{"If-None-Match", before.header("ETag")}}).status, 304);
    const std::string page = podcaster_.get("/").body;
    // Once undone, the page offers the move form again and no longer shows the status of a move.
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

    // The vector is a temporary, but a range-based for keeps it alive for the whole loop. The
    // address becomes a Location header, which is why spaces, bytes outside ASCII and line breaks
    // are among the refused cases.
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
        // Checked after each address, so a refused one that was stored nevertheless is caught in
        // its own round, not in a later one.
        EXPECT_EQ(server_.get("/rss/night").status, 200) << c.url;
    }
    // Surrounding spaces are what a paste leaves; the address itself is kept as typed.
    EXPECT_EQ(move("  HTTPS://New-Host.example/Feed  "),
              "/?success=show+moved+its+feed+now+redirects");
    // The spaces are trimmed but the capitals stay: scheme and host ignore case, while the path
    // "/Feed" may not.
    EXPECT_EQ(server_.get("/rss/night").header("Location"), "HTTPS://New-Host.example/Feed");
}

TEST_F(LeavingStories, ARequestThatIsNotTheOwnersPostMovesNothing) {
    // Without a session: sent to sign in.
    const Response anonymous =
        server_.post("/settings/move", "new_feed_url=https%3A%2F%2Fx.example%2F");
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_EQ(anonymous.header("Location"), "/signin");
    // Moving and undoing change the show, so a plain GET, such as following a link, is answered
    // 405.
    EXPECT_EQ(podcaster_.get("/settings/move").status, 405);
    EXPECT_EQ(podcaster_.get("/settings/stay").status, 405);
    EXPECT_EQ(server_.get("/rss/night").status, 200);

    // A podcaster without a feed has nothing to move.
    Browser newcomer(server_);
    // This account has saved no settings, and so has no slug and no feed.
    ASSERT_TRUE(newcomer.sign_up("bo@example.com", "correct horse"));
    const Response moved =
        newcomer.post_form("/settings/move", {{"new_feed_url", std::string(kNewFeed)}});
    EXPECT_EQ(moved.header("Location"), "/?error=the+show+has+no+feed+to+move+yet");
}

TEST_F(LeavingStories, ALockedFeedNamesItsOwner) {
    // By default the feed has no such element at all. The query goes by local-name() because the
    // element is in a namespace, and matches whatever prefix is used.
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
    // The search for the option starts at the field's id, so a selected "yes" in an earlier field
    // does not count.
    const std::size_t field = page.find("id=\"podcast_locked\"");
    ASSERT_NE(field, std::string::npos);
    // The option has to come before the end of this same select. If it is missing, find gives
    // npos, the largest value, and the comparison fails as it should.
    EXPECT_LT(page.find("<option value=\"yes\" selected>", field), page.find("</select>", field));

    // A lock names the owner who may still import it: without one it is refused.
    EXPECT_EQ(saveSettings({{"podcast_owner_email", ""}}).header("Location"),
              "/?error=locking+the+feed+needs+an+owner+e-mail");
    // The refused save above changed nothing, so the feed is still locked and still has its owner
    // when this value is tried.
    EXPECT_EQ(saveSettings({{"podcast_locked", "maybe"}}).header("Location"),
              "/?error=locked+must+be+yes+or+no");
    ASSERT_EQ(saveSettings({{"podcast_locked", "no"}}).header("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(
        ParseFeed(server_.get("/rss/night").body)->count("/rss/channel/*[local-name()='locked']"),
        0);
}

// An export as Python's tar reader sees it: the members in order, every leaf
// of show.json by its path (values as JSON), and the members extracted.
struct ReadExport {
    // Name and size in archive order; a vector because one story checks the order too.
    std::vector<std::pair<std::string, std::uint64_t>> members;
    // Keys are paths with list positions in them, such as "episodes/0/title". Values stay JSON
    // text, so a string keeps its quotes and differs from a number.
    std::map<std::string, std::string> fields;
    fs::path dir;
    // Stays -1 when the reader could not be started, so a caller that expects 0 fails instead of
    // passing on an empty result.
    int status = -1;
};

// Writes the archive to a file, has the Python script unpack and list it, and parses the script's
// output. The paths are fixed for a server, so a second call overwrites the first one's tar file
// and uses the same directory.
ReadExport readExport(const EchomillServer& server, std::string_view archive) {
    ReadExport read;
    const fs::path file = server.dir() / "received.tar";
    read.dir = server.dir() / "received";
    WriteFile(file, archive);
    // The quotes keep a path with spaces in one piece for the shell; a path containing a single
    // quote would break the command.
    const std::string command =
        "python3 '" +
        (fs::path(ECHOMILL_SOURCE_DIR) / "tests/integration/read_export.py").string() + "' '" +
        file.string() + "' '" + read.dir.string() + "'";
    // The deleter closes the pipe if an exception, such as a failed allocation, leaves the
    // function early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return read;
    }
    std::string out;
    std::array<char, 4096> chunk{};
    // fread returns 0 at the end of the output or on an error, and either ends the loop.
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
        out.append(chunk.data(), n);
    }
    // release() hands the pipe over, so it is closed once and its result can be kept. pclose waits
    // for the script; 0 means it ran and exited with 0.
    read.status = ::pclose(pipe.release());
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A line is kind, key and value with tabs between. "member", "night/feed.xml", "512" adds
        // a member of 512 bytes; another kind stores the value under its key. Further tabs would
        // stay in the value.
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        const std::string kind = line.substr(0, first);
        const std::string key = line.substr(first + 1, second - first - 1);
        const std::string value = line.substr(second + 1);
        if (kind == "member") {
            read.members.emplace_back(key, std::stoull(value));
        } else {
            read.fields[key] = value;
        }
    }
    return read;
}

// A text as Python's json.dumps writes it (ensure_ascii off), for the
// characters these stories use.
std::string asJSON(std::string_view text) {
    // Quotes, backslashes, newlines and tabs are escaped, and other bytes are copied. The text a"b
    // becomes "a\"b", and the three UTF-8 bytes of a check mark pass through as they are.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out.push_back(c);
        }
    }
    return out + "\"";
}

class ExportStories : public LeavingStories {
protected:
    // Takes the form fields as given, so a story can set or leave out the optional ones; the audio
    // part is sent in any case.
    void addEpisodeWith(const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& audio_name,
                        const std::string& audio,
                        const std::string& image = {}) {
        Multipart form;
        for (const auto& [name, value] : fields) {
            form.field(name, value);
        }
        form.file("audio_file", audio_name, audio, "audio/mpeg");
        // Without an image the part still goes out, with an empty file name and no content, as a
        // browser sends a file input left untouched.
        form.file("image_file", image.empty() ? "" : "art.png", image, "image/png");
        ASSERT_EQ(podcaster_.post_multipart("/episodes/new", form).status, 303);
    }
};

// A draft is the podcaster's, so it goes into the archive; listeners don't
// have it, so the archive's feed is without it, as the served one is.
TEST_F(ExportStories, ADraftIsInTheArchiveButNotInItsFeed) {
    addEpisodeWith(
        {{"title", "Aired"}, {"published_at", "2026-07-08T09:30"}}, "aired.mp3", samples::Mp3(1));
    // Published a day after the other, so the draft is the newer episode and comes first, at index
    // 0, in show.json.
    addEpisodeWith({{"title", "Unfinished"}, {"published_at", "2026-07-09T09:30"}, {"draft", "1"}},
                   "draft.mp3",
                   samples::Mp3(1));
    const Response archive = podcaster_.get("/export");
    ASSERT_EQ(archive.status, 200) << archive;
    const ReadExport read = readExport(server_, archive.body);
    ASSERT_EQ(read.status, 0);
    const std::string feed = ReadFile(read.dir / "night/feed.xml");
    // Comparing with the served feed covers more than the missing title: a draft must not change
    // any other part of the archived feed either.
    EXPECT_EQ(feed, server_.get("/rss/night").body);
    EXPECT_NE(feed.find("Aired"), std::string::npos);
    EXPECT_EQ(feed.find("Unfinished"), std::string::npos);
    EXPECT_EQ(read.fields.at("episodes/0/title"), asJSON("Unfinished"));
    EXPECT_EQ(read.fields.at("episodes/0/draft"), "true");
    EXPECT_EQ(read.fields.at("episodes/1/draft"), "false");
}

TEST_F(ExportStories, TheArchiveHoldsTheFeedEveryFileItNamesAndEveryField) {
    // An ampersand, quotes, a newline, a tab and a character outside ASCII: the text has to
    // survive the feed's XML escaping and the JSON escaping.
    const std::string description = "Stories & \"sleep\"\n\tfor night owls \xE2\x9C\x93";
    Multipart settings;
    // Slug and owner are not sent; they come from SetUp and are expected in show.json below.
    // "Fiction/Science Fiction" is one form value that the export gives as category and
    // subcategory.
    settings.field("podcast_title", "Night Shift")
        .field("podcast_author", "Ada")
        .field("podcast_description", description)
        .field("podcast_language", "de")
        .field("podcast_category", "Fiction/Science Fiction")
        .field("podcast_explicit", "yes")
        .field("podcast_type", "serial")
        .field("podcast_copyright", "© 2026 Ada")
        .field("podcast_locked", "yes")
        .file("podcast_image", "cover.png", samples::PngHeader(1400, 1400), "image/png");
    ASSERT_EQ(podcaster_.post_multipart("/settings", settings).header("Location"),
              "/?success=podcast+settings+saved");
    // Fills in the optional fields. The bytes "art" after the image header make this picture
    // differ from the cover, so swapping the two files would be noticed.
    addEpisodeWith({{"title", "Pilot"},
                    {"description", "<p>First & foremost</p>"},
                    {"published_at", "2026-07-08T09:30"},
                    {"episode_number", "1"},
                    {"season_number", "2"},
                    {"episode_type", "trailer"},
                    {"explicit", "no"}},
                   "pilot.mp3",
                   samples::Mp3(2),
                   samples::PngHeader(1400, 1400) + "art");
    // Has neither image nor numbers, which covers the empty columns; being newer, it becomes
    // episode 0.
    addEpisodeWith(
        {{"title", "Second"}, {"published_at", "2026-07-09T10:00"}}, "second.m4a", samples::M4a(1));

    const Response archive = podcaster_.get("/export");
    ASSERT_EQ(archive.status, 200) << archive;
    EXPECT_EQ(archive.header("Content-Type"), "application/x-tar");
    EXPECT_EQ(archive.header("Content-Disposition"), "attachment; filename=\"night.tar\"");
    EXPECT_EQ(archive.header("Content-Length"), std::to_string(archive.body.size()));
    EXPECT_EQ(archive.header("Cache-Control"), "private, no-store");
    const ReadExport read = readExport(server_, archive.body);
    ASSERT_EQ(read.status, 0);

    // Every file the feed names, under the path it names, byte for byte.
    TestDb db(server_.db_path());
    // There is one account in this story, so the query needs no condition.
    const std::string cover = db.scalar("SELECT podcast_image FROM users").value_or("");
    // Newest first, the order expected of the archive. The columns are read by position, here and
    // against the list of names further down, so the two lists must change together.
    const auto episodes =
        db.rows("SELECT id, guid, title, description, audio_path, image_path, episode_number, "
                "season_number, episode_type, explicit, audio_size, audio_duration, audio_type "
                "FROM episodes ORDER BY published_at DESC");
    ASSERT_EQ(episodes.size(), 2U);
    // The expected order: the feed, the JSON, the cover, then audio and image for each episode in
    // turn.
    std::vector<std::string> names = {
        "night/feed.xml", "night/show.json", "night/uploads/" + cover};
    for (const auto& row : episodes) {
        // Positions 4 and 5 are audio_path and image_path. The second episode has no image, and
        // its empty path names no file.
        for (const std::string& path : {row[4], row[5]}) {
            if (!path.empty()) {
                names.push_back("night/uploads/" + path);
            }
        }
    }
    std::vector<std::string> listed;
    for (const auto& [name, size] : read.members) {
        listed.push_back(name);
    }
    // Comparing vectors checks the order as well, and fails on an extra or repeated member.
    EXPECT_EQ(listed, names);
    // Starts at 2 because the first two members, the feed and the JSON, are not copies of uploads.
    for (std::size_t i = 2; i < names.size(); ++i) {
        const std::string path = names[i].substr(std::string("night/uploads/").size());
        EXPECT_EQ(ReadFile(read.dir / names[i]), ReadFile(server_.upload_dir() / path)) << path;
    }
    const Response feed = server_.get("/rss/night");
    EXPECT_EQ(ReadFile(read.dir / "night/feed.xml"), feed.body);

    // Every field, as stored.
    const std::map<std::string, std::string>& f = read.fields;
    // Expected values are JSON text: strings go through asJSON, while numbers, booleans and null
    // are written bare. A show that has not moved has an empty moved_to and a null moved_at.
    const std::vector<std::pair<std::string, std::string>> podcast = {
        {"format", asJSON("echomill-export")},
        {"version", "1"},
        {"link", asJSON(kLink)},
        {"feed", asJSON("feed.xml")},
        {"podcast/title", asJSON("Night Shift")},
        {"podcast/slug", asJSON("night")},
        {"podcast/feed_url", asJSON(std::string(kLink) + "/rss/night")},
        {"podcast/author", asJSON("Ada")},
        {"podcast/image", asJSON(cover)},
        {"podcast/image_url", asJSON(std::string(kLink) + "/uploads/" + cover)},
        {"podcast/description", asJSON(description)},
        {"podcast/language", asJSON("de")},
        {"podcast/category", asJSON("Fiction")},
        {"podcast/subcategory", asJSON("Science Fiction")},
        {"podcast/explicit", "true"},
        {"podcast/owner_email", asJSON("owner@example.org")},
        {"podcast/type", asJSON("serial")},
        {"podcast/copyright", asJSON("© 2026 Ada")},
        {"podcast/guid", asJSON(db.scalar("SELECT podcast_guid FROM users").value_or(""))},
        {"podcast/locked", "true"},
        {"podcast/moved_to", asJSON("")},
        {"podcast/moved_at", "null"},
        {"podcast/created_at_zone", asJSON("UTC")},
    };
    for (const auto& [path, value] : podcast) {
        // A missing path is reported as "(missing)" instead of throwing from at(), so the
        // remaining fields are still checked.
        EXPECT_EQ(f.count(path) ? f.at(path) : "(missing)", value) << path;
    }
    // Same order as the SELECT above but with the names of show.json, some of which differ:
    // audio_path appears as "audio" and episode_number as "number".
    const std::vector<std::string> columns = {"id",
                                              "guid",
                                              "title",
                                              "description",
                                              "audio",
                                              "image",
                                              "number",
                                              "season",
                                              "episode_type",
                                              "explicit",
                                              "audio_size",
                                              "audio_duration",
                                              "audio_type"};
    // These are bare numbers in the JSON, so the stored text is compared as it is; quoting it
    // would make 2 differ from "2".
    const std::set<std::string> numbers = {
        "id", "number", "season", "audio_size", "audio_duration"};
    for (std::size_t e = 0; e < episodes.size(); ++e) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string path = "episodes/" + std::to_string(e) + "/" + columns[c];
            const std::string& stored = episodes[e][c];
            EXPECT_EQ(f.count(path) ? f.at(path) : "(missing)",
                      numbers.contains(columns[c]) ? stored : asJSON(stored))
                << path;
        }
        EXPECT_EQ(f.at("episodes/" + std::to_string(e) + "/audio_url"),
                  asJSON(std::string(kLink) + "/uploads/" + episodes[e][4]));
    }
    // Index 0 is the later episode, "Second". The form's time has no zone and is exported as UTC,
    // hence the +00:00.
    EXPECT_EQ(f.at("episodes/0/published_at"), asJSON("2026-07-09T10:00:00+00:00"));
    EXPECT_EQ(f.at("episodes/1/published_at"), asJSON("2026-07-08T09:30:00+00:00"));
    EXPECT_EQ(f.at("episodes/1/published_at_zone"), asJSON("UTC"));
    EXPECT_EQ(f.at("episodes/1/image_url"),
              asJSON(std::string(kLink) + "/uploads/" + episodes[1][5]));
    // The cover comes first in the list of files, named relative to the show's folder, without
    // "night/".
    EXPECT_EQ(f.at("files/0/name"), asJSON("uploads/" + cover));
    EXPECT_EQ(f.count("missing_files/0"), 0U);

    // A HEAD tells the length without the archive.
    const Response head =
        podcaster_.request({.method = "HEAD", .target = "/export", .headers = {}, .body = {}});
    EXPECT_EQ(head.status, 200);
    // The length must equal that of the GET, so the server has to know the archive's size without
    // sending it.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(archive.body.size()));
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ExportStories, AFileNamedButGoneIsListedAndTheRestStillArrives) {
    // A name longer than tar's old fields, as another tool may have stored.
    const std::string long_path = "audio/" + std::string(180, 'n') + ".mp3";
    // The file name has 184 characters, and a classic tar header has 100 bytes for a name. The
    // prefix field does not help, as it can split a path at slashes alone.
    WriteFile(server_.upload_dir() / long_path, samples::Mp3(1));
    addEpisode("Pilot", samples::Mp3(1));
    addEpisode("Second", samples::Mp3(2));
    TestDb db(server_.db_path());
    // The path is read before the file is deleted; the row stays, so the show still names a file
    // that is gone.
    const std::string gone =
        db.scalar("SELECT audio_path FROM episodes WHERE title = 'Pilot'").value_or("");
    fs::remove(server_.upload_dir() / gone);
    // Rows other tools wrote may name paths the server never serves.
    db.exec("INSERT INTO episodes (user_id, title, audio_path, published_at) VALUES "
            "(1, 'Outside', '../outside.mp3', '2026-07-01 09:30:00 +0000 UTC'), "
            "(1, 'Dotted', './audio/../../x.mp3', '2026-07-02 09:30:00 +0000 UTC'), "
            "(1, 'Long', '" +
            long_path + "', '2026-07-03 09:30:00 +0000 UTC')");

    const Response archive = podcaster_.get("/export");
    ASSERT_EQ(archive.status, 200) << archive;
    const ReadExport read = readExport(server_, archive.body);
    // A missing file must not spoil the archive: the reader still has to get through it to the
    // end.
    ASSERT_EQ(read.status, 0);
    std::set<std::string> listed;
    for (const auto& [name, size] : read.members) {
        listed.insert(name);
    }
    const std::string kept =
        db.scalar("SELECT audio_path FROM episodes WHERE title = 'Second'").value_or("");
    // The deleted file and the two paths that lead out of the uploads folder are absent, while the
    // long name is there in full. A set is used because order is not the point here.
    EXPECT_EQ(listed,
              (std::set<std::string>{"night/feed.xml",
                                     "night/show.json",
                                     "night/uploads/" + kept,
                                     "night/uploads/" + long_path}));
    EXPECT_EQ(ReadFile(read.dir / "night/uploads" / long_path), samples::Mp3(1));
    std::set<std::string> missing;
    // Walks the list by index until a number is missing, which also works for an empty list.
    for (int i = 0; read.fields.count("missing_files/" + std::to_string(i)); ++i) {
        missing.insert(read.fields.at("missing_files/" + std::to_string(i)));
    }
    // The paths are listed as the rows have them, dots included, so the podcaster can find the
    // episode concerned.
    EXPECT_EQ(missing,
              (std::set<std::string>{
                  asJSON(gone), asJSON("../outside.mp3"), asJSON("./audio/../../x.mp3")}));
}

TEST_F(ExportStories, OnlyItsOwnerGetsTheArchive) {
    const Response anonymous = server_.get("/export");
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_EQ(anonymous.header("Location"), "/signin");
    EXPECT_EQ(podcaster_.post_form("/export", {}).status, 405);

    // Another podcaster's archive holds only their own, still empty, show.
    Browser other(server_);
    // The second account has saved no slug, so its archive is expected under a name with the
    // number 2 instead.
    ASSERT_TRUE(other.sign_up("bo@example.com", "correct horse"));
    addEpisode("Pilot", samples::Mp3(1));
    const Response theirs = other.get("/export");
    ASSERT_EQ(theirs.status, 200);
    EXPECT_EQ(theirs.header("Content-Disposition"), "attachment; filename=\"podcast-2.tar\"");
    const ReadExport read = readExport(server_, theirs.body);
    ASSERT_EQ(read.status, 0);
    // Two members and no episode, although the first podcaster has just published one: nothing of
    // that show may appear here.
    ASSERT_EQ(read.members.size(), 2U);
    EXPECT_EQ(read.fields.count("episodes/0/id"), 0U);
}

// The threads of `pid` now inside poll(2): a worker waiting for a client to
// read would sit there; an idle one waits on its queue instead.
int threadsInPoll(pid_t pid) {
    int polling = 0;
    // Linux lists a process's threads under /proc, one directory for each.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        // The file begins with the number of the system call the thread is blocked in. A thread on
        // the CPU has the word "running" there, so reading a number fails and the thread is
        // skipped.
        std::istringstream syscall(ReadFile(task.path() / "syscall"));
        long number = -1;
        if (!(syscall >> number)) {
            continue; // running
        }
#ifdef SYS_poll
        // Some architectures, 64-bit ARM among them, have no poll call of their own; there the C
        // library uses ppoll, counted below.
        polling += number == SYS_poll ? 1 : 0;
#endif
        polling += number == SYS_ppoll ? 1 : 0;
    }
    return polling;
}

// Asks for the export on a connection whose receive buffer is tiny, reads
// its head and then stops reading.
int stalledDownload(int port, const std::string& cookie) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, since the receive buffer decides how much the server may send ahead.
    // The kernel treats the size as a hint and rounds it to its own limits.
    const int tiny = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET /export HTTP/1.1\r\nHost: localhost\r\nCookie: session=" + cookie + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error; without it, SIGPIPE
    // would end the test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string head;
    char byte = 0;
    // Reads one byte at a time so as to stop exactly after the blank line. A larger read could
    // swallow the start of the body, which the story later counts from its first byte.
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) {
        head.push_back(byte);
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    // The socket stays open and unread; closing it is up to the caller.
    return fd;
}

TEST_F(ExportStories, ClientsThatStopReadingTheArchiveHoldNoWorker) {
    // Feed and JSON of several megabytes each: far more than a socket holds,
    // and more than the writer takes without waiting for the client.
    TestDb db(server_.db_path());
    // Each description is 30000 zero bytes written as hex, so 60000 characters; a hundred of them
    // make 6000000 in the feed and as many in show.json.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO episodes (user_id, title, description, published_at) "
            "SELECT 1, 'Episode ' || i, hex(zeroblob(30000)), '2026-07-01 09:30:00 +0000 UTC' "
            "FROM n");
    const Response whole = podcaster_.get("/export");
    ASSERT_EQ(whole.status, 200);
    // The two documents come to at least 12000000 bytes, above the 8388608 asked for here. A
    // smaller archive might fit into the buffers, and no transfer would stall.
    ASSERT_GT(whole.body.size(), 8U << 20);

    const std::string cookie = podcaster_.cookie("session").value_or("");
    // Threads of the server's own that wait in poll whatever clients do.
    const int polling_before = threadsInPoll(server_.pid());
    std::vector<int> stalled;
    for (int i = 0; i < 6; ++i) {
        stalled.push_back(stalledDownload(server_.port(), cookie));
    }
    // Every stalled transfer is the event loop's: no thread more waits in poll.
    const auto deadline = Clock::now() + kDefaultTimeout;
    // A thread may be in poll for a moment while it hands a transfer over, so the count gets until
    // the deadline to fall back.
    while (threadsInPoll(server_.pid()) > polling_before && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counted once more after the loop, so running out of time ends in a failure here.
    EXPECT_LE(threadsInPoll(server_.pid()), polling_before);
    // Another request is answered while the six transfers are still stalled.
    EXPECT_EQ(server_.get("/rss/night").status, 200);

    // A stalled client that reads again gets the whole archive.
    std::string rest; // the body: the head was read before
    std::array<char, 65536> chunk{};
    // Stops at the known length, because the connection may stay open after the answer and a
    // further recv would then block. An early end or an error leaves rest short, and the size
    // check reports it.
    while (rest.size() < whole.body.size()) {
        const ssize_t n = ::recv(stalled.front(), chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            break;
        }
        rest.append(chunk.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(rest.size(), whole.body.size());
    const ReadExport read = readExport(server_, rest);
    EXPECT_EQ(read.status, 0);
    // The second call reuses the same files on disk, which does no harm because the first result
    // is already in memory.
    EXPECT_EQ(read.members.size(), readExport(server_, whole.body).members.size());
    for (int fd : stalled) {
        ::close(fd);
    }
}

} // namespace
} // namespace itest
