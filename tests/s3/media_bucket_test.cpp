// Episode media kept in a bucket of a real S3 gateway (the Ceph cluster the
// ceph fixture starts): stored from the episode form, served under the same
// "/uploads/…" addresses (streamed through, or a redirect), deleted with
// their episode, nothing left behind by a server killed mid-upload, and a
// start refused when the bucket can't be reached.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"
#include "handler/s3/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace itest {
namespace {

namespace fs = std::filesystem;

// The cluster's address and keys, as ceph_cluster.sh wrote them.
std::map<std::string, std::string> clusterEnv() {
    std::map<std::string, std::string> env;
    std::ifstream in(CEPH_TEST_ENV);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first "=" only, so a key that has "=" in its value survives: "A=b=c" gives
        // "A" and "b=c". Lines without one are skipped, and a missing file gives an empty map,
        // which SetUp reports.
        if (const auto eq = line.find('='); eq != std::string::npos) {
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return env;
}

// The cluster is shared between tests and runs, and SetUp creates a bucket each time, so names
// must not recur. The serial separates tests of one process; the process id and the clock's last
// digits separate processes. Lower-case letters, digits and hyphens keep the name valid for S3.
std::string uniqueBucket() {
    static int serial = 0;
    return "echomill-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

// Gives each test a fresh bucket and a client of its own to it. The tests look into the bucket
// through that client, beside the server, so what the server claims can be checked against what is
// stored.
class MediaBucket : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = clusterEnv();
        // Indexing the map yields "" for a missing name. A fatal failure here keeps the test body
        // from running without a bucket.
        ASSERT_FALSE(cluster_["ECHOMILL_S3_ENDPOINT"].empty()) << "no cluster at " << CEPH_TEST_ENV;
        bucket_.emplace(handler::s3::Settings{
            .endpoint = cluster_["ECHOMILL_S3_ENDPOINT"],
            .bucket = uniqueBucket(),
            .region = "us-east-1",
            .prefix = "shows",
            .access_key = cluster_["AWS_ACCESS_KEY_ID"],
            .secret_key = cluster_["AWS_SECRET_ACCESS_KEY"],
        });
        auto created = bucket_->CreateBucket();
        ASSERT_TRUE(created) << created.error().message;
    }

    // Built from the client's own settings, so that server and test look at the same bucket. The
    // list is returned by value: tests change or extend their copy before starting a server or a
    // command with it.
    std::vector<EnvVar> serverEnv(std::string_view delivery = "proxy") {
        const auto& s = bucket_->settings();
        return {
            {"ECHOMILL_MEDIA_STORE", "s3"},
            {"ECHOMILL_S3_ENDPOINT", s.endpoint},
            {"ECHOMILL_S3_BUCKET", s.bucket},
            {"ECHOMILL_S3_PREFIX", s.prefix},
            {"AWS_ACCESS_KEY_ID", s.access_key},
            {"AWS_SECRET_ACCESS_KEY", s.secret_key},
            {"ECHOMILL_MEDIA_DELIVERY", std::string(delivery)},
        };
    }

    // Keys in the bucket beneath the server's prefix.
    std::vector<std::string> keys() {
        // Asks for a single page of the listing, which is plenty for the one episode at most that
        // a test calling this has stored. A failed listing is recorded as a test failure, so the
        // empty list it returns can't pass for an empty bucket.
        auto page = bucket_->List("shows/", "");
        EXPECT_TRUE(page) << page.error().message;
        std::vector<std::string> out;
        for (const auto& object : page ? page->objects : std::vector<handler::s3::ListedObject>{}) {
            out.push_back(object.key);
        }
        return out;
    }

    // Counts multipart uploads begun but neither completed nor aborted. S3 doesn't show these in
    // an object listing, so keys() alone would miss them.
    std::size_t pendingUploads() {
        auto page = bucket_->Pending("shows/", "", "");
        EXPECT_TRUE(page) << page.error().message;
        return page ? page->uploads.size() : 0;
    }

    // The image part has no file name and no contents, which is how a browser submits a file input
    // left empty.
    static Multipart episodeForm(const std::string& audio) {
        Multipart form;
        form.field("title", "Pilot")
            .field("description", "The first one")
            .file("audio_file", "Pilot.mp3", audio, "audio/mpeg")
            .file("image_file", "", "", "image/png")
            .field("published_at", "2026-07-08T09:30");
        return form;
    }

    // Creates an episode with `audio` and returns its stored audio path.
    static std::string
    createEpisode(EchomillServer& server, Browser& browser, const std::string& audio) {
        // The browser must be signed in already. EXPECT is used because googletest's ASSERT macros
        // can't return from a function with a value; when no episode was stored the path comes
        // back as "".
        const Response created = browser.post_multipart("/episodes/new", episodeForm(audio));
        EXPECT_EQ(created.status, 303) << created;
        TestDb db(server.db_path());
        return db.scalar("SELECT audio_path FROM episodes ORDER BY id DESC LIMIT 1").value_or("");
    }

    std::map<std::string, std::string> cluster_;
    std::optional<handler::s3::Client> bucket_;
};

TEST_F(MediaBucket, AnEpisodeIsStoredServedAndDeletedInTheBucket) {
    EchomillServer server({.env = serverEnv()});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    const std::string audio = samples::Mp3(20);
    const std::string path = createEpisode(server, podcaster, audio);
    // The number in the name is left open by the pattern, so later checks build on the path read
    // from the database.
    ASSERT_TRUE(std::regex_match(path, std::regex("audio/[0-9]+_pilot\\.mp3"))) << path;
    // In the bucket beneath the prefix, not on the disk.
    EXPECT_EQ(keys(), std::vector<std::string>{"shows/" + path});
    EXPECT_FALSE(fs::exists(server.upload_dir() / path));
    TestDb db(server.db_path());
    EXPECT_EQ(db.scalar("SELECT audio_size FROM episodes"), std::to_string(audio.size()));

    const std::string target = "/uploads/" + path;
    const Response whole = server.get(target);
    ASSERT_EQ(whole.status, 200) << whole;
    EXPECT_EQ(whole.body, audio);
    EXPECT_EQ(whole.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(audio.size()));
    // Caches may keep the answer for 31536000 seconds, 365 days, without asking again. That holds
    // only as long as an address never changes its contents, which is why the replacement below
    // must get a new path.
    EXPECT_EQ(whole.header("Cache-Control"), "public, max-age=31536000, immutable");
    // Audio plays where it is opened, from the bucket as from the disk.
    EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(whole.header("Content-Security-Policy"), "");
    const std::string etag = whole.header("ETag");
    EXPECT_FALSE(etag.empty());

    struct RangeCase {
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };

    const std::string size = std::to_string(audio.size());
    // The three forms of a byte range: both ends, an open end and a suffix. Mp3(20) makes 767
    // frames of 417 bytes, 319839 in all, so "bytes=-10" must answer "bytes 319829-319838/319839".
    // Last positions are inclusive, hence the size less one.
    const RangeCase ranges[] = {
        {"bytes=0-99", 206, audio.substr(0, 100), "bytes 0-99/" + size},
        {"bytes=100-",
         206,
         audio.substr(100),
         "bytes 100-" + std::to_string(audio.size() - 1) + "/" + size},
        {"bytes=-10",
         206,
         audio.substr(audio.size() - 10),
         "bytes " + std::to_string(audio.size() - 10) + "-" + std::to_string(audio.size() - 1) +
             "/" + size},
    };
    for (const RangeCase& c : ranges) {
        const Response part = server.get(target, {{"Range", c.range}});
        EXPECT_EQ(part.status, c.status) << c.range << part;
        EXPECT_EQ(part.body, c.body) << c.range;
        EXPECT_EQ(part.header("Content-Range"), c.content_range) << c.range;
    }
    // The range starts beyond the last byte, so no part of it can be served.
    EXPECT_EQ(server.get(target, {{"Range", "bytes=999999999-"}}).status, 416);
    // Revalidation passes the gateway's validators through.
    const Response cached = server.get(target, {{"If-None-Match", etag}});
    EXPECT_EQ(cached.status, 304) << cached;
    EXPECT_TRUE(cached.body.empty());
    // If-Match asks for the file only if it still has the given ETag, and this one is made up.
    EXPECT_EQ(server.get(target, {{"If-Match", "\"other\""}}).status, 412);
    const Response head = server.head(target);
    EXPECT_EQ(head.status, 200) << head;
    EXPECT_EQ(head.header("Content-Length"), size);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(server.get("/uploads/audio/1_missing.mp3").status, 404);

    // A replaced file is a new object under a new name; the old one goes.
    const std::string id = db.scalar("SELECT id FROM episodes").value_or("");
    const std::string second = samples::Mp3(25);
    // The form carries the same file name as before but longer audio, so the new path can't come
    // from the upload's name and the body tells the two files apart.
    const Response replaced =
        podcaster.post_multipart("/episodes/edit?id=" + id, episodeForm(second));
    EXPECT_EQ(replaced.status, 303) << replaced;
    const std::string new_path = db.scalar("SELECT audio_path FROM episodes").value_or("");
    EXPECT_NE(new_path, path);
    // One key left means that the new object arrived and the old one was deleted.
    EXPECT_EQ(keys(), std::vector<std::string>{"shows/" + new_path});
    EXPECT_EQ(server.get(target).status, 404);
    EXPECT_EQ(server.get("/uploads/" + new_path).body, second);

    const Response deleted = podcaster.post_form("/episodes/delete?id=" + id, {});
    EXPECT_EQ(deleted.status, 303) << deleted;
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(server.get("/uploads/" + new_path).status, 404);
}

TEST_F(MediaBucket, RedirectDeliverySendsListenersToASignedLink) {
    EchomillServer server({.env = serverEnv("redirect")});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    const std::string audio = samples::Mp3(5);
    const std::string path = createEpisode(server, podcaster, audio);
    const Response redirect = server.get("/uploads/" + path);
    ASSERT_EQ(redirect.status, 302) << redirect;
    const std::string location = redirect.header("Location");
    const std::string endpoint = cluster_["ECHOMILL_S3_ENDPOINT"];
    // The link has the bucket in its path, after the endpoint, and its signature in the query,
    // hence the "?" right after the key.
    ASSERT_TRUE(
        location.starts_with(endpoint + "/" + bucket_->settings().bucket + "/shows/" + path + "?"))
        << location;
    // The gateway itself accepts the link's signature, without credentials.
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    Connection gateway(port);
    Request fetch;
    // Cutting the endpoint off leaves path and query exactly as the server signed them; a changed
    // query would not match the signature.
    fetch.target = location.substr(endpoint.size());
    const Response object = gateway.exchange(fetch);
    EXPECT_EQ(object.status, 200) << object;
    EXPECT_EQ(object.body, audio);
}

// Makes one request per case against a new server and reads the result from the statistics CSV. A
// case that must not count expects no row for the episode at all, rather than a row with 0.
TEST_F(MediaBucket, DownloadsAreCountedWhicheverWayTheyAreDelivered) {
    struct Case {
        std::string delivery;
        std::string method;
        std::string range;
        std::string counted; // the CSV's downloads column, "" for no row
    };

    const Case cases[] = {
        {"proxy", "GET", "", "1"},
        // The bytes relayed count as the stored file's; a player's probe
        // for the first two bytes is no download...
        {"proxy", "GET", "bytes=0-1", ""},
        {"proxy", "HEAD", "", ""},
        // ...and at the redirect the range asked stands for the bytes sent.
        {"redirect", "GET", "", "1"},
        {"redirect", "GET", "bytes=0-", "1"},
        {"redirect", "GET", "bytes=0-1", ""},
        {"redirect", "HEAD", "", ""},
    };
    for (const Case& c : cases) {
        // The delivery mode comes from the server's environment, so it can't be switched on a
        // running server.
        EchomillServer server({.env = serverEnv(c.delivery)});
        Browser podcaster(server);
        ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
        const std::string path = createEpisode(server, podcaster, samples::Mp3(120));
        Request fetch;
        fetch.method = c.method;
        fetch.target = "/uploads/" + path;
        fetch.headers.add("User-Agent", "AntennaPod/3.2.0");
        if (!c.range.empty()) {
            fetch.headers.add("Range", c.range);
        }
        const Response answer = server.request(fetch);
        // Integer division leaves the class of the status: 200 and 206 both give 2 when the file
        // is relayed, and a redirect's 302 gives 3.
        EXPECT_EQ(answer.status / 100, c.delivery == "proxy" ? 2 : 3) << answer;
        const std::string csv = podcaster.get("/stats.csv").body;
        const bool has_row = csv.find(",Pilot,") != std::string::npos;
        EXPECT_EQ(has_row, !c.counted.empty())
            << c.delivery << " " << c.method << " " << c.range << "\n"
            << csv;
        if (has_row) {
            // The line end belongs to the search: without it ",Pilot,1" would also be found in a
            // row that counts 12.
            EXPECT_NE(csv.find(",Pilot," + c.counted + "\r\n"), std::string::npos) << csv;
        }
    }
}

TEST_F(MediaBucket, AServerKilledMidUploadLeavesNothingAfterItsRestart) {
    EchomillServer server({.env = serverEnv()});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    // Large enough for a multipart upload of several parts.
    const std::string audio = samples::Mp3Over(RandomBytes(std::size_t{120} << 20, 3));
    // The connection is cut under it: its answer is no part of the story.
    const Multipart form = episodeForm(audio);
    // The request is put together by hand, with the browser's session cookie, because it has to
    // run on a connection and thread of its own while the test watches the bucket.
    Request post;
    post.method = "POST";
    post.target = "/episodes/new";
    post.headers.add("Cookie", "session=" + podcaster.cookie("session").value_or(""));
    post.headers.add("Content-Type", form.content_type());
    post.body = form.body();
    Connection connection = server.connect();
    std::thread upload([&] { (void)connection.exchange(post); });
    // The kill must fall between the start of the multipart upload and its completion. Polling
    // every 20 ms catches that moment soon after the first upload shows up, and gives up after 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pendingUploads() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(pendingUploads(), 1U) << "the upload never reached the bucket";
    ::kill(server.pid(), SIGKILL);
    // The server's death breaks the connection, which ends the exchange. The thread refers to the
    // connection and the request, so it must finish before they go out of scope.
    upload.join();
    ASSERT_TRUE(server.restart());
    // Checked once and without waiting: the unfinished upload has to be gone by the time restart()
    // reports success.
    EXPECT_EQ(pendingUploads(), 0U);
    EXPECT_TRUE(keys().empty());
    TestDb db(server.db_path());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM episodes"), "0");
}

// A gateway of the test's own on the shared cluster, stopped as a crash
// would stop it (SIGKILL) when the test is done with it.
class OwnGateway {
public:
    explicit OwnGateway(const std::string& cluster_dir)
        : dir_(cluster_dir)
        , name_("t" + std::to_string(::getpid())) {
        const std::string command = std::string(ECHOMILL_SOURCE_DIR) +
                                    "/tests/s3/ceph_cluster.sh gateway '" + dir_ + "' " + name_;
        // The script is expected to print one line, the endpoint and the process id separated by a
        // space. If it can't be run or prints nothing, the endpoint stays empty, which the test
        // asserts on, and pid_ stays 0, which makes Stop do nothing.
        FILE* out = ::popen(command.c_str(), "r");
        char line[256] = {};
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            std::istringstream words(line);
            words >> endpoint_ >> pid_;
        }
        if (out != nullptr) {
            ::pclose(out);
        }
    }

