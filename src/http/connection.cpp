#include "http/connection.hpp"

#include "http/request.hpp"
#include "http/socket_writer.hpp"
#include "http/target.hpp"
#include "http/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace http {

namespace {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

// After the handler, an unread body up to this size is read and dropped so
// the connection can carry the next request; a larger one closes it instead.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Body reads go through a buffer of this size at least, so a large upload
// is not turned into many tiny reads.
constexpr std::size_t kBodyReadCapacity = 64 * 1024;
// After its handler, a worker sends on an answer's tail while the client
// takes it with no wait longer than this; a slower client's tail is the loop's.
constexpr std::chrono::milliseconds kSendPatience{20};
// The loop reads a head or a small body through this much room at a time;
// the connection's own buffers grow only by what arrived.
constexpr std::size_t kReadChunk = 16 * 1024;

constexpr std::string_view kTimeoutAnswer = "HTTP/1.1 408 Request Timeout\r\n"
                                            "Content-Type: text/plain; charset=utf-8\r\n"
                                            "X-Content-Type-Options: nosniff\r\n"
                                            "Content-Length: 16\r\n"
                                            "Connection: close\r\n\r\n"
                                            "Request Timeout\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Beast's SyncReadStream over a non-blocking socket: a read waits for bytes
// up to `patience`, then fails.
class SocketStream {
public:
    SocketStream(int fd, std::chrono::milliseconds patience)
        : fd_(fd)
        , patience_(patience) {}

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        iovec iov[8];
        int count = 0;
        for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
            if (count == 8) {
                break;
            }
            if (buffer.size() > 0) {
                iov[count++] = iovec{buffer.data(), buffer.size()};
            }
        }
        ec = {};
        if (count == 0) {
            return 0;
        }
        for (;;) {
            ssize_t n = ::readv(fd_, iov, count);
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLIN, 0};
                int ready = ::poll(&p, 1, static_cast<int>(patience_.count()));
                if (ready == 0) {
                    ec = boost::asio::error::timed_out;
                    return 0;
                }
                continue;
            }
            if (errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
        }
    }

    // Required by the stream concept; the server only uses the overload above.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

private:
    int fd_;
    std::chrono::milliseconds patience_;
};

// Chunked is the only transfer coding the server can undo.
[[nodiscard]] bool hasUnknownTransferCoding(const Request& r) {
    for (std::string_view value : r.headers.values("Transfer-Encoding")) {
        while (!value.empty()) {
            std::size_t comma = value.find(',');
            std::string_view coding = TrimSpace(value.substr(0, comma));
            if (!coding.empty() && !EqualsIgnoreCase(coding, "chunked")) {
                return true;
            }
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        }
    }
    return false;
}

} // namespace

// Beast's parser writing straight into our Request: no copy of the fields,
// and no limit on one field beyond the limit on the whole head. The body goes
// into whatever buffer the reader of the body offers.
class RequestParser final : public beast_http::basic_parser<true> {
public:
    explicit RequestParser(Request& request)
        : request_(request) {}

    [[nodiscard]] int version() const { return version_; }

    void offer(std::span<char> buffer) { out_ = buffer; }

    // How much of the offered buffer is still free.
    [[nodiscard]] std::size_t room() const { return out_.size(); }

private:
    using string_view = boost::beast::string_view;

    static std::string_view view(string_view text) { return {text.data(), text.size()}; }

    void on_request_impl(beast_http::verb,
                         string_view method,
                         string_view target,
                         int version,
                         error_code&) override {
        request_.method = view(method);
        request_.target = view(target);
        version_ = version;
    }

    void on_response_impl(int, string_view, int, error_code&) override {}

    void
    on_field_impl(beast_http::field, string_view name, string_view value, error_code&) override {
        request_.headers.add(view(name), view(value));
    }

    void on_header_impl(error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(string_view body, error_code& ec) override {
        std::size_t n = std::min(body.size(), out_.size());
        if (n > 0) {
            std::memcpy(out_.data(), body.data(), n);
            out_ = out_.subspan(n);
        }
        if (n < body.size()) {
            ec = beast_http::error::need_buffer;
        }
        return n;
    }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }

    void on_finish_impl(error_code&) override {}

    Request& request_;
    int version_ = 11;
    std::span<char> out_;
};

// The request body as the handler reads it.
class Connection::BodyReader final : public BodySource {
public:
    BodyReader(Connection& connection, SocketResponseWriter& writer)
        : connection_(connection)
        , writer_(writer) {}

    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override {
        return connection_.readBody(writer_, buffer);
    }

private:
    Connection& connection_;
    SocketResponseWriter& writer_;
};

