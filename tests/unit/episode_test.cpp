// Episode changes as the handlers answer them: the publication time read from
// the form, the id rule, and database failures that must leave media in place.
#include "handler/episode.hpp"

#include "../samples/media_samples.hpp"
#include "handler/render.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"
#include "store/time_text.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using support::readFile;
using support::writeFile;
using support::WriteLock;

constexpr std::string_view kBoundary = "EpisodeBoundary";

struct Part {
    std::string name;
    std::string value;
    std::string filename; // a file part when not empty
};

std::string multipartBody(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    body += "--" + std::string(kBoundary) + "--\r\n";
    return body;
}

class EpisodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("episode_test_");
        root_ = dir_ / "uploads";
        auto store = store::Store::New((dir_ / "test.db").string(), support::kShortBusyTimeout);
        ASSERT_TRUE(store) << store.error().message;
        store_ = std::move(*store);
        auto templates = handler::Templates::Parse();
        ASSERT_TRUE(templates) << templates.error().message;
        templates_ = std::make_unique<handler::Templates>(std::move(*templates));
        auto id = store_->CreateUser("podcaster@example.com", "hash");
        ASSERT_TRUE(id);
        user_id_ = *id;
        handler_ = std::make_unique<handler::EpisodeHandler>(
            *store_, *templates_, root_, "http://podcasts.example");
    }

    void TearDown() override {
        handler_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    using Serve = void (handler::EpisodeHandler::*)(http::ResponseWriter&, http::Request&);

    http::ResponseRecorder call(Serve serve,
                                std::string method,
                                const std::string& target,
                                const std::vector<Part>& parts = {}) {
        http::StringBody body(multipartBody(parts));
        http::Request r;
        r.method = std::move(method);
        r.target = target;
        const auto question = target.find('?');
        r.path = target.substr(0, question);
        r.raw_query = question == std::string::npos ? "" : target.substr(question + 1);
        r.headers.set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
        r.body = &body;
        r.user_id = user_id_;
        r.multipart_limits.spool_dir = dir_ / "spool";
        if (spool_budget_ != nullptr) {
            r.multipart_limits.spool_budget = spool_budget_;
        }
        http::ResponseRecorder w;
        (handler_.get()->*serve)(w, r);
        return w;
    }

    // An episode of the signed-in user with both files on disk.
    std::int64_t storedEpisode() {
        writeFile(root_ / "audio/1_old.mp3", "old audio");
        writeFile(root_ / "images/1_old.png", "old image");
        auto id = store_->CreateEpisode(
            user_id_, "Pilot", "", "audio/1_old.mp3", "images/1_old.png", store::Utc(0));
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    fs::path dir_;
    fs::path root_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<handler::Templates> templates_;
    std::unique_ptr<handler::EpisodeHandler> handler_;
    std::int64_t user_id_ = 0;
    http::SpoolBudget* spool_budget_ = nullptr; // the process's when not set
};

std::time_t preciseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(EpisodeTest, ThePublicationTimeIsTheFormsMinuteInUtcOrElseNow) {
    struct Case {
        std::string published_at;
        std::optional<std::int64_t> utc_seconds; // nothing: the current time
    };

    const std::vector<Case> cases = {
        {"2026-07-08T09:30", 1783503000},
        {"2024-02-29T23:59", 1709251140}, // a leap day
        {"1970-01-01T00:00", 0},
        {"2026-07-08T09:30:00", std::nullopt}, // seconds
        {"2026-07-08T09:30Z", std::nullopt},   // a zone
        {"2026-07-08 09:30", std::nullopt},
        {"2026-7-08T09:30", std::nullopt},
        {"2026-07-08T9:30", std::nullopt},
        {"2026-02-30T10:00", std::nullopt}, // no such day
        {"2025-02-29T10:00", std::nullopt}, // not a leap year
        {"2026-13-01T10:00", std::nullopt},
        {"2026-07-08T24:00", std::nullopt},
        {"2026-07-08T12:60", std::nullopt},
        {"+026-07-08T09:30", std::nullopt},
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published_at);
        // time(2) reads a coarse clock that can lag the one the handler reads
        // by a tick, so across a second's edge it would say the row is from
        // the future.
        const std::time_t before = preciseNow();
        const http::ResponseRecorder w = call(&handler::EpisodeHandler::ServeNew,
                                              "POST",
                                              "/episodes/new",
                                              {{"title", "Pilot", ""},
                                               {"published_at", c.published_at, ""},
                                               {"audio_file", samples::Mp3(1), "pilot.mp3"}});
        const std::time_t after = preciseNow();
        ASSERT_EQ(w.code(), 303) << w.body;
        auto episodes = store_->ListEpisodes(user_id_);
        ASSERT_TRUE(episodes);
        ASSERT_FALSE(episodes->empty());
        // Times from the form are newer than "now" only in the first rows, so
        // find the row just added by its highest id.
        const store::Episode* added = &episodes->front();
        for (const store::Episode& e : *episodes) {
            if (e.ID > added->ID) {
                added = &e;
            }
        }
        if (c.utc_seconds) {
            EXPECT_EQ(added->PublishedAt.seconds, *c.utc_seconds);
            EXPECT_EQ(added->PublishedAt.nanos, 0);
            EXPECT_EQ(added->PublishedAt.offset, 0);
            EXPECT_EQ(added->PublishedAt.zone, "UTC");
        } else {
            EXPECT_GE(added->PublishedAt.seconds, before);
            EXPECT_LE(added->PublishedAt.seconds, after);
        }
    }
}