    // A copy would hold the same process id and kill it a second time.
    OwnGateway(const OwnGateway&) = delete;
    OwnGateway& operator=(const OwnGateway&) = delete;

    ~OwnGateway() { Stop(); }

    [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Forgetting the id lets the destructor run after an explicit Stop without signalling
            // a process that may have taken over the number.
            pid_ = 0;
            // A process ended by SIGKILL has no chance to remove its own pid file.
            fs::remove(fs::path(dir_) / "run" / ("client.extra-" + name_ + ".pid"));
        }
    }

private:
    std::string dir_;
    std::string name_;
    std::string endpoint_;
    pid_t pid_ = 0;
};

// Connects, asks for `target` and reads `bytes` of the answer.
int startDownload(int port, const std::string& target, std::size_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit stays with the socket, so it also bounds each read that readToEnd makes later.
    timeval timeout{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the test process.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::vector<char> buffer(bytes);
    std::size_t got = 0;
    // A single recv may bring fewer bytes than asked for, so it is repeated until the buffer is
    // full. An early end or a time-out leaves the loop and fails the check after it.
    while (got < bytes) {
        const ssize_t n = ::recv(fd, buffer.data() + got, bytes - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, bytes);
    return fd;
}

// What the connection still brings before it ends: its byte count, or
// nothing when it did not end within the socket's time-out.
std::optional<std::size_t> readToEnd(int fd) {
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // An orderly close and a reset both count as the end, since a cut download may show up as
        // either. Any other error, a time-out among them, gives nullopt, so a hanging connection
        // is told apart from one that ended.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return total;
        }
        if (n < 0) {
            return std::nullopt;
        }
        total += static_cast<std::size_t>(n);
    }
}

