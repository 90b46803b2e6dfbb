// The HTTP/1.1 server: an event loop holds idle connections and arriving
// request heads; complete requests run on a pool of worker threads.
#pragma once

#include "http/answer.hpp"
#include "http/body.hpp"
#include "http/error.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace http {

class Request;

struct ServerConfig {
    // A request line and headers larger than this are answered 431.
    std::size_t max_header_bytes = 1024 * 1024;
    MultipartLimits multipart;

    // A request head must be complete this long after its first byte (on a
    // new connection: after the accept). Then 408, or just the close when
    // nothing came.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
    // A keep-alive connection closes after this long without a request.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    // A body read or an answer write that makes no progress this long ends
    // the connection; a slow transfer that keeps moving is never cut.
    std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
    // After a stop begins, requests in flight get this long to finish.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(30)};

    // After an answer the worker waits this long for the connection's next
    // request before handing it back to the loop, so a busy client is served
    // without a hand-over (and its thread wake-ups) per request.
    std::chrono::milliseconds next_request_wait{2};
    // The same wait once the client has sent more than one request on the
    // connection: one that reuses its connection (a player fetching ranges,
    // a proxy in front) keeps its worker while it keeps sending. A worker
    // gives the connection back early when requests wait for a worker.
    std::chrono::milliseconds repeat_request_wait{200};

    // Requests running at once; more wait in order for a free worker.
    std::size_t max_workers = 4096;
    // A worker with nothing to do for this long leaves.
    std::chrono::milliseconds worker_idle_exit{std::chrono::seconds(30)};
    // Open connections at most; 0 takes the open-file limit less the
    // descriptors kept for the store, uploads and served files.
    std::size_t max_connections = 0;

    // How each request's body is taken, told from its head on the event loop
    // (so it must be quick and touch no database). A small body is read whole
    // by the loop before a worker runs the handler: at most small_body_limit
    // bytes (413 beyond, before reading when the length is announced), all
    // of it within small_body_timeout (then 408), "100 Continue" sent by the
    // loop. A streamed body is read by the handler as it arrives. Empty:
    // every body streams.
    std::function<BodyKind(const Request&)> body_kind;
    std::size_t small_body_limit = 64 * 1024;
    std::chrono::milliseconds small_body_timeout{std::chrono::seconds(10)};

    // The account a streamed request's session belongs to, nullopt when it
    // has none, told on the event loop before any worker waits for the body.
    // A request without an account runs without its body (reads fail, so the
    // handler can only refuse it); the others wait for a place: at most
    // max_streams_per_account of one account and max_streams in all at once,
    // max_queued_streams waiting beyond, max_queued_streams_per_account of
    // one account (503 with Retry-After past either, or after io_timeout in
    // the queue). Empty: streamed bodies go straight on.
    std::function<std::optional<std::int64_t>(const Request&)> stream_account;
    std::size_t max_streams = 64;
    std::size_t max_streams_per_account = 4;
    std::size_t max_queued_streams = 256;
    std::size_t max_queued_streams_per_account = 16;

    // The memory all unfinished requests on the loop (heads arriving, small
    // bodies being read) may hold together; past it the connections holding
    // the most are closed first.
    std::size_t unfinished_budget = 64 * 1024 * 1024;

    // Told of every completed answer, on the thread that finished sending it
    // (a worker, or the event loop for a tail it sent); may be empty.
    AnswerObserver on_answer;
};

// Raises the soft limit on open files to the hard limit; returns the limit now in force.
std::size_t RaiseOpenFileLimit();

// The connections a process may hold under its open-file limit, keeping the
// rest of the descriptors for everything else it opens.
[[nodiscard]] std::size_t ConnectionCapFor(std::size_t open_file_limit);

class EventLoop;
struct ServerShared;

class Server {
public:
    Server(Handler handler, ServerConfig config = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Waits for every worker to leave.
    ~Server();

    // Binds ":port" (every interface) or "host:port"; port 0 picks a free one.
    [[nodiscard]] Result<void> listen(std::string_view address);

    // The bound port, once listen succeeded.
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Serves until shutdown: then stops accepting, closes idle connections,
    // lets requests in flight finish (up to the grace period) and returns.
    // Fails when listening or accepting fails for good.
    [[nodiscard]] Result<void> serve();

    // Begins the graceful stop; safe from any thread, before or during serve().
    void shutdown();

    // After serve returned: every request had finished (no worker still runs
    // a handler), so the process can end normally.
    [[nodiscard]] bool drained() const { return drained_; }

private:
    std::unique_ptr<ServerShared> shared_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex loop_mutex_;
    std::unique_ptr<EventLoop> loop_;
    bool stop_requested_ = false;
    bool drained_ = true;
};

} // namespace http