TEST_F(EpisodeTest, AnIdMustBeTheWholeTextAsASigned64BitNumber) {
    const std::int64_t id = storedEpisode();

    struct Case {
        std::string query;
        int edit_status; // GET of the edit form
    };

    const std::vector<Case> cases = {
        {"", 400},
        {"?id=", 400},
        {"?id=abc", 400},
        {"?id=1.5", 400},
        {"?id=1x", 400},
        {"?id=%201", 400}, // a space before
        {"?id=1%20", 400}, // a space after
        {"?id=%2B1", 400}, // '+'
        {"?id=0x1", 400},
        {"?id=9223372036854775808", 400}, // one past the largest
        {"?id=9223372036854775807", 404},
        {"?id=-1", 404},
        {"?id=" + std::to_string(id), 200},
        {"?id=0" + std::to_string(id), 200}, // leading zeros are still base 10
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const http::ResponseRecorder edit =
            call(&handler::EpisodeHandler::ServeEdit, "GET", "/episodes/edit" + c.query);
        EXPECT_EQ(edit.code(), c.edit_status) << edit.body;
        if (c.edit_status == 400) {
            EXPECT_EQ(edit.body, "invalid id\n");
            // Whatever the method: the id is checked first.
            EXPECT_EQ(
                call(&handler::EpisodeHandler::ServeEdit, "PUT", "/episodes/edit" + c.query).code(),
                400);
            const http::ResponseRecorder del =
                call(&handler::EpisodeHandler::ServeDelete, "POST", "/episodes/delete" + c.query);
            EXPECT_EQ(del.code(), 400);
            EXPECT_EQ(del.body, "invalid id\n");
        }
    }
    // A good id and another method: an empty 200.
    const http::ResponseRecorder put =
        call(&handler::EpisodeHandler::ServeEdit, "PUT", "/episodes/edit?id=" + std::to_string(id));
    EXPECT_EQ(put.status, 0);
    EXPECT_TRUE(put.body.empty());
}

