// The server's life as an operator sees it: a graceful stop on SIGTERM that
// lets downloads in flight finish, and a process short of file descriptors
// that keeps serving new clients by letting go of idle ones.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace itest {
namespace {

Request get(std::string target) {
    return {.method = "GET", .target = std::move(target), .headers = {}, .body = {}};
}

TEST(Lifecycle, SigtermLetsADownloadInFlightFinishAndExitsZero) {
    EchomillServer server;
    const std::string audio = RandomBytes(32 * 1024 * 1024, 7);
    WriteFile(server.upload_dir() / "audio/long.mp3", audio);
    Connection idle = server.connect();
    ASSERT_EQ(idle.send(get("/static/auth.css")).status, 200);

    // The download has begun (its head is read, most of the body is still to
    // come, held back by a client that has not read it yet) when the stop comes.
    Connection download = server.connect();
    ASSERT_TRUE(download.write_raw("GET /uploads/audio/long.mp3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(download.silent_for(2s)) << "the answer has started";
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);

    const Response response = download.read_response("GET", 30s);
    ASSERT_EQ(response.status, 200) << response;
    EXPECT_EQ(response.body.size(), audio.size());
    EXPECT_TRUE(response.body == audio) << "the downloaded bytes differ";
    EXPECT_TRUE(download.closed_by_peer()) << "no request is taken after the stop";
    EXPECT_TRUE(idle.closed_by_peer()) << "idle connections are closed at once";
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.log_lines().back().ends_with("Echomill stopped")) << server.log();
    EXPECT_FALSE(server.connect().ok()) << "nothing listens any more";
}

TEST(Lifecycle, AStoppedServerWithNothingInFlightExitsAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        EchomillServer server;
        Connection idle = server.connect();
        ASSERT_EQ(idle.send(get("/static/auth.css")).status, 200);
        ASSERT_EQ(::kill(server.pid(), signal), 0);
        EXPECT_EQ(server.wait_exit(), 0);
        EXPECT_TRUE(idle.closed_by_peer());
    }
}

TEST(Lifecycle, ShortOfDescriptorsTheOldestIdleConnectionsGiveWay) {
    // 64 descriptors: a few for the store and the loop, the rest for clients.
    EchomillServer server({.env = {}, .open_files_limit = 64});
    std::vector<Connection> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(server.connect());
        const Response response = idle.back().send(get("/static/auth.css"));
        ASSERT_EQ(response.status, 200) << "connection " << i << ": " << response;
    }
    EXPECT_TRUE(idle.front().closed_by_peer()) << "the oldest idle connection was let go";
    EXPECT_EQ(Fetch(server.port(), get("/static/auth.css")).status, 200);
    EXPECT_EQ(idle.back().send(get("/rss")).status, 404) << "the newest is still served";
}

} // namespace
} // namespace itest
