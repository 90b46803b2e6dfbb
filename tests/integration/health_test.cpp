// GET /healthz as a monitor or service manager sees it: no session, no log
// line, and a 503 with the reason when the server cannot do its work.
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace itest {
namespace {

TEST(Health, AnswersOkWithoutASessionAndLogsNothing) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    const std::size_t lines_before = server.log_lines().size();

    const Response health = server.get("/healthz");
    EXPECT_EQ(health.status, 200) << health;
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.header("Cache-Control"), "no-store");
    EXPECT_TRUE(health.set_cookies().empty());

    EXPECT_EQ(server.head("/healthz").status, 200);
    EXPECT_EQ(server.log_lines().size(), lines_before);
}

TEST(Health, AnUploadRootItCannotWriteIntoIs503WithTheReason) {
    EchomillServer server;
    ASSERT_TRUE(server.ready());
    WriteFile(server.upload_dir(), "a file where the media should go");

    const Response health = server.get("/healthz");
    EXPECT_EQ(health.status, 503) << health;
    EXPECT_NE(health.body.find("not a directory"), std::string::npos) << health.body;

    std::filesystem::remove(server.upload_dir());
    EXPECT_EQ(server.get("/healthz").status, 200);
}

} // namespace
} // namespace itest