TEST_F(EpisodeTest, ADatabaseFailureLeavesEveryStoredFileInPlace) {
    const std::int64_t id = storedEpisode();
    const std::string target = "?id=" + std::to_string(id);
    {
        WriteLock lock(dir_ / "test.db");
        const http::ResponseRecorder edit = call(
            &handler::EpisodeHandler::ServeEdit,
            "POST",
            "/episodes/edit" + target,
            {{"title", "Renamed", ""}, {"audio_file", samples::Mp3With("new audio"), "new.mp3"}});
        // Held by another program past the busy time-out: try again later,
        // never an answer that says something is wrong with the episode.
        EXPECT_EQ(edit.code(), 503);
        EXPECT_EQ(edit.body, "service unavailable, try again\n");
        EXPECT_EQ(edit.sent_header().get("Retry-After"), "5");

        const http::ResponseRecorder del =
            call(&handler::EpisodeHandler::ServeDelete, "POST", "/episodes/delete" + target);
        EXPECT_EQ(del.code(), 503);
        EXPECT_EQ(del.body, "service unavailable, try again\n");

        const http::ResponseRecorder created = call(
            &handler::EpisodeHandler::ServeNew,
            "POST",
            "/episodes/new",
            {{"title", "Second", ""}, {"audio_file", samples::Mp3With("audio"), "second.mp3"}});
        EXPECT_EQ(created.code(), 503);
        EXPECT_EQ(created.body, "service unavailable, try again\n");
    }
    // The files stored for the refused rows belong to nobody: gone again.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "audio"), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(root_ / "audio/1_old.mp3"), "old audio");
    EXPECT_EQ(readFile(root_ / "images/1_old.png"), "old image");
    auto episode = store_->GetEpisode(id);
    ASSERT_TRUE(episode);
    EXPECT_EQ(episode->Title, "Pilot");
    EXPECT_EQ(episode->AudioPath, "audio/1_old.mp3");
    auto episodes = store_->ListEpisodes(user_id_);
    ASSERT_TRUE(episodes);
    EXPECT_EQ(episodes->size(), 1U);
}

// Typed text over its cap is refused on the form again, beside its field,
// before any file is stored or any row written.
TEST_F(EpisodeTest, OverlongTextsAreRefusedWithTheirCapOnTheFormAgain) {
    struct Case {
        std::string title;
        std::string description;
        std::string message; // empty: stored
    };

    const std::vector<Case> cases = {
        {std::string(1001, 't'), "", "Title must be at most 1,000 characters."},
        {"Pilot", std::string(65537, 'd'), "Description must be at most 64 KiB (65,536 bytes)."},
        {std::string(1000, 't'), std::string(65536, 'd'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const http::ResponseRecorder created =
            call(&handler::EpisodeHandler::ServeNew,
                 "POST",
                 "/episodes/new",
                 {{"title", c.title, ""},
                  {"description", c.description, ""},
                  {"audio_file", samples::Mp3With("audio"), "a.mp3"}});
        if (c.message.empty()) {
            EXPECT_EQ(created.code(), 303) << created.body.substr(0, 300);
            continue;
        }
        EXPECT_EQ(created.code(), 200);
        EXPECT_NE(created.body.find(c.message), std::string::npos) << c.message;
    }
    auto episodes = store_->ListEpisodes(user_id_);
    ASSERT_TRUE(episodes);
    ASSERT_EQ(episodes->size(), 1U);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "audio"), fs::directory_iterator()), 1);

    const std::string target = "/episodes/edit?id=" + std::to_string(episodes->front().ID);
    const http::ResponseRecorder edit = call(&handler::EpisodeHandler::ServeEdit,
                                             "POST",
                                             target,
                                             {{"title", std::string(1001, 't'), ""}});
    EXPECT_EQ(edit.code(), 200);
    EXPECT_NE(edit.body.find("Title must be at most 1,000 characters."), std::string::npos);
    auto kept = store_->GetEpisode(episodes->front().ID);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Title, std::string(1000, 't'));
}

