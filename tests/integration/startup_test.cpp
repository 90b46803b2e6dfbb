// Start-up: configuration from the environment, the listening line, and the
// ways starting can fail.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace itest {
namespace {

// Each test launches a server with a chosen environment, then judges it by the files in its
// directory, its log and its answers to requests. Starts that should succeed are checked with
// ready() before anything else is asked of the server. Starts meant to fail pass expect_ready =
// false, wait for exit status 1 and look for the reason in the log. Tests that need a feed write
// its rows straight into the server's database once it is up, then read the configured base URL
// back out of the XML.
const std::regex kTimestamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// A podcast with one episode, so that the feed shows the base URL twice.
void writePodcast(EchomillServer& server, std::string_view slug) {
    TestDb db(server.db_path());
    // The user goes in first because the episode row needs the id this returns.
    const auto user = db.insert_user({.email = "host@example.com",
                                      .password_hash = "x",
                                      .podcast_title = "Start",
                                      .podcast_slug = std::string(slug),
                                      .podcast_image = "",
                                      .podcast_author = ""});
    // Only the row is written, not the audio file. The feed is built from the path alone, so tests
    // that fetch the audio store the file themselves.
    db.insert_episode({.user_id = user,
                       .title = "One",
                       .description = "",
                       .audio_path = "audio/1_one.mp3",
                       .image_path = "",
                       .published_at = "2026-07-08 09:30:00 +0000 UTC"});
}

TEST(Startup, WithoutConfigurationUsesTheWorkingDirectoryAndThePortsLocalBaseURL) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(std::filesystem::exists(server.dir() / "echomill.db"));
    // Media directories are made when the first file is stored, not before.
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "uploads"));

    writePodcast(server, "start");
    const Response feed = server.get("/rss/start");
    ASSERT_EQ(feed.status, 200) << feed;
    const auto doc = ParseFeed(feed.body);
    const std::string link = "http://localhost:" + std::to_string(server.port());
    EXPECT_EQ(doc->text("/rss/channel/link"), link);
    EXPECT_EQ(doc->text("/rss/channel/item/enclosure/@url"), link + "/uploads/audio/1_one.mp3");
}

TEST(Startup, EmptyVariablesTakeTheDefaults) {
    // These variables are set but hold nothing, which has to act the same as leaving them out.
    EchomillServer server(
        {.env = {{"ECHOMILL_DB", ""}, {"ECHOMILL_UPLOAD_DIR", ""}, {"ECHOMILL_LINK", ""}}});
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(std::filesystem::exists(server.dir() / "echomill.db"));

    writePodcast(server, "start");
    // Placing the file under "uploads" and fetching it over HTTP shows that the empty directory
    // setting fell back to that name.
    WriteFile(server.dir() / "uploads" / "audio" / "1_one.mp3", "ID3 bytes");
    EXPECT_EQ(server.get("/uploads/audio/1_one.mp3").body, "ID3 bytes");
    const auto doc = ParseFeed(server.get("/rss/start").body);
    EXPECT_EQ(doc->text("/rss/channel/link"), "http://localhost:" + std::to_string(server.port()));
}

TEST(Startup, ABindHostIsListenedOnAndNamedInTheListeningLine) {
    EchomillServer server({.env = {{"ECHOMILL_HOST", "127.0.0.1"}}});
    ASSERT_TRUE(server.ready()) << server.log();
    const auto lines = server.log_lines();
    ASSERT_FALSE(lines.empty());
    // Only the end of the line is compared, since the timestamp before it changes with each run.
    EXPECT_TRUE(lines.front().ends_with("Echomill listening on http://127.0.0.1:" +
                                        std::to_string(server.port())))
        << lines.front();
    EXPECT_EQ(server.get("/static/auth.css").status, 200);
}

TEST(Startup, ABindHostThatIsNotThisMachinesIsFatal) {
    // 192.0.2.0/24 is reserved for documentation: no machine holds it.
    EchomillServer server({.env = {{"ECHOMILL_HOST", "192.0.2.1"}}, .expect_ready = false});
    EXPECT_EQ(server.wait_exit(), 1);
    // The text stops at the colon because the port after it differs from run to run.
    EXPECT_NE(server.log().find("listen tcp 192.0.2.1:"), std::string::npos) << server.log();
}

TEST(Startup, TheListeningLineNamesThePortWithATimestamp) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    const auto lines = server.log_lines();
    ASSERT_FALSE(lines.empty());
    const std::regex line(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Echomill listening on http://0\.0\.0\.0:)" +
        std::to_string(server.port()));
    // regex_match has to cover the whole line, so text before the timestamp or after the port
    // fails too.
    EXPECT_TRUE(std::regex_match(lines.front(), line)) << lines.front();
    EXPECT_EQ(lines.size(), 1U) << "requests are not logged and nothing else is";
}

