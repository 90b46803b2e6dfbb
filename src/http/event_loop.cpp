#include "http/event_loop.hpp"

#include "http/text.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace http {

namespace {

using boost::system::error_code;

// Accepts taken in one turn before the loop looks at its other sockets.
constexpr int kAcceptBurst = 64;
// Idle connections closed at once when accept finds no descriptor free.
constexpr std::size_t kShedBurst = 16;
// How long accepting pauses when nothing can be shed to make room.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// After the grace period, how long interrupted requests get to unwind.
constexpr std::chrono::milliseconds kUnwindTime{2000};

bool isOutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors of one connection that accept reports; the listener is fine.
bool isTransient(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
           error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
           error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

} // namespace

EventLoop::EventLoop(Fd listener, ServerShared& shared, std::size_t max_connections)
    : shared_(shared)
    , max_connections_(max_connections == 0 ? 1 : max_connections)
    , listener_(io_)
    , accept_retry_(io_)
    , timer_(io_)
    , grace_(io_)
    , pool_(shared.config.max_workers, shared.config.worker_idle_exit) {
    listener_.assign(listener.release());
    shared_.pressure_fd = pool_.pressure_fd();
}

EventLoop::~EventLoop() = default;

Result<bool> EventLoop::run() {
    waitForAccept();
    io_.run();
    if (listener_error_) {
        return std::unexpected(*listener_error_);
    }
    bool drained = in_worker_ == 0;
    if (drained) {
        (void)pool_.stop_and_join(std::chrono::milliseconds::max());
    }
    return drained;
}

void EventLoop::request_stop() {
    boost::asio::post(io_, [this] { beginStop(); });
}

void EventLoop::waitForAccept() {
    listener_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec && !stopping_) {
            acceptReady();
        }
    });
}

void EventLoop::acceptReady() {
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (connections_.size() >= max_connections_ && !shedIdle(1)) {
            pauseAccepting();
            return;
        }
        // Blocking, for the worker's reads and writes; the loop's own never block.
        int fd = ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            startConnection(Fd(fd));
            continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            waitForAccept();
            return;
        }
        if (isTransient(error)) {
            continue;
        }
        if (isOutOfDescriptors(error)) {
            // Idle connections are the cheapest to lose: their clients reconnect.
            if (!shedIdle(kShedBurst)) {
                pauseAccepting();
                return;
            }
            continue;
        }
        listener_error_ = Error{"accept: " + LowerAscii(ErrnoText(error))};
        io_.stop();
        return;
    }
    // More may be waiting; no new readiness edge would tell us.
    boost::asio::post(io_, [this] {
        if (!stopping_ && !accept_paused_) {
            acceptReady();
        }
    });
}

void EventLoop::pauseAccepting() {
    accept_paused_ = true;
    accept_retry_.expires_after(kAcceptRetry);
    accept_retry_.async_wait([this](error_code ec) {
        if (!ec) {
            resumeAccepting();
        }
    });
}

void EventLoop::resumeAccepting() {
    if (!accept_paused_ || stopping_) {
        return;
    }
    accept_paused_ = false;
    accept_retry_.cancel();
    acceptReady();
}

void EventLoop::startConnection(Fd socket) {
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A worker's read or write that makes no progress this long fails.
    auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(shared_.config.io_timeout);
    timeval progress{.tv_sec = static_cast<time_t>(timeout.count() / 1000000),
                     .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000)};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &progress, sizeof progress);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &progress, sizeof progress);
    Connection* c = nullptr;
    try {
        c = &connections_.emplace_back(io_, std::move(socket), shared_);
    } catch (const std::exception&) {
        // Out of memory: this client is dropped.
        return;
    }
    c->position = std::prev(connections_.end());
    if (c->closed) {
        // The reactor refused it; its socket went with the Fd.
        connections_.erase(c->position);
        return;
    }
    enterWait(*c, Connection::Wait::kFresh, Clock::now());
    readHead(*c);
}

void EventLoop::readHead(Connection& c) {
    switch (c.read_head()) {
    case Connection::Head::kComplete:
        leaveWait(c);
        dispatch(c);
        return;
    case Connection::Head::kClosed:
        close(c);
        return;
    case Connection::Head::kWaiting:
        // A new connection's head is due a time-out after the accept, so a
        // client that waits before its first byte gains nothing by it.
        if (c.head_started() && c.wait == Connection::Wait::kIdle) {
            leaveWait(c);
            enterWait(c, Connection::Wait::kHead, Clock::now());
        }
        watchReadable(c);
        return;
    }
}

