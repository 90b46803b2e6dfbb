// The server in this process with short time-outs: slow and silent clients,
// the graceful stop, and connection limits, as a client on loopback sees them.
#include "http/request.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a test never meets it by accident.
constexpr auto kPatience = 10s;

// The server on a free loopback port, served on a thread until the test ends.
class RunningServer {
public:
    RunningServer(Handler handler, ServerConfig config)
        : server_(std::move(handler), std::move(config)) {
        EXPECT_TRUE(server_.listen("127.0.0.1:0").has_value());
        thread_ = std::thread([this] { served_ = server_.serve().has_value(); });
    }

    ~RunningServer() {
        server_.shutdown();
        thread_.join();
    }

    [[nodiscard]] int port() const { return server_.port(); }

    // Begins the stop and waits until serve has returned.
    bool stop() {
        server_.shutdown();
        thread_.join();
        thread_ = std::thread([] {});
        return served_ && server_.drained();
    }

private:
    Server server_;
    std::thread thread_;
    std::atomic<bool> served_ = false;
};

// A blocking loopback client; every wait ends at the test's patience.
class Client {
public:
    explicit Client(int port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // A small window, so a client that reads slowly really holds the server back.
        int window = 64 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    Client(Client&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
        , connected_(other.connected_)
        , received_(std::move(other.received_)) {}

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    [[nodiscard]] bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Reads until `text` has arrived; false at the close or after the patience.
    bool waitFor(std::string_view text) {
        auto deadline = Clock::now() + kPatience;
        while (received_.find(text) == std::string::npos) {
            if (!readSome(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Reads until at least `size` bytes have arrived in all.
    bool waitForBytes(std::size_t size) {
        auto deadline = Clock::now() + kPatience;
        while (received_.size() < size) {
            if (!readSome(deadline)) {
                return false;
            }
        }
        return true;
    }

    // One whole answer with a Content-Length; its text, or "" when none came.
    std::string answer() {
        if (!waitFor("\r\n\r\n")) {
            return "";
        }
        std::size_t head_end = received_.find("\r\n\r\n") + 4;
        std::size_t length = 0;
        if (auto at = received_.find("Content-Length: "); at < head_end) {
            length = std::stoul(received_.substr(at + 16));
        }
        auto deadline = Clock::now() + kPatience;
        while (received_.size() < head_end + length) {
            if (!readSome(deadline)) {
                return "";
            }
        }
        std::string out = received_.substr(0, head_end + length);
        received_.erase(0, head_end + length);
        return out;
    }

    // True when the server closes the connection; what came first is kept.
    bool closedByServer() {
        auto deadline = Clock::now() + kPatience;
        while (readSome(deadline)) {
        }
        return closed_;
    }

    [[nodiscard]] const std::string& received() const { return received_; }

private:
    bool readSome(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

void hello(ResponseWriter& w, Request&) {
    (void)w.write("hello");
}

// Reads the whole body and answers with its size.
void countBody(ResponseWriter& w, Request& r) {
    char buffer[4096];
    std::size_t total = 0;
    for (;;) {
        auto n = r.body->read(buffer);
        if (!n) {
            error(w, "body failed", 400);
            return;
        }
        if (*n == 0) {
            break;
        }
        total += *n;
    }
    (void)w.write(std::to_string(total));
}

ServerConfig shortTimeouts() {
    ServerConfig config;
    config.head_timeout = 300ms;
    config.idle_timeout = 300ms;
    config.io_timeout = 300ms;
    config.stop_grace = 5s;
    return config;
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServerTimeouts, ASilentConnectionIsClosedWithoutAnAnswer) {
    RunningServer server(hello, shortTimeouts());
    Client silent(server.port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_EQ(silent.received(), "");
}

TEST(ServerTimeouts, ATricklingHeadGets408AndTheClose) {
    RunningServer server(hello, shortTimeouts());
    Client trickler(server.port());
    // One byte every 50 ms never completes the head in time, though bytes keep coming.
    std::string head(kGet);
    for (char c : head.substr(0, head.size() - 2)) {
        if (!trickler.send(std::string(1, c))) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(trickler.closedByServer());
    EXPECT_TRUE(trickler.received().starts_with("HTTP/1.1 408 Request Timeout\r\n"))
        << trickler.received();
}

TEST(ServerTimeouts, AnIdleKeepAliveConnectionIsClosedAfterItsTimeOut) {
    RunningServer server(hello, shortTimeouts());
    Client client(server.port());
    ASSERT_TRUE(client.send(kGet));
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nhello"));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(client.received(), "") << "nothing is said on an idle close";
}

TEST(ServerTimeouts, ASlowButSteadyUploadIsNeverCut) {
    RunningServer server(countBody, shortTimeouts());
    Client uploader(server.port());
    // The head comes after a pause, so the loop has waited on the socket
    // before a worker reads the body from it.
    std::this_thread::sleep_for(50ms);
    // 30 pieces 50 ms apart: three times every time-out, yet always moving.
    constexpr int kPieces = 30;
    ASSERT_TRUE(uploader.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(kPieces * 100) + "\r\n\r\n"));
    for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(uploader.send(std::string(100, 'u')));
    }
    EXPECT_TRUE(uploader.answer().ends_with("\r\n\r\n3000"));
}

TEST(ServerTimeouts, AStalledUploadEndsItsConnection) {
    RunningServer server(countBody, shortTimeouts());
    Client uploader(server.port());
    ASSERT_TRUE(uploader.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
    EXPECT_TRUE(uploader.closedByServer());
    EXPECT_TRUE(uploader.received().starts_with("HTTP/1.1 400")) << uploader.received();
}

TEST(ServerTimeouts, ASlowButSteadyDownloadIsNeverCut) {
    const std::string body(8 * 1024 * 1024, 'd');
    RunningServer server(
        [&body](ResponseWriter& w, Request&) {
            w.header().set("Content-Length", std::to_string(body.size()));
            (void)w.write(body);
        },
        shortTimeouts());
    Client reader(server.port());
    ASSERT_TRUE(reader.send(kGet));
    // Half a MiB every 50 ms: the server often waits on a full socket, never long.
    std::size_t expected = body.size() + 64;
    for (std::size_t at = 512 * 1024; at < expected; at += 512 * 1024) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(reader.waitForBytes(at)) << "cut after " << reader.received().size();
    }
    const std::string answer = reader.answer();
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, body.size());
}

TEST(ServerStop, RequestsInFlightFinishAndIdleConnectionsClose) {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    RunningServer server(
        [&](ResponseWriter& w, Request&) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            (void)w.write("finished");
        },
        shortTimeouts());
    Client in_flight(server.port());
    ASSERT_TRUE(in_flight.send(kGet));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return started; }));
    }
    Client idle(server.port());
    std::thread stopper([&] { EXPECT_TRUE(server.stop()); });
    EXPECT_TRUE(idle.closedByServer());
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    const std::string answer = in_flight.answer();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfinished")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(in_flight.closedByServer());
    stopper.join();
    EXPECT_FALSE(Client(server.port()).connected()) << "nothing listens any more";
}

TEST(ServerConnections, ManyIdleConnectionsDoNotStopANewClient) {
    constexpr int kIdle = 2000;
    if (RaiseOpenFileLimit() < 2 * kIdle + 100) {
        GTEST_SKIP() << "the open-file limit is too low for this many connections";
    }
    RunningServer server(hello, ServerConfig{});
    std::vector<Client> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
        idle.emplace_back(server.port());
        ASSERT_TRUE(idle.back().connected());
        if (i % 2 == 0) {
            // Half have been served once and wait as keep-alive connections.
            ASSERT_TRUE(idle.back().send(kGet));
            ASSERT_FALSE(idle.back().answer().empty());
        }
    }
    Client fresh(server.port());
    ASSERT_TRUE(fresh.send(kGet));
    EXPECT_TRUE(fresh.answer().ends_with("hello"));
    ASSERT_TRUE(idle.front().send(kGet));
    EXPECT_TRUE(idle.front().answer().ends_with("hello")) << "idle ones are still served";
}

TEST(ServerConnections, AtTheCapTheOldestIdleConnectionGivesWay) {
    ServerConfig config;
    config.max_connections = 8;
    RunningServer server(hello, config);
    std::vector<Client> idle;
    for (int i = 0; i < 8; ++i) {
        idle.emplace_back(server.port());
        ASSERT_TRUE(idle.back().send(kGet));
        ASSERT_FALSE(idle.back().answer().empty());
        if (i == 0) {
            // The worker keeps a connection a moment after its answer: the
            // first must be back with the loop, idle, before the others, or
            // on a loaded machine another could count as the oldest.
            std::this_thread::sleep_for(100ms);
        }
    }
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send(kGet));
    EXPECT_TRUE(newcomer.answer().ends_with("hello"));
    EXPECT_TRUE(idle.front().closedByServer());
    ASSERT_TRUE(idle.back().send(kGet));
    EXPECT_TRUE(idle.back().answer().ends_with("hello"));
}