TEST(Startup, WithoutPortListensOn8080) {
    // This test can't choose another port, so a machine already using 8080 skips it.
    if (!PortIsFree(8080)) {
        GTEST_SKIP() << "port 8080 is in use on this machine";
    }
    // With expect_ready off, the test itself decides below whether a failed start is a skip or a
    // failure.
    EchomillServer server({.env = {}, .pick_port = false, .expect_ready = false});
    // The port may be taken between the check above and the server's own bind. Only a log that
    // says "in use" is excused; other failed starts reach the assertion below.
    if (!server.ready() && server.log().find("in use") != std::string::npos) {
        GTEST_SKIP() << "another process took port 8080 meanwhile";
    }
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_EQ(server.port(), 8080);
    const auto lines = server.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().ends_with("Echomill listening on http://0.0.0.0:8080"))
        << lines.front();
    EXPECT_EQ(server.get("/static/auth.css").status, 200);
}

TEST(Startup, ConfiguredPathsAndLinkAreUsedVerbatim) {
    // The relative paths are resolved against the server's working directory, which is why the
    // files are looked for under server.dir().
    EchomillServer server({.env = {{"ECHOMILL_DB", "data.sqlite"},
                                   {"ECHOMILL_UPLOAD_DIR", "media"},
                                   {"ECHOMILL_LINK", "https://pods.example.org/base"}}});
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(std::filesystem::exists(server.dir() / "data.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "echomill.db"));
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "media"));

    writePodcast(server, "verbatim");
    WriteFile(server.dir() / "media" / "audio" / "1_one.mp3", "media bytes");
    // The public path stays "/uploads/" whatever the directory on disk is called, so feed
    // addresses don't depend on that setting.
    EXPECT_EQ(server.get("/uploads/audio/1_one.mp3").body, "media bytes");

    const auto doc = ParseFeed(server.get("/rss/verbatim").body);
    EXPECT_EQ(doc->text("/rss/channel/link"), "https://pods.example.org/base");
    // The link's own path, "/base", is kept in front of "/uploads/", as a server behind a path
    // prefix needs.
    EXPECT_EQ(doc->text("/rss/channel/item/enclosure/@url"),
              "https://pods.example.org/base/uploads/audio/1_one.mp3");
}

TEST(Startup, ALinkWithATrailingSlashDoublesTheSlashInBuiltAddresses) {
    EchomillServer server({.env = {{"ECHOMILL_LINK", "http://pods.example/"}}});
    ASSERT_TRUE(server.ready());
    writePodcast(server, "slashy");
    const auto doc = ParseFeed(server.get("/rss/slashy").body);
    EXPECT_EQ(doc->text("/rss/channel/link"), "http://pods.example/");
    EXPECT_EQ(doc->text("/rss/channel/item/enclosure/@url"),
              "http://pods.example//uploads/audio/1_one.mp3");
    // The guid is the same address as the enclosure. Podcast apps recognise episodes by guid, so
    // tidying the slash would make old episodes look new to subscribers.
    EXPECT_EQ(doc->text("/rss/channel/item/guid"), "http://pods.example//uploads/audio/1_one.mp3");
}

TEST(Startup, RestartingOnTheSameDatabaseKeepsAccountsAndRows) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    Browser browser(server);
    ASSERT_TRUE(browser.sign_up("keeper@example.com", "long memory"));
    writePodcast(server, "kept");

    ASSERT_TRUE(server.restart());
    // A new browser holds no session cookie, so this sign-in has to be checked against the account
    // stored on disk.
    Browser after(server);
    EXPECT_TRUE(after.sign_in("keeper@example.com", "long memory"));
    const Response feed = server.get("/rss/kept");
    ASSERT_EQ(feed.status, 200) << feed;
    EXPECT_EQ(ParseFeed(feed.body)->texts("/rss/channel/item/title"),
              std::vector<std::string>{"One"});
    TestDb db(server.db_path());
    // One user came from the sign-up form and one from writePodcast; a restart neither drops nor
    // repeats them.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "2");
}

TEST(Startup, ADatabaseInAMissingDirectoryIsFatal) {
    EchomillServer server(
        {.env = {{"ECHOMILL_DB", "no/such/dir/echomill.db"}}, .expect_ready = false});
    EXPECT_EQ(server.wait_exit(), 1);
    const auto lines = server.log_lines();
    // A single line means the failure came before the listening line, unlike the port failures in
    // the next test.
    ASSERT_EQ(lines.size(), 1U) << server.log();
    EXPECT_TRUE(std::regex_search(lines.front(), kTimestamp)) << lines.front();
    EXPECT_NE(lines.front().find("failed to open database: "), std::string::npos) << lines.front();
    EXPECT_EQ(server.log().find("listening"), std::string::npos);
}

