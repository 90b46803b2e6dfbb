// Download statistics through the real binary: players fetch episodes with
// ranges, probes, HEAD and bots; the podcaster reads the counts on the
// statistics page and in the export; the database never learns who listened.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <future>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace itest {
namespace {

// SetUp signs the podcaster up with this password. The next constant is the length of each file
// addEpisode writes, and the byte ranges in the tests are worked out against it.
constexpr std::string_view kPassword = "correct horse";
constexpr std::size_t kAudioSize = 300'000;

// The date is cut from the system clock in UTC, with no local time zone applied, because it has to
// equal the date the server writes in its export and on its page. A date such as 2026-01-01 takes
// 10 characters and a terminator, well inside the buffer.
std::string today() {
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day date{now};
    char text[16];
    std::snprintf(text,
                  sizeof text,
                  "%04d-%02u-%02u",
                  static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return text;
}

// Each test gets its own server, one signed-up podcaster and one episode with audio on disk.
// Listeners are played by fetch, which talks to the server directly, while the podcaster's browser
// reads the results. The server is declared before the browser because the browser is built from
// it, and members are destroyed in reverse order.
class StatisticsTest : public ::testing::Test {
protected:
    // The options are a parameter so that a derived fixture can start the same server with another
    // environment.
    explicit StatisticsTest(ServerOptions options = {})
        : server_(std::move(options))
        , podcaster_(server_) {}

    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without an
        // account.
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", kPassword));
        TestDb db(server_.db_path());
        // The optional is dereferenced unchecked, which relies on the sign-up above having stored
        // the row.
        user_id_ = std::stoll(*db.scalar("SELECT id FROM users WHERE email = 'ada@example.com'"));
        // The comma and the quotes in the title force the export to quote and escape the field;
        // line() spells out the expected result.
        episode_id_ = addEpisode(db, user_id_, "Pilot, \"the\" first", "audio/1_pilot.mp3");
    }

    std::int64_t
    addEpisode(TestDb& db, std::int64_t user, std::string title, const std::string& path) {
        // The same relative path goes to the file under the upload directory and into the row, so
        // the two must stay in step. Every call uses the same seed and so writes the same bytes.
        // The row says nothing of the audio's size or duration.
        WriteFile(server_.upload_dir() / path, RandomBytes(kAudioSize, 3));
        return db.insert_episode({.user_id = user,
                                  .title = std::move(title),
                                  .description = "",
                                  .audio_path = path,
                                  .image_path = "",
                                  .published_at = "2026-01-01 00:00:00 +0000 UTC"});
    }

    // Plays one listener's request for the pilot episode. It goes through the server object and
    // not the podcaster's browser, so it carries no session unless `extra` holds one. An empty
    // agent or range means that fetch adds no such header.
    Response fetch(std::string_view method,
                   std::string_view agent,
                   std::string_view range = "",
                   Headers extra = {}) {
        Request request{.method = std::string(method),
                        .target = "/uploads/audio/1_pilot.mp3",
                        .headers = std::move(extra),
                        .body = ""};
        if (!agent.empty()) {
            request.headers.add("User-Agent", std::string(agent));
        }
        if (!range.empty()) {
            request.headers.add("Range", std::string(range));
        }
        Response response = server_.request(request);
        // Both a whole answer and a partial one are fine here; a test that cares which one it got
        // checks the returned response itself.
        EXPECT_TRUE(response.status == 200 || response.status == 206) << response;
        return response;
    }

    // The export, from a server that may take a moment to hand the last
    // answer to the counter: asked again until `wanted` appears or time is up.
    std::string exportUntil(std::string_view wanted) {
        std::string body;
        const auto deadline = Clock::now() + kDefaultTimeout;
        // The body is asked for at least once, and the last one is returned even when time runs
        // out, so the caller's comparison shows what the export really held. Callers compare the
        // whole body, since finding `wanted` would not rule out extra rows.
        do {
            const Response csv = podcaster_.get("/stats.csv");
            EXPECT_EQ(csv.status, 200) << csv;
            body = csv.body;
        } while (body.find(wanted) == std::string::npos && Clock::now() < deadline);
        return body;
    }

    // The row the export should hold for the pilot today. For episode 1 with two downloads it ends
    // in 1,"Pilot, ""the"" first",2 and a CRLF: the title is quoted and its inner quotes doubled.
    // The line ending matters to exportUntil, since without it a count of 1 would also match 12.
    std::string line(std::int64_t downloads) const {
        return today() + "," + std::to_string(episode_id_) + ",\"Pilot, \"\"the\"\" first\"," +
               std::to_string(downloads) + "\r\n";
    }

    EchomillServer server_;
    Browser podcaster_;
    std::int64_t user_id_ = 0;
    std::int64_t episode_id_ = 0;
};

// Follows one listener from a two-byte probe to the whole file. The first two ranges and the
// overlapping third cover bytes 0 to 199,999, which is 200,000 of 300,000, and the HEAD request
// brings no audio.
TEST_F(StatisticsTest, RangedFetchesOfOneListenerAreOneDownload) {
    fetch("GET", "AntennaPod/3.2.0", "bytes=0-1");
    fetch("GET", "AntennaPod/3.2.0", "bytes=0-99999");
    fetch("GET", "AntennaPod/3.2.0", "bytes=50000-199999");
    fetch("HEAD", "AntennaPod/3.2.0");
    EXPECT_EQ(podcaster_.get("/stats.csv").body, "date,episode_id,episode_title,downloads\r\n")
        << "not the whole file yet: the length of the audio is unknown";
    // Brings the missing last 100,000 bytes, so the pieces now add up to the whole file. The full
    // fetch after it comes from the same listener on the same day and must leave the count at one.
    fetch("GET", "AntennaPod/3.2.0", "bytes=200000-");
    fetch("GET", "AntennaPod/3.2.0");
    EXPECT_EQ(exportUntil(line(1)), "date,episode_id,episode_title,downloads\r\n" + line(1));

    const Response page = podcaster_.get("/stats");
    ASSERT_EQ(page.status, 200) << page;
    EXPECT_NE(page.body.find(R"(<span class="figure" id="downloads-90">1</span>)"),
              std::string::npos);
    EXPECT_NE(page.body.find("<th scope=\"row\">AntennaPod</th><td>1</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<svg class=\"sparkline\""), std::string::npos);
    EXPECT_NE(page.body.find("<svg class=\"daily-chart\""), std::string::npos);
}

// All four requests come from the same address, so only the User-Agent can tell them apart. The
// two apps make two downloads; the crawler and the request without an agent make two bot hits,
// which must stay out of the export.
TEST_F(StatisticsTest, TwoAppsOnOneAddressAreTwoListenersAndBotsAreCountedApart) {
    fetch("GET", "AntennaPod/3.2.0");
    fetch("GET", "Overcast/3.0 (+http://overcast.fm/; iOS podcast app)");
    fetch("GET", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)");
    fetch("GET", "");
    EXPECT_EQ(exportUntil(line(2)), "date,episode_id,episode_title,downloads\r\n" + line(2));
    const Response page = podcaster_.get("/stats");
    EXPECT_NE(page.body.find(R"(<span class="figure" id="bot-hits-90">2</span>)"),
              std::string::npos)
        << page.body;
    // Today's row must show 2 in both of its number columns. The date can go into the pattern
    // unescaped because it holds just digits and hyphens.
    const std::regex listeners("<tr><th scope=\"row\">" + today() +
                               "</th><td>2</td><td>2</td></tr>");
    EXPECT_TRUE(std::regex_search(page.body, listeners)) << page.body;
}

// Uses the curl program as the client, so it has to be installed where the tests run. Each range
// is fetched by a separate process on its own connection, 150,000 bytes at a time, and the two
// halves must still add up to one download.
TEST_F(StatisticsTest, CurlWithRangesIsCountedUnderTheAppItNames) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server_.port()) + "/uploads/audio/1_pilot.mp3";
    for (const char* range : {"0-149999", "150000-"}) {
        // With -f curl exits non-zero on an HTTP error, which the assertion on the exit status
        // then catches; -A sends the app's name in place of curl's own.
        const std::string command = "curl -sf -o /dev/null -A 'Podcast Addict/v5' -r " +
                                    std::string(range) + " '" + url + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    EXPECT_EQ(exportUntil(line(1)), "date,episode_id,episode_title,downloads\r\n" + line(1));
    EXPECT_NE(podcaster_.get("/stats").body.find("<th scope=\"row\">Podcast Addict</th><td>1</td>"),
              std::string::npos);
}

