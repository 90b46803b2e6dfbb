// What the server does when things go wrong around it, tried as an attacker
// and an unlucky operator would: small disks, a held database, forms posted
// from elsewhere, file parts where none belong, a kill in mid-upload.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

namespace itest {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kNoSpace = "Not enough disk space to store the upload.";
constexpr std::string_view kUnavailable = "service unavailable, try again\n";

// A directory of the test's own, outside any server's, for TMPDIR and upload
// trees that must exist (and may be mounted) before the server starts.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "echomill-hard-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    ~ScratchDir() {
        for (const fs::path& mount : mounts_) {
            ::umount2(mount.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

    [[nodiscard]] const fs::path& path() const { return path_; }

    // A directory `name` inside; a small tmpfs when `mib` is set and mounting
    // is allowed (false when it is not: the caller skips).
    [[nodiscard]] bool make(const std::string& name, std::size_t mib = 0) {
        const fs::path dir = path_ / name;
        fs::create_directories(dir);
        if (mib == 0) {
            return true;
        }
        const std::string options = "size=" + std::to_string(mib) + "m";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return false;
        }
        mounts_.push_back(dir);
        return true;
    }

    // `name` as a second mount of the directory `of` (false when not permitted).
    [[nodiscard]] bool bind(const std::string& name, const std::string& of) {
        const fs::path dir = path_ / name;
        fs::create_directories(dir);
        fs::create_directories(path_ / of);
        if (::mount((path_ / of).c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
        mounts_.push_back(dir);
        return true;
    }

private:
    fs::path path_;
    std::vector<fs::path> mounts_;
};

// A server whose TMPDIR and upload tree are the scratch directory's "tmp"
// and "uploads".
ServerOptions inScratch(const ScratchDir& scratch) {
    return {.env = {{"TMPDIR", (scratch.path() / "tmp").string()},
                    {"ECHOMILL_UPLOAD_DIR", (scratch.path() / "uploads").string()}}};
}

// Every regular file below `dir`, relative to it.
std::vector<std::string> filesBelow(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file()) {
            found.push_back(fs::relative(it->path(), dir).string());
        }
    }
    return found;
}

Multipart episodeForm(std::string_view title, const std::string& audio) {
    Multipart form;
    form.field("title", title)
        .field("description", "")
        .field("published_at", "2026-07-08T09:30")
        .file("audio_file", "episode.mp3", audio, "audio/mpeg")
        .file("image_file", "", "");
    return form;
}

// A request's head and the first `sent` bytes of a file part of `total`,
// left unfinished on `connection`.
void startUpload(Connection& connection,
                 std::string_view target,
                 std::string_view cookie,
                 std::size_t total,
                 std::size_t sent) {
    const std::string boundary = "unfinished-upload-7f3a";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.c\r\n"
                             "--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"audio_file\"; "
                             "filename=\"big.mp3\"\r\n\r\n";
    std::string request = "POST " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                          "boundary=" +
                          boundary + "\r\nContent-Length: " +
                          std::to_string(head.size() + total + boundary.size() + 8) + "\r\n";
    if (!cookie.empty()) {
        request += "Cookie: session=" + std::string(cookie) + "\r\n";
    }
    ASSERT_TRUE(connection.write_raw(request + "\r\n" + head)) << connection.error();
    const std::string chunk(kMiB, 'u');
    for (std::size_t done = 0; done < sent; done += kMiB) {
        ASSERT_TRUE(
            connection.write_raw(std::string_view(chunk).substr(0, std::min(kMiB, sent - done))))
            << connection.error();
    }
}

// Whether the process holds a file open below `dir` (a spool, say), within the time.
bool holdsFileBelow(pid_t pid, const fs::path& dir, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string prefix = fs::canonical(dir).string() + "/";
    do {
        std::error_code ec;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code link_ec;
            const fs::path target = fs::read_symlink(entry.path(), link_ec);
            if (!link_ec && target.string().starts_with(prefix)) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return false;
}

// ---------------------------------------------------------------------------
// Forms without files

TEST(FormsWithoutFiles, AFilePartToSignInIsNeverSpooledAndLeavesRoomForRealUploads) {
    ScratchDir scratch;
    if (!scratch.make("tmp", 20)) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    ASSERT_TRUE(scratch.make("uploads"));
    EchomillServer server(inScratch(scratch));
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));