TEST(Startup, ServingFailuresComeAfterTheListeningLine) {
    // Something else holds this port for the whole test.
    const int busy_port = FreePort();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(busy_port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    struct Case {
        std::string port;
        std::string why;
    };

    // One value can't be parsed, one is above the highest port, 65535, and one is valid but taken.
    // All three have to fail in the same way.
    const std::vector<Case> cases = {
        {"notaport", "not a number"},
        {"99999", "out of range"},
        {std::to_string(busy_port), "already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PORT=" + c.port + " (" + c.why + ")");
        EchomillServer server({.env = {{"PORT", c.port}}, .expect_ready = false});
        EXPECT_EQ(server.wait_exit(), 1);
        const auto lines = server.log_lines();
        // Exactly two lines are expected, in this order: the listening line, then the error.
        ASSERT_EQ(lines.size(), 2U) << server.log();
        // The PORT value is repeated as text before it is parsed, so even "notaport" appears in
        // the address.
        EXPECT_TRUE(lines[0].ends_with("Echomill listening on http://0.0.0.0:" + c.port))
            << lines[0];
        EXPECT_TRUE(std::regex_search(lines[1], kTimestamp)) << lines[1];
        // A timestamp such as "2026/07/08 09:30:00 " is 10 + 1 + 8 + 1 = 20 characters, so a
        // longer line has a message after it.
        EXPECT_GT(lines[1].size(), 20U) << "the error's text follows the time";
    }
    ::close(holder);
}

} // namespace
} // namespace itest

namespace itest {
namespace {

// The feed cache's budget is whole mebibytes; anything else stops the start
// with the variable's name rather than run with a budget nobody chose.
// A limit on uploads is whole megabytes from 1 up: a typo never runs
// without the limit that was meant.
TEST(Startup, UploadLimitsAreWholeMegabytesOrTheStartFails) {
    for (const std::string variable : {"ECHOMILL_MAX_UPLOAD_MB", "ECHOMILL_QUOTA_MB"}) {
        // The values cover a word, zero, a sign, a fraction, a unit suffix and a number too large
        // for 64 bits. Parsing that stopped at the first non-digit would wrongly accept "1.5" as 1
        // and "200MB" as 200.
        for (const std::string bad : {"lots", "0", "-1", "1.5", "200MB", "99999999999999999999"}) {
            SCOPED_TRACE(variable + "=" + bad);
            EchomillServer server({.env = {{variable, bad}}, .expect_ready = false});
            EXPECT_EQ(server.wait_exit(), 1);
            // The message names both the variable and the rejected value, so whoever runs the
            // server can see which setting to correct.
            EXPECT_NE(
                server.log().find(variable + ": not a whole number of megabytes from 1 up: " + bad),
                std::string::npos)
                << server.log();
        }
    }
}

TEST(Startup, AFeedCacheBudgetIsWholeMebibytesOrTheStartFails) {
    // Zero is missing from this list because it is a valid budget here, unlike for the upload
    // limits. It is tried on its own below.
    for (const std::string bad : {"lots", "-1", "1.5", "256MB", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EchomillServer server({.env = {{"ECHOMILL_FEED_CACHE_MB", bad}}, .expect_ready = false});
        EXPECT_EQ(server.wait_exit(), 1);
        EXPECT_NE(
            server.log().find("ECHOMILL_FEED_CACHE_MB: not a whole number of mebibytes: " + bad),
            std::string::npos)
            << server.log();
    }
    // No budget at all still serves every feed, built each time.
    EchomillServer server({.env = {{"ECHOMILL_FEED_CACHE_MB", "0"}}});
    ASSERT_TRUE(server.ready()) << server.log();
    writePodcast(server, "unkept");
    // The feed is asked for twice, since a second request is where a kept copy would otherwise be
    // used.
    for (int i = 0; i < 2; ++i) {
        const Response feed = server.get("/rss/unkept");
        ASSERT_EQ(feed.status, 200) << feed;
        EXPECT_EQ(ParseFeed(feed.body)->texts("/rss/channel/item/title"),
                  std::vector<std::string>{"One"});
    }
}

// The download counts live beside the database, made at the first start
// and kept across restarts.
TEST(Startup, TheDownloadCountsFileIsMadeBesideTheDatabaseAndKept) {
    EchomillServer server({.env = {{"ECHOMILL_DB", "data.sqlite"}}});
    ASSERT_TRUE(server.ready());
    // The name is derived from the database's: ".stats" goes in before the extension, so
    // "data.sqlite" gives "data.stats.sqlite".
    ASSERT_TRUE(std::filesystem::exists(server.dir() / "data.stats.sqlite"));
    // The row is written through a temporary that ends with this statement, before the restart.
    // Finding it afterwards shows that the server reopened the file rather than making a new one.
    TestDb(server.stats_db_path())
        .exec("INSERT INTO podcast_listeners (user_id, day, listeners) "
              "VALUES (1, '2026-12-20', 3)");
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(TestDb(server.stats_db_path()).scalar("SELECT listeners FROM podcast_listeners"),
              "3");
    // sqlite_master lists a database's tables, so a count of 0 shows that the listeners table was
    // not made in the main database as well.
    EXPECT_EQ(TestDb(server.db_path())
                  .scalar("SELECT count(*) FROM sqlite_master WHERE name = 'podcast_listeners'"),
              "0");
}

} // namespace
} // namespace itest
