/*
 * Connects a blocking TCP socket, sends requests over it and parses the replies with Boost.Beast.
 * The public constructors connect at once and leave any failure in error_, so ok() comes before
 * use. Received bytes go through buffer_: fill() appends what one recv gives, readOne() feeds them
 * to a fresh parser, and what the parser leaves waits for the next response. fill() returns false
 * for a close as well as for a failure, and eof_ tells its callers which it was. Each read works
 * against one deadline, however many waits it takes.
 */
#include "http_client.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace itest {

// Reads errno, so no call that may change it can come between the failure and this one.
std::string ErrnoText(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

namespace {

namespace beast_http = boost::beast::http;

// Clamped at 0 because poll takes a negative time-out as a wait without end.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// The outcome of a connect(2) a signal interrupted: 0 once connected, else
// its errno.
int finishInterruptedConnect(int fd) {
    pollfd watch{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready = 0;
    // A further signal starts the ten-second wait afresh.
    do {
        ready = ::poll(&watch, 1, 10'000);
    } while (ready < 0 && errno == EINTR);
    // A poll that times out sets no errno, so the code is supplied here.
    if (ready <= 0) {
        return ready == 0 ? ETIMEDOUT : errno;
    }
    // The socket turns writable whether the connect succeeded or failed; SO_ERROR holds the
    // result.
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
        return errno;
    }
    return err;
}

// A connected socket, or -1 and the reason.
int connectTo(const std::string& address, int port, std::string& error) {
    // Large enough for either family; both pointers view the same bytes, and length records which
    // form was filled in.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        // No name lookup is done, so "localhost" ends here.
        error = "not a numeric address: " + address;
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ErrnoText("socket");
        return -1;
    }
    // A peer that stops reading must not hang a test forever.
    timeval send_timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // Without TCP_NODELAY the kernel could hold back a small write until earlier data is
    // acknowledged, which would blur tests that send a request in pieces.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (errno != EINTR) {
            error = ErrnoText("connect");
        } else if (int err = finishInterruptedConnect(fd); err != 0) {
            // A signal for the test process (a child's exit) cut the wait short;
            // the connection goes on in the kernel and only its outcome counts.
            errno = err;
            error = ErrnoText("connect");
        }
    }
    // After a failed connect the descriptor is returned too, with error set: ok() tests both, and
    // the destructor closes it.
    return fd;
}

// Beast packs the version into one number: 11 becomes "HTTP/1.1".
std::string versionText(unsigned version) {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

} // namespace

Connection::Connection(int port)
    : Connection("127.0.0.1", port) {}