// The public page's player and the embed on another site fetch the file as
// a browser's media element does: open-ended ranges, a Referer, no Origin.
// By the same rules as any app, under the browser's name.
TEST_F(StatisticsTest, PlaysFromTheWebPlayerAndTheEmbedAreDownloadsUnderTheirBrowser) {
    // Chrome's agent string also contains "Safari", so the page has to prefer the Chrome token to
    // show the name checked below.
    constexpr std::string_view kChrome =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/124.0.0.0 Safari/537.36";
    constexpr std::string_view kFirefox =
        "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";
    const Response played =
        fetch("GET",
              kChrome,
              "bytes=0-",
              {{"Referer", "http://127.0.0.1:" + std::to_string(server_.port()) + "/p/show/1"},
               {"Accept-Encoding", "identity;q=1, *;q=0"}});
    // An open-ended range from byte 0 covers the whole file, yet the answer is still a partial
    // one. The cross-origin header is expected although fetch added no Origin to the request.
    EXPECT_EQ(played.status, 206);
    EXPECT_EQ(played.header("Access-Control-Allow-Origin"), "*");
    // The embed on a blog, played in another browser.
    fetch("GET", kFirefox, "bytes=0-", {{"Referer", "https://blog.example/post"}});
    EXPECT_EQ(exportUntil(line(2)), "date,episode_id,episode_title,downloads\r\n" + line(2));
    const Response page = podcaster_.get("/stats");
    EXPECT_NE(page.body.find("<th scope=\"row\">Chrome</th><td>1</td>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<th scope=\"row\">Firefox</th><td>1</td>"), std::string::npos);
}

