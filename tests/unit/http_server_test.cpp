// The server in this process with short time-outs: slow and silent clients,
// the graceful stop, and connection limits, as a client on loopback sees them.
#include "http/request.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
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
    // Port 0 lets the system choose a free port. Listening is finished before the thread starts,
    // so port() is valid and clients can connect as soon as the constructor returns. EXPECT is
    // used because an ASSERT returns from the function, which a constructor does not allow.
    RunningServer(Handler handler, ServerConfig config)
        : server_(std::move(handler), std::move(config)) {
        EXPECT_TRUE(server_.listen("127.0.0.1:0").has_value());
        // The thread holds `this`, so the object must stay where it was built. What serve returned
        // is kept for stop() to report.
        thread_ = std::thread([this] { served_ = server_.serve().has_value(); });
    }

    // The shutdown must come first, or the join would wait for a serve that has no reason to
    // return. After stop() this runs a second time.
    ~RunningServer() {
        server_.shutdown();
        thread_.join();
    }

    [[nodiscard]] int port() const { return server_.port(); }

    // Begins the stop and waits until serve has returned.
    bool stop() {
        server_.shutdown();
        thread_.join();
        // The destructor joins unconditionally, and joining a thread that is no longer joinable
        // throws. An empty thread in its place gives that join something to wait for.
        thread_ = std::thread([] {});
        return served_ && server_.drained();
    }

private:
    Server server_;
    std::thread thread_;
    // Although declared after the thread, the flag is initialised before the thread can write it,
    // because the thread is started in the constructor's body and not in its initialisers.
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
        // The outcome is only recorded, not asserted, since one test needs a connect that fails.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    // Leaves -1 behind, so that the emptied client does not close the descriptor now owned by the
    // new one. The tests keep clients in vectors, which move their elements when they grow.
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

    // Sends as much as the socket takes without waiting; the bytes sent.
    std::size_t sendWithoutWaiting(std::string_view bytes) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Nothing arrives for `quiet`.
    bool silentFor(std::chrono::milliseconds quiet) {
        // poll returns 0 only when the time ran out. A close by the server also makes the socket
        // readable, so it counts as a sound and gives false.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

    // Blocks until the bytes are handed to the kernel, and is true only if all of them were.
    // MSG_NOSIGNAL turns a write to a closed connection into a plain failure; without it SIGPIPE
    // would end the whole test program.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Reads until `text` has arrived; false at the close or after the patience.
    bool waitFor(std::string_view text) {
        // The deadline is fixed once, so a server that sends a byte now and then cannot stretch
        // the wait. Text that has already been received succeeds without reading.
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
        // Counts what is still in the buffer: bytes already taken out by answer() do not count
        // towards `size`.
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
        // A failed find gives npos, which is larger than any head, so the length stays 0. The
        // comparison also ignores a match that lies in the body.
        if (auto at = received_.find("Content-Length: "); at < head_end) {
            // Skips the 16 characters of "Content-Length: "; stoul then stops at the line break.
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
        // Reads until a read fails for whatever reason, then tells the reasons apart by closed_:
        // if the patience ran out it is still false. The bytes read on the way remain in
        // received_.
        auto deadline = Clock::now() + kPatience;
        while (readSome(deadline)) {
        }
        return closed_;
    }

    [[nodiscard]] const std::string& received() const { return received_; }

private:
    // One wait and one read, the base of the waiting methods above. False means either the
    // deadline or the close, and only the close sets closed_.
    bool readSome(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        // A negative time-out would make poll wait without end, so a deadline that has passed is
        // caught before the call.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative result an error such as a reset. Both count as
        // closed, because a server that drops unread input may reset the connection.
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
    // Reads until a read succeeds with 0 bytes, the end of the body. A failed read answers 400
    // instead, and several tests below look for that status to see that the read was broken off.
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

// Time-outs of 300 ms let a test wait one out quickly, while pauses of 50 ms stay clearly inside
// them. The grace for stopping is much longer, so that a request in flight has time to finish.
ServerConfig shortTimeouts() {
    ServerConfig config;
    config.head_timeout = 300ms;
    config.idle_timeout = 300ms;
    config.io_timeout = 300ms;
    config.stop_grace = 5s;
    return config;
}

// A complete head without a body. It sends no Connection field, so under HTTP/1.1 the connection
// stays open for the next request.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServerTimeouts, ASilentConnectionIsClosedWithoutAnAnswer) {
    RunningServer server(hello, shortTimeouts());
    Client silent(server.port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByServer());
    // Not one byte was sent, so there is no request to answer and no 408 is expected, unlike in
    // the test that follows.
    EXPECT_EQ(silent.received(), "");
}

TEST(ServerTimeouts, ATricklingHeadGets408AndTheClose) {
    RunningServer server(hello, shortTimeouts());
    Client trickler(server.port());
    // One byte every 50 ms never completes the head in time, though bytes keep coming.
    std::string head(kGet);
    // The last line break is held back, so the head stays unfinished. The 25 bytes sent take about
    // 1.25 s, far beyond the 300 ms allowed for the whole head.
    for (char c : head.substr(0, head.size() - 2)) {
        // Sending fails once the server has closed, which ends the loop early; that is the
        // expected course and not an error.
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
    // answer() has taken the first answer out of the buffer, so whatever stood here would have
    // been sent at the idle close.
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
    // The pieces take about 1.5 s together, but each gap is only 50 ms. The upload passes if the
    // time-out counts from the last progress and not from the start of the body.
    for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(uploader.send(std::string(100, 'u')));
    }
    EXPECT_TRUE(uploader.answer().ends_with("\r\n\r\n3000"));
}

TEST(ServerTimeouts, AStalledUploadEndsItsConnection) {
    RunningServer server(countBody, shortTimeouts());
    Client uploader(server.port());
    // Announces 1000 bytes and sends 3. The read for the rest runs into the 300 ms time-out,
    // countBody answers 400, and the connection ends because the remaining body never came.
    ASSERT_TRUE(uploader.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
    EXPECT_TRUE(uploader.closedByServer());
    EXPECT_TRUE(uploader.received().starts_with("HTTP/1.1 400")) << uploader.received();
}

TEST(ServerTimeouts, ASlowButSteadyDownloadIsNeverCut) {
    const std::string body(8 * 1024 * 1024, 'd');
    RunningServer server(
        [&body](ResponseWriter& w, Request&) {
            // The length is set by hand so that answer() can tell where the body ends.
            w.header().set("Content-Length", std::to_string(body.size()));
            (void)w.write(body);
        },
        shortTimeouts());
    Client reader(server.port());
    ASSERT_TRUE(reader.send(kGet));
    // Half a MiB every 50 ms: the server often waits on a full socket, never long.
    std::size_t expected = body.size() + 64;
    // The 64 spare bytes admit the step at exactly 8 MiB, which the head in front of the body
    // makes reachable. The sixteen pauses add up to at least 800 ms, more than twice the time-out,
    // so a limit on the whole download would show.
    for (std::size_t at = 512 * 1024; at < expected; at += 512 * 1024) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(reader.waitForBytes(at)) << "cut after " << reader.received().size();
    }
    const std::string answer = reader.answer();
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, body.size());
}

TEST(ServerStop, RequestsInFlightFinishAndIdleConnectionsClose) {
    // These four locals are shared with the handler on a worker thread. They are declared before
    // the server, so they are still there when its destructor has stopped it.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    RunningServer server(
        [&](ResponseWriter& w, Request&) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            // The wait gives up the lock while it sleeps; otherwise the test could neither see
            // `started` nor set `release`.
            changed.wait(lock, [&] { return release; });
            (void)w.write("finished");
        },
        shortTimeouts());
    Client in_flight(server.port());
    ASSERT_TRUE(in_flight.send(kGet));
    {
        std::unique_lock lock(mutex);
        // Makes sure the handler is really running before the stop begins. A request that had not
        // yet reached a worker would test something else.
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return started; }));
    }
    Client idle(server.port());
    // stop() blocks until serve returns, and that waits for the handler which this thread has yet
    // to release. It therefore needs a thread of its own.
    std::thread stopper([&] { EXPECT_TRUE(server.stop()); });
    // Seeing the idle connection close proves that the stop has begun while the other request is
    // still held; only then is the handler released.
    EXPECT_TRUE(idle.closedByServer());
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    const std::string answer = in_flight.answer();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfinished")) << answer;
    // The answer is sent during the stop, so the client must be told not to use the connection
    // again.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(in_flight.closedByServer());
    stopper.join();
    EXPECT_FALSE(Client(server.port()).connected()) << "nothing listens any more";
}

