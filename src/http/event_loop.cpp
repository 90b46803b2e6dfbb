/*
 * Accepts connections, waits on their sockets and sends answer tails on one io_context, and passes
 * connections to a worker pool to be served. An accepted connection has its head read, then either
 * a small body read whole or a place for an upload taken, and is dispatched; the worker posts its
 * result back to io_, and continueWith turns it into the next wait or the close. Each kind of wait
 * has a list in order of entry, so one timer watching the fronts covers every time-out. Workers
 * and request_stop reach this state by posting to io_, so no lock is taken here.
 */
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
// How long a closing connection keeps reading what the client still sends,
// so the kernel does not answer it with a reset that destroys our answer.
constexpr std::chrono::milliseconds kLingerTime{500};
// When an upload that found no place may try again, in seconds.
constexpr std::string_view kRetryAfter = "5";

// These mean the process or the kernel ran short, not that the listener broke, so closing some
// connections and accepting again can succeed.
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
    // Connections find the pool's descriptor through shared_, so it is set before run() can accept
    // the first one.
    shared_.pressure_fd = pool_.pressure_fd();
}

EventLoop::~EventLoop() = default;

Result<bool> EventLoop::run() {
    waitForAccept();
    io_.run();
    if (listener_error_) {
        return std::unexpected(*listener_error_);
    }
    // False tells the caller that a worker still had a connection when the loop stopped; the pool
    // is not joined then, since that could block for as long as the handler runs.
    bool drained = in_worker_ == 0;
    if (drained) {
        (void)pool_.stop_and_join(std::chrono::milliseconds::max());
    }
    return drained;
}

void EventLoop::request_stop() {
    boost::asio::post(io_, [this] { beginStop(); });
}

// The wait fires once, so acceptReady has to arm it again when the backlog is empty. Closing the
// listener ends the wait with an error, which is ignored.
void EventLoop::waitForAccept() {
    listener_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec && !stopping_) {
            acceptReady();
        }
    });
}

// Every way out leaves one means of going on: a new wait on the listener, the pause timer, a
// posted further turn, or the loop stopped for good. A return without one of these would end
// accepting silently.
void EventLoop::acceptReady() {
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (connections_.size() >= max_connections_ && !shedIdle(1)) {
            pauseAccepting();
            return;
        }
        // Nobody blocks on a client: workers wait with poll and a time-out.
        int fd =
            ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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

// No wait on the listener is armed during a pause. It ends with the timer or with the first
// connection destroyed, whichever comes first.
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
    // Cleared before acceptReady, which may pause again and must find its own flag standing
    // afterwards. Cancelling the timer gives its handler an error, so it does not resume a second
    // time.
    accept_paused_ = false;
    accept_retry_.cancel();
    acceptReady();
}

void EventLoop::startConnection(Fd socket) {
    // Turns off Nagle's delay so that small writes leave at once; a failure costs only latency, so
    // the result is not checked.
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection* c = nullptr;
    try {
        c = &connections_.emplace_back(io_, std::move(socket), shared_);
    } catch (const std::exception&) {
        // Out of memory: this client is dropped.
        return;
    }
    // List iterators and element addresses stay valid while other connections come and go. The
    // wait lists, the holders and the pending handlers rely on this when they keep a pointer or
    // reference to the connection.
    c->position = std::prev(connections_.end());
    if (c->closed) {
        // The reactor refused it; its socket went with the Fd.
        connections_.erase(c->position);
        return;
    }
    enterWait(*c, Wait::kFresh, Clock::now());
    // Reads at once, as the first bytes may already be there; if not, readHead arms the watch. The
    // connection may be gone when this returns, so nothing may use it afterwards.
    readable(*c);
}

// A failed allocation (or anything else thrown) while the loop works for
// one connection ends that connection only, never the process.
template <class Step>
void EventLoop::guarded(Connection& c, Step step) {
    try {
        step();
    } catch (const std::exception&) {
        // A connection in a worker is left alone, because the worker is using it and served() will
        // take it back.
        if (!c.closed && !c.in_worker) {
            close(c);
        }
    }
}

// Bytes came for a connection the loop holds: on with what it waits for.
void EventLoop::readable(Connection& c) {
    guarded(c, [this, &c] {
        switch (c.wait) {
        case Wait::kBody:
            readSmallBody(c);
            return;
        case Wait::kLinger:
            lingerRead(c);
            return;
        // Covers kFresh, kIdle and kHead, which all wait for bytes of a request head.
        default:
            readHead(c);
            return;
        }
    });
}

