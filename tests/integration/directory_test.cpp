// What podcast directories read, with the real server: the settings and
// episode fields in the feed, enclosures that match what the file server
// sends, guids that survive new audio, and databases from the first release.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace itest {
namespace {

namespace fs = std::filesystem;

// The tests use this address in two ways: the server gets it as ECHOMILL_LINK, and the helpers cut
// it off published URLs to get a path they can request. It has no slash at the end, so what
// remains after the cut starts with "/".
constexpr std::string_view kLink = "http://podcasts.example";

// The tables exactly as the first release created them.
constexpr std::string_view kOriginalSchema =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    email TEXT NOT NULL UNIQUE,\n"
    "    password_hash TEXT NOT NULL,\n"
    "    podcast_title TEXT NOT NULL DEFAULT '',\n"
    "    podcast_slug TEXT NOT NULL DEFAULT '',\n"
    "    podcast_image TEXT NOT NULL DEFAULT '',\n"
    "    podcast_author TEXT NOT NULL DEFAULT '',\n"
    "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS episodes (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    user_id INTEGER NOT NULL REFERENCES users(id),\n"
    "    title TEXT NOT NULL,\n"
    "    description TEXT NOT NULL DEFAULT '',\n"
    "    audio_path TEXT NOT NULL DEFAULT '',\n"
    "    image_path TEXT NOT NULL DEFAULT '',\n"
    "    published_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");";