TEST_F(StatisticsTest, EachPodcasterExportsOnlyTheirOwnEpisodes) {
    fetch("GET", "AntennaPod/3.2.0");
    // Waits until the download is in the first podcaster's export, so the empty export checked
    // next can't be explained by a count that has not arrived yet.
    EXPECT_EQ(exportUntil(line(1)), "date,episode_id,episode_title,downloads\r\n" + line(1));

    Browser other(server_);
    ASSERT_TRUE(other.sign_up("grace@example.com", "another horse"));
    const Response theirs = other.get("/stats.csv");
    EXPECT_EQ(theirs.status, 200) << theirs;
    EXPECT_EQ(theirs.body, "date,episode_id,episode_title,downloads\r\n");
    EXPECT_EQ(theirs.header("Content-Type"), "text/csv; charset=utf-8; header=present");

    // Asked without a session cookie, the export redirects to the sign-in page.
    const Response anonymous = server_.get("/stats.csv");
    EXPECT_EQ(anonymous.status, 303) << anonymous;
    EXPECT_EQ(anonymous.header("Location"), "/signin");
}

// Another program's write transaction, as a backup or the sqlite3 shell
// holds one: the pages say to come back, not that something broke.
TEST_F(StatisticsTest, AHeldDatabaseMakesBothPagesUnavailableUntilItIsReleased) {
    // A ceiling, not a measure: the page waits out the counter's sync and
    // the store's busy time-out, several times as long in a sanitizer build.
    constexpr auto kPastBusyTimeout = std::chrono::seconds(60);
    const Headers cookie{{"Cookie", "session=" + podcaster_.cookie("session").value_or("")}};
    {
        // The lock lives as long as this connection. Nothing commits: closing it at the end of the
        // block rolls the transaction back, which is what frees the database for the two requests
        // after it.
        TestDb held(server_.db_path());
        held.exec("BEGIN EXCLUSIVE");
        // Both at once: each waits out the time-outs on its own.
        const auto ask = [&](const char* target) {
            // `target` is captured by value because it is a parameter of the outer lambda, which
            // has returned by the time the thread runs. The other captures are references to
            // locals that outlive both futures. The async policy gives each request its own
            // thread.
            return std::async(std::launch::async, [&, target] {
                return server_.request(
                    {.method = "GET", .target = target, .headers = cookie, .body = ""},
                    kPastBusyTimeout);
            });
        };
        std::future<Response> page = ask("/stats");
        std::future<Response> csv = ask("/stats.csv");
        // Both answers are collected before the loop body runs and while the lock is still held.
        for (Response response : {page.get(), csv.get()}) {
            EXPECT_EQ(response.status, 503) << response;
            EXPECT_EQ(response.header("Retry-After"), "5");
            EXPECT_EQ(response.body, "service unavailable, try again\n");
        }
    }
    EXPECT_EQ(podcaster_.get("/stats").status, 200);
    EXPECT_EQ(podcaster_.get("/stats.csv").status, 200);
}

// A player that hangs up after `keep` bytes of a whole-file request, with a
// receive buffer so small that the kernel cannot take much more on its behalf.
void hangUpAfter(int port, std::string_view target, std::size_t keep) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    // The buffer is set before connecting because TCP settles the window scaling during the
    // handshake.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + std::string(target) +
                                " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: AntennaPod/3.2.0\r\n"
                                "Range: bytes=0-\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::size_t got = 0;
    char buffer[4096];
    // The count includes the response's headers and may overshoot by less than one buffer: with
    // `keep` at 51,200 the loop stops somewhere from 51,200 to 55,295 bytes.
    while (got < keep) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::close(fd); // unread data makes this a reset, as when a player is closed
}

