// The health answer: what makes the server unable to serve, and what does not.
#include "handler/health.hpp"

#include "http/recorder.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class HealthTest : public ::testing::Test {
protected:
    // The upload root, dir_ / "uploads", is not created here, so each test decides whether it is
    // missing, a directory or a plain file.
    void SetUp() override {
        dir_ = support::freshTestDir("echomill_health_");
        auto opened = store::Store::New((dir_ / "echomill.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        // Dereferencing is valid here because the ASSERT above returns from SetUp when the store
        // can't be opened, and gtest then skips the test body.
        store_ = std::move(*opened);
    }

    // This runs before the fixture's members are destroyed, so the database file can be unlinked
    // while store_ still has it open. Linux allows that.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::unique_ptr<store::Store> store_;
};

TEST_F(HealthTest, AFreshInstallWithoutUploadsYetIsHealthy) {
    EXPECT_EQ(handler::HealthProblem(*store_, dir_ / "uploads"), std::nullopt);
}

TEST_F(HealthTest, AWritableUploadRootIsHealthy) {
    fs::create_directories(dir_ / "uploads" / "audio");
    EXPECT_EQ(handler::HealthProblem(*store_, dir_ / "uploads"), std::nullopt);
}

TEST_F(HealthTest, AnUploadRootThatIsAFileIsNamed) {
    support::writeFile(dir_ / "uploads", "not a directory");
    const auto problem = handler::HealthProblem(*store_, dir_ / "uploads");
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "upload root " + (dir_ / "uploads").string() + ": not a directory");
}

// A path below a plain file fails with "not a directory" rather than "no such file", which tells
// this case from the missing root that counts as healthy.
TEST_F(HealthTest, AnUploadRootBeneathAFileIsNamed) {
    support::writeFile(dir_ / "plain", "a file");
    const auto problem = handler::HealthProblem(*store_, dir_ / "plain" / "uploads");
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("stat ")) << *problem;
}

// Uploads would be refused 507 until someone makes room: a monitor hears of
// it before a podcaster does.
TEST_F(HealthTest, AnUploadFileSystemBelowItsKeptRoomIsNamed) {
    fs::create_directories(dir_ / "uploads");
    constexpr std::uint64_t kGiB = 1ULL << 30;

    struct Case {
        std::uint64_t size;
        std::uint64_t available;
        std::optional<std::string> problem;
    };

    // The room kept is the smaller of 256 MiB and a twentieth of the file system. For 100 GiB a
    // twentieth would be 5 GiB, so 256 MiB applies; for 1 GiB it is 51.2 MiB, so 52 MiB free
    // passes while 40 MiB is reported against a rounded-down 51.
    const std::vector<Case> cases = {
        {100 * kGiB, 300ULL << 20, std::nullopt},
        {100 * kGiB, 256ULL << 20, std::nullopt}, // exactly the kept room
        {100 * kGiB,
         100ULL << 20,
         "upload file system: 100 MiB free, less than the 256 MiB kept free"},
        // A smaller file system keeps a twentieth of itself.
        {1 * kGiB, 52ULL << 20, std::nullopt},
        {1 * kGiB, 40ULL << 20, "upload file system: 40 MiB free, less than the 51 MiB kept free"},
    };
    for (const Case& c : cases) {
        // The stub reports the row's numbers instead of asking the real disk. It holds a reference
        // to c, so it must not outlive this turn of the loop.
        const handler::RoomReader read = [&c](const fs::path&) {
            return std::optional(handler::FileSystemRoom{.size = c.size, .available = c.available});
        };
        EXPECT_EQ(handler::HealthProblem(*store_, dir_ / "uploads", read), c.problem)
            << c.available << " of " << c.size;
    }
    // A file system that can't tell its room is not reported on a guess.
    const handler::RoomReader silent = [](const fs::path&) {
        return std::optional<handler::FileSystemRoom>();
    };
    EXPECT_EQ(handler::HealthProblem(*store_, dir_ / "uploads", silent), std::nullopt);
}

// The handler sends the problem text itself as the body, with a newline added.
TEST_F(HealthTest, TheAnswerIs503WithTheReasonWhileRoomIsShort) {
    fs::create_directories(dir_ / "uploads");
    handler::HealthHandler health(*store_, dir_ / "uploads", [](const fs::path&) {
        return std::optional(handler::FileSystemRoom{.size = 1ULL << 30, .available = 0});
    });
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/healthz";
    http::ResponseRecorder w;
    health.ServeHealth(w, r);
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body, "upload file system: 0 MiB free, less than the 51 MiB kept free\n");
}

// The upload root is missing here, which is no problem by itself, so the closed store is what gets
// reported.
TEST_F(HealthTest, ADatabaseThatNoLongerAnswersIsNamed) {
    ASSERT_TRUE(store_->Close());
    const auto problem = handler::HealthProblem(*store_, dir_ / "uploads");
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("database: ")) << *problem;
}

} // namespace
