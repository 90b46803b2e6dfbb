// The health answer: what makes the server unable to serve, and what does not.
#include "handler/health.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class HealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("echomill_health_");
        auto opened = store::Store::New((dir_ / "echomill.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
    }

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

TEST_F(HealthTest, AnUploadRootBeneathAFileIsNamed) {
    support::writeFile(dir_ / "plain", "a file");
    const auto problem = handler::HealthProblem(*store_, dir_ / "plain" / "uploads");
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("stat ")) << *problem;
}

TEST_F(HealthTest, ADatabaseThatNoLongerAnswersIsNamed) {
    ASSERT_TRUE(store_->Close());
    const auto problem = handler::HealthProblem(*store_, dir_ / "uploads");
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("database: ")) << *problem;
}

} // namespace