void EventLoop::readHead(Connection& c) {
    switch (c.read_head()) {
    case Connection::Head::kComplete:
        headComplete(c);
        return;
    case Connection::Head::kClosed:
        close(c);
        return;
    case Connection::Head::kWaiting:
        // A new connection's head is due a time-out after the accept, so a
        // client that waits before its first byte gains nothing by it.
        if (c.head_started() && c.wait == Wait::kIdle) {
            leaveWait(c);
            enterWait(c, Wait::kHead, Clock::now());
        }
        // hold() may close this very connection to keep within the budget, so the socket is
        // watched only when it returns true.
        if (hold(c)) {
            watchReadable(c);
        }
        return;
    }
}

void EventLoop::headComplete(Connection& c) {
    // Does nothing when a worker handed over a head already complete, as the connection is then in
    // no wait list.
    leaveWait(c);
    if (int status = c.check_head(); status != 0) {
        continueWith(c, c.answer_from_loop(status));
        return;
    }
    if (!c.body_follows()) {
        dispatch(c);
        return;
    }
    // Without a body_kind callback every body is streamed to its handler.
    const auto& kind = shared_.config.body_kind;
    if (kind && kind(c.request()) == BodyKind::kSmall) {
        startSmallBody(c);
    } else {
        admitStream(c);
    }
}

void EventLoop::startSmallBody(Connection& c) {
    // An announced length over the limit is refused before any of the body is read; a body without
    // one is held to the same limit by read_small_body.
    if (auto length = c.announced_length(); length && *length > shared_.config.small_body_limit) {
        continueWith(c, c.answer_from_loop(413));
        return;
    }
    // Comes before the wait because a client may hold its body back until it sees "100 Continue".
    c.begin_small_body();
    enterWait(c, Wait::kBody, Clock::now());
    // Body bytes may have been taken off the socket together with the head, and those would raise
    // no new readiness, so reading cannot wait for the watch.
    readSmallBody(c);
}

void EventLoop::readSmallBody(Connection& c) {
    switch (c.read_small_body(shared_.config.small_body_limit)) {
    case Connection::SmallBody::kComplete:
        leaveWait(c);
        dispatch(c);
        return;
    case Connection::SmallBody::kTooLarge:
        leaveWait(c);
        continueWith(c, c.answer_from_loop(413));
        return;
    case Connection::SmallBody::kBad:
        leaveWait(c);
        continueWith(c, c.answer_from_loop(400));
        return;
    case Connection::SmallBody::kClosed:
        close(c);
        return;
    case Connection::SmallBody::kWaiting:
        if (hold(c)) {
            watchReadable(c);
        }
        return;
    }
}

void EventLoop::admitStream(Connection& c) {
    const auto& account_of = shared_.config.stream_account;
    if (!account_of) {
        c.stream_body();
        dispatch(c);
        return;
    }
    c.account = account_of(c.request());
    if (!c.account) {
        // Whatever the handler answers, no worker waits for this body.
        c.refuse_body();
        dispatch(c);
        return;
    }
    const ServerConfig& config = shared_.config;
    Streams& mine = streams_[*c.account];
    // An account with queued uploads gets no place directly, even if one is free, so a new upload
    // cannot overtake that account's older ones.
    if (mine.queued == 0 && mine.running < config.max_streams_per_account &&
        streams_running_ < config.max_streams) {
        startStream(c);
        return;
    }
    // One account filling the queue must not turn away everyone else's uploads.
    if (listFor(Wait::kQueued).size() >= config.max_queued_streams ||
        mine.queued >= config.max_queued_streams_per_account) {
        // The lookup above created a record even for an account with no uploads; dropping it keeps
        // the map to accounts that have something running or queued.
        if (mine.running == 0 && mine.queued == 0) {
            streams_.erase(*c.account);
        }
        continueWith(c, c.answer_from_loop(503, kRetryAfter));
        return;
    }
    // leaveWait takes this count back, so it goes up only together with entering kQueued. The
    // socket is not watched meanwhile: the body stays unread, and a client that leaves goes
    // unnoticed until the wait ends.
    ++mine.queued;
    enterWait(c, Wait::kQueued, Clock::now());
}

void EventLoop::startStream(Connection& c) {
    ++streams_[*c.account].running;
    ++streams_running_;
    // Marks that a place is held, which releaseStream must give back exactly once.
    c.admitted = true;
    c.stream_body();
    dispatch(c);
}