// An IPv6 address needs brackets to keep its colons apart from the port: "::1" and 8080 give
// "[::1]:8080".
Connection::Connection(const std::string& address, int port)
    : port_(port)
    , host_((address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
            std::to_string(port)) {
    // Assigned in the body, not the initializer list: fd_ is declared before error_, which
    // connectTo writes to and which must be constructed by then.
    fd_ = connectTo(address, port, error_);
}

// The source is left with -1, so its destructor does not close the socket that moved.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , port_(other.port_)
    , host_(std::move(other.host_))
    , buffer_(std::move(other.buffer_))
    , eof_(other.eof_)
    , error_(std::move(other.error_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close its own socket.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        host_ = std::move(other.host_);
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
        error_ = std::move(other.error_);
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool Connection::write_raw(std::string_view bytes) {
    if (fd_ < 0) {
        error_ = "not connected";
        return false;
    }
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would
        // otherwise end the test process. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = ErrnoText("send");
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes only the sending half: the server sees the end of the input while its answer can still be
// read.
void Connection::shutdown_write() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

// Waits once and receives once. An orderly close sets eof_ and leaves error_ alone; a time-out
// sets error_ and leaves eof_ alone.
bool Connection::fill(Clock::time_point deadline) {
    if (eof_ || fd_ < 0) {
        return false;
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0) {
        error_ = "timed out waiting for the server";
        return false;
    }
    if (ready < 0) {
        error_ = ErrnoText("poll");
        return false;
    }
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    if (n < 0) {
        // A reset also counts as the peer's close, which closed_by_peer relies on.
        if (errno == ECONNRESET) {
            eof_ = true;
        }
        error_ = ErrnoText("recv");
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

Response Connection::readOne(std::string_view request_method, Clock::time_point deadline) {
    beast_http::response_parser<beast_http::string_body> parser;
    // Eager parsing carries on into the body within the same put instead of stopping after the
    // header.
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1024 * 1024);
    // A reply to HEAD may announce a Content-Length but carries no body; without the skip the
    // parser would wait for one.
    parser.skip(EqualsIgnoreCase(request_method, "HEAD"));
    Response response;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
        if (!buffer_.empty()) {
            const std::size_t used =
                parser.put(boost::asio::buffer(buffer_.data(), buffer_.size()), ec);
            // Only the consumed bytes go; the start of a following response stays buffered.
            buffer_.erase(0, used);
            if (ec && ec != beast_http::error::need_more) {
                response.error = "malformed response: " + ec.message();
                return response;
            }
            // Progress without an error returns to is_done() first, so a complete message never
            // waits on the socket.
            if (!ec && used > 0) {
                continue;
            }
            // need_more only asks for further bytes, so it is cleared before the wait.
            ec = {};
        }
        if (fill(deadline)) {
            continue;
        }
        if (!eof_) {
            response.error = error_;
            return response;
        }
        if (!parser.got_some()) {
            response.error = "connection closed before a response";
            return response;
        }
        // A body without framing ends where the stream does.
        parser.put_eof(ec);
        // Set when the stream ended inside the header or short of the announced length.
        if (ec) {
            response.error = "response cut short: " + ec.message();
            return response;
        }
    }
    const auto& message = parser.get();
    response.status = static_cast<int>(message.result_int());
    response.reason = std::string(message.reason());
    response.version = versionText(message.version());
    for (const auto& field : message) {
        response.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = message.body();
    return response;
}

Response Connection::read_response(std::string_view request_method,
                                   std::chrono::milliseconds timeout,
                                   bool return_interim) {
    // Fixed once, so skipped interim responses use up the same time as the final one.
    const auto deadline = Clock::now() + timeout;
    error_.clear();
    for (;;) {
        Response response = readOne(request_method, deadline);
        const bool interim = response.status >= 100 && response.status < 200;
        // A 100 followed by a 200 goes round twice and returns the 200, unless interim ones were
        // asked for.
        if (!response.error.empty() || !interim || return_interim) {
            return response;
        }
    }
}

Response Connection::exchange(const Request& request, std::chrono::milliseconds timeout) {
    Response response;
    // An error left by an earlier call also stops the request from being sent.
    if (!ok() || !write_raw(SerializeRequest(request, host_))) {
        response.error = error_;
        return response;
    }
    return read_response(request.method, timeout);
}

std::string Connection::read_until_close(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    // Includes bytes left over from an earlier response, and empties the buffer.
    return std::exchange(buffer_, {});
}

bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
        buffer_.clear();
    }
    // The loop also ends on a time-out, so eof_ decides.
    return eof_;
}

bool Connection::silent_for(std::chrono::milliseconds duration) {
    // Bytes already buffered count as having arrived.
    if (!buffer_.empty() || eof_ || fd_ < 0) {
        return false;
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Only a full time-out gives 0; a close makes the socket readable, and a failed poll gives -1.
    return ::poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

Response ParseResponse(std::string_view bytes, std::string_view request_method) {
    Connection reader;
    // A reader without a socket: with eof_ set, fill() returns false before it polls, so the zero
    // time-out plays no part and the end of bytes acts as the peer's close.
    reader.buffer_ = std::string(bytes);
    reader.eof_ = true;
    return reader.read_response(request_method, 0ms);
}

} // namespace itest