TEST(ServerConnections, ManyIdleConnectionsDoNotStopANewClient) {
    constexpr int kIdle = 2000;
    // Both ends of a connection live in this process, so 2000 clients take 4000 descriptors; the
    // 100 extra cover the rest of the program.
    if (RaiseOpenFileLimit() < 2 * kIdle + 100) {
        GTEST_SKIP() << "the open-file limit is too low for this many connections";
    }
    // The default time-outs are used, as with the 300 ms ones the idle connections could be closed
    // while the others are still being opened.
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
    // The front client has index 0, one of those already served, so this is a further request on a
    // connection that had gone idle.
    ASSERT_TRUE(idle.front().send(kGet));
    EXPECT_TRUE(idle.front().answer().ends_with("hello")) << "idle ones are still served";
}

TEST(ServerConnections, AtTheCapTheOldestIdleConnectionGivesWay) {
    ServerConfig config;
    // Eight idle clients fill the cap, and the ninth gets in only if one of them is closed. The
    // front must go and the back must still be served, which pins the choice to the oldest.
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
    // With one worker and 20 ms for each request, the later ones must wait while the first are
    // handled.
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
    // The answers are sorted before the comparison, so this shows that each request ran exactly
    // once, not which client got which number.
    std::ranges::sort(answers);
    EXPECT_EQ(answers, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// A worker that waits this long for a client's next request would hold up
// everything below if it did not let the connection go.
constexpr auto kLongerThanPatience = 3 * kPatience;

// Keeps `client`'s connection busy enough that its worker waits for more.
void sendTwoRequests(Client& client) {
    // Both answers must arrive before the helper returns, so the worker has just finished a second
    // request on the same connection. An ASSERT in here leaves only this helper and not the
    // calling test.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send(kGet));
        ASSERT_TRUE(client.answer().ends_with("hello"));
    }
}

TEST(ServerConnections, AWorkerKeptForAClientsNextRequestGivesWayToAWaitingOne) {
    ServerConfig config;
    // The only worker may wait 30 s for the regular's next request, but the newcomer gives up
    // after 10 s. It is answered in time only if the worker lets the connection go when another
    // request waits.
    config.max_workers = 1;
    config.next_request_wait = kLongerThanPatience;
    config.repeat_request_wait = kLongerThanPatience;
    RunningServer server(hello, config);
    Client regular(server.port());
    sendTwoRequests(regular);
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send(kGet));
    EXPECT_TRUE(newcomer.answer().ends_with("hello"));
    // The regular's connection was put aside and not closed, so a third request on the same socket
    // still gets an answer.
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
    // Less than 10 s, while the worker's own wait would last 30 s. The stop must interrupt that
    // wait and not sit it out.
    EXPECT_LT(Clock::now() - started, kPatience);
    EXPECT_TRUE(regular.closedByServer());
}