TEST_F(MediaBucket, AGatewayStoppedMidDownloadCutsThatDownloadAlone) {
    // This gateway serves the same cluster as the shared one, so the bucket made in SetUp exists
    // behind it too. Only the server under test is pointed at it; killing it leaves the fixture's
    // client and the shared gateway alone.
    OwnGateway gateway(cluster_["CEPH_CLUSTER_DIR"]);
    ASSERT_FALSE(gateway.endpoint().empty());
    std::vector<EnvVar> env = serverEnv();
    for (EnvVar& var : env) {
        if (var.name == "ECHOMILL_S3_ENDPOINT") {
            var.value = gateway.endpoint();
        }
    }
    EchomillServer server({.env = env});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    // 64 MiB against the 1 MiB read first: had the whole file left the gateway already, stopping
    // it would cut nothing.
    constexpr std::size_t kSize = std::size_t{64} << 20;
    const std::string path =
        createEpisode(server, podcaster, samples::Mp3Over(RandomBytes(kSize, 5)));
    const int download = startDownload(server.port(), "/uploads/" + path, 1 << 20);
    gateway.Stop();
    // The client sees its answer end short of the length announced.
    const std::optional<std::size_t> rest = readToEnd(download);
    ::close(download);
    ASSERT_TRUE(rest) << "the cut download never ended";
    // Both counts include the headers, so a complete answer would come to more than kSize. A
    // smaller sum proves that part of the body is missing.
    EXPECT_LT(*rest + (1 << 20), kSize);
    // Everyone else is still served; media say the store is away.
    EXPECT_EQ(server.get("/static/auth.css").status, 200);
    // The server itself is up, so a file it can't fetch is answered as a failure of the gateway
    // behind it, and the health check turns to 503 and names the bucket.
    EXPECT_EQ(server.get("/uploads/" + path).status, 502);
    const Response health = server.get("/healthz");
    EXPECT_EQ(health.status, 503) << health;
    EXPECT_NE(health.body.find("media bucket"), std::string::npos) << health.body;
}

