// The event loop of a server: one thread that owns the listening socket and
// every connection that waits for its client (idle, a head or a small body
// arriving, an answer's tail leaving, a close), keeps their time-outs and
// the memory budget of unfinished requests, sheds idle connections when
// descriptors run short, admits uploads, hands complete requests to the
// worker pool, and runs the graceful stop.
#pragma once

#include "http/connection.hpp"
#include "http/worker_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

namespace http {

class EventLoop {
public:
    EventLoop(Fd listener, ServerShared& shared, std::size_t max_connections);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Serves until a stop has let the requests in flight finish (or its grace
    // period ended); false when some request was still running then.
    // An error when the listening socket itself fails.
    [[nodiscard]] Result<bool> run();

    // Any thread: begins the graceful stop.
    void request_stop();

private:
    using Clock = Connection::Clock;
    using Wait = Connection::Wait;
    using Next = Connection::Next;
    using WaitList = std::list<Connection*>;

    // The uploads of one account: running, and waiting for a place.
    struct Streams {
        std::size_t running = 0;
        std::size_t queued = 0;
    };

    void waitForAccept();
    void acceptReady();
    void pauseAccepting();
    void resumeAccepting();
    void startConnection(Fd socket);

    template <class Step>
    void guarded(Connection& c, Step step);
    void readable(Connection& c);
    void readHead(Connection& c);
    void headComplete(Connection& c);
    void startSmallBody(Connection& c);
    void readSmallBody(Connection& c);
    void admitStream(Connection& c);
    void startStream(Connection& c);
    void releaseStream(Connection& c);
    void admitQueued();
    void watchReadable(Connection& c);
    void watchWritable(Connection& c);
    void dispatch(Connection& c);
    void served(Connection& c, Next next);
    void continueWith(Connection& c, Next next);
    void sendOutbox(Connection& c);
    void startLinger(Connection& c);
    void lingerRead(Connection& c);
    void close(Connection& c);
    void destroy(Connection& c);

    // Counts what `c` holds now against the budget; false when `c` itself
    // was closed to keep it.
    [[nodiscard]] bool hold(Connection& c);
    void unhold(Connection& c);

    void enterWait(Connection& c, Wait wait, Clock::time_point since);
    void leaveWait(Connection& c);
    [[nodiscard]] WaitList& listFor(Wait wait);
    [[nodiscard]] Clock::duration timeoutFor(Wait wait) const;
    void armTimer();
    void expire();
    void expireOne(Connection& c);
    [[nodiscard]] bool shedIdle(std::size_t count);

    void beginStop();
    void graceOver();
    void finishIfDrained();

    std::optional<Error> listener_error_;
    boost::asio::io_context io_;
    ServerShared& shared_;
    const std::size_t max_connections_;
    boost::asio::posix::stream_descriptor listener_;
    bool accept_paused_ = false;
    boost::asio::steady_timer accept_retry_;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    Clock::time_point timer_deadline_;
    boost::asio::steady_timer grace_;
    std::list<Connection> connections_;
    // Connections waiting for their client, one list per kind of wait, each
    // in the order its deadlines fall.
    std::array<WaitList, Connection::kWaits> waits_;
    // Unfinished requests by the memory they hold, and that memory in all.
    std::multimap<std::size_t, Connection*> holders_;
    std::size_t held_total_ = 0;
    std::unordered_map<std::int64_t, Streams> streams_;
    std::size_t streams_running_ = 0;
    std::size_t in_worker_ = 0;
    bool stopping_ = false;
    WorkerPool pool_;
};

} // namespace http