Connection::Connection(boost::asio::io_context& io, Fd socket, const ServerShared& shared)
    : socket_(io)
    , shared_(shared) {
    error_code ec;
    socket_.assign(socket.get(), ec);
    if (ec) {
        closed = true;
        return;
    }
    fd_ = socket.release();
    attached_ = true;
    socklen_t size = sizeof peer_;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &size) != 0) {
        peer_.ss_family = AF_UNSPEC;
    }
}

Connection::~Connection() = default;

void Connection::close() {
    closed = true;
    if (attached_) {
        error_code ignored;
        socket_.close(ignored);
    } else {
        ::close(fd_);
    }
    attached_ = false;
}

void Connection::detach_from_loop() {
    // Out of the loop's epoll set, so the traffic a worker handles wakes
    // nobody else.
    fd_ = socket_.release();
    attached_ = false;
}

bool Connection::attach_to_loop() {
    error_code ec;
    socket_.assign(fd_, ec);
    attached_ = !ec;
    return attached_;
}

void Connection::interrupt() {
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::shutdown_write() {
    return ::shutdown(fd_, SHUT_WR) == 0;
}

std::size_t Connection::memory_held() const {
    return buffer_.capacity() + small_body_.capacity() + head_bytes_;
}

Connection::Head Connection::read_head() {
    if (buffer_.size() > 0 && parseBuffered()) {
        return Head::kComplete;
    }
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Head::kWaiting;
        }
        if (n <= 0) {
            return Head::kClosed;
        }
        auto got = static_cast<std::size_t>(n);
        std::memcpy(buffer_.prepare(got).data(), chunk, got);
        buffer_.commit(got);
        if (parseBuffered()) {
            return Head::kComplete;
        }
        if (got < sizeof chunk) {
            // The socket is most likely drained; the loop says when more comes.
            return Head::kWaiting;
        }
    }
}

// True once the head is complete, or bad enough to answer at once.
bool Connection::parseBuffered() {
    if (buffer_.size() == 0) {
        return false;
    }
    if (!parser_) {
        request_ = std::make_unique<Request>();
        parser_ = std::make_unique<RequestParser>(*request_);
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
            shared_.config.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(boost::none);
    }
    error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    head_bytes_ += used;
    if (ec == beast_http::error::need_more) {
        return false;
    }
    if (ec == beast_http::error::header_limit) {
        early_status_ = 431;
    } else if (ec == beast_http::error::bad_transfer_encoding &&
               !request_->headers.has("Content-Length") && hasUnknownTransferCoding(*request_)) {
        // A coding we cannot undo, rather than two framings at once.
        early_status_ = 501;
    } else if (ec) {
        early_status_ = 400;
    }
    return true;
}

int Connection::check_head() {
    if (head_checked_) {
        return early_status_;
    }
    head_checked_ = true;
    if (early_status_ != 0) {
        return early_status_;
    }
    Request& r = *request_;
    const int version = parser_->version();
    if (version / 10 != 1) {
        early_status_ = 505;
    } else if (!ParseTarget(r)) {
        early_status_ = 400;
    } else if (hasUnknownTransferCoding(r)) {
        early_status_ = 501;
    } else if (version >= 11 && r.headers.values("Host").size() != 1) {
        // An HTTP/1.1 request names exactly one host.
        early_status_ = 400;
    }
    return early_status_;
}

bool Connection::body_follows() const {
    return !parser_->is_done();
}

std::optional<std::uint64_t> Connection::announced_length() const {
    auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

bool Connection::wantsContinue() const {
    return parser_->version() >= 11 && !parser_->is_done() &&
           EqualsIgnoreCase(request_->header("Expect"), "100-continue");
}

void Connection::begin_small_body() {
    body_mode_ = BodyMode::kInMemory;
    parser_->eager(true);
    if (wantsContinue()) {
        // Sent when the socket takes it; a rest left in the outbox goes out
        // ahead of the answer.
        outbox_.add_bytes(kContinue);
        bool moved = false;
        std::string ignored;
        if (outbox_.pump(fd_, sent_files_, moved, ignored) == Outbox::Pump::kFailed) {
            outbox_.clear();
        }
    }
}

Connection::SmallBody Connection::read_small_body(std::size_t limit) {
    char chunk[kReadChunk];
    for (;;) {
        while (buffer_.size() > 0 && !parser_->is_done()) {
            parser_->offer(chunk);
            error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            const std::size_t got = sizeof chunk - parser_->room();
            parser_->offer({});
            if (small_body_.size() + got > limit) {
                return SmallBody::kTooLarge;
            }
            small_body_.append(chunk, got);
            if (ec == beast_http::error::need_more || (used == 0 && got == 0 && !ec)) {
                break;
            }
            if (ec && ec != beast_http::error::need_buffer) {
                return SmallBody::kBad;
            }
        }
        if (parser_->is_done()) {
            return SmallBody::kComplete;
        }
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return SmallBody::kWaiting;
        }
        if (n <= 0) {
            return SmallBody::kClosed;
        }
        auto got = static_cast<std::size_t>(n);
        std::memcpy(buffer_.prepare(got).data(), chunk, got);
        buffer_.commit(got);
    }
}