void EventLoop::releaseStream(Connection& c) {
    // served() calls this for every connection, including those without an upload or refused by
    // stream_account; they hold no place.
    if (!c.admitted) {
        c.account.reset();
        return;
    }
    c.admitted = false;
    --streams_running_;
    auto mine = streams_.find(*c.account);
    if (mine != streams_.end() && --mine->second.running == 0 && mine->second.queued == 0) {
        streams_.erase(mine);
    }
    c.account.reset();
    // Runs last, when both counts have dropped, so that the place just freed is seen as free.
    admitQueued();
}

// The longest waiting uploads whose accounts have room take the free places.
void EventLoop::admitQueued() {
    WaitList& queue = waits_[static_cast<std::size_t>(Wait::kQueued)];
    for (auto it = queue.begin();
         it != queue.end() && streams_running_ < shared_.config.max_streams;) {
        // The iterator moves on first, because leaveWait erases this connection's entry from the
        // list.
        Connection& c = **it++;
        Streams& mine = streams_[*c.account];
        if (mine.running >= shared_.config.max_streams_per_account) {
            // A full account is passed over rather than ending the search, so uploads of other
            // accounts behind it can still start.
            continue;
        }
        // When this was the account's last queued upload and none is running, leaveWait erases the
        // record `mine` refers to; startStream makes a new one. `mine` must not be used from here
        // on.
        leaveWait(c);
        startStream(c);
    }
}

void EventLoop::watchReadable(Connection& c) {
    // Counts the handlers that still refer to the connection: close() does not free it while one
    // is pending, but leaves that to the handler.
    ++c.waits_pending;
    c.socket().async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [this, &c](error_code ec) {
                              --c.waits_pending;
                              // Tested before the error code, since closing the socket also ends
                              // the wait with an error, and by then only destroy() is left to do.
                              if (c.closed) {
                                  destroy(c);
                              } else if (ec) {
                                  close(c);
                              } else {
                                  readable(c);
                              }
                          });
}

void EventLoop::watchWritable(Connection& c) {
    ++c.waits_pending;
    c.socket().async_wait(boost::asio::posix::descriptor_base::wait_write,
                          [this, &c](error_code ec) {
                              --c.waits_pending;
                              if (c.closed) {
                                  destroy(c);
                              } else if (ec) {
                                  // The observer must hear that the answer was cut short before
                                  // the connection goes.
                                  c.finish_transfer(false);
                                  close(c);
                              } else {
                                  guarded(c, [this, &c] { sendOutbox(c); });
                              }
                          });
}

void EventLoop::dispatch(Connection& c) {
    // The loop's memory budget no longer covers it. It also keeps hold() from choosing this
    // connection as the largest and closing it under the worker.
    unhold(c);
    c.in_worker = true;
    ++in_worker_;
    // Must precede the post, as a worker may start on the socket at once.
    c.detach_from_loop();
    try {
        pool_.post([this, &c] {
            Next next = c.serve();
            boost::asio::post(io_, [this, &c, next] { served(c, next); });
        });
    } catch (const std::exception&) {
        // The job never reached the pool, so the counts are undone here in place of served().
        c.in_worker = false;
        --in_worker_;
        releaseStream(c);
        close(c);
    }
}

void EventLoop::served(Connection& c, Next next) {
    c.in_worker = false;
    --in_worker_;
    // The upload's place is freed before the answer's tail is sent, so a client slow to read its
    // answer does not keep other uploads waiting.
    releaseStream(c);
    // A stop lets an answer's tail leave within the grace period; it takes
    // no further requests.
    if (next == Next::kClose || (stopping_ && next != Next::kSend) || !c.attach_to_loop()) {
        close(c);
        finishIfDrained();
        return;
    }
    guarded(c, [this, &c, next] { continueWith(c, next); });
    finishIfDrained();
}

void EventLoop::continueWith(Connection& c, Next next) {
    switch (next) {
    case Next::kIdle:
        if (stopping_) {
            close(c);
            return;
        }
        // The wait is entered before reading because readHead moves a connection from kIdle to
        // kHead once part of a head has come. Reading at once picks up a request that arrived
        // meanwhile.
        enterWait(c, Wait::kIdle, Clock::now());
        readHead(c);
        return;
    case Next::kHeadReady:
        headComplete(c);
        return;
    case Next::kSend:
        enterWait(c, Wait::kSend, Clock::now());
        sendOutbox(c);
        return;
    case Next::kLinger:
        startLinger(c);
        return;
    case Next::kClose:
        close(c);
        return;
    }
}