// `echomill media migrate` with the bucket's settings and `env`: its exit
// status and what it printed.
std::pair<int, std::string> runMigrate(const std::vector<EnvVar>& env, std::string_view args) {
    const fs::path out = fs::temp_directory_path() / ("migrate-" + std::to_string(::getpid()));
    // "env -i" starts from an empty environment, so the command sees the listed variables and
    // nothing of the test's own. Each is wrapped in single quotes for the shell, so a value must
    // not contain one.
    std::string command = "env -i";
    for (const EnvVar& var : env) {
        command += " '" + var.name + "=" + var.value + "'";
    }
    // The arguments go in unquoted, so an empty string adds none at all. Both output streams land
    // in one file, which is read and removed before the next run uses its name again.
    command += " " + std::string(ECHOMILL_BINARY) + " media migrate " + std::string(args) + " > " +
               out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::string printed = ReadFile(out);
    fs::remove(out);
    // Gives -1 when the command did not exit by itself, for instance when a signal ended it, so a
    // crash never looks like an exit status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

TEST_F(MediaBucket, MigrateCopiesTheDiskStoreIntoTheBucketAndBack) {
    EchomillServer disk;
    Browser podcaster(disk);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    const std::string audio = samples::Mp3(30);
    const std::string path = createEpisode(disk, podcaster, audio);
    ASSERT_EQ(ReadFile(disk.upload_dir() / path), audio);
    // Stopped first, so that nothing writes to the database or the upload directory while they are
    // migrated.
    disk.stop();

    // Bucket settings together with the first server's database and uploads: both the migration
    // and the second server work on the data the first one left.
    std::vector<EnvVar> env = serverEnv();
    env.push_back({"ECHOMILL_DB", disk.db_path().string()});
    env.push_back({"ECHOMILL_UPLOAD_DIR", disk.upload_dir().string()});
    auto [status, printed] = runMigrate(env, "");
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("copied " + path), std::string::npos) << printed;
    EXPECT_NE(printed.find("1 copied, 0 already there, 0 missing, 0 failed"), std::string::npos)
        << printed;
    // Run again (as after a run cut short), what is there already stays.
    std::tie(status, printed) = runMigrate(env, "");
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("0 copied, 1 already there"), std::string::npos) << printed;

    // Switched to the bucket, the same address serves the same bytes with
    // the disk's copy gone.
    fs::remove(disk.upload_dir() / path);
    EchomillServer bucketed({.env = env});
    const Response served = bucketed.get("/uploads/" + path);
    EXPECT_EQ(served.status, 200) << served;
    EXPECT_EQ(served.body, audio);
    bucketed.stop();

    // And back onto the disk, for a host leaving the bucket.
    std::tie(status, printed) = runMigrate(env, "--back");
    EXPECT_EQ(status, 0) << printed;
    // The disk's copy was removed above, so the file can only have come back from the bucket.
    EXPECT_EQ(ReadFile(disk.upload_dir() / path), audio);
    // An argument the command doesn't know must end in status 1 instead of a copy in either
    // direction.
    EXPECT_EQ(runMigrate(env, "sideways").first, 1);
}