Connection::Next Connection::answer_from_loop(int status, std::string_view retry_after) {
    SocketResponseWriter writer(fd_, sent_files_, outbox_, shared_.config.io_timeout);
    writer.begin(false, false, false);
    if (!retry_after.empty()) {
        writer.header().set("Retry-After", retry_after);
    }
    error(writer, StatusText(status), status);
    writer.finish();
    releaseIdleMemory();
    observe_pending_ = false;
    return handOff(writer, Next::kLinger);
}

void Connection::answer_timeout() {
    if (head_started() && outbox_.empty()) {
        // Best effort: the client has stopped talking, not necessarily reading.
        (void)::send(
            fd_, kTimeoutAnswer.data(), kTimeoutAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd_, SHUT_WR);
    }
}

bool Connection::discard_input() {
    char scratch[kReadChunk];
    for (;;) {
        ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void Connection::releaseIdleMemory() {
    parser_.reset();
    request_.reset();
    head_bytes_ = 0;
    early_status_ = 0;
    head_checked_ = false;
    body_mode_ = BodyMode::kNone;
    std::string().swap(small_body_);
    small_body_read_ = 0;
    if (buffer_.size() == 0) {
        buffer_ = boost::beast::flat_buffer{};
    } else {
        buffer_.shrink_to_fit();
    }
}

Connection::Next Connection::serve() {
    // Whether this request holds a place for uploads, which the loop gives back.
    const bool give_back = admitted;
    for (;;) {
        Next next = serveHead();
        if (next != Next::kIdle || give_back) {
            return next;
        }
        ++answered_;
        switch (awaitNextHead()) {
        case Head::kComplete:
            // A request with a body, or one to refuse, is the loop's to judge.
            if (check_head() != 0 || body_follows()) {
                return Next::kHeadReady;
            }
            continue;
        case Head::kWaiting:
            return Next::kIdle;
        case Head::kClosed:
            return Next::kClose;
        }
    }
}

Connection::Next Connection::serveHead() {
    SocketResponseWriter writer(fd_, sent_files_, outbox_, shared_.config.io_timeout);
    Next next = Next::kClose;
    // The connection boundary: whatever escapes a handler (or this code)
    // ends this connection only, never the process.
    try {
        next = serveOne(writer);
    } catch (...) {
        next = rescue(writer);
    }
    if (next != Next::kSend) {
        releaseIdleMemory();
    }
    return next;
}

// A client that sends its next request soon is served on this thread:
// handing it to the loop and back would cost two thread wake-ups a request.
Connection::Head Connection::awaitNextHead() {
    if (shared_.stopping.load(std::memory_order_relaxed)) {
        return Head::kClosed;
    }
    if (buffer_.size() == 0) {
        const auto allowed =
            answered_ > 1 ? shared_.config.repeat_request_wait : shared_.config.next_request_wait;
        const auto patience = static_cast<int>(allowed.count());
        std::array<pollfd, 2> watched{pollfd{fd_, POLLIN, 0},
                                      pollfd{shared_.pressure_fd, POLLIN, 0}};
        int ready = patience > 0 ? ::poll(watched.data(), watched.size(), patience) : 0;
        while (ready < 0 && errno == EINTR) {
            ready = ::poll(watched.data(), watched.size(), patience);
        }
        // Other requests need this thread more, or nothing came in time.
        if (ready <= 0 || watched[1].revents != 0 || watched[0].revents == 0) {
            return Head::kWaiting;
        }
    }
    // Part of a head (kWaiting) goes back to the loop, which keeps its time-out.
    return read_head();
}

Connection::Next Connection::rescue(SocketResponseWriter& writer) {
    observe_pending_ = false;
    if (!writer.head_sent() && outbox_.empty()) {
        writer.discard();
        writer.close_after();
        error(writer, StatusText(500), 500);
        writer.finish();
        return handOff(writer, Next::kLinger);
    }
    outbox_.clear();
    return Next::kLinger;
}

// The answer's tail, when the socket could not take it all, is the loop's to send.
Connection::Next Connection::handOff(SocketResponseWriter& writer, Next after) {
    if (!writer.handed_off()) {
        return after;
    }
    after_send_ = after;
    return Next::kSend;
}

Connection::Next Connection::serveOne(SocketResponseWriter& writer) {
    Request& r = *request_;
    const int version = parser_->version();
    writer.begin(r.method == "HEAD", version < 11, parser_->keep_alive());
    r.multipart_limits = shared_.config.multipart;
    r.peer_sockaddr = &peer_;
    expect_continue_ =
        body_mode_ != BodyMode::kInMemory && body_mode_ != BodyMode::kRefused && wantsContinue();
    continue_decided_ = false;
    body_error_.reset();
    BodyReader body(*this, writer);
    r.body = &body;

    shared_.handler(writer, r);
    r.body = nullptr;

    if (!finishBody(writer) || shared_.stopping.load(std::memory_order_relaxed)) {
        writer.close_after();
    }
    writer.finish();
    if (writer.handed_off()) {
        writer.send_on(kSendPatience, shared_.pressure_fd);
    }
    sent_status_ = writer.status();
    Next after = Next::kIdle;
    if (!writer.keep_alive()) {
        after = parser_->is_done() ? Next::kClose : Next::kLinger;
    }
    if (writer.handed_off()) {
        observe_pending_ = true;
        return handOff(writer, after);
    }
    observe();
    return after;
}

void Connection::observe() {
    if (shared_.config.on_answer) {
        shared_.config.on_answer(
            CompletedAnswer{*request_, sent_status_, sent_files_.spans(), &peer_});
    }
}

Outbox::Pump Connection::pump(bool& moved) {
    std::string ignored;
    return outbox_.pump(fd_, sent_files_, moved, ignored);
}

void Connection::finish_transfer(bool whole) {
    if (!whole) {
        outbox_.clear();
        sent_files_.trim_to_acknowledged(fd_);
    }
    if (observe_pending_) {
        observe_pending_ = false;
        observe();
    }
    releaseIdleMemory();
}

Result<std::size_t> Connection::readBody(SocketResponseWriter& writer, std::span<char> buffer) {
    switch (body_mode_) {
    case BodyMode::kInMemory: {
        const std::size_t n = std::min(buffer.size(), small_body_.size() - small_body_read_);
        std::memcpy(buffer.data(), small_body_.data() + small_body_read_, n);
        small_body_read_ += n;
        return n;
    }
    case BodyMode::kRefused:
        return Fail("http: the body of this request is not read");
    default:
        return readStreamed(writer, buffer);
    }
}

Result<std::size_t> Connection::readStreamed(SocketResponseWriter& writer, std::span<char> buffer) {
    if (body_error_) {
        return std::unexpected(*body_error_);
    }
    if (parser_->is_done() || buffer.empty()) {
        return 0;
    }
    if (expect_continue_ && !continue_decided_) {
        continue_decided_ = true;
        // Once the final status is chosen the client is better off waiting
        // for it than sending a body nobody asked for.
        if (!writer.header_written()) {
            if (auto sent = writer.send_interim(kContinue); !sent) {
                body_error_ = sent.error();
                return std::unexpected(sent.error());
            }
        }
    }
    parser_->eager(true);
    // Beast sizes each socket read by the buffer's free room; a buffer left
    // small by the head would turn a large upload into many tiny reads.
    buffer_.reserve(kBodyReadCapacity);
    SocketStream stream(fd_, shared_.config.io_timeout);
    std::size_t got = 0;
    while (got == 0 && !parser_->is_done()) {
        parser_->offer(buffer);
        error_code ec;
        beast_http::read_some(stream, buffer_, *parser_, ec);
        got = buffer.size() - parser_->room();
        if (ec && ec != beast_http::error::need_buffer) {
            body_error_ = Error{"http: reading the request body: " + ec.message()};
            break;
        }
    }
    parser_->offer({});
    if (got == 0 && body_error_) {
        return std::unexpected(*body_error_);
    }
    return got;
}

// Reads what the handler left of the body, when that is cheap enough to keep
// the connection; false when it must close instead.
bool Connection::finishBody(SocketResponseWriter& writer) {
    if (parser_->is_done()) {
        return true;
    }
    // A broken or refused body cannot be skipped; a client still waiting for
    // its "100 Continue" has sent nothing to skip.
    if (body_mode_ == BodyMode::kRefused || body_error_ ||
        (expect_continue_ && !continue_decided_)) {
        return false;
    }
    char scratch[16 * 1024];
    std::size_t drained = 0;
    while (!parser_->is_done()) {
        auto n = readBody(writer, scratch);
        if (!n) {
            return false;
        }
        drained += *n;
        if (drained > kMaxDrain) {
            return false;
        }
    }
    return true;
}

} // namespace http