    // Someone pushes 15 MB at the sign-in page and never finishes.
    Connection flood = server.connect();
    startUpload(flood, "/signin", "", 30 * kMiB, 15 * kMiB);
    EXPECT_FALSE(holdsFileBelow(server.pid(), scratch.path() / "tmp", 200ms));

    // A podcaster's real episode still fits in the 20 MB TMPDIR.
    const std::string audio = samples::Mp3Over(RandomBytes(6 * kMiB, 3));
    const Response created = podcaster.post_multipart("/episodes/new", episodeForm("Real", audio));
    EXPECT_EQ(created.status, 303) << created;
    EXPECT_EQ(created.header("Location"), "/?success=episode+created");

    // And a finished sign-in with a file part still reads its fields (the
    // whole form within the 64 KiB that forms without files may take).
    Multipart signin;
    signin.field("email", "ada@example.com")
        .field("password", "secret sauce")
        .file("junk", "junk.bin", RandomBytes(32 * 1024, 4));
    Browser again(server);
    const Response signed_in = again.post_multipart("/signin", signin);
    EXPECT_EQ(signed_in.status, 303) << signed_in;
    EXPECT_EQ(signed_in.header("Location"), "/");
}

// ---------------------------------------------------------------------------
// Full disks and honest messages

class FullDisk : public ::testing::Test {
protected:
    // A 20 MB upload tree, or a 20 MB TMPDIR, beside an ordinary other one.
    void start(bool small_uploads) {
        if (!scratch_.make("tmp", small_uploads ? 0 : 20) ||
            !scratch_.make("uploads", small_uploads ? 20 : 0)) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        }
        server_.emplace(inScratch(scratch_));
        browser_.emplace(*server_);
        ASSERT_TRUE(browser_->sign_up("ada@example.com", "secret sauce"));
    }

    std::vector<std::string> uploads() const { return filesBelow(scratch_.path() / "uploads"); }

    ScratchDir scratch_;
    std::optional<EchomillServer> server_;
    std::optional<Browser> browser_;
};

void expectNoSpacePage(const Response& response) {
    EXPECT_EQ(response.status, 507) << response;
    EXPECT_NE(response.body.find(kNoSpace), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find("/tmp/"), std::string::npos) << "an absolute path is shown";
    EXPECT_EQ(response.body.find("echomill-hard-"), std::string::npos) << "a server path is shown";
}

TEST_F(FullDisk, AnUploadTheUploadTreeCannotHoldLeavesNoFileAndSaysWhy) {
    start(true);
    const Response response = browser_->post_multipart(
        "/episodes/new", episodeForm("Too big", samples::Mp3Over(RandomBytes(25 * kMiB, 5))));
    expectNoSpacePage(response);
    EXPECT_TRUE(uploads().empty()) << uploads().front();
    EXPECT_EQ(server_->get("/rss").status, 404);
}

TEST_F(FullDisk, AnEditWhoseNewAudioCannotBeStoredKeepsTheOldAudio) {
    start(true);
    const std::string old_audio = samples::Mp3Over(RandomBytes(2 * kMiB, 6));
    ASSERT_EQ(browser_->post_multipart("/episodes/new", episodeForm("Pilot", old_audio)).status,
              303);
    TestDb db(server_->db_path());
    const std::string id = db.scalar("SELECT id FROM episodes").value_or("");
    const std::string old_path = db.scalar("SELECT audio_path FROM episodes").value_or("");

    const Response edit = browser_->post_multipart(
        "/episodes/edit?id=" + id,
        episodeForm("Pilot, recut", samples::Mp3Over(RandomBytes(25 * kMiB, 7))));
    expectNoSpacePage(edit);
    EXPECT_EQ(db.scalar("SELECT audio_path FROM episodes"), old_path);
    EXPECT_EQ(db.scalar("SELECT title FROM episodes"), "Pilot");
    EXPECT_EQ(uploads(), std::vector<std::string>{old_path});
    EXPECT_EQ(ReadFile(scratch_.path() / "uploads" / old_path), old_audio);
}

TEST_F(FullDisk, AFullTmpdirIsNoSpaceNotATooLargeFile) {
    start(false);
    const Response response = browser_->post_multipart(
        "/episodes/new", episodeForm("Big", samples::Mp3Over(RandomBytes(25 * kMiB, 8))));
    expectNoSpacePage(response);
    EXPECT_EQ(response.body.find("File too large"), std::string::npos);
    EXPECT_TRUE(uploads().empty());
    // Its spool gone with the request, the same TMPDIR takes a smaller episode.
    const Response small = browser_->post_multipart(
        "/episodes/new", episodeForm("Small", samples::Mp3Over(RandomBytes(6 * kMiB, 9))));
    EXPECT_EQ(small.status, 303) << small;
}