// GoogleTest builds a new fixture object for each test, so every story here starts with its own
// server_ and signs the podcaster up again. Several tests read the database without a WHERE clause
// and count on seeing just the rows they made themselves.
class DirectoryStories : public ::testing::Test {
protected:
    DirectoryStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    // A failed ASSERT in SetUp keeps the test body from running, so a broken sign-up is reported
    // once and not as a row of odd feed errors.
    void SetUp() override { ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse")); }

    // Posts just the fields the test names, which lets a test leave a field out altogether as well
    // as send it empty. The response comes back unchecked because a refusal is a redirect too:
    // callers tell the two apart by the success or error text in Location.
    Response saveSettings(const std::vector<std::pair<std::string, std::string>>& fields,
                          std::string_view cover_name = "",
                          std::string_view cover = "") {
        Multipart form;
        for (const auto& [name, value] : fields) {
            form.field(name, value);
        }
        // The cover part is sent even when no cover is given. With the defaults it has an empty
        // file name and no bytes, like a file chooser left alone.
        form.file("podcast_image", cover_name, cover);
        return podcaster_.post_multipart("/settings", form);
    }

    // Posts an episode to whichever address is given, so one helper serves both /episodes/new and
    // /episodes/edit. Title and date are fixed; `extra` is added after them without a search for
    // duplicates, so it is meant for other field names.
    Response upload(std::string_view target,
                    std::string_view audio_name,
                    std::string_view audio,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        Multipart form;
        form.field("title", "Pilot").field("published_at", "2026-07-08T09:30");
        for (const auto& [name, value] : extra) {
            form.field(name, value);
        }
        // The part claims audio/mpeg whatever the bytes are. A test that passes M4a bytes
        // therefore also sends a type that does not match them.
        form.file("audio_file", audio_name, audio, "audio/mpeg");
        return podcaster_.post_multipart(target, form);
    }

    // Reads the feed through server_, not through the signed-in podcaster_, as a directory would.
    // The status check is an EXPECT because ASSERT needs a void function; after a wrong status the
    // body is still parsed and returned.
    std::unique_ptr<XmlDoc> feed(std::string_view slug) {
        const Response response = server_.get("/rss/" + std::string(slug));
        EXPECT_EQ(response.status, 200) << response;
        return ParseFeed(response.body);
    }

    // What a player sees fetching the enclosure whole and by one byte.
    void expectEnclosureMatchesTheFile(const XmlDoc& doc, std::string_view item) {
        // `item` is an XPath to one feed item, and the enclosure's attributes are reached by
        // adding to it. The test fetches the very address the feed announces, so a wrong URL fails
        // here as well as a wrong size or type.
        const std::string url = doc.text(std::string(item) + "/enclosure/@url");
        // This has to come before the cut below, since substr throws when the text is shorter than
        // kLink. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(url.starts_with(kLink)) << url;
        const std::string target = url.substr(kLink.size());
        const Response whole = server_.get(target);
        ASSERT_EQ(whole.status, 200) << whole;
        // The announced length is compared as text with the number of bytes that really arrived,
        // so a missing attribute fails too.
        EXPECT_EQ(doc.text(std::string(item) + "/enclosure/@length"),
                  std::to_string(whole.body.size()));
        EXPECT_EQ(doc.text(std::string(item) + "/enclosure/@type"), whole.header("Content-Type"));
        // Both ends of a byte range are inclusive, so 0-0 asks for one byte. The answer must be
        // 206 with the full size after the slash; a server that ignored Range would send 200 and
        // stop at the ASSERT.
        const Response one = server_.get(target, {{"Range", "bytes=0-0"}});
        ASSERT_EQ(one.status, 206) << one;
        EXPECT_EQ(one.header("Content-Range"), "bytes 0-0/" + std::to_string(whole.body.size()));
    }

    // Declared before podcaster_ on purpose: members are built in the order of declaration and
    // destroyed in reverse, so the server exists for as long as the browser that refers to it.
    EchomillServer server_;
    Browser podcaster_;
};

// Follows one set of values through three places: the settings form, the dashboard that shows them
// again, and the feed. The description shows the steps well: its outer spaces and line break are
// dropped on saving, its & appears as &amp; in the page, and the XML parser turns the feed's text
// back into a plain &.
TEST_F(DirectoryStories, EveryFieldTypedIsKeptShownBackAndPublished) {
    const Response saved = saveSettings({{"podcast_title", "Night Shift"},
                                         {"podcast_slug", "night"},
                                         {"podcast_author", "Ada"},
                                         {"podcast_description", "  Stories & sleep.\n"},
                                         {"podcast_language", "de"},
                                         {"podcast_category", "Fiction/Science Fiction"},
                                         {"podcast_explicit", "yes"},
                                         {"podcast_owner_email", " ada@example.org "},
                                         {"podcast_type", "serial"},
                                         {"podcast_copyright", "© 2026 Ada"}});
    // Compared with the exact success address, since a refused save also answers with a redirect.
    ASSERT_EQ(saved.header("Location"), "/?success=podcast+settings+saved") << saved;

    const std::string page = podcaster_.get("/").body;
    // Selects are checked by the option marked selected, text inputs by their value. The Health
    // &amp; Fitness group is not the chosen one; it shows that the list's own labels are escaped
    // as well.
    for (const std::string& shown :
         {std::string("Stories &amp; sleep.</textarea>"),
          std::string("<option value=\"de\" selected>"),
          std::string(
              "<option value=\"Fiction/Science Fiction\" selected>Science Fiction</option>"),
          std::string("<optgroup label=\"Health &amp; Fitness\">"),
          std::string("<option value=\"yes\" selected>Yes</option>"),
          std::string("<option value=\"serial\" selected>Serial</option>"),
          std::string("value=\"ada@example.org\""),
          std::string("value=\"© 2026 Ada\"")}) {
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    }

    // The item checks further down need a published episode. Its explicit "no" deliberately
    // differs from the podcast's "yes", so the feed must show true for the channel and false for
    // the item.
    ASSERT_EQ(upload("/episodes/new",
                     "pilot.mp3",
                     samples::Mp3(10),
                     {{"episode_number", "3"},
                      {"season_number", "1"},
                      {"episode_type", "trailer"},
                      {"explicit", "no"}})
                  .status,
              303);
    const auto doc = feed("night");
    EXPECT_EQ(doc->text("/rss/channel/description"), "Stories & sleep.");
    EXPECT_EQ(doc->text("/rss/channel/language"), "de");
    // The stored "Fiction/Science Fiction" is split at the slash: the first part becomes the outer
    // category and the second a category nested inside it.
    EXPECT_EQ(doc->text("/rss/channel/itunes:category/@text"), "Fiction");
    EXPECT_EQ(doc->text("/rss/channel/itunes:category/itunes:category/@text"), "Science Fiction");
    EXPECT_EQ(doc->text("/rss/channel/itunes:explicit"), "true");
    EXPECT_EQ(doc->text("/rss/channel/itunes:owner/itunes:name"), "Ada");
    EXPECT_EQ(doc->text("/rss/channel/itunes:owner/itunes:email"), "ada@example.org");
    EXPECT_EQ(doc->text("/rss/channel/itunes:type"), "serial");
    EXPECT_EQ(doc->text("/rss/channel/copyright"), "© 2026 Ada");
    // Matching by local-name() finds the element whatever its namespace prefix, and the rel test
    // tells the feed's link to itself from other link elements.
    EXPECT_EQ(doc->text("/rss/channel/*[local-name()='link' and @rel='self']/@href"),
              std::string(kLink) + "/rss/night");
    // regex_match must cover the whole text. The 5 that opens the third group and the 8, 9, a or b
    // that opens the fourth are the marks of a version 5 UUID, the kind computed from a name.
    EXPECT_TRUE(
        std::regex_match(doc->text("/rss/channel/*[local-name()='guid']"),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    "[0-9a-f]{12}")));
    EXPECT_EQ(doc->text("/rss/channel/item/itunes:duration"), "10");
    EXPECT_EQ(doc->text("/rss/channel/item/itunes:episode"), "3");
    EXPECT_EQ(doc->text("/rss/channel/item/itunes:season"), "1");
    EXPECT_EQ(doc->text("/rss/channel/item/itunes:episodeType"), "trailer");
    EXPECT_EQ(doc->text("/rss/channel/item/itunes:explicit"), "false");
    EXPECT_EQ(doc->text("/rss/channel/item/guid/@isPermaLink"), "false");
    expectEnclosureMatchesTheFile(*doc, "/rss/channel/item");

