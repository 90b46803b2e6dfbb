// deploy/backup.sh against a running server whose podcaster keeps creating
// and deleting episodes: every copy must open, pass SQLite's integrity check
// and hold every file its rows name.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace itest {
namespace {

namespace fs = std::filesystem;

// Runs the backup script as a child process and inspects the directory it leaves behind. The first
// test keeps a background thread publishing and deleting episodes through the web forms while four
// copies are taken one after another, and opens the copies once that thread has ended. A second
// test writes known download counts straight into the live statistics file and reads them back
// from the copy. The last checks the exit status and message for a destination that is already
// there. They share one helper, which turns the script's exit code and printed text into a value
// to assert on.
struct BackupRun {
    int status = -1;
    std::string output;
};

// Runs the script with the server's own configuration, as an operator would.
BackupRun runBackup(const EchomillServer& server, const fs::path& dest) {
    const fs::path script = fs::path(ECHOMILL_SOURCE_DIR) / "deploy" / "backup.sh";
    // The log sits beside the destination, not inside it, because the script refuses a directory
    // that exists. The shell opens it before the script starts, so the parent of dest must exist
    // beforehand.
    const fs::path log = dest.string() + ".log";
    // Each path is in single quotes so that spaces survive the shell, and 2>&1 comes after the
    // file redirection so that error messages reach the log too.
    const std::string command = "cd '" + server.dir().string() + "' && ECHOMILL_DB='" +
                                server.db_path().string() + "' ECHOMILL_UPLOAD_DIR='" +
                                server.upload_dir().string() + "' '" + script.string() + "' '" +
                                dest.string() + "' >'" + log.string() + "' 2>&1";
    const int raw = std::system(command.c_str());
    // system() returns a wait status, not an exit code. Anything but a normal exit becomes -1,
    // which matches neither the 0 nor the 1 the tests expect.
    return {.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, .output = ReadFile(log)};
}

// Builds one upload form. Even numbers carry an image; odd ones send the image part with an empty
// name and no bytes, so the copies meet rows of both kinds.
Multipart episode(int n) {
    Multipart form;
    form.field("title", "Episode " + std::to_string(n))
        .field("description", "")
        .file("audio_file",
              "take" + std::to_string(n) + ".mp3",
              samples::Mp3Over(RandomBytes(64 * 1024, static_cast<std::uint64_t>(n))),
              "audio/mpeg")
        .file("image_file",
              n % 2 == 0 ? "art.png" : "",
              n % 2 == 0
                  ? samples::PngHeader(64, 64) + RandomBytes(2048, static_cast<std::uint64_t>(n))
                  : "",
              "image/png")
        .field("published_at", "2026-07-08T09:30");
    return form;
}

// Publishes episodes and deletes the oldest ones until told to stop.
class Churn {
public:
    // Both references are used by the worker until the destructor returns, so server and podcaster
    // must outlive this object. The browser's cookie jar has no lock, so the caller must leave
    // podcaster alone meanwhile.
    Churn(const EchomillServer& server, Browser& podcaster)
        : worker_([this, &server, &podcaster] { run(server, podcaster); }) {}

    // The worker captures this, so the object has to stay at one address.
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    // Lets the round in progress finish, then waits for the thread. This also runs when a failed
    // ASSERT leaves the test early; destroying a joinable std::thread would end the process.
    ~Churn() {
        stop_ = true;
        worker_.join();
    }

    [[nodiscard]] int created() const { return created_; }

private:
    void run(const EchomillServer& server, Browser& podcaster) {
        TestDb db(server.db_path());
        for (int n = 1; !stop_; ++n) {
            if (podcaster.post_multipart("/episodes/new", episode(n)).status == 303) {
                ++created_;
            }
            // Three uploads go with one deletion, so the table grows by two episodes every three
            // rounds while files still disappear under the script.
            if (n % 3 == 0) {
                const auto oldest = db.scalar("SELECT min(id) FROM episodes");
                (void)podcaster.post_form("/episodes/delete?id=" + oldest.value_or("0"), {});
            }
        }
    }