// A text stored before the caps (or by another tool) may be sent back as it
// is: the edit of another field still saves.
TEST_F(EpisodeTest, AnOverlongTextStoredBeforeMaySendBackUnchanged) {
    const std::string long_title(1500, 'o');
    auto id = store_->CreateEpisode(user_id_, long_title, "", "", "", store::Utc(0));
    ASSERT_TRUE(id);
    const http::ResponseRecorder edit =
        call(&handler::EpisodeHandler::ServeEdit,
             "POST",
             "/episodes/edit?id=" + std::to_string(*id),
             {{"title", long_title, ""}, {"description", "now with notes", ""}});
    EXPECT_EQ(edit.code(), 303) << edit.body.substr(0, 300);
    auto episode = store_->GetEpisode(*id);
    ASSERT_TRUE(episode);
    EXPECT_EQ(episode->Description, "now with notes");
}

// An edit that stores no file grows only the database, whose disk keeps the
// same room free as uploads do.
TEST_F(EpisodeTest, ATextOnlyEditOnADiskDownToItsKeptRoomIs507AndChangesNothing) {
    const std::int64_t id = storedEpisode();
    handler_ = std::make_unique<handler::EpisodeHandler>(
        *store_,
        *templates_,
        root_,
        "http://podcasts.example",
        handler::DiskReserve(dir_ / "test.db", [](const fs::path&) {
            return std::optional(handler::FileSystemRoom{.size = 1ULL << 30, .available = 0});
        }));
    const http::ResponseRecorder edit =
        call(&handler::EpisodeHandler::ServeEdit,
             "POST",
             "/episodes/edit?id=" + std::to_string(id),
             {{"title", "Renamed", ""}, {"description", std::string(60000, 'd'), ""}});
    EXPECT_EQ(edit.code(), 507);
    EXPECT_NE(edit.body.find("Not enough disk space to save the changes."), std::string::npos);
    auto episode = store_->GetEpisode(id);
    ASSERT_TRUE(episode);
    EXPECT_EQ(episode->Title, "Pilot");
    EXPECT_EQ(episode->Description, "");
}

// Rows written by other tools may share a file: deleting or re-filing one
// of them must leave the file the other still names.
TEST_F(EpisodeTest, AFileAnotherRowStillNamesIsNeverRemoved) {
    const std::int64_t first = storedEpisode();
    auto second = store_->CreateEpisode(
        user_id_, "Rerun", "", "audio/1_old.mp3", "images/1_old.png", store::Utc(0));
    ASSERT_TRUE(second);
    const http::ResponseRecorder edit =
        call(&handler::EpisodeHandler::ServeEdit,
             "POST",
             "/episodes/edit?id=" + std::to_string(first),
             {{"title", "Pilot", ""}, {"audio_file", samples::Mp3With("new audio"), "new.mp3"}});
    ASSERT_EQ(edit.code(), 303) << edit.body.substr(0, 300);
    EXPECT_EQ(readFile(root_ / "audio/1_old.mp3"), "old audio");

    const http::ResponseRecorder del = call(&handler::EpisodeHandler::ServeDelete,
                                            "POST",
                                            "/episodes/delete?id=" + std::to_string(first));
    ASSERT_EQ(del.code(), 303);
    EXPECT_EQ(readFile(root_ / "images/1_old.png"), "old image");
    EXPECT_EQ(readFile(root_ / "audio/1_old.mp3"), "old audio");

    // Once the last row that names them goes, so do they.
    const http::ResponseRecorder last = call(&handler::EpisodeHandler::ServeDelete,
                                             "POST",
                                             "/episodes/delete?id=" + std::to_string(*second));
    ASSERT_EQ(last.code(), 303);
    EXPECT_FALSE(fs::exists(root_ / "audio/1_old.mp3"));
    EXPECT_FALSE(fs::exists(root_ / "images/1_old.png"));
}