TEST_F(MediaBucket, ABackupFetchesTheBucketsMediaBesideTheDatabase) {
    std::vector<EnvVar> env = serverEnv();
    // The server gets its copy of the list here; the variables added further down reach the backup
    // script alone.
    EchomillServer server({.env = env});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "correct horse"));
    const std::string audio = samples::Mp3(10);
    const std::string path = createEpisode(server, podcaster, audio);
    const fs::path dest = server.dir() / "backup";
    env.push_back({"ECHOMILL_DB", server.db_path().string()});
    env.push_back({"ECHOMILL_UPLOAD_DIR", server.upload_dir().string()});
    env.push_back({"ECHOMILL_BINARY", ECHOMILL_BINARY});
    // With the environment emptied by "env -i", the script needs PATH handed to it to find the
    // tools it calls.
    env.push_back({"PATH", std::getenv("PATH")});
    std::string command = "env -i";
    for (const EnvVar& var : env) {
        command += " '" + var.name + "=" + var.value + "'";
    }
    command += " " + std::string(ECHOMILL_SOURCE_DIR) + "/deploy/backup.sh " + dest.string() +
               " > " + (server.dir() / "backup.log").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(server.dir() / "backup.log");
    EXPECT_EQ(ReadFile(dest / "uploads" / path), audio);
    // Opens the copied database, not the live one: the path it records must be the one under which
    // the audio was just found in the backup's uploads.
    TestDb copy(dest / "echomill.db");
    EXPECT_EQ(copy.scalar("SELECT audio_path FROM episodes"), path);
}