void EventLoop::watchReadable(Connection& c) {
    c.read_pending = true;
    c.socket().async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [this, &c](error_code ec) {
                              c.read_pending = false;
                              if (c.closed) {
                                  destroy(c);
                              } else if (ec) {
                                  close(c);
                              } else {
                                  readHead(c);
                              }
                          });
}

void EventLoop::dispatch(Connection& c) {
    c.in_worker = true;
    ++in_worker_;
    c.detach_from_loop();
    pool_.post([this, &c] {
        bool keep_open = c.serve();
        boost::asio::post(io_, [this, &c, keep_open] { served(c, keep_open); });
    });
}

void EventLoop::served(Connection& c, bool keep_open) {
    c.in_worker = false;
    --in_worker_;
    if (!keep_open || stopping_ || !c.attach_to_loop()) {
        close(c);
        finishIfDrained();
        return;
    }
    enterWait(c, Connection::Wait::kIdle, Clock::now());
    readHead(c);
}

void EventLoop::close(Connection& c) {
    leaveWait(c);
    c.close();
    if (!c.read_pending) {
        destroy(c);
    }
}

void EventLoop::destroy(Connection& c) {
    connections_.erase(c.position);
    resumeAccepting();
}

EventLoop::WaitList& EventLoop::listFor(Connection::Wait wait) {
    switch (wait) {
    case Connection::Wait::kFresh:
        return fresh_;
    case Connection::Wait::kIdle:
        return idle_;
    default:
        return heads_;
    }
}

Connection::Clock::duration EventLoop::timeoutFor(Connection::Wait wait) const {
    return wait == Connection::Wait::kIdle ? shared_.config.idle_timeout
                                           : shared_.config.head_timeout;
}

void EventLoop::enterWait(Connection& c, Connection::Wait wait, Clock::time_point since) {
    WaitList& list = listFor(wait);
    c.wait = wait;
    c.waiting_since = since;
    c.wait_position = list.insert(list.end(), &c);
    if (list.size() == 1) {
        armTimer();
    }
}

void EventLoop::leaveWait(Connection& c) {
    if (c.wait == Connection::Wait::kNone) {
        return;
    }
    listFor(c.wait).erase(c.wait_position);
    c.wait = Connection::Wait::kNone;
}

void EventLoop::armTimer() {
    std::optional<Clock::time_point> earliest;
    for (Connection::Wait wait :
         {Connection::Wait::kFresh, Connection::Wait::kIdle, Connection::Wait::kHead}) {
        const WaitList& list = listFor(wait);
        if (!list.empty()) {
            auto deadline = list.front()->waiting_since + timeoutFor(wait);
            earliest = earliest ? std::min(*earliest, deadline) : deadline;
        }
    }
    if (!earliest || (timer_armed_ && timer_deadline_ <= *earliest)) {
        return;
    }
    timer_armed_ = true;
    timer_deadline_ = *earliest;
    timer_.expires_at(*earliest);
    timer_.async_wait([this](error_code ec) {
        if (ec) {
            return;
        }
        timer_armed_ = false;
        expire();
        armTimer();
    });
}

void EventLoop::expire() {
    auto now = Clock::now();
    for (Connection::Wait wait :
         {Connection::Wait::kFresh, Connection::Wait::kIdle, Connection::Wait::kHead}) {
        WaitList& list = listFor(wait);
        while (!list.empty() && list.front()->waiting_since + timeoutFor(wait) <= now) {
            Connection& c = *list.front();
            c.answer_timeout();
            close(c);
        }
    }
}

bool EventLoop::shedIdle(std::size_t count) {
    std::size_t shed = 0;
    for (WaitList* list : {&idle_, &fresh_}) {
        while (shed < count && !list->empty()) {
            close(*list->front());
            ++shed;
        }
    }
    return shed > 0;
}

void EventLoop::beginStop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    shared_.stopping.store(true);
    // Workers keeping a connection for its next request let it go now.
    pool_.release_waiting();
    error_code ignored;
    listener_.close(ignored);
    accept_retry_.cancel();
    for (WaitList* list : {&fresh_, &idle_, &heads_}) {
        while (!list->empty()) {
            close(*list->front());
        }
    }
    if (in_worker_ == 0) {
        io_.stop();
        return;
    }
    grace_.expires_after(shared_.config.stop_grace);
    grace_.async_wait([this](error_code ec) {
        if (!ec) {
            graceOver();
        }
    });
}

void EventLoop::graceOver() {
    for (Connection& c : connections_) {
        if (c.in_worker) {
            c.interrupt();
        }
    }
    grace_.expires_after(kUnwindTime);
    grace_.async_wait([this](error_code ec) {
        if (!ec) {
            io_.stop();
        }
    });
}

void EventLoop::finishIfDrained() {
    if (stopping_ && in_worker_ == 0) {
        io_.stop();
    }
}

} // namespace http
