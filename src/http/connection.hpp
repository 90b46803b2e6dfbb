// One client connection. The event loop owns it while it is idle or while a
// request head arrives (non-blocking reads, the head parsed as bytes come);
// a worker owns it while it serves the request whose head is complete
// (blocking reads and writes with time-outs), then hands it back.
#pragma once

#include "http/answer.hpp"
#include "http/fd.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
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

    // Where the loop keeps a connection that waits for bytes.
    enum class Wait { kNone, kFresh, kIdle, kHead };

    Connection(boost::asio::io_context& io, Fd socket, const ServerShared& shared);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    enum class Head { kWaiting, kComplete, kClosed };

    // Loop side: takes what the socket holds without blocking and parses it.
    [[nodiscard]] Head read_head();

    // Some byte of the next request head has arrived.
    [[nodiscard]] bool head_started() const { return request_ != nullptr; }

    // A head that took too long: "408" when part of it came, then the close.
    void answer_timeout();

    // Worker side: serves the request whose head is complete; true when the
    // connection can carry another request.
    [[nodiscard]] bool serve();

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
    bool read_pending = false;
    bool closed = false;

private:
    enum class After { kKeepOpen, kClose, kLingerClose };
    class Body;

    [[nodiscard]] bool parseBuffered();
    void releaseIdleMemory();
    After serveHead();
    [[nodiscard]] Head awaitNextHead();
    After serveOne(SocketResponseWriter& writer);
    After rescue(SocketResponseWriter& writer);
    After answerEarly(SocketResponseWriter& writer, int status);
    [[nodiscard]] Result<std::size_t> readBody(SocketResponseWriter& writer,
                                               std::span<char> buffer);
    [[nodiscard]] bool finishBody(SocketResponseWriter& writer);
    void lingeringClose();

    boost::asio::posix::stream_descriptor socket_;
    int fd_ = -1;
    // Whether socket_ holds fd_ (the loop watches it) or a worker has it.
    bool attached_ = false;
    const ServerShared& shared_;
    boost::beast::flat_buffer buffer_;
    // Made when the first byte of a head arrives, gone when its answer ends.
    std::unique_ptr<Request> request_;
    std::unique_ptr<RequestParser> parser_;
    // A status to answer without the handler (bad head, too large, ...).
    int early_status_ = 0;
    bool expect_continue_ = false;
    bool continue_decided_ = false;
    std::optional<Error> body_error_;
    // Answers this connection has carried.
    std::uint64_t answered_ = 0;
    // For the observer of completed answers.
    SentFiles sent_files_;
    sockaddr_storage peer_{};
};

} // namespace http