    // The atomics are declared before worker_ because members are initialised in declaration order
    // and the thread reads stop_ as soon as it starts.
    std::atomic<bool> stop_{false};
    std::atomic<int> created_{0};
    std::thread worker_;
};

TEST(Backup, CopiesTakenWhileEpisodesComeAndGoAreWholeAndConsistent) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    Browser podcaster(server);
    ASSERT_TRUE(podcaster.sign_up("keeper@example.com", "backups matter"));
    Multipart settings;
    settings.field("podcast_title", "Kept")
        .field("podcast_slug", "kept")
        .field("podcast_author", "Ops")
        .file("podcast_image",
              "cover.png",
              samples::PngHeader(1400, 1400) + RandomBytes(4096, 99),
              "image/png");
    ASSERT_EQ(podcaster.post_multipart("/settings", settings).status, 303);

    const fs::path backups = server.dir() / "backups";
    fs::create_directories(backups);
    std::vector<fs::path> copies;
    {
        Churn churn(server, podcaster);
        // With five episodes published, the deletion of round three has already been requested, so
        // the first copy starts on a database that has seen both kinds of change.
        while (churn.created() < 5) {
            std::this_thread::sleep_for(10ms);
        }
        for (int i = 0; i < 4; ++i) {
            const fs::path dest = backups / ("copy" + std::to_string(i));
            const BackupRun run = runBackup(server, dest);
            ASSERT_EQ(run.status, 0) << run.output;
            copies.push_back(dest);
        }
        EXPECT_GT(churn.created(), 5) << "episodes were published while the copies were taken";
    }

    for (const fs::path& copy : copies) {
        SCOPED_TRACE(copy.string());
        TestDb db(copy / "echomill.db");
        EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
        const auto named =
            db.rows("SELECT audio_path FROM episodes "
                    "UNION SELECT image_path FROM episodes WHERE image_path <> '' "
                    "UNION SELECT podcast_image FROM users WHERE podcast_image <> ''");
        // The cover image accounts for one row, so more than one means that episode files were
        // named as well and the loop below has something to check.
        EXPECT_GT(named.size(), 1U);
        for (const auto& row : named) {
            // Names are resolved inside the copy, not in the live upload directory, where later
            // deletions may have removed the file.
            EXPECT_TRUE(fs::is_regular_file(copy / "uploads" / row[0])) << row[0];
        }
        TestDb stats(copy / "echomill.stats.db");
        EXPECT_EQ(stats.scalar("PRAGMA integrity_check"), "ok");
        // An empty database passes the integrity check too, so the three names are looked up to
        // show that the schema came along.
        EXPECT_EQ(stats.scalar("SELECT count(*) FROM sqlite_master WHERE name IN "
                               "('episode_downloads', 'podcast_listeners', 'podcast_apps')"),
                  "3");
    }
}

// The download counts live in a file of their own beside the database, under
// whatever name ECHOMILL_DB gives: the copy holds them, count for count.
TEST(Backup, CopiesTheDownloadCountsBesideTheDatabase) {
    // The statistics name puts "stats" before the extension: data.sqlite gives data.stats.sqlite.
    // The copy uses the fixed name echomill.stats.db regardless.
    EchomillServer server({.env = {{"ECHOMILL_DB", "data.sqlite"}}});
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(server.stats_db_path().filename(), "data.stats.sqlite");
    {
        // The inner scope ends this connection before the script runs.
        TestDb live(server.stats_db_path());
        live.exec("INSERT INTO episode_downloads (episode_id, day, user_id, downloads) "
                  "VALUES (7, '2026-12-20', 1, 41);"
                  "INSERT INTO podcast_listeners (user_id, day, listeners) "
                  "VALUES (1, '2026-12-20', 12);");
    }
    const fs::path dest = server.dir() / "copy";
    const BackupRun run = runBackup(server, dest);
    ASSERT_EQ(run.status, 0) << run.output;
    TestDb copy(dest / "echomill.stats.db");
    EXPECT_EQ(copy.scalar("SELECT downloads FROM episode_downloads WHERE episode_id = 7"), "41");
    EXPECT_EQ(copy.scalar("SELECT listeners FROM podcast_listeners"), "12");
}

TEST(Backup, RefusesADestinationThatExists) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    const fs::path dest = server.dir() / "taken";
    fs::create_directories(dest);
    const BackupRun run = runBackup(server, dest);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("exists already"), std::string::npos) << run.output;
}

} // namespace
} // namespace itest