void EventLoop::sendOutbox(Connection& c) {
    bool moved = false;
    switch (c.pump(moved)) {
    case Outbox::Pump::kDone:
        leaveWait(c);
        c.finish_transfer(true);
        continueWith(c, c.after_send());
        // Leaving kSend may have removed the last thing a stop was waiting for. The connection may
        // be gone by now, so only the loop's own state is looked at.
        finishIfDrained();
        return;
    case Outbox::Pump::kFailed:
        c.finish_transfer(false);
        close(c);
        return;
    case Outbox::Pump::kBlocked:
        // The time-out counts from the last byte the client took.
        if (moved) {
            // Entering anew puts it at the back of the list with a fresh time, which keeps the
            // list in order of deadline.
            leaveWait(c);
            enterWait(c, Wait::kSend, Clock::now());
        }
        watchWritable(c);
        return;
    }
}

void EventLoop::startLinger(Connection& c) {
    if (stopping_ || !c.shutdown_write()) {
        close(c);
        return;
    }
    // Entered once and not renewed by arriving bytes, so a client that keeps sending is cut off
    // after kLingerTime all the same.
    enterWait(c, Wait::kLinger, Clock::now());
    lingerRead(c);
}

void EventLoop::lingerRead(Connection& c) {
    if (c.discard_input()) {
        watchReadable(c);
    } else {
        close(c);
    }
}

// The list entries go first, since they are found through iterators kept in the connection, and
// freeing it comes last. Callers must treat the connection as gone afterwards.
void EventLoop::close(Connection& c) {
    leaveWait(c);
    unhold(c);
    c.close();
    if (c.waits_pending == 0) {
        destroy(c);
    }
    finishIfDrained();
}

void EventLoop::destroy(Connection& c) {
    connections_.erase(c.position);
    // A place in connections_ is free again, so a pause in accepting can end before its timer.
    resumeAccepting();
}

bool EventLoop::hold(Connection& c) {
    // The old entry is replaced, not added to, because memory_held() gives the whole amount each
    // time.
    unhold(c);
    const std::size_t amount = c.memory_held();
    held_total_ += amount;
    c.held = holders_.emplace(amount, &c);
    // The multimap is sorted by amount, so the last entry is the largest. With a budget of 100 and
    // holders of 60, 30 and 40, the total of 130 costs the 60 its connection and leaves 70.
    // close() calls unhold(), which lowers the total.
    while (held_total_ > shared_.config.unfinished_budget && !holders_.empty()) {
        Connection& largest = *std::prev(holders_.end())->second;
        // Compared before close(), which may free the connection.
        const bool itself = &largest == &c;
        close(largest);
        if (itself) {
            return false;
        }
    }
    return true;
}

void EventLoop::unhold(Connection& c) {
    if (c.held) {
        held_total_ -= (*c.held)->first;
        holders_.erase(*c.held);
        c.held.reset();
    }
}

EventLoop::WaitList& EventLoop::listFor(Wait wait) {
    return waits_[static_cast<std::size_t>(wait)];
}

// One fixed time-out for each kind of wait is what makes order of entry equal order of deadline
// within a list; a time-out varying by connection would break armTimer and expire.
Connection::Clock::duration EventLoop::timeoutFor(Wait wait) const {
    const ServerConfig& config = shared_.config;
    switch (wait) {
    case Wait::kIdle:
        return config.idle_timeout;
    case Wait::kBody:
        return config.small_body_timeout;
    case Wait::kQueued:
    case Wait::kSend:
        return config.io_timeout;
    case Wait::kLinger:
        return kLingerTime;
    default:
        return config.head_timeout;
    }
}

// The connection must be in no list yet, and `since` must not be earlier than that of entries
// already there; callers pass the current time.
void EventLoop::enterWait(Connection& c, Wait wait, Clock::time_point since) {
    WaitList& list = listFor(wait);
    c.wait = wait;
    c.waiting_since = since;
    c.wait_position = list.insert(list.end(), &c);
    // Behind another entry the new deadline is not the earliest of its list, so only the first
    // entry can require an earlier timer.
    if (list.size() == 1) {
        armTimer();
    }
}

