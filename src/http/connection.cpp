#include "http/connection.hpp"

#include "http/request.hpp"
#include "http/socket_writer.hpp"
#include "http/target.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

// After the handler, an unread body up to this size is read and dropped so
// the connection can carry the next request; a larger one closes it instead.
constexpr std::size_t kMaxDrain = 256 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so the kernel does not answer it with a reset that destroys our answer.
constexpr std::chrono::milliseconds kLingerTime{500};
// The read buffer keeps at most this much capacity between requests.
constexpr std::size_t kKeptReadCapacity = 64 * 1024;

// Beast's SyncReadStream over a blocking socket.
class SocketStream {
public:
    explicit SocketStream(int fd)
        : fd_(fd) {}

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
};

bool isParseError(const error_code& ec) {
    return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category();
}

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

class Connection {
public:
    Connection(UniqueFd socket, std::shared_ptr<const ServerShared> shared)
        : socket_(std::move(socket))
        , shared_(std::move(shared))
        , stream_(socket_.get())
        , writer_(socket_.get()) {}

    void run();

private:
    enum class After { kKeepOpen, kClose, kLingerClose };

    // The request body as the handler reads it.
    class Body final : public BodySource {
    public:
        explicit Body(Connection& connection)
            : connection_(connection) {}

        [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override {
            return connection_.readBody(buffer);
        }

    private:
        Connection& connection_;
    };

    After serveOne();
    After rescue();
    After answerEarly(int status);
    [[nodiscard]] Result<std::size_t> readBody(std::span<char> buffer);
    [[nodiscard]] bool finishBody();
    void lingeringClose();

    UniqueFd socket_;
    std::shared_ptr<const ServerShared> shared_;
    SocketStream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    SocketResponseWriter writer_;
    bool in_handler_ = false;
    bool expect_continue_ = false;
    bool continue_decided_ = false;
    std::optional<Error> body_error_;
};

void Connection::run() {
    After after = After::kKeepOpen;
    while (after == After::kKeepOpen) {
        // The connection boundary: whatever escapes a handler (or this code)
        // ends this connection only, never the process.
        try {
            after = serveOne();
        } catch (...) {
            after = rescue();
        }
    }
    if (after == After::kLingerClose) {
        lingeringClose();
    }
}

Connection::After Connection::rescue() {
    if (in_handler_ && !writer_.started()) {
        writer_.discard();
        writer_.close_after();
        error(writer_, StatusText(500), 500);
        writer_.finish();
    }
    in_handler_ = false;
    return After::kLingerClose;
}

Connection::After Connection::serveOne() {
    if (buffer_.capacity() > kKeptReadCapacity && buffer_.size() < kKeptReadCapacity / 2) {
        buffer_.shrink_to_fit();
    }
    Request r;

    // The parser refers to `r`, so it must not outlive it on any path.
    struct ParserScope {
        std::optional<RequestParser>& parser;

        ~ParserScope() { parser.reset(); }
    } parser_scope{parser_};

    parser_.emplace(r);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        shared_->config.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);
    error_code ec;
    beast_http::read_header(stream_, buffer_, *parser_, ec);
    if (ec == beast_http::error::header_limit) {
        return answerEarly(431);
    }
    if (ec) {
        bool client_left =
            ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message;
        return !client_left && isParseError(ec) ? answerEarly(400) : After::kClose;
    }

    int version = parser_->version();
    writer_.begin(r.method == "HEAD", version < 11, parser_->keep_alive());
    if (version / 10 != 1) {
        return answerEarly(505);
    }
    if (!ParseTarget(r)) {
        return answerEarly(400);
    }
    r.multipart_limits = shared_->config.multipart;
    expect_continue_ = version >= 11 && !parser_->is_done() &&
                       EqualsIgnoreCase(r.header("Expect"), "100-continue");
    continue_decided_ = false;
    body_error_.reset();
    Body body(*this);
    r.body = &body;

    in_handler_ = true;
    shared_->handler(writer_, r);
    in_handler_ = false;

    if (!finishBody()) {
        writer_.close_after();
    }
    writer_.finish();
    if (writer_.keep_alive()) {
        return After::kKeepOpen;
    }
    return parser_->is_done() ? After::kClose : After::kLingerClose;
}

Connection::After Connection::answerEarly(int status) {
    writer_.begin(false, false, false);
    error(writer_, StatusText(status), status);
    writer_.finish();
    return After::kLingerClose;
}

Result<std::size_t> Connection::readBody(std::span<char> buffer) {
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
        if (!writer_.header_written()) {
            if (auto sent = writer_.send_interim("HTTP/1.1 100 Continue\r\n\r\n"); !sent) {
                body_error_ = sent.error();
                return std::unexpected(sent.error());
            }
        }
    }
    parser_->eager(true);
    // Beast sizes each socket read by the buffer's free room; a buffer left
    // small by the header would turn a large upload into many tiny reads.
    buffer_.reserve(kKeptReadCapacity);
    std::size_t got = 0;
    while (got == 0 && !parser_->is_done()) {
        parser_->offer(buffer);
        error_code ec;
        beast_http::read_some(stream_, buffer_, *parser_, ec);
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
bool Connection::finishBody() {
    if (parser_->is_done()) {
        return true;
    }
    // A broken body cannot be skipped; a client still waiting for its
    // "100 Continue" has sent nothing to skip.
    if (body_error_ || (expect_continue_ && !continue_decided_)) {
        return false;
    }
    char scratch[16 * 1024];
    std::size_t drained = 0;
    while (!parser_->is_done()) {
        auto n = readBody(scratch);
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

void Connection::lingeringClose() {
    int fd = socket_.get();
    if (::shutdown(fd, SHUT_WR) != 0) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    char scratch[16 * 1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || ::recv(fd, scratch, sizeof scratch, 0) <= 0) {
            return;
        }
    }
}

} // namespace

void ServeConnection(UniqueFd socket, std::shared_ptr<const ServerShared> shared) {
    Connection connection(std::move(socket), std::move(shared));
    connection.run();
}

} // namespace http
