// One client connection. The event loop owns it while it is idle, while a
// request head arrives, while a small body is read whole, while its answer's
// tail is sent and while it closes (non-blocking reads and writes, the head
// parsed as bytes come); a worker owns it while it runs a handler, then hands
// it back.
#pragma once

#include "http/answer.hpp"
#include "http/fd.hpp"
#include "http/outbox.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>

namespace http {

// What every connection of one server shares.
struct ServerShared {
    Handler handler;
    ServerConfig config;
    // Set once a stop has begun: answers close their connection.
    std::atomic<bool> stopping{false};
    // The worker pool's pressure_fd: readable when a worker waiting for a
    // connection's next request should give the connection back instead.
    int pressure_fd = -1;
};

class RequestParser;
class SocketResponseWriter;

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Where the loop keeps a connection that waits for the client, each with
    // its own time-out.
    enum class Wait { kNone, kFresh, kIdle, kHead, kBody, kQueued, kSend, kLinger };
    static constexpr std::size_t kWaits = 8;

    // What comes after a worker (or the loop's own answer) is done with it.
    enum class Next {
        kIdle,      // wait for the next request
        kHeadReady, // the next head is complete; the loop decides on it
        kSend,      // the answer's tail is in the outbox
        kLinger,    // read what the client still sends, then close
        kClose,
    };

    Connection(boost::asio::io_context& io, Fd socket, const ServerShared& shared);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    enum class Head { kWaiting, kComplete, kClosed };

    // Loop side: takes what the socket holds without blocking and parses it.
    [[nodiscard]] Head read_head();

    // Some byte of the next request head has arrived.
    [[nodiscard]] bool head_started() const { return request_ != nullptr; }

    // Once the head is complete: judges it; the status to answer without a
    // handler (a bad head, an unknown version or coding...), 0 when none.
    [[nodiscard]] int check_head();

    [[nodiscard]] const Request& request() const { return *request_; }

    // A body follows the head.
    [[nodiscard]] bool body_follows() const;
    // The body's length when the head tells it.
    [[nodiscard]] std::optional<std::uint64_t> announced_length() const;

    // Loop side, for a body read whole before the handler runs. "100 Continue"
    // is sent here when the client waits for it.
    void begin_small_body();
    enum class SmallBody { kWaiting, kComplete, kTooLarge, kBad, kClosed };
    [[nodiscard]] SmallBody read_small_body(std::size_t limit);

    // The handler reads the body from the socket as it arrives.
    void stream_body() { body_mode_ = BodyMode::kStreamed; }

    // The handler runs without the body: its reads fail.
    void refuse_body() { body_mode_ = BodyMode::kRefused; }

    // Loop side: a short error answer with `status` (and a Retry-After when
    // given), after which the connection closes.
    [[nodiscard]] Next answer_from_loop(int status, std::string_view retry_after = {});

    // The time-out of a wait: "408" when part of a request came, then the close.
    void answer_timeout();

    // Worker side: serves the request whose head is complete, and the ones
    // that follow soon after on the connection.
    [[nodiscard]] Next serve();

    // Loop side: sends what the outbox holds as far as the socket takes it;
    // `moved` tells whether any byte went.
    [[nodiscard]] Outbox::Pump pump(bool& moved);

    // What the loop does once the outbox is empty.
    [[nodiscard]] Next after_send() const { return after_send_; }

    // The answer whose tail the loop sent has ended, whole or not: the
    // observer hears of it with the bytes the client really received.
    void finish_transfer(bool whole);

    // Loop side, while closing: reads and drops what arrived; false once the
    // client has closed or failed.
    [[nodiscard]] bool discard_input();
    // Ends our side of the stream; false when the socket refuses.
    [[nodiscard]] bool shutdown_write();

    // The memory an unfinished request holds on the loop: the head's bytes
    // and buffers, and a small body read so far.
    [[nodiscard]] std::size_t memory_held() const;

    // Stops the socket's traffic both ways, so a worker blocked on it returns.
    void interrupt();
    // Closes the socket now, ending any wait on it.
    void close();
    // A worker takes the socket: the loop stops watching it.
    void detach_from_loop();
    // Back from the worker; false when the loop could not watch it again.
    [[nodiscard]] bool attach_to_loop();

    [[nodiscard]] boost::asio::posix::stream_descriptor& socket() { return socket_; }

    // The loop's bookkeeping.
    Wait wait = Wait::kNone;
    Clock::time_point waiting_since;
    std::list<Connection*>::iterator wait_position;
    std::list<Connection>::iterator position;
    bool in_worker = false;
    int waits_pending = 0;
    bool closed = false;
    // The account whose upload this connection carries, and whether it holds
    // one of the places for uploads.
    std::optional<std::int64_t> account;
    bool admitted = false;
    // Its entry among the holders of unfinished requests, while it holds any.
    std::optional<std::multimap<std::size_t, Connection*>::iterator> held;

private:
    enum class BodyMode { kNone, kStreamed, kInMemory, kRefused };
    class BodyReader;

    [[nodiscard]] bool parseBuffered();
    void releaseIdleMemory();
    [[nodiscard]] Next serveHead();
    [[nodiscard]] Head awaitNextHead();
    [[nodiscard]] Next serveOne(SocketResponseWriter& writer);
    [[nodiscard]] Next rescue(SocketResponseWriter& writer);
    [[nodiscard]] Next handOff(SocketResponseWriter& writer, Next after);
    void observe();
    [[nodiscard]] Result<std::size_t> readBody(SocketResponseWriter& writer,
                                               std::span<char> buffer);
    [[nodiscard]] Result<std::size_t> readStreamed(SocketResponseWriter& writer,
                                                   std::span<char> buffer);
    [[nodiscard]] bool finishBody(SocketResponseWriter& writer);
    [[nodiscard]] bool wantsContinue() const;

    boost::asio::posix::stream_descriptor socket_;
    int fd_ = -1;
    // Whether socket_ holds fd_ (the loop watches it) or a worker has it.
    bool attached_ = false;
    const ServerShared& shared_;
    boost::beast::flat_buffer buffer_;
    // Made when the first byte of a head arrives, gone when its answer ends.
    std::unique_ptr<Request> request_;
    std::unique_ptr<RequestParser> parser_;
    // Bytes of the head parsed into request_.
    std::size_t head_bytes_ = 0;
    // A status to answer without the handler (bad head, too large, ...).
    int early_status_ = 0;
    bool head_checked_ = false;
    BodyMode body_mode_ = BodyMode::kNone;
    // A body read whole by the loop, and how much of it the handler has read.
    std::string small_body_;
    std::size_t small_body_read_ = 0;
    bool expect_continue_ = false;
    bool continue_decided_ = false;
    std::optional<Error> body_error_;
    // Answers this connection has carried.
    std::uint64_t answered_ = 0;
    // For the observer of completed answers.
    SentFiles sent_files_;
    int sent_status_ = 0;
    bool observe_pending_ = false;
    // The answer bytes the socket has not taken yet, and what follows them.
    Outbox outbox_;
    Next after_send_ = Next::kClose;
    sockaddr_storage peer_{};
};

} // namespace http