// A value a handler took from a request (a file name, a slug) may hold line
// breaks; in the answer they must stay inside their own field.
TEST(ServerAnswers, LineBreaksInAFieldValueCannotStartAFieldOfTheirOwn) {
    RunningServer server(
        [](ResponseWriter& w, Request&) {
            // Each carriage return and each line feed becomes one space: the pair after "one"
            // gives two spaces, the one after "taken=1" gives one, and the final one leaves a
            // space before the real line end.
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

// ---------------------------------------------------------------------------
// Clients that send slowly or read slowly cost the loop a record, never a worker.

// Counts the handlers running at once, and lets a test wait for a number.
class Running {
public:
    // Calls may come from several threads at once, so the count is changed under the lock and the
    // waiting test is woken after each change.
    void enter() {
        std::lock_guard lock(mutex_);
        ++now_;
        changed_.notify_all();
    }

    void leave() {
        std::lock_guard lock(mutex_);
        --now_;
        changed_.notify_all();
    }

    // True as soon as the count is at least `count`, or false after the patience. The number may
    // fall again right after where leave() is used; where only enter() is called it is a running
    // total.
    bool reaches(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return now_ >= count; });
    }

    int now() {
        std::lock_guard lock(mutex_);
        return now_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int now_ = 0;
};

// Marks each request's body as small, whatever its method or path. Such a body is collected by the
// loop, and a worker is taken only when it is complete.
ServerConfig smallBodies(std::size_t workers) {
    ServerConfig config;
    config.max_workers = workers;
    config.body_kind = [](const Request&) {
        return BodyKind::kSmall;
    };
    return config;
}

// `more` is put in front of Content-Length as it is, so each header line in it must end with its
// own line break.
std::string post(std::string_view target, std::string_view body, std::string_view more = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(more) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(ConcurrentClients, TricklingBodiesAndWaitsForContinueHoldNoWorker) {
    RunningServer server(countBody, smallBodies(4));
    std::vector<Client> tricklers;
    // Eight unfinished bodies against four workers: if a body held a worker while it trickled in,
    // none would be left for the six requests below.
    for (int i = 0; i < 8; ++i) {
        tricklers.emplace_back(server.port());
        ASSERT_TRUE(tricklers.back().send(
            "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nemail="));
    }
    Client patient(server.port());
    ASSERT_TRUE(patient.send("POST /signin HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Length: 40\r\n\r\n"));
    // The interim answer has no Content-Length, so answer() returns its head alone and leaves the
    // final answer for the later call.
    EXPECT_EQ(patient.answer(), "HTTP/1.1 100 Continue\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
        Client other(server.port());
        ASSERT_TRUE(other.send(kGet));
        EXPECT_TRUE(other.answer().ends_with("\r\n\r\n0")) << "request " << i;
    }
    // Each trickler, once whole, is answered with its body read in full.
    for (Client& trickler : tricklers) {
        // "email=" was 6 bytes, so 94 more complete the announced 100.
        ASSERT_TRUE(trickler.send(std::string(94, 'e')));
        EXPECT_TRUE(trickler.answer().ends_with("\r\n\r\n100"));
    }
    ASSERT_TRUE(patient.send(std::string(40, 'p')));
    EXPECT_TRUE(patient.answer().ends_with("\r\n\r\n40")) << patient.received();
}

TEST(ServerBodies, ASmallBodyReadByTheLoopKeepsPipelinedRequestsInOrder) {
    RunningServer server(
        [](ResponseWriter& w, Request& r) {
            std::string text = r.form_value("n");
            (void)w.write(r.method + " " + r.path + " " + text);
        },
        smallBodies(2));
    Client client(server.port());
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // Four requests go out in one send, so the bytes after one body already belong to the next
    // request. The loop must keep them while a worker answers. /b has a value of 5000 bytes to
    // make the body a longer one.
    ASSERT_TRUE(client.send(post("/a", "n=1", form) +
                            post("/b", "n=" + std::string(5000, '2'), form) + std::string(kGet) +
                            post("/c", "n=3", form)));
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nPOST /a 1"));
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nPOST /b " + std::string(5000, '2')));
    // The GET has no form, so its value is empty and the text ends with the space after the path.
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nGET / "));
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nPOST /c 3"));
    // Chunked, sent in pieces, on the same connection.
    ASSERT_TRUE(client.send("POST /d HTTP/1.1\r\nHost: x\r\n" + form +
                            "Transfer-Encoding: chunked\r\n\r\n2\r\nn="));
    std::this_thread::sleep_for(20ms);
    // Finishes the two-byte chunk "n=" with the line break it still lacked, adds the one-byte
    // chunk "4" and then the empty chunk that ends the body, giving n=4.
    ASSERT_TRUE(client.send("\r\n1\r\n4\r\n0\r\n\r\n"));
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nPOST /d 4"));
}

TEST(ServerBodies, ASmallBodyOverItsLimitIs413) {
    constexpr std::size_t kLimit = 64 * 1024;

    struct Case {
        std::string why;
        std::string request;
        std::string answer_start;
    };

    std::string chunked_over =
        "POST /signin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 4000 is 16,384 bytes. Four chunks make exactly the 65,536 of
    // the limit, so it is the fifth that goes over, and no announced length could have told
    // beforehand.
    for (int i = 0; i < 5; ++i) {
        chunked_over += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    }
    chunked_over += "0\r\n\r\n";
    // The first row is "a=" plus 65,534 bytes, exactly the limit, and must pass. The second
    // announces 65,537 but sends no body, so its refusal has to come from the head alone.
    const std::vector<Case> cases = {
        {"URL-encoded, just at the limit",
         post("/signin",
              "a=" + std::string(kLimit - 2, 'a'),
              "Content-Type: application/x-www-form-urlencoded\r\n"),
         "HTTP/1.1 200 OK"},
        {"URL-encoded, announced one byte over",
         "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large"},
        {"multipart, announced over",
         post("/signin",
              std::string(kLimit + 1, 'm'),
              "Content-Type: multipart/form-data; boundary=b\r\n"),
         "HTTP/1.1 413 Request Entity Too Large"},
        {"chunked, over once read", chunked_over, "HTTP/1.1 413 Request Entity Too Large"},
    };
    RunningServer server(countBody, smallBodies(2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Client client(server.port());
        ASSERT_TRUE(client.send(c.request));
        const std::string answer = client.answer();
        EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer.substr(0, 200);
        // The rest of a refused body may still be on its way, and the server could not tell it
        // from a new request, so these answers must also end the connection.
        if (c.answer_start.find("413") != std::string::npos) {
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

TEST(ServerBodies, ASmallBodyThatNeverEndsGets408) {
    ServerConfig config = smallBodies(1);
    config.small_body_timeout = 300ms;
    RunningServer server(countBody, config);
    Client trickler(server.port());
    ASSERT_TRUE(trickler.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    // Twenty bytes at 50 ms are up to one second against a limit of 300 ms for the body as a
    // whole, so steady progress does not help here. The loop ends early once the server has
    // closed.
    for (int i = 0; i < 20 && trickler.send("x"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(trickler.closedByServer());
    EXPECT_TRUE(trickler.received().starts_with("HTTP/1.1 408 Request Timeout\r\n"))
        << trickler.received();
}

TEST(ServerHeads, AnHttp11RequestNamesExactlyOneHost) {
    RunningServer server(hello, ServerConfig{});
    // An empty Host still counts as one and passes, while none or two are refused. The HTTP/1.0
    // request needs no Host.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& [request, status_line] : cases) {
        SCOPED_TRACE(request);
        Client client(server.port());
        ASSERT_TRUE(client.send(request));
        const std::string answer = client.answer();
        EXPECT_TRUE(answer.starts_with(status_line)) << answer;
        if (status_line.find("400") != std::string::npos) {
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

TEST(ServerBodies, AnAllocationThatFailsOnTheLoopEndsThatConnectionOnly) {
    ServerConfig config = smallBodies(1);
    // Replaces the function set by smallBodies. It runs on the loop's thread before a worker is
    // involved, so an exception that escaped would end the service for all connections.
    config.body_kind = [](const Request& r) {
        if (r.path == "/exhausted") {
            throw std::bad_alloc();
        }
        return BodyKind::kSmall;
    };
    RunningServer server(countBody, config);
    Client unlucky(server.port());
    ASSERT_TRUE(unlucky.send(post("/exhausted", "a=1")));
    EXPECT_TRUE(unlucky.closedByServer());
    // The connection just ends, with no error answer. The next client then shows that the loop is
    // still running: "a=1" is counted as 3 bytes.
    EXPECT_EQ(unlucky.received(), "");
    Client next(server.port());
    ASSERT_TRUE(next.send(post("/", "a=1")));
    EXPECT_TRUE(next.answer().ends_with("\r\n\r\n3"));
}

// A file of `size` bytes in the temporary directory, removed with the object.
class BigFile {
public:
    // Fills the file with the letters a to z, starting over at each MiB since the same block is
    // written again: offset 1,048,575 holds 'v' and offset 1,048,576 is 'a' again. The tests
    // compute the byte they expect as 'a' + offset % 1 MiB % 26, so a change here must be made
    // there too.
    explicit BigFile(std::size_t size) {
        char name[] = "/tmp/echomill-big-XXXXXX";
        fd_ = ::mkstemp(name);
        // mkstemp puts the real name into the array, so the path must be copied after the call.
        path_ = name;
        std::string block(1024 * 1024, 'f');
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>('a' + i % 26);
        }
        for (std::size_t done = 0; done < size; done += block.size()) {
            // The last block is cut to what remains, so sizes that are not whole MiB come out
            // exact.
            EXPECT_EQ(::write(fd_, block.data(), std::min(block.size(), size - done)),
                      static_cast<ssize_t>(std::min(block.size(), size - done)));
        }
        size_ = size;
    }

    ~BigFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    BigFile(const BigFile&) = delete;
    BigFile& operator=(const BigFile&) = delete;

    [[nodiscard]] int fd() const { return fd_; }

    [[nodiscard]] std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    std::string path_;
    std::size_t size_ = 0;
};

// Serves the big file at "/big" (its own descriptor each time, closed at
// once), a short text anywhere else.
Handler bigFileOr(const BigFile& file) {
    // The file is held by reference, so it must outlive the server; the tests declare it first.
    return [&file](ResponseWriter& w, Request& r) {
        if (r.path != "/big") {
            (void)w.write("small");
            return;
        }
        // Opening through /proc/self/fd gives a new open file with its own position, so answers
        // running side by side do not disturb each other. It is closed right after send_file
        // returns, when a client may not have read a byte, so the answer must not depend on this
        // descriptor any longer.
        const int fd = ::open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_RDONLY);
        w.header().set("Content-Length", std::to_string(file.size()));
        (void)w.send_file(fd, 0, file.size());
        ::close(fd);
    };
}

// Six clients that ask for `path` and read nothing, then six others that
// are served meanwhile.
std::vector<Client> stallSix(int port, std::string_view path) {
    // Six stalled answers outnumber the two workers of the tests that call this. If an unread
    // answer kept its worker, the six short requests would get none. The stalled clients are
    // returned because destroying them would close their connections.
    std::vector<Client> stalled;
    for (int i = 0; i < 6; ++i) {
        stalled.emplace_back(port);
        EXPECT_TRUE(
            stalled.back().send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (int i = 0; i < 6; ++i) {
        Client other(port);
        EXPECT_TRUE(other.send(kGet));
        EXPECT_TRUE(other.answer().ends_with("\r\n\r\nsmall")) << "request " << i;
    }
    return stalled;
}

// What the observer heard of each "/big" answer.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> file_bytes;

    // The function holds `this`, so the object must outlive the server it is given to. It is
    // called from the server's side while the test waits in next(), hence the lock around the
    // list.
    AnswerObserver observer() {
        return [this](const CompletedAnswer& answer) {
            if (answer.request.path != "/big") {
                return;
            }
            // An answer may list several pieces of a file, so their lengths are added up to one
            // figure for each answer.
            std::uint64_t total = 0;
            for (const FileSpan& span : answer.file_bytes) {
                total += span.length;
            }
            std::lock_guard lock(mutex);
            file_bytes.push_back(total);
            changed.notify_all();
        };
    }

    // Hands out the oldest figure and removes it, so repeated calls walk through the answers in
    // the order they were heard. Nothing within the patience gives nullopt.
    std::optional<std::uint64_t> next() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, kPatience, [&] { return !file_bytes.empty(); })) {
            return std::nullopt;
        }
        std::uint64_t first = file_bytes.front();
        file_bytes.erase(file_bytes.begin());
        return first;
    }
};

TEST(ConcurrentClients, ClientsThatStopReadingFileAnswersHoldNoWorker) {
    const BigFile file(32 * 1024 * 1024);
    Heard heard;
    ServerConfig config;
    config.max_workers = 2;
    config.on_answer = heard.observer();
    RunningServer server(bigFileOr(file), config);
    std::vector<Client> stalled = stallSix(server.port(), "/big");
    ASSERT_EQ(stalled.size(), 6U);
    // One reads it all at last: every byte, in order, then the next answer.
    Client& reader = stalled.front();
    // The second request is sent before the first answer is read, so the server must keep it until
    // 32 MiB have left.
    ASSERT_TRUE(reader.send(kGet));
    const std::string answer = reader.answer();
    ASSERT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, file.size());
    // First byte, one past the middle and the last: bytes lost or doubled on the way would shift
    // the letters at the later places.
    for (std::size_t at : {std::size_t{0}, file.size() / 2 + 7, file.size() - 1}) {
        EXPECT_EQ(answer[answer.find("\r\n\r\n") + 4 + at],
                  static_cast<char>('a' + at % (1024 * 1024) % 26));
    }
    EXPECT_TRUE(reader.answer().ends_with("\r\n\r\nsmall")) << "the connection carries on";
    // The other stalled clients have not finished, so the first figure heard is that of the
    // reader.
    EXPECT_EQ(heard.next(), file.size()) << "the observer hears of the whole file";
}

// A body of `count` parts: a line naming the part, then 4 MiB of the big
// file from the part's own offset. `promised` is the length announced,
// which a test may set apart from what the parts really hold.
class FileParts final : public BodyParts {
public:
    // A whole number of BigFile's 1 MiB blocks, so each slice starts at 'a' in the letter pattern.
    static constexpr std::uint64_t kSlice = 4 * 1024 * 1024;

    FileParts(const BigFile& file, int count, std::atomic<int>* asked = nullptr)
        : file_(file)
        , count_(count)
        , asked_(asked) {}

    static std::string line(int part) { return "part " + std::to_string(part) + "\n"; }

    // Adds up the real lengths, as the line grows with the digits of the part number. Three parts
    // give 3 * 7 + 3 * 4,194,304 = 12,582,933 bytes.
    static std::uint64_t length(int count) {
        std::uint64_t total = 0;
        for (int part = 0; part < count; ++part) {
            total += line(part).size() + kSlice;
        }
        return total;
    }

    // Gives the parts in order and then nullopt for the end. Calls are counted before anything
    // else, so the one that finds the end counts too. Each part gets a descriptor of its own,
    // which leaves with the part.
    Result<std::optional<Part>> next() override {
        if (asked_ != nullptr) {
            ++*asked_;
        }
        if (next_ == count_) {
            return std::nullopt;
        }
        Part part;
        part.bytes = line(next_);
        part.file = Fd(::open(("/proc/self/fd/" + std::to_string(file_.fd())).c_str(), O_RDONLY));
        part.offset = static_cast<std::uint64_t>(next_) * kSlice;
        part.length = kSlice;
        ++next_;
        return part;
    }

private:
    const BigFile& file_;
    const int count_;
    int next_ = 0;
    std::atomic<int>* asked_;
};

// "/parts" answers with `count` parts announced as `promised` bytes; the
// rest with a short text.
Handler
partsOr(const BigFile& file, int count, std::uint64_t promised, std::atomic<int>* asked = nullptr) {
    // A new FileParts is made for each request, because it remembers how far it has come and two
    // answers must not share that. The file is held by reference and must outlive the server.
    return [&file, count, promised, asked](ResponseWriter& w, Request& r) {
        if (r.path != "/parts") {
            (void)w.write("small");
            return;
        }
        (void)w.send_parts(std::make_unique<FileParts>(file, count, asked), promised);
    };
}

// The body of an answer read whole, checked part by part against the file.
void expectParts(std::string_view body, int count) {
    // `at` walks through the body, over each line and then its slice. Only the first and last byte
    // of a slice are compared, 'a' and 'v' for each part, so it is the line in front that tells
    // the parts apart.
    std::size_t at = 0;
    for (int part = 0; part < count; ++part) {
        const std::string line = FileParts::line(part);
        ASSERT_EQ(body.substr(at, line.size()), line) << "part " << part;
        at += line.size();
        const std::uint64_t offset = static_cast<std::uint64_t>(part) * FileParts::kSlice;
        for (std::uint64_t within : {std::uint64_t{0}, FileParts::kSlice - 1}) {
            EXPECT_EQ(body[at + within],
                      static_cast<char>('a' + (offset + within) % (1024 * 1024) % 26))
                << "part " << part;
        }
        at += FileParts::kSlice;
    }
    // Reaching the exact end shows that nothing follows the last part.
    EXPECT_EQ(at, body.size());
}

TEST(ConcurrentClients, ClientsThatStopReadingAnswersInPartsHoldNoWorker) {
    // Eight slices of 4 MiB, so the last part ends exactly at the end of the file.
    const BigFile file(8 * FileParts::kSlice);
    ServerConfig config;
    config.max_workers = 2;
    RunningServer server(partsOr(file, 8, FileParts::length(8)), config);
    std::vector<Client> stalled = stallSix(server.port(), "/parts");
    ASSERT_EQ(stalled.size(), 6U);
    // One reads at last: every part in order, then the next answer.
    Client& reader = stalled.front();
    ASSERT_TRUE(reader.send(kGet));
    const std::string answer = reader.answer();
    const std::size_t head_end = answer.find("\r\n\r\n") + 4;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(FileParts::length(8))),
              std::string::npos);
    expectParts(std::string_view(answer).substr(head_end), 8);
    EXPECT_TRUE(reader.answer().ends_with("\r\n\r\nsmall")) << "the connection carries on";
}

TEST(ServerAnswers, PartsThatBreakTheirLengthEndTheConnection) {
    const BigFile file(3 * FileParts::kSlice);

    struct Case {
        std::string name;
        std::uint64_t promised;
    };

    // One byte more and one byte less than the three parts hold, the smallest errors in either
    // direction.
    for (const Case& c : std::vector<Case>{
             {"they end early", FileParts::length(3) + 1},
             {"they run long", FileParts::length(3) - 1},
         }) {
        RunningServer server(partsOr(file, 3, c.promised), {});
        Client client(server.port());
        ASSERT_TRUE(client.send("GET /parts HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The length has already been sent and cannot be taken back. Keeping the connection would
        // let the client read the next answer as part of this body, so the close is the only way
        // to mark the break.
        EXPECT_TRUE(client.closedByServer()) << c.name;
        const std::string& received = client.received();
        const std::size_t head_end = received.find("\r\n\r\n") + 4;
        EXPECT_NE(received.find("Content-Length: " + std::to_string(c.promised)), std::string::npos)
            << c.name;
        // Fewer bytes than promised arrive in both cases, even when the parts hold too many, so a
        // client can tell that the answer is not whole.
        EXPECT_LT(received.size() - head_end, c.promised) << c.name;
    }
}

TEST(ServerAnswers, AHeadOfAnAnswerInPartsTellsItsLengthAndAsksForNone) {
    const BigFile file(2 * FileParts::kSlice);
    std::atomic<int> asked = 0;
    RunningServer server(partsOr(file, 2, FileParts::length(2), &asked), {});
    Client client(server.port());
    ASSERT_TRUE(client.send("HEAD /parts HTTP/1.1\r\nHost: x\r\n\r\n"));
    // answer() would not do here: it would wait for a body of the announced length, which an
    // answer to HEAD does not have.
    ASSERT_TRUE(client.waitFor("\r\n\r\n"));
    EXPECT_NE(client.received().find("Content-Length: " + std::to_string(FileParts::length(2))),
              std::string::npos);
    ASSERT_TRUE(client.send(kGet));
    EXPECT_TRUE(client.waitFor("small"));
    EXPECT_TRUE(client.received().ends_with("\r\n\r\nsmall")) << "no body came between";
    // The parts were not asked for once, so no file was opened for an answer that shows only its
    // length.
    EXPECT_EQ(asked.load(), 0);
}

TEST(ServerTimeouts, AClientThatStopsReadingIsCutAndCountedForWhatItReceived) {
    const BigFile file(32 * 1024 * 1024);
    Heard heard;
    ServerConfig config = shortTimeouts();
    config.on_answer = heard.observer();
    RunningServer server(bigFileOr(file), config);
    Client stalled(server.port());
    ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The observer is heard only when the answer is over, here because the client took nothing for
    // the 300 ms allowed. Waiting for it first keeps this client from reading and so from moving
    // the answer along.
    const auto received = heard.next();
    ASSERT_TRUE(received.has_value());
    EXPECT_LT(*received, file.size()) << "only what the client's socket took counts";
    // Reads what the socket buffers still held and then finds the close.
    EXPECT_TRUE(stalled.closedByServer());
    EXPECT_LT(stalled.received().size(), file.size());
}

TEST(ServerStop, AFileStillLeavingGetsTheGraceThenIsCut) {
    const BigFile file(32 * 1024 * 1024);
    ServerConfig config;
    config.stop_grace = 300ms;
    RunningServer server(bigFileOr(file), config);
    Client stalled(server.port());
    ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Makes sure the answer has begun before the stop; from here on the client reads nothing more
    // until the server has gone.
    ASSERT_TRUE(stalled.waitFor("\r\n\r\n"));
    // The handler returned long ago and only the loop is still sending. After 300 ms of grace the
    // answer is cut, and the stop still counts as drained.
    EXPECT_TRUE(server.stop()) << "no worker was still running";
    EXPECT_TRUE(stalled.closedByServer());
    EXPECT_LT(stalled.received().size(), file.size());
}

// The account of a request is named in a field, for these tests; `heads`
// counts the heads the server has judged, so a test knows their order.
ServerConfig uploads(std::size_t per_account,
                     std::size_t queued,
                     std::size_t queued_per_account,
                     Running& heads) {
    ServerConfig config;
    // More workers than uploads in these tests, so that what makes an upload wait is the limit of
    // its account and not a lack of workers.
    config.max_workers = 16;
    config.max_streams_per_account = per_account;
    config.max_queued_streams = queued;
    config.max_queued_streams_per_account = queued_per_account;
    config.stream_account = [&heads](const Request& r) -> std::optional<std::int64_t> {
        // Never paired with leave(), so this count only grows: heads.reaches(5) means that five
        // heads have been judged so far.
        heads.enter();
        std::string_view account = r.header("X-Account");
        if (account.empty()) {
            // No account means that the request has no place to wait for; its body is not read.
            return std::nullopt;
        }
        return std::stoll(std::string(account));
    };
    return config;
}

// Only the head. The test sends the body later and thereby decides how long the handler stays in
// its read.
std::string upload(std::string_view account, std::size_t length) {
    std::string head =
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!account.empty()) {
        head += "X-Account: " + std::string(account) + "\r\n";
    }
    return head + "\r\n";
}

// countBody, counted in `running` while it runs.
Handler countWhileRunning(Running& running) {
    return [&running](ResponseWriter& w, Request& r) {
        running.enter();
        // countBody also returns normally when a read fails, so the count is taken back in that
        // case as well.
        countBody(w, r);
        running.leave();
    };
}

TEST(ConcurrentClients, UploadsWaitForAPlaceOfTheirAccount) {
    Running running;
    Running heads;
    // Two places and two queue spots for each account, and two spots in the queue as a whole.
    RunningServer server(countWhileRunning(running), uploads(2, 2, 2, heads));
    std::vector<Client> first;
    for (int i = 0; i < 3; ++i) {
        first.emplace_back(server.port());
        ASSERT_TRUE(first.back().send(upload("1", 10)));
        // Waiting for each head before sending the next fixes the order; otherwise the third
        // client might be judged ahead of the first two and take a place.
        ASSERT_TRUE(heads.reaches(i + 1));
    }
    ASSERT_TRUE(running.reaches(2));
    Client other_account(server.port());
    ASSERT_TRUE(other_account.send(upload("2", 10)));
    ASSERT_TRUE(running.reaches(3)) << "another account has its own places";
    EXPECT_TRUE(first[2].silentFor(100ms));
    EXPECT_EQ(running.now(), 3) << "the third upload of one account waits";
    // The queue holds two; one more is told to come back.
    Client queued(server.port());
    ASSERT_TRUE(queued.send(upload("1", 10)));
    // Three uploads, one of the other account and this one make five heads, so the queue is known
    // to be full before the next client asks.
    ASSERT_TRUE(heads.reaches(5));
    Client refused(server.port());
    ASSERT_TRUE(refused.send(upload("1", 10)));
    const std::string busy = refused.answer();
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_NE(busy.find("\r\nRetry-After: "), std::string::npos) << busy;
    // As the running ones finish, the waiting ones go in, in order.
    for (Client* client : {&first[0], &first[1], &first[2], &queued, &other_account}) {
        ASSERT_TRUE(client->send(std::string(10, 'u')));
    }
    // The bodies have all been sent before the first answer is read. The queued uploads get a
    // place only when running ones end, so their bytes wait on the connection until then.
    for (Client* client : {&first[0], &first[1], &first[2], &queued, &other_account}) {
        EXPECT_TRUE(client->answer().ends_with("\r\n\r\n10"));
    }
}

TEST(ConcurrentClients, OneAccountsQueueFullLeavesRoomForOthers) {
    Running running;
    Running heads;
    // One place and one queue spot for each account, but eight spots in all. The third upload of
    // account 1 is thus refused by its own limit while the shared queue still has room.
    RunningServer server(countWhileRunning(running), uploads(1, 8, 1, heads));
    Client busy(server.port());
    ASSERT_TRUE(busy.send(upload("1", 10)));
    ASSERT_TRUE(running.reaches(1));
    Client waiting(server.port());
    ASSERT_TRUE(waiting.send(upload("1", 10)));
    ASSERT_TRUE(heads.reaches(2));
    Client turned_away(server.port());
    ASSERT_TRUE(turned_away.send(upload("1", 10)));
    EXPECT_TRUE(turned_away.answer().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    Client other(server.port());
    ASSERT_TRUE(other.send(upload("2", 10)));
    // The second handler can only be the other account's, as the waiting upload has no place until
    // the first one ends.
    ASSERT_TRUE(running.reaches(2)) << "another account still gets its place";
    for (Client* client : {&busy, &waiting, &other}) {
        ASSERT_TRUE(client->send(std::string(10, 'u')));
    }
    for (Client* client : {&busy, &waiting, &other}) {
        EXPECT_TRUE(client->answer().ends_with("\r\n\r\n10"));
    }
}

TEST(ConcurrentClients, AnUploadWithoutAnAccountIsAnsweredWithoutItsBody) {
    Running heads;
    ServerConfig config = uploads(1, 1, 1, heads);
    config.max_workers = 1;
    RunningServer server(countBody, config);
    std::vector<Client> anonymous;
    for (int i = 0; i < 4; ++i) {
        // Each announces a million bytes and sends none of them. With a single worker, one that
        // waited for such a body would keep the later requests from being answered.
        anonymous.emplace_back(server.port());
        ASSERT_TRUE(anonymous.back().send(upload("", 1000000)));
        EXPECT_TRUE(anonymous.back().answer().starts_with("HTTP/1.1 400"))
            << "the handler's read fails at once";
    }
    Client other(server.port());
    ASSERT_TRUE(other.send(kGet));
    // A count of 0 for a request without a body shows that the only worker is free again.
    EXPECT_TRUE(other.answer().ends_with("\r\n\r\n0"));
}

TEST(ConcurrentClients, UnfinishedHeadsOverTheBudgetCloseTheLargestFirst) {
    ServerConfig config;
    // Room for the four small heads, not for the large one beside them.
    config.unfinished_budget = 1536 * 1024;
    RunningServer server(hello, config);
    std::vector<Client> small;
    for (int i = 0; i < 4; ++i) {
        small.emplace_back(server.port());
        ASSERT_TRUE(small.back().send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                      std::string(100 * 1024, 'p')));
    }
    // Lets the server take in the small heads first, so the large one arrives when they are
    // already counted.
    std::this_thread::sleep_for(50ms);
    Client large(server.port());
    // The head lacks its final line breaks and so stays unfinished, like the small ones, but it is
    // the largest of them and must be the one that is closed.
    std::string pad = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 * 1024, 'p');
    // The server may close it before the last of it is sent.
    (void)large.send(pad);
    EXPECT_TRUE(large.closedByServer());
    for (Client& client : small) {
        // Ends the padding line and the head. An answer now shows that these four were kept whole
        // while the large one was dropped.
        ASSERT_TRUE(client.send("\r\n\r\n"));
        EXPECT_TRUE(client.answer().ends_with("\r\n\r\nhello"));
    }
}

} // namespace
} // namespace http