void EventLoop::leaveWait(Connection& c) {
    if (c.wait == Wait::kNone) {
        return;
    }
    // An upload leaving the queue, whether to start, to time out or to close, is uncounted here
    // and nowhere else.
    if (c.wait == Wait::kQueued) {
        auto mine = streams_.find(*c.account);
        if (mine != streams_.end() && --mine->second.queued == 0 && mine->second.running == 0) {
            streams_.erase(mine);
        }
    }
    listFor(c.wait).erase(c.wait_position);
    c.wait = Wait::kNone;
}

void EventLoop::armTimer() {
    std::optional<Clock::time_point> earliest;
    // Slot 0 is kNone, which has no list in use.
    for (std::size_t i = 1; i < Connection::kWaits; ++i) {
        const WaitList& list = waits_[i];
        if (!list.empty()) {
            auto deadline = list.front()->waiting_since + timeoutFor(static_cast<Wait>(i));
            earliest = earliest ? std::min(*earliest, deadline) : deadline;
        }
    }
    // A timer due sooner than needed is left alone: it fires, expire() finds nothing due, and
    // armTimer sets the right time. One due in 10 s is replaced when a linger of 500 ms begins.
    if (!earliest || (timer_armed_ && timer_deadline_ <= *earliest)) {
        return;
    }
    timer_armed_ = true;
    timer_deadline_ = *earliest;
    // Setting a new time cancels the wait in progress; its handler gets an error and returns
    // without clearing timer_armed_, which now belongs to the new wait.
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
    for (std::size_t i = 1; i < Connection::kWaits; ++i) {
        WaitList& list = waits_[i];
        const auto timeout = timeoutFor(static_cast<Wait>(i));
        // Stops at the first entry not yet due, as those behind it are due no earlier. The loop
        // ends only because expireOne takes the front entry off its list in every case.
        while (!list.empty() && list.front()->waiting_since + timeout <= now) {
            Connection& c = *list.front();
            guarded(c, [this, &c] { expireOne(c); });
        }
    }
}

void EventLoop::expireOne(Connection& c) {
    switch (c.wait) {
    case Wait::kQueued:
        leaveWait(c);
        // The client of a queued upload is told when to try again, and that answer goes through
        // the usual sending and lingering instead of an immediate close.
        continueWith(c, c.answer_from_loop(503, kRetryAfter));
        return;
    case Wait::kSend:
        c.finish_transfer(false);
        close(c);
        return;
    case Wait::kLinger:
        close(c);
        return;
    default:
        c.answer_timeout();
        close(c);
        return;
    }
}

bool EventLoop::shedIdle(std::size_t count) {
    std::size_t shed = 0;
    // Idle connections go before new ones, and within each list the longest waiting goes first.
    // True means at least one was closed, not that `count` was reached.
    for (Wait wait : {Wait::kIdle, Wait::kFresh}) {
        WaitList& list = listFor(wait);
        while (shed < count && !list.empty()) {
            close(*list.front());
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
    // Set before the waiting workers are released, so that they find the stop already announced.
    shared_.stopping.store(true);
    // Workers keeping a connection for its next request let it go now.
    pool_.release_waiting();
    error_code ignored;
    listener_.close(ignored);
    accept_retry_.cancel();
    // kSend is absent on purpose: answers being sent may finish within the grace period.
    for (Wait wait :
         {Wait::kFresh, Wait::kIdle, Wait::kHead, Wait::kBody, Wait::kQueued, Wait::kLinger}) {
        WaitList& list = listFor(wait);
        while (!list.empty()) {
            close(*list.front());
        }
    }
    if (in_worker_ == 0 && listFor(Wait::kSend).empty()) {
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
    // Interrupting only ends the socket's traffic; the connection is closed when its worker hands
    // it back to served().
    for (Connection& c : connections_) {
        if (c.in_worker) {
            c.interrupt();
        }
    }
    WaitList& sending = listFor(Wait::kSend);
    while (!sending.empty()) {
        Connection& c = *sending.front();
        c.finish_transfer(false);
        close(c);
    }
    // If workers are still busy after this second wait, the loop stops anyway and run() returns
    // false.
    grace_.expires_after(kUnwindTime);
    grace_.async_wait([this](error_code ec) {
        if (!ec) {
            io_.stop();
        }
    });
}

// Called wherever a worker returns or an answer's sending ends, the two things a stop waits for;
// before a stop it does nothing.
void EventLoop::finishIfDrained() {
    if (stopping_ && in_worker_ == 0 && listFor(Wait::kSend).empty()) {
        io_.stop();
    }
}

} // namespace http