    // The dashboard shows what the file said.
    const std::string dashboard = podcaster_.get("/").body;
    // The same ten seconds from Mp3(10) are written as plain "10" in the feed and as 0:10 for the
    // reader here.
    EXPECT_NE(dashboard.find("<span class=\"ep-duration\" title=\"Duration\">0:10</span>"),
              std::string::npos);
    EXPECT_NE(dashboard.find("<span class=\"ep-size\" title=\"File size\">160 KB</span>"),
              std::string::npos);
}

// The first half saves good values and finds them in the edit form; the second sends one bad value
// at a time and expects a message and no new row.
TEST_F(DirectoryStories, TheEpisodeFormShowsItsFieldsBackAndRefusesBadNumbers) {
    ASSERT_EQ(upload("/episodes/new",
                     "pilot.mp3",
                     samples::Mp3(1),
                     {{"episode_number", "12"},
                      {"season_number", "3"},
                      {"episode_type", "bonus"},
                      {"explicit", "yes"}})
                  .status,
              303);
    TestDb db(server_.db_path());
    // The one episode made above is the only row, so no WHERE is needed. Without a row the id
    // would be empty and the form checks below would fail.
    const std::string id = db.scalar("SELECT id FROM episodes").value_or("");
    const std::string form = podcaster_.get("/episodes/edit?id=" + id).body;
    // The episode number is matched with its neighbouring attributes, which ties the 12 to that
    // very input.
    for (const std::string& shown : {std::string("name=\"episode_number\" class=\"nb-input blue\" "
                                                 "min=\"1\" step=\"1\" value=\"12\""),
                                     std::string("value=\"3\""),
                                     std::string("<option value=\"bonus\" selected>"),
                                     std::string("<option value=\"yes\" selected>")}) {
        EXPECT_NE(form.find(shown), std::string::npos) << shown;
    }

    struct Case {
        std::string field;
        std::string value;
        std::string message;
    };

    // The numbers cover zero, a word and a negative value; the last two cases are choices outside
    // the allowed list.
    for (const Case& c : std::vector<Case>{
             {"episode_number", "0", "Episode number must be a whole number from 1 up."},
             {"episode_number", "two", "Episode number must be a whole number from 1 up."},
             {"season_number", "-1", "Season must be a whole number from 1 up."},
             {"episode_type", "teaser", "Episode type must be full, trailer or bonus."},
             {"explicit", "maybe", "Explicit must be as the podcast, yes or no."}}) {
        // The bad value is the single extra field and everything else in the form is good, so the
        // message can come from nothing else.
        const Response refused =
            upload("/episodes/new", "other.mp3", samples::Mp3(1), {{c.field, c.value}});
        // A refusal answers 200 with the form page itself, while an accepted episode answers 303.
        EXPECT_EQ(refused.status, 200) << c.field << "=" << c.value;
        EXPECT_NE(refused.body.find("<div class=\"flash flash-error\">" + c.message + "</div>"),
                  std::string::npos)
            << c.field << "=" << c.value;
    }
    // The one row left is the episode from the start of the test: none of the five refused forms
    // stored anything.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM episodes"), "1");
}