TEST_F(StatisticsTest, AMinuteOfAudioIsADownloadAndAnAbortedFetchIsNot) {
    constexpr std::size_t kLongSize = 20'000'000;
    // 1000 seconds of audio: a minute is 1,200,000 bytes.
    TestDb db(server_.db_path());
    WriteFile(server_.upload_dir() / "audio/2_long.mp3", RandomBytes(kLongSize, 5));
    const std::int64_t long_id =
        db.insert_episode({.user_id = user_id_,
                           .title = "Long",
                           .description = "",
                           .audio_path = "audio/2_long.mp3",
                           .image_path = "",
                           .published_at = "2026-01-01 00:00:00 +0000 UTC"});
    // insert_episode has no fields for size and duration, so they are set here. The server needs
    // both to turn a minute into bytes.
    db.exec("UPDATE episodes SET audio_size = 20000000, audio_duration = 1000 WHERE id = " +
            std::to_string(long_id));
    const std::string target = "/uploads/audio/2_long.mp3";

    hangUpAfter(server_.port(), target, 50 * 1024);
    // Bytes 0 to 1,199,998 are 1,199,999 bytes, one short of a minute. The agent differs from the
    // one in hangUpAfter, so this listener's bytes are separate from the aborted fetch.
    Request almost{.method = "GET",
                   .target = target,
                   .headers = {{"User-Agent", "Overcast/3.0"}, {"Range", "bytes=0-1199998"}},
                   .body = ""};
    ASSERT_EQ(server_.request(almost).status, 206);
    const std::string none = "date,episode_id,episode_title,downloads\r\n";
    EXPECT_EQ(podcaster_.get("/stats.csv").body, none);

    // A single byte, number 1,199,999, completes the 1,200,000 for the same listener. The count
    // must then be exactly one, with nothing added for the listener who hung up.
    Request minute{.method = "GET",
                   .target = target,
                   .headers = {{"User-Agent", "Overcast/3.0"}, {"Range", "bytes=1199999-1199999"}},
                   .body = ""};
    ASSERT_EQ(server_.request(minute).status, 206);
    // This title has no comma or quote, so it appears unquoted, unlike the pilot's.
    const std::string counted = today() + "," + std::to_string(long_id) + ",Long,1\r\n";
    EXPECT_EQ(exportUntil(counted), none + counted);
}

TEST_F(StatisticsTest, AGracefulStopWritesTheLastCounts) {
    fetch("GET", "AntennaPod/3.2.0");
    // No page asked for fresh numbers and the next timed write is seconds
    // away: only the stop itself can have written this download.
    ASSERT_EQ(::kill(server_.pid(), SIGTERM), 0);
    // The exit has to be awaited before the database is opened, since the last write happens
    // during the shutdown.
    ASSERT_EQ(server_.wait_exit(), 0) << server_.log();
    TestDb db(server_.stats_db_path());
    // With no rows SUM yields NULL, which scalar returns as an empty string, so a lost download
    // fails the comparison.
    EXPECT_EQ(db.scalar("SELECT SUM(downloads) FROM episode_downloads"), "1");
}

// Names the loopback address as a proxy, so the test itself can act as the front and say in
// X-Forwarded-For who is listening.
class BehindAFrontTest : public StatisticsTest {
protected:
    BehindAFrontTest()
        : StatisticsTest(ServerOptions{.env = {{"ECHOMILL_TRUSTED_PROXIES", "127.0.0.1"}}}) {}
};

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

TEST_F(BehindAFrontTest, ListenersAreToldApartByTheFrontsHeaderAndNeverStored) {
    // Agent and connection address are the same in both fetches, so the forwarded address is the
    // one thing that makes them two listeners.
    fetch("GET", "AntennaPod/3.2.0 (marker-7f3a)", "", {{"X-Forwarded-For", "203.0.113.77"}});
    fetch("GET", "AntennaPod/3.2.0 (marker-7f3a)", "", {{"X-Forwarded-For", "198.51.100.23"}});
    EXPECT_EQ(exportUntil(line(2)), "date,episode_id,episode_title,downloads\r\n" + line(2));

    // Every file SQLite keeps beside the database, read as bytes.
    std::string bytes;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const auto path = server_.db_path().string() + suffix;
        if (std::filesystem::exists(path)) {
            bytes += ReadFile(path);
        }
    }
    ASSERT_FALSE(bytes.empty());
    EXPECT_FALSE(contains(bytes, "127.0.0.1"));
    for (const char* address : {"203.0.113.77", "198.51.100.23"}) {
        EXPECT_FALSE(contains(bytes, address)) << address;
        std::array<unsigned char, 4> binary{};
        ASSERT_EQ(::inet_pton(AF_INET, address, binary.data()), 1);
        EXPECT_FALSE(contains(bytes, std::string_view(reinterpret_cast<char*>(binary.data()), 4)))
            << address << " in binary form";
    }
    EXPECT_FALSE(contains(bytes, "marker-7f3a")) << "the User-Agent itself is not kept";
}

} // namespace
} // namespace itest
