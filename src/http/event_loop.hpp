// The event loop of a server: one thread that owns the listening socket and
// every connection that is idle or whose request head is arriving, keeps
// their time-outs, sheds idle connections when descriptors run short, hands
// complete heads to the worker pool, and runs the graceful stop.
#pragma once

#include "http/connection.hpp"
#include "http/worker_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <list>
#include <optional>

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
    using WaitList = std::list<Connection*>;

    void waitForAccept();
    void acceptReady();
    void pauseAccepting();
    void resumeAccepting();
    void startConnection(Fd socket);

    void readHead(Connection& c);
    void watchReadable(Connection& c);
    void dispatch(Connection& c);
    void served(Connection& c, bool keep_open);
    void close(Connection& c);
    void destroy(Connection& c);

    void enterWait(Connection& c, Connection::Wait wait, Clock::time_point since);
    void leaveWait(Connection& c);
    [[nodiscard]] WaitList& listFor(Connection::Wait wait);
    [[nodiscard]] Clock::duration timeoutFor(Connection::Wait wait) const;
    void armTimer();
    void expire();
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
    // Connections waiting for bytes, each list in the order its deadlines fall.
    WaitList fresh_;
    WaitList idle_;
    WaitList heads_;
    std::size_t in_worker_ = 0;
    bool stopping_ = false;
    WorkerPool pool_;
};

} // namespace http