// Edits replacing the audio at once, and a delete among them: every stored
// file ends up named by the row or removed, and the row never names a file
// that is gone.
TEST_F(EpisodeTest, ConcurrentEditsAndADeleteLeaveNoFileThatNoRowNames) {
    const std::int64_t id = storedEpisode();
    // The C library reads the time zone on its first local time, unseen by
    // the thread checker; the server's first log line does it before any
    // request thread starts, and so does this.
    (void)store::Now();
    const std::string edit_target = "/episodes/edit?id=" + std::to_string(id);
    const auto files = [this] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "audio")) {
            names.push_back("audio/" + entry.path().filename().string());
        }
        return names;
    };
    const auto editMany = [&](int thread) {
        for (int i = 0; i < 12; ++i) {
            const std::string name = std::to_string(thread * 100 + i) + ".mp3";
            (void)call(&handler::EpisodeHandler::ServeEdit,
                       "POST",
                       edit_target,
                       {{"title", "Pilot", ""}, {"audio_file", samples::Mp3With(name), name}});
        }
    };
    {
        std::vector<std::jthread> editors;
        for (int thread = 0; thread < 8; ++thread) {
            editors.emplace_back(editMany, thread);
        }
    }
    auto episode = store_->GetEpisode(id);
    ASSERT_TRUE(episode);
    EXPECT_EQ(files(), std::vector<std::string>{episode->AudioPath});

    {
        std::vector<std::jthread> racers;
        for (int thread = 0; thread < 4; ++thread) {
            racers.emplace_back(editMany, thread);
        }
        racers.emplace_back([&] {
            (void)call(&handler::EpisodeHandler::ServeDelete,
                       "POST",
                       "/episodes/delete?id=" + std::to_string(id));
        });
    }
    EXPECT_FALSE(store_->GetEpisode(id));
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// The spools of an episode form are the signed-in account's: once it holds
// its quarter of the budget its next upload is refused, another's is not.
TEST_F(EpisodeTest, AnAccountHoldingItsShareOfTheSpoolBudgetIsRefusedAndNoOtherIs) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    http::SpoolBudget budget(16 * kMiB);
    spool_budget_ = &budget;
    const int held_fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(held_fd, 0);
    // The uploads this account holds open elsewhere, the oldest of them (the
    // one the disk alone bounds) among them.
    const auto holder = static_cast<std::uint64_t>(user_id_);
    constexpr std::uint64_t kFormArrivingElsewhere = std::uint64_t{1} << 62;
    ASSERT_TRUE(budget.reserve(held_fd, 3 * kMiB, holder, kFormArrivingElsewhere));
    const std::string audio =
        samples::Mp3Over(std::string(1536 * 1024, 'a')); // spooled: over the in-memory part size
    const http::ResponseRecorder refused =
        call(&handler::EpisodeHandler::ServeNew,
             "POST",
             "/episodes/new",
             {{"title", "Pilot", ""}, {"audio_file", audio, "a.mp3"}});
    EXPECT_EQ(refused.code(), 507);
    EXPECT_NE(refused.body.find("Not enough disk space to store the upload."), std::string::npos);

    auto other = store_->CreateUser("other@example.com", "hash");
    ASSERT_TRUE(other);
    user_id_ = *other;
    const http::ResponseRecorder stored =
        call(&handler::EpisodeHandler::ServeNew,
             "POST",
             "/episodes/new",
             {{"title", "Pilot", ""}, {"audio_file", audio, "a.mp3"}});
    EXPECT_EQ(stored.code(), 303) << stored.body.substr(0, 300);
    budget.release(3 * kMiB, holder, kFormArrivingElsewhere);
    ::close(held_fd);
}

TEST_F(EpisodeTest, TheDashboardOfAMissingUserIsAnError) {
    user_id_ = 999;
    const http::ResponseRecorder w = call(&handler::EpisodeHandler::ServeDashboard, "GET", "/");
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body, "user not found\n");
}

TEST_F(EpisodeTest, TheDashboardOfEpisodesItCannotReadIsAnError) {
    ASSERT_TRUE(store_->CreateEpisode(user_id_, "Pilot", "", "", "", store::Utc(0)));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / "test.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(
                db, "UPDATE episodes SET published_at = 'not a time'", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    const http::ResponseRecorder w = call(&handler::EpisodeHandler::ServeDashboard, "GET", "/");
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body, "failed to load episodes\n");
}

} // namespace