// Separates a field that is absent from one that is sent empty. The owner's email survives a save
// that does not mention it, then goes when the form sends it blank.
TEST_F(DirectoryStories, AFormWithoutTheNewFieldsKeepsThemAndEmptyOnesLeaveTheFeed) {
    ASSERT_EQ(saveSettings({{"podcast_slug", "night"},
                            {"podcast_owner_email", "ada@example.org"},
                            {"podcast_copyright", "© Ada"}})
                  .header("Location"),
              "/?success=podcast+settings+saved");
    // An older form, or a script, that knows only the first fields.
    ASSERT_EQ(saveSettings({{"podcast_title", "Night"}}).header("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(feed("night")->text("/rss/channel/itunes:owner/itunes:email"), "ada@example.org");

    ASSERT_EQ(
        saveSettings({{"podcast_owner_email", ""}, {"podcast_copyright", " "}}).header("Location"),
        "/?success=podcast+settings+saved");
    const auto doc = feed("night");
    // Counting shows that the element is gone altogether; reading its text could not tell a
    // missing element from an empty one.
    EXPECT_EQ(doc->count("/rss/channel/itunes:owner"), 0);
    EXPECT_EQ(doc->count("/rss/channel/copyright"), 0);
    EXPECT_EQ(doc->count("/rss/channel/itunes:category"), 0);
    // No description or language was ever sent in this test, so the feed falls back to the title
    // "Night" and to en-us.
    EXPECT_EQ(doc->text("/rss/channel/description"), "Night");
    EXPECT_EQ(doc->text("/rss/channel/language"), "en-us");

    // A category outside the known list is refused, and the reason travels in the redirect address
    // with + for the space.
    EXPECT_EQ(saveSettings({{"podcast_category", "Knitting"}}).header("Location"),
              "/?error=unknown+category");
}

// The channel's guid must not follow the slug: the feed moves from /rss/night to /rss/day and
// keeps the same identity, so a directory can still recognise the show.
TEST_F(DirectoryStories, ThePodcastIdentityOutlivesANewSlug) {
    ASSERT_EQ(saveSettings({{"podcast_slug", "night"}}).header("Location"),
              "/?success=podcast+settings+saved");
    const std::string first = feed("night")->text("/rss/channel/*[local-name()='guid']");
    // Without this check, two missing guids would compare as equal and the test would pass for the
    // wrong reason.
    EXPECT_FALSE(first.empty());
    ASSERT_EQ(saveSettings({{"podcast_slug", "day"}}).header("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_EQ(feed("day")->text("/rss/channel/*[local-name()='guid']"), first);
}

// The type has to follow the bytes and not the file name: mislabelled.mp3 holds M4a audio and must
// be announced as audio/mp4, in the feed and by the file server alike.
TEST_F(DirectoryStories, AnEnclosureAnnouncesWhatTheFileServerSends) {
    ASSERT_EQ(saveSettings({{"podcast_slug", "night"}}).header("Location"),
              "/?success=podcast+settings+saved");

    struct Case {
        // Used both as the uploaded file's name and as the episode's title, so a feed item can be
        // matched to its case.
        std::string name;
        std::string bytes;
        std::string type;
        std::string duration;
    };

    // Newest first in the feed, so the cases are read back in reverse.
    const std::vector<Case> cases = {
        {"talk.m4a", samples::M4a(90), "audio/mp4", "90"},
        {"mislabelled.mp3", samples::M4a(30), "audio/mp4", "30"},
        {"voice.wav", samples::Wav(2), "audio/wav", "2"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Built by hand because upload() fixes the title and the date, and here each case needs
        // its own. No content type is passed for the audio either.
        Multipart form;
        // The dates run from 2026-07-01 to 2026-07-03, which makes each later case the newer
        // episode.
        form.field("title", cases[i].name)
            .field("published_at", "2026-07-0" + std::to_string(i + 1) + "T09:30")
            .file("audio_file", cases[i].name, cases[i].bytes);
        ASSERT_EQ(podcaster_.post_multipart("/episodes/new", form).status, 303) << cases[i].name;
    }
    const auto doc = feed("night");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // XPath counts from 1 and the newest comes first: with three cases, i = 0 is read from
        // item[3] and i = 2 from item[1].
        const std::string item = "/rss/channel/item[" + std::to_string(cases.size() - i) + "]";
        EXPECT_EQ(doc->text(item + "/title"), cases[i].name);
        EXPECT_EQ(doc->text(item + "/enclosure/@type"), cases[i].type) << cases[i].name;
        EXPECT_EQ(doc->text(item + "/itunes:duration"), cases[i].duration) << cases[i].name;
        expectEnclosureMatchesTheFile(*doc, item);
    }
}

// Podcast apps know an episode by its guid and would offer it again as new if that changed. The
// guid starts out as the first audio's URL and must stay so after the audio is replaced, although
// that URL is no longer the enclosure's.
TEST_F(DirectoryStories, NewAudioKeepsTheEpisodeGuid) {
    ASSERT_EQ(saveSettings({{"podcast_slug", "night"}}).header("Location"),
              "/?success=podcast+settings+saved");
    ASSERT_EQ(upload("/episodes/new", "first.mp3", samples::Mp3(5)).status, 303);
    const auto before = feed("night");
    const std::string guid = before->text("/rss/channel/item/guid");
    EXPECT_EQ(guid, before->text("/rss/channel/item/enclosure/@url"));

    TestDb db(server_.db_path());
    const std::string id = db.scalar("SELECT id FROM episodes").value_or("");
    // The title and date are the same as before, so the audio is the one thing this edit changes.
    ASSERT_EQ(upload("/episodes/edit?id=" + id, "second.m4a", samples::M4a(42)).status, 303);
    const auto after = feed("night");
    EXPECT_EQ(after->text("/rss/channel/item/guid"), guid);
    // Proves that the enclosure really moved to the new file; otherwise the unchanged guid above
    // would show nothing.
    EXPECT_NE(after->text("/rss/channel/item/enclosure/@url"), guid);
    EXPECT_EQ(after->text("/rss/channel/item/itunes:duration"), "42");
    expectEnclosureMatchesTheFile(*after, "/rss/channel/item");
}

// A cover with unsuitable dimensions is still accepted and saved; the dashboard adds a warning
// that names its size, and the warning goes once a 1400 by 1400 cover replaces it.
TEST_F(DirectoryStories, TheDashboardWarnsAboutACoverDirectoriesRefuse) {
    ASSERT_EQ(saveSettings({{"podcast_slug", "night"}}, "cover.png", samples::PngHeader(800, 600))
                  .header("Location"),
              "/?success=podcast+settings+saved");
    EXPECT_NE(podcaster_.get("/").body.find("this one is 800 × 600 pixels."), std::string::npos);
    // No text fields are sent, so this save changes the picture alone.
    ASSERT_EQ(saveSettings({}, "cover.jpg", samples::JpegHeader(1400, 1400)).header("Location"),
              "/?success=podcast+settings+saved");
    // Searches for the warning's class name and not its sentence, so a warning in other words
    // would be caught as well.
    EXPECT_EQ(podcaster_.get("/").body.find("cover-warning"), std::string::npos);
}

// A new database file at `path` made by `sql` alone, as another program would.
void createDatabase(const fs::path& path, const std::string& sql) {
    // The old file has to go first, or its tables would still be there when the new ones are
    // created. Removing a file that does not exist is no error.
    fs::remove(path);
    // An empty file is an empty SQLite database.
    std::ofstream{path};
    // `sql` may hold several statements in a row; the callers pass a whole schema, with or without
    // its inserts.
    TestDb(path).exec(sql);
}

// A database file from the first release, with a podcast and its episodes,
// in place of the one the server made.
void replaceWithOriginalDatabase(EchomillServer& server, std::string_view rows) {
    // The server has to let go of its database before the file is replaced. It is left stopped, so
    // the caller can add files first and then restart it, which is when the upgrade runs.
    server.stop();
    // The schema ends with a semicolon, so the insert statements can follow it directly.
    createDatabase(server.db_path(), std::string(kOriginalSchema) + std::string(rows));
}

// The three episodes are three different cases: One has its audio on disk, Two names a file that
// is missing, and Silent has no audio at all. Feed, stored sizes and stored guids are checked for
// each of them.
TEST(DatabaseUpgrade, AnOriginalDatabaseIsUpgradedAndItsFeedKeepsItsGuids) {
    // No sign-up is needed here, since the user comes with the replaced database. The episodes
    // refer to user 1, the first id in a fresh table.
    EchomillServer server({.env = {{"ECHOMILL_LINK", std::string(kLink)}}});
    replaceWithOriginalDatabase(
        server,
        "INSERT INTO users (email, password_hash, podcast_title, podcast_slug) "
        "VALUES ('ada@example.com', 'x', 'Old Show', 'old');"
        "INSERT INTO episodes (user_id, title, audio_path, published_at) VALUES "
        "(1, 'One', 'audio/1_one.mp3', '2026-07-01 09:30:00 +0000 UTC'),"
        "(1, 'Two', 'audio/2_two.m4a', '2026-07-02 09:30:00 +0000 UTC'),"
        "(1, 'Silent', '', '2026-07-03 09:30:00 +0000 UTC');");
    // Written before the restart, so the file is already there when the server looks for it.
    // Nothing is written for Two.
    WriteFile(server.upload_dir() / "audio/1_one.mp3", samples::Mp3(3));
    ASSERT_TRUE(server.restart());

    const Response response = server.get("/rss/old");
    ASSERT_EQ(response.status, 200) << response;
    const auto doc = ParseFeed(response.body);
    // The guids the first release wrote: the audio URLs.
    EXPECT_EQ(doc->texts("/rss/channel/item/guid"),
              (std::vector<std::string>{"",
                                        std::string(kLink) + "/uploads/audio/2_two.m4a",
                                        std::string(kLink) + "/uploads/audio/1_one.mp3"}));
    // Size and type from the file on disk; a missing file announces no length.
    EXPECT_EQ(doc->text("/rss/channel/item[3]/enclosure/@length"),
              std::to_string(samples::Mp3(3).size()));
    // Two is the middle item in both orders. With no file to read, its type can still be told as
    // audio/mp4, but its size cannot.
    EXPECT_EQ(doc->count("/rss/channel/item[2]/enclosure/@length"), 0);
    EXPECT_EQ(doc->text("/rss/channel/item[2]/enclosure/@type"), "audio/mp4");
    EXPECT_FALSE(doc->text("/rss/channel/*[local-name()='guid']").empty());

    TestDb db(server.db_path());
    // user_version is a number SQLite keeps in the database file, and it is 0 until someone sets
    // it. The failed upgrade below expects the same 13 in its message, so the two change together.
    EXPECT_EQ(db.scalar("PRAGMA user_version"), "13");
    // The size of a file that is there is kept once, beside serving; a
    // missing one stays open.
    const std::vector<std::vector<std::string>> kept = {
        {std::to_string(samples::Mp3(3).size()), "audio/mpeg"}, {"", ""}, {"", ""}};
    // The sizes are filled in while the server is already answering, so the test asks every 20 ms
    // for at most 10 seconds. The steady clock keeps that limit right even if the system time is
    // changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db.rows("SELECT audio_size, audio_type FROM episodes ORDER BY id") != kept &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more outside the loop, so running out of time becomes a failure that prints the
    // rows found.
    EXPECT_EQ(db.rows("SELECT audio_size, audio_type FROM episodes ORDER BY id"), kept);
    // Ordered by id, so One comes first here, the reverse of the feed. Silent had no audio URL to
    // take over, and its guid stays empty.
    EXPECT_EQ(
        db.rows("SELECT guid FROM episodes ORDER BY id"),
        (std::vector<std::vector<std::string>>{{std::string(kLink) + "/uploads/audio/1_one.mp3"},
                                               {std::string(kLink) + "/uploads/audio/2_two.m4a"},
                                               {""}}));

    // A second start has nothing to upgrade and serves the same feed.
    ASSERT_TRUE(server.restart());
    // The first body may have been written before the sizes were stored, so this also shows that
    // measured and stored values give the same feed, byte for byte.
    EXPECT_EQ(server.get("/rss/old").body, response.body);
}

// An upgrade that cannot finish must stop the server with exit code 1, give the reason in the log
// and leave the database file as it was, byte for byte.
TEST(DatabaseUpgrade, AFailedUpgradeStopsTheServerAndLeavesTheFileAsItWas) {
    EchomillServer server({.env = {}, .expect_ready = false});
    server.stop();
    // "users" is a view another tool made: no column can be added to it.
    createDatabase(server.db_path(),
                   "CREATE TABLE people (id INTEGER PRIMARY KEY, email TEXT);"
                   "CREATE VIEW users AS SELECT id, email FROM people;"
                   "CREATE TABLE episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, "
                   "title TEXT NOT NULL, published_at DATETIME, created_at DATETIME);");
    // Taken after the file is built and before the restart, so any change found later comes from
    // the server.
    const std::string before = ReadFile(server.db_path());
    ASSERT_FALSE(before.empty());
    EXPECT_FALSE(server.restart());
    EXPECT_EQ(server.wait_exit(), 1);
    // The text is matched up to the last colon, because the database's own reason follows it.
    EXPECT_NE(server.log().find("failed to open database: schema upgrade from version 0 to 13 "
                                "failed, database left unchanged: "),
              std::string::npos)
        << server.log();
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
    // files.
    EXPECT_TRUE(ReadFile(server.db_path()) == before) << "the database file changed";
}

} // namespace
} // namespace itest