// Starts from settings that work and spoils one per case, so each refusal can be traced to that
// variable. The server must exit with status 1 and log a line that points to the cause.
TEST_F(MediaBucket, AStartWithoutAReachableWritableBucketIsRefused) {
    std::vector<EnvVar> env = serverEnv();

    struct Case {
        std::string name;
        std::string value;
        std::string line;
    };

    const Case cases[] = {
        {"ECHOMILL_S3_ENDPOINT",
         "http://127.0.0.1:" + std::to_string(FreePort()),
         "could not be reached"},
        {"ECHOMILL_S3_BUCKET", "no-such-bucket-here", "does not exist"},
        {"AWS_SECRET_ACCESS_KEY", "wrong", "refuses these credentials"},
        {"ECHOMILL_S3_PREFIX", "../up", "ECHOMILL_S3_PREFIX"},
        {"ECHOMILL_MEDIA_DELIVERY", "carrier-pigeon", "ECHOMILL_MEDIA_DELIVERY"},
    };
    for (const Case& c : cases) {
        std::vector<EnvVar> changed = env;
        for (EnvVar& var : changed) {
            // Replaces a value but never adds a variable, so a new case must name one that
            // serverEnv sets; otherwise the server would start with its good settings.
            if (var.name == c.name) {
                var.value = c.value;
            }
        }
        // With expect_ready off, a server that never becomes ready is the wanted outcome here and
        // not a failure of the fixture.
        EchomillServer server({.env = changed, .expect_ready = false});
        EXPECT_EQ(server.wait_exit(), 1) << c.name;
        EXPECT_NE(server.log().find(c.line), std::string::npos) << c.name << ": " << server.log();
    }
}

// The counterpart of the 503 seen once the gateway is stopped: with the bucket within reach the
// same address answers 200.
TEST_F(MediaBucket, HealthIncludesTheBucket) {
    EchomillServer server({.env = serverEnv()});
    const Response healthy = server.get("/healthz");
    EXPECT_EQ(healthy.status, 200) << healthy;
}

} // namespace
} // namespace itest