// Takes the whole of the file system holding `dir`, then gives `left` bytes
// back: another program filling the disk.
void fillLeaving(const fs::path& dir, std::size_t left) {
    const fs::path filler = dir / "filler";
    const std::string block(64 * 1024, 'f');
    {
        std::ofstream out(filler, std::ios::binary);
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(filler, ec);
    ASSERT_FALSE(ec);
    fs::resize_file(filler, size > left ? size - left : 0);
}

TEST_F(FullDisk, TheHealthCheckSays503WhileTheUploadDiskIsDownToItsKeptRoom) {
    start(true);
    EXPECT_EQ(server_->get("/healthz").status, 200);
    fillLeaving(scratch_.path() / "uploads", 256 * 1024);
    const Response short_of_room = server_->get("/healthz");
    EXPECT_EQ(short_of_room.status, 503) << short_of_room;
    EXPECT_NE(
        short_of_room.body.find("upload file system: 0 MiB free, less than the 1 MiB kept free"),
        std::string::npos)
        << short_of_room.body;
    fs::remove(scratch_.path() / "uploads" / "filler");
    EXPECT_EQ(server_->get("/healthz").status, 200);
}

// The database's disk keeps the same room free as the uploads' does: typed
// text, however long, never takes it.
TEST(FullDatabaseDisk, TypedTextNeverTakesTheRoomTheDatabaseDiskKeeps) {
    ScratchDir scratch;
    if (!scratch.make("data", 8)) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    EchomillServer server(
        {.env = {{"ECHOMILL_DB", (scratch.path() / "data/echomill.db").string()}}});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    // A little more free than the 410 KiB kept.
    fillLeaving(scratch.path() / "data", 600 * 1024);
    const auto database_bytes = [&] {
        return fs::file_size(scratch.path() / "data/echomill.db");
    };
    const std::uintmax_t before = database_bytes();

    // Sign-ups with addresses of tens of KiB are refused by the address's cap.
    for (int i = 0; i < 3; ++i) {
        const Response huge = server.post(
            "/signup",
            FormBody({{"email", std::string(32 * 1024, 'a') + std::to_string(i) + "@x.org"},
                      {"password", "secret sauce"}}));
        EXPECT_NE(huge.body.find("Email must be at most 254 bytes."), std::string::npos) << huge;
    }
    EXPECT_EQ(database_bytes(), before);

    // Once below the kept room, nothing typed is stored at all.
    fillLeaving(scratch.path() / "data", 0);
    const Response late = server.post(
        "/signup", FormBody({{"email", "late@example.com"}, {"password", "secret sauce"}}));
    EXPECT_EQ(late.status, 507) << late;
    EXPECT_NE(late.body.find("Not enough disk space to save the changes."), std::string::npos);
    Multipart settings;
    settings.field("podcast_title", "Renamed")
        .field("podcast_description", std::string(50000, 'd'));
    const Response saved = podcaster.post_multipart("/settings", settings);
    EXPECT_EQ(saved.status, 507) << saved;
    EXPECT_EQ(database_bytes(), before);
    TestDb db(server.db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "1");
    EXPECT_EQ(db.scalar("SELECT podcast_title FROM users"), "");
}

// One file system under two mounts: the same device, yet no link across.
TEST(SpoolElsewhere, ASpoolOnAnotherMountOfTheSameFileSystemIsCopied) {
    ScratchDir scratch;
    if (!scratch.bind("tmp", "spool-home")) {
        GTEST_SKIP() << "bind mounts are not permitted here";
    }
    ASSERT_TRUE(scratch.make("uploads"));
    EchomillServer server(inScratch(scratch));
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    const std::string audio = samples::Mp3Over(RandomBytes(3 * kMiB, 10));
    const Response created = podcaster.post_multipart("/episodes/new", episodeForm("Far", audio));
    ASSERT_EQ(created.status, 303) << created;
    const std::vector<std::string> stored = filesBelow(scratch.path() / "uploads");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(ReadFile(scratch.path() / "uploads" / stored.front()), audio);
    EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
}

TEST(FormMessages, AMalformedFormIsABadRequestAndAControlByteInAFileNameToo) {
    EchomillServer server;
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    const std::string cookie = "session=" + podcaster.cookie("session").value_or("");
    const std::string type = "multipart/form-data; boundary=B";
    const std::vector<std::string> bodies = {
        "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nNo end",
        "--B\r\nContent-Disposition: form-data; name=\"audio_file\"; filename=\"a\x01.mp3\"\r\n\r\n"
        "x\r\n--B--\r\n",
        "not multipart at all",
    };
    for (const std::string& body : bodies) {
        for (const char* target : {"/episodes/new", "/settings"}) {
            const Response response = server.post(target, body, type, {{"Cookie", cookie}});
            EXPECT_EQ(response.status, 400) << target << "\n" << response;
            EXPECT_EQ(response.body, "malformed form\n") << target;
        }
    }
}

// ---------------------------------------------------------------------------
// A database held by another program

// Another program's write transaction, as a backup or the sqlite3 shell holds one.
class HeldDatabase {
public:
    explicit HeldDatabase(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;

    ~HeldDatabase() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

void expectUnavailable(const Response& response) {
    EXPECT_EQ(response.status, 503) << response;
    EXPECT_EQ(response.body, kUnavailable);
    EXPECT_EQ(response.header("Retry-After"), "5");
}

// A ceiling, not a measure: a feed nobody read before waits out the busy
// time-out twice (version, then rows), and a sanitizer build under a loaded
// ctest -j can take several times as long.
constexpr auto kPastBusyTimeout = 60s;

Request feedRequest(std::string_view slug) {
    Request request;
    request.target = "/rss/" + std::string(slug);
    return request;
}

TEST(HeldDatabase, SignUpIsUnavailableNotAnExistingAccount) {
    EchomillServer server;
    HeldDatabase held(server.db_path());
    Request signup{.method = "POST",
                   .target = "/signup",
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = FormBody({{"email", "new@example.com"}, {"password", "password"}})};
    const Response response = server.request(signup, kPastBusyTimeout);
    expectUnavailable(response);
    EXPECT_EQ(response.body.find("already exists"), std::string::npos);
}

TEST(HeldDatabase, SettingsAreUnavailableNotARedirect) {
    EchomillServer server;
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    HeldDatabase held(server.db_path());
    Multipart form;
    form.field("podcast_title", "Night Shift").field("podcast_slug", "night-shift");
    Request save{.method = "POST",
                 .target = "/settings",
                 .headers = {{"Content-Type", form.content_type()},
                             {"Cookie", "session=" + podcaster.cookie("session").value_or("")}},
                 .body = form.body()};
    expectUnavailable(server.request(save, kPastBusyTimeout));
}

TEST(HeldDatabase, TheDashboardIsUnavailable) {
    EchomillServer server;
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    HeldDatabase held(server.db_path());
    Request dashboard{
        .method = "GET",
        .target = "/",
        .headers = {{"Cookie", "session=" + podcaster.cookie("session").value_or("")}},
        .body = {}};
    expectUnavailable(server.request(dashboard, kPastBusyTimeout));
}

TEST(HeldDatabase, TheFeedServesItsLastDocumentAndNeverSaysTheShowIsGone) {
    EchomillServer server;
    {
        TestDb db(server.db_path());
        UserRow row;
        row.podcast_title = "Night Shift";
        row.podcast_slug = "night-shift";
        db.insert_user(row);
    }
    const Response before = server.get("/rss/night-shift");
    ASSERT_EQ(before.status, 200) << before;
    HeldDatabase held(server.db_path());
    const Response during = server.request(feedRequest("night-shift"), kPastBusyTimeout);
    EXPECT_EQ(during.status, 200) << during;
    EXPECT_EQ(during.body, before.body);
    // A feed never read before has no document to fall back on.
    expectUnavailable(server.request(feedRequest("other-show"), kPastBusyTimeout));
}

// ---------------------------------------------------------------------------
// Requests from elsewhere

TEST(CrossSite, StateChangingRequestsFromElsewhereAreRefused) {
    EchomillServer server({.env = {{"ECHOMILL_LINK", "https://pods.example.org"}}});
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    const std::string cookie = "session=" + podcaster.cookie("session").value_or("");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());

    struct Case {
        Headers headers;
        bool refused;
    };

    const std::vector<Case> cases = {
        {{}, false}, // curl and scripts send neither header
        {{{"Sec-Fetch-Site", "same-origin"}}, false},
        {{{"Sec-Fetch-Site", "none"}}, false},
        {{{"Sec-Fetch-Site", "same-site"}}, true}, // a sibling subdomain
        {{{"Sec-Fetch-Site", "cross-site"}}, true},
        {{{"Origin", "https://" + host}}, false},
        {{{"Origin", "https://evil.example"}}, true},
        {{{"Origin", "https://127.0.0.1:1"}}, true},
        {{{"Origin", "null"}}, true},
        // The site is linked as https: a page on the same host served over
        // plain http (where anyone on the way can write it) is elsewhere.
        {{{"Origin", "http://" + host}}, true},
        // The browser's word on the site wins over a matching Origin.
        {{{"Origin", "https://" + host}, {"Sec-Fetch-Site", "cross-site"}}, true},
        // Only the scheme is taken from the configured public address.
        {{{"Origin", "https://pods.example.org"}}, true},
    };
    for (const Case& c : cases) {
        Request request{.method = "POST",
                        .target = "/settings",
                        .headers = c.headers,
                        .body = FormBody({{"podcast_title", "x"}})};
        request.headers.add("Cookie", cookie);
        request.headers.add("Content-Type", "application/x-www-form-urlencoded");
        const Response response = server.request(request);
        std::string shown;
        for (const auto& [name, value] : c.headers.fields()) {
            shown += name + ": " + value + "; ";
        }
        if (c.refused) {
            EXPECT_EQ(response.status, 403) << shown << "\n" << response;
            EXPECT_EQ(response.body, "cross-site request refused\n") << shown;
        } else {
            EXPECT_NE(response.status, 403) << shown << "\n" << response;
        }
    }
    // Reading is never refused: links from elsewhere must keep working.
    const Response feed = server.get("/rss/none", {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(feed.status, 404) << feed;
}

TEST(CrossSite, TheSessionCookieIsSecureWhenTheSiteIsServedOverHttps) {
    for (const auto& [link, secure] : std::vector<std::pair<std::string, bool>>{
             {"https://pods.example.org", true}, {"http://localhost:8080", false}}) {
        EchomillServer server({.env = {{"ECHOMILL_LINK", link}}});
        const Response response =
            server.post("/signup", FormBody({{"email", "a@b.c"}, {"password", "password"}}));
        ASSERT_EQ(response.status, 303) << response;
        const std::string cookie = response.header("Set-Cookie");
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, secure) << link << ": " << cookie;
    }
}

// ---------------------------------------------------------------------------
// A kill in mid-upload

TEST(KilledMidUpload, NothingIsLeftInTmpdirOrTheUploadTreeAfterARestart) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.make("tmp"));
    ASSERT_TRUE(scratch.make("uploads"));
    const fs::path tmp = scratch.path() / "tmp";
    const fs::path uploads = scratch.path() / "uploads";
    EchomillServer server(inScratch(scratch));
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("ada@example.com", "secret sauce"));
    ASSERT_EQ(
        podcaster
            .post_multipart("/episodes/new", episodeForm("Kept", samples::Mp3With("kept audio")))
            .status,
        303);
    const std::vector<std::string> kept = filesBelow(uploads);
    ASSERT_EQ(kept.size(), 1U);

    Connection upload = server.connect();
    startUpload(
        upload, "/episodes/new", podcaster.cookie("session").value_or(""), 40 * kMiB, 8 * kMiB);
    ASSERT_TRUE(holdsFileBelow(server.pid(), tmp, kDefaultTimeout)) << "no spool was opened";
    EXPECT_TRUE(fs::is_empty(tmp)) << "a spool has a name";

    // Names an older run without unnamed files could have left, and files
    // that are not the server's and must stay.
    WriteFile(tmp / "echomill-upload-Ab12Cd", "old spool");
    WriteFile(tmp / "someone-elses.tmp", "not ours");
    WriteFile(uploads / "images" / ".podcast1.tmp-0123456789abcdef", "old cover");
    WriteFile(uploads / "audio" / ".echomill-tmp-0011223344556677", "old media");
    WriteFile(uploads / "audio" / ".hidden-by-the-operator", "not ours");

    ASSERT_TRUE(server.restart());
    EXPECT_EQ(filesBelow(tmp), std::vector<std::string>{"someone-elses.tmp"});
    std::vector<std::string> after = filesBelow(uploads);
    std::sort(after.begin(), after.end());
    std::vector<std::string> expected = {kept.front(), "audio/.hidden-by-the-operator"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
}

} // namespace
} // namespace itest