TEST(ServerConnections, BusyWorkersLetLaterRequestsWaitInOrder) {
    ServerConfig config;
    config.max_workers = 1;
    std::atomic<int> order = 0;
    RunningServer server(
        [&order](ResponseWriter& w, Request&) {
            std::this_thread::sleep_for(20ms);
            (void)w.write(std::to_string(order++));
        },
        config);
    std::vector<Client> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(server.port());
        ASSERT_TRUE(clients.back().send(kGet));
    }
    std::vector<std::string> answers;
    for (Client& client : clients) {
        const std::string answer = client.answer();
        EXPECT_FALSE(answer.empty()) << "every request is answered, none refused";
        answers.push_back(answer.substr(answer.find("\r\n\r\n") + 4));
    }
    std::ranges::sort(answers);
    EXPECT_EQ(answers, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// A worker that waits this long for a client's next request would hold up
// everything below if it did not let the connection go.
constexpr auto kLongerThanPatience = 3 * kPatience;

// Keeps `client`'s connection busy enough that its worker waits for more.
void sendTwoRequests(Client& client) {
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send(kGet));
        ASSERT_TRUE(client.answer().ends_with("hello"));
    }
}

TEST(ServerConnections, AWorkerKeptForAClientsNextRequestGivesWayToAWaitingOne) {
    ServerConfig config;
    config.max_workers = 1;
    config.next_request_wait = kLongerThanPatience;
    config.repeat_request_wait = kLongerThanPatience;
    RunningServer server(hello, config);
    Client regular(server.port());
    sendTwoRequests(regular);
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send(kGet));
    EXPECT_TRUE(newcomer.answer().ends_with("hello"));
    ASSERT_TRUE(regular.send(kGet));
    EXPECT_TRUE(regular.answer().ends_with("hello")) << "the regular is still served";
}

TEST(ServerStop, AWorkerKeptForAClientsNextRequestDoesNotHoldTheStop) {
    ServerConfig config;
    config.repeat_request_wait = kLongerThanPatience;
    RunningServer server(hello, config);
    Client regular(server.port());
    sendTwoRequests(regular);
    const auto started = Clock::now();
    EXPECT_TRUE(server.stop());
    EXPECT_LT(Clock::now() - started, kPatience);
    EXPECT_TRUE(regular.closedByServer());
}

// A value a handler took from a request (a file name, a slug) may hold line
// breaks; in the answer they must stay inside their own field.
TEST(ServerAnswers, LineBreaksInAFieldValueCannotStartAFieldOfTheirOwn) {
    RunningServer server(
        [](ResponseWriter& w, Request&) {
            w.header().set("X-Note", "one\r\nSet-Cookie: taken=1\ntwo\r");
            (void)w.write("hello");
        },
        ServerConfig{});
    Client client(server.port());
    ASSERT_TRUE(client.send(kGet));
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("\r\nX-Note: one  Set-Cookie: taken=1 two \r\n"), std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

} // namespace
} // namespace http
