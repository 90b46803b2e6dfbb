// The integration fixture: process control, the HTTP client, the browser, the
// database writer and the XML reader.
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a server binary as a child process in its own temporary directory and gives tests the means
// to talk to it and inspect what it leaves behind. Requests go from the browser through the server
// object to a short-lived connection, which parses the reply; cookies and redirects are handled on
// the way back. The database and XML helpers then check stored rows and returned feeds. Most
// failures are reported through gtest's ADD_FAILURE and an empty or zero result, so a test carries
// on after them. The server must be ready before requests are sent, and its exit status is
// collected once and then kept.
extern char** environ;

namespace itest {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips spaces and tabs only, so a stray CR or LF stays visible to the caller. For "  a b " first
// is 2 and last is 4, so 3 characters are kept: "a b".
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks has no first character to keep; without this exit the
    // substr call would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Reads the global errno, so it has to be called straight after the failing call, before anything
// else can overwrite it.
std::string errnoText(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Turns an absolute deadline into a timeout for poll. The clamp at 0 matters because a negative
// timeout makes poll wait forever; with 0 it still picks up data that has already arrived.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

} // namespace

// ---------------------------------------------------------------------------
// Headers

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Returns the first match when a field is repeated. An absent field and one with an empty value
// both give "", so use has() to tell them apart.
std::string Headers::get(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (EqualsIgnoreCase(field, name)) {
            return value;
        }
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::ranges::any_of(fields_,
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// Gives all values of a repeated field in the order they were added, which matters for fields such
// as Set-Cookie that cannot be joined into one.
std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [field, value] : fields_) {
        if (EqualsIgnoreCase(field, name)) {
            out.push_back(value);
        }
    }
    return out;
}

// Keeps existing fields of the same name, so duplicates are stored and sent as separate lines. Use
// set() to replace instead.
void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// Removes all fields with this name, whatever their case, and appends one new field. The replaced
// field therefore moves to the end of the list.
void Headers::set(std::string_view name, std::string value) {
    erase(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// Lets a Response be streamed into a gtest failure message. The body is cut at 2000 bytes, and the
// full size is printed when something was left out.
std::ostream& operator<<(std::ostream& out, const Response& response) {
    out << response.version << ' ' << response.status << ' ' << response.reason;
    if (!response.error.empty()) {
        out << " [error: " << response.error << ']';
    }
    out << '\n';
    for (const auto& [name, value] : response.headers.fields()) {
        out << name << ": " << value << '\n';
    }
    constexpr std::size_t kShown = 2000;
    out << '\n' << response.body.substr(0, kShown);
    if (response.body.size() > kShown) {
        out << "... (" << response.body.size() << " bytes)";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(int port)
    : port_(port) {
    // SOCK_CLOEXEC keeps this socket out of server processes started later; an inherited copy
    // would hold the connection open after the test closed its own end.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errnoText("socket");
        return;
    }
    // A peer that stops reading must not hang a test forever.
    timeval send_timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // send() writes the head and the body in separate calls. With TCP_NODELAY the second small
    // write goes out at once instead of waiting for the first to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves the descriptor open for the destructor to close and records the
    // reason in error_. Nothing is thrown, so callers have to look at the state before using the
    // connection.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error_ = errnoText("connect");
    }
}

// Leaves -1 in the source, so that its destructor does not close the descriptor this object now
// owns.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , port_(other.port_)
    , buffer_(std::move(other.buffer_))
    , eof_(other.eof_)
    , error_(std::move(other.error_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // On self-assignment the descriptor would be closed first and then kept as if it were still
    // open, so that case is skipped.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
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

// Sends all the bytes or reports failure through error_; on failure part of them may already have
// gone out. An empty view succeeds without a system call.
bool Connection::write_raw(std::string_view bytes) {
    if (fd_ < 0) {
        error_ = "not connected";
        return false;
    }
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errnoText("send");
            return false;
        }
        // send may accept only part of the data. Dropping the accepted prefix makes the next pass
        // continue at the first unsent byte.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes only the sending side, so the server sees the end of the request while its reply can
// still be read here.
void Connection::shutdown_write() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

// Waits until the deadline for one batch of bytes and appends it to buffer_. It returns false for
// end of stream, timeout and error alike: eof_ marks the end of the stream, error_ gives the
// reason for the others. All the readers below get their data through here.
bool Connection::fill(Clock::time_point deadline) {
    // Once the end was seen no further system call is made, which also lets ParseResponse run the
    // readers over a fixed buffer without a socket.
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
        error_ = errnoText("poll");
        return false;
    }
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero bytes means an orderly close by the peer. It sets no error_, so callers can tell it
    // from a timeout.
    if (n == 0) {
        eof_ = true;
        return false;
    }
    if (n < 0) {
        // A reset ends the connection as surely as a close does, so it counts as end of stream
        // too, but it also leaves a message in error_.
        if (errno == ECONNRESET) {
            eof_ = true;
        }
        error_ = errnoText("recv");
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Takes one CRLF-terminated line from the front of buffer_ and returns it without the CRLF. On
// failure the partial line stays in the buffer and the output is untouched.
bool Connection::readLine(std::string& line, Clock::time_point deadline) {
    std::size_t searched = 0;
    for (;;) {
        const auto end = buffer_.find("\r\n", searched);
        if (end != std::string::npos) {
            line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return true;
        }
        // Resumes at the last byte already searched, because a CR may end one read and its LF
        // begin the next. With "OK\r" buffered, the search restarts at index 2 and finds the pair
        // once "\n" arrives.
        searched = buffer_.empty() ? 0 : buffer_.size() - 1;
        if (!fill(deadline)) {
            return false;
        }
    }
}

// Appends to the output rather than replacing it, so that readChunked can collect all chunks in
// one string. Bytes beyond n stay buffered for the next read; on failure nothing is taken.
bool Connection::readExact(std::size_t n, std::string& out, Clock::time_point deadline) {
    while (buffer_.size() < n) {
        if (!fill(deadline)) {
            return false;
        }
    }
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

// Decodes a chunked body: a hexadecimal size line, that many bytes and a CRLF, repeated until a
// zero size, then trailer lines up to an empty one. The trailers must be consumed too, or they
// would be read as the start of the next response.
bool Connection::readChunked(std::string& out, Headers& trailers, Clock::time_point deadline) {
    for (;;) {
        std::string size_line;
        if (!readLine(size_line, deadline)) {
            return false;
        }
        // The parse stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=1" gives 26.
        const std::size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
        if (size == 0) {
            break;
        }
        if (!readExact(size, out, deadline)) {
            return false;
        }
        std::string crlf;
        // The line after the data must be empty. Anything else means the announced size and the
        // real data disagree, and every later boundary would be off.
        if (!readLine(crlf, deadline) || !crlf.empty()) {
            error_ = "bad chunk framing";
            return false;
        }
    }
    for (;;) {
        std::string line;
        if (!readLine(line, deadline)) {
            return false;
        }
        if (line.empty()) {
            return true;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            trailers.add(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
    }
}

// Reads one response and leaves any bytes after it in buffer_ for the next call, so one connection
// can carry several exchanges. Failures are returned in response.error with whatever was parsed so
// far. The request method is needed because a reply to HEAD has no body whatever its headers say.
Response Connection::read_response(std::string_view request_method,
                                   std::chrono::milliseconds timeout,
                                   bool return_interim) {
    // One deadline covers the status line, headers, body and any interim responses, so a server
    // that trickles bytes cannot stretch the timeout.
    const auto deadline = Clock::now() + timeout;
    // An error left over from an earlier call would otherwise be reported as the cause of this
    // one.
    error_.clear();
    for (;;) {
        Response response;
        std::string status_line;
        if (!readLine(status_line, deadline)) {
            response.error = error_.empty() ? "connection closed before a response" : error_;
            return response;
        }
        // "HTTP/1.1 200 OK"
        const auto first_space = status_line.find(' ');
        if (first_space == std::string::npos || !status_line.starts_with("HTTP/")) {
            response.error = "bad status line: " + status_line;
            return response;
        }
        response.version = status_line.substr(0, first_space);
        const auto second_space = status_line.find(' ', first_space + 1);
        // For "HTTP/1.1 200 OK" the first space is at 8, so the status is the three characters
        // from 9, and the second space at 12 puts the reason at 13. Without a second space the
        // reason stays empty.
        response.status = std::atoi(status_line.substr(first_space + 1, 3).c_str());
        if (second_space != std::string::npos) {
            response.reason = status_line.substr(second_space + 1);
        }
        for (;;) {
            std::string line;
            if (!readLine(line, deadline)) {
                response.error = "headers cut short: " + error_;
                return response;
            }
            if (line.empty()) {
                break;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                response.error = "bad header line: " + line;
                return response;
            }
            response.headers.add(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        // A 1xx response has no body and is followed by the real one. Unless the caller asked to
        // see it, the loop starts over with a fresh Response under the same deadline.
        if (response.status >= 100 && response.status < 200) {
            if (return_interim) {
                return response;
            }
            continue;
        }
        // This has to be decided before the framing headers are looked at: a reply to HEAD may
        // announce a Content-Length, and waiting for those bytes would run into the timeout.
        const bool no_body = EqualsIgnoreCase(request_method, "HEAD") || response.status == 204 ||
                             response.status == 304;
        if (no_body) {
            return response;
        }
        // Checked before Content-Length because chunked framing takes precedence when both are
        // present.
        if (lower(response.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
            Headers trailers;
            if (!readChunked(response.body, trailers, deadline)) {
                response.error = "chunked body cut short: " + error_;
            }
            return response;
        }
        if (response.headers.has("Content-Length")) {
            const std::size_t length =
                std::strtoull(response.header("Content-Length").c_str(), nullptr, 10);
            if (!readExact(length, response.body, deadline)) {
                response.error = "body cut short: " + error_;
            }
            return response;
        }
        // Neither framing: the body runs until the server closes.
        while (fill(deadline)) {
        }
        // The loop above ends on end of stream or on a failure. Only end of stream completes such
        // a body; a timeout leaves eof_ unset and is reported.
        if (!eof_) {
            response.error = "body without framing did not end: " + error_;
        }
        response.body = std::move(buffer_);
        // A moved-from string has an unspecified value, so it is cleared to make sure no old bytes
        // are read as a later response.
        buffer_.clear();
        return response;
    }
}

// Writes the request, reads the reply on the same connection and turns any transport or parse
// error into a test failure. An HTTP error status is not a failure here; the test judges that
// itself.
Response Connection::send(const Request& request, std::chrono::milliseconds timeout) {
    std::string head = request.method + " " + request.target + " HTTP/1.1\r\n";
    // Host and Content-Length are filled in only where the request does not carry them, so a test
    // can send its own values, even odd ones, unchanged.
    if (!request.headers.has("Host")) {
        head += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    // An empty POST, PUT or PATCH still announces "Content-Length: 0", which tells the server that
    // no body follows.
    const bool needs_length = !request.body.empty() || request.method == "POST" ||
                              request.method == "PUT" || request.method == "PATCH";
    if (needs_length && !request.headers.has("Content-Length") &&
        !request.headers.has("Transfer-Encoding")) {
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : request.headers.fields()) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    Response response;
    if (!ok()) {
        response.error = error_;
    } else if (!write_raw(head) || !write_raw(request.body)) {
        response.error = error_;
    } else {
        response = read_response(request.method, timeout);
    }
    if (!response.error.empty()) {
        ADD_FAILURE() << request.method << ' ' << request.target << " on port " << port_ << ": "
                      << response.error;
    }
    return response;
}

// Returns whatever arrived before the close, a timeout or an error. The text alone does not show
// which of them ended it.
std::string Connection::read_until_close(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(buffer_, {});
}

// Reads and discards data until the stream ends or time runs out. A reset counts as closed, since
// fill() sets eof_ for it as well.
bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
        buffer_.clear();
    }
    return eof_;
}

// True only if nothing at all happens for the whole duration. A close also makes the socket
// readable, so it ends the silence just as data does.
bool Connection::silent_for(std::chrono::milliseconds duration) {
    if (!buffer_.empty() || eof_ || fd_ < 0) {
        return false;
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

// Runs the normal parser over bytes already in memory. With the buffer filled and eof_ set, fill()
// returns before it polls, so the zero timeout never matters and truncated input ends as an error
// in the result. No test failure is raised here.
Response ParseResponse(std::string_view bytes, std::string_view request_method) {
    Connection reader;
    reader.buffer_ = std::string(bytes);
    reader.eof_ = true;
    return reader.read_response(request_method, 0ms);
}

// Opens a new connection for each call and closes it on return, so no state carries over between
// requests.
Response Fetch(int port, const Request& request, std::chrono::milliseconds timeout) {
    Connection connection(port);
    return connection.send(request, timeout);
}

// Sends the bytes exactly as given and returns the raw reply, for requests that the Request type
// could not express. The server has to close the connection, or the call lasts for the full
// timeout.
std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
    Connection connection(port);
    if (!connection.ok()) {
        ADD_FAILURE() << "connect to port " << port << ": " << connection.error();
        return {};
    }
    // The server may answer and close before it has read everything.
    (void)connection.write_raw(bytes);
    return connection.read_until_close(timeout);
}

namespace {

// Binds and listens on all interfaces and returns the open descriptor, or -1. With port 0 the
// kernel picks a free one, which is why the real number is read back through getsockname. The
// caller closes the descriptor.
int boundSocket(int port, int* bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT. A port on
    // which another socket is listening is still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound_port = ntohs(address.sin_port);
    return fd;
}

} // namespace

// The port is released before it is returned, so another process can take it before the server
// binds it. restart() copes with that by trying again with a new port.
int FreePort() {
    int port = 0;
    const int fd = boundSocket(0, &port);
    if (fd < 0) {
        ADD_FAILURE() << errnoText("no free port");
        return 0;
    }
    ::close(fd);
    return port;
}

// Any failure to bind or listen counts as not free, including a port this process has no
// permission to use.
bool PortIsFree(int port) {
    int bound = 0;
    const int fd = boundSocket(port, &bound);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// ---------------------------------------------------------------------------
// Forms

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would make c >> 4 a negative index into kHex.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // This is form encoding, where a space becomes "+", while a literal "+" goes through
            // the branch below and becomes "%2B".
            out += '+';
        } else {
            out += '%';
            // The high four bits give the first digit and the low four the second. "/" is 0x2F, so
            // the digits are 2 and F, giving "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each field adds at least its "=", so out is empty only before the first one, even when
        // names and values are empty.
        if (!out.empty()) {
            out += '&';
        }
        out += UrlEncode(name) + "=" + UrlEncode(value);
    }
    return out;
}

Multipart::Multipart()
    : boundary_("echomill-test-boundary-" + std::to_string(::getpid()) + "-7f3a9c") {}

// Appends one part: delimiter line, header, blank line, value. The name is written into the quotes
// without escaping, and neither it nor the value may contain the boundary. Returns *this so that
// calls can be chained.
Multipart& Multipart::field(std::string_view name, std::string_view value) {
    body_ += "--" + boundary_ + "\r\n";
    body_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body_ += std::string(value) + "\r\n";
    return *this;
}

Multipart& Multipart::file(std::string_view name,
                           std::string_view filename,
                           std::string_view bytes,
                           std::string_view content_type) {
    body_ += "--" + boundary_ + "\r\n";
    body_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
             std::string(filename) + "\"\r\n";
    body_ += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
    body_ += std::string(bytes) + "\r\n";
    return *this;
}

std::string Multipart::content_type() const {
    return "multipart/form-data; boundary=" + boundary_;
}

// The closing delimiter is added to the returned copy and not stored, so parts can still be added
// afterwards and the body taken again.
std::string Multipart::body() const {
    return body_ + "--" + boundary_ + "--\r\n";
}

// ---------------------------------------------------------------------------
// EchomillServer

namespace {

// Creates a new directory under TMPDIR, or under /tmp when that is unset or empty. Returns an
// empty path on failure, which the constructor takes as a reason not to start a server.
std::filesystem::path makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/echomill-it-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << errnoText("mkdtemp");
        return {};
    }
    return std::filesystem::path(pattern);
}

// The inodes of the sockets listening on `port`, from the kernel's tables.
std::vector<std::string> listeningInodes(int port) {
    std::vector<std::string> inodes;
    char port_hex[8];
    // The kernel tables print ports as four uppercase hex digits, so 8080 is looked up as "1F90".
    std::snprintf(port_hex, sizeof port_hex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            // State 0A is LISTEN. Established connections on the same local port have other states
            // and are skipped.
            if (state == "0A" && colon != std::string::npos &&
                local.substr(colon + 1) == port_hex) {
                inodes.push_back(inode);
            }
        }
    }
    return inodes;
}

// Whether process `pid` itself holds a socket listening on `port`, so that
// another process on a clashing port is never taken for our server.
bool ownsListeningPort(pid_t pid, int port) {
    const auto inodes = listeningInodes(port);
    // Skips the walk through the descriptors while nobody listens on the port, which is the usual
    // case while the server is still starting.
    if (inodes.empty()) {
        return false;
    }
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        for (const auto& inode : inodes) {
            // The kernel shows a socket descriptor as a link with the target "socket:[inode]". A
            // match ties the table entry to this very process.
            if (target == "socket:[" + inode + "]") {
                return true;
            }
        }
    }
    return false;
}

// Picks out the variables that must not reach the server from the developer's shell. The "=" in
// "PORT=" keeps names that merely begin with PORT, such as PORTAL, from matching.
bool isServerVariable(std::string_view entry) {
    return entry.starts_with("ECHOMILL_") || entry.starts_with("PORT=");
}

// Folds a wait status into one number as shells do: an exit code as it is, a fatal signal as 128
// plus its number, so SIGKILL gives 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace

EchomillServer::EchomillServer()
    : EchomillServer(ServerOptions{}) {}

// Starts the server straight away. No exception reports a failed start; that shows through a test
// failure, or through the ready state when the options do not expect readiness.
EchomillServer::EchomillServer(ServerOptions options)
    : options_(std::move(options))
    , dir_(makeTempDir()) {
    if (dir_.empty()) {
        return;
    }
    restart();
}

// Stops the server first so that the log is complete, then prints the end of it if the current
// test failed. The directory is removed afterwards unless ECHOMILL_TEST_KEEP_DIR is set to a
// non-empty value.
EchomillServer::~EchomillServer() {
    stop();
    if (::testing::Test::HasFailure()) {
        std::string text = log();
        constexpr std::size_t kShown = 8000;
        if (text.size() > kShown) {
            // The last 8000 bytes are kept because the lines nearest the failure are at the end.
            text = "..." + text.substr(text.size() - kShown);
        }
        std::cerr << "---- echomill log (" << dir_.string() << ", port " << port_ << ") ----\n"
                  << text << "---- end of log ----\n";
    }
    const char* keep = std::getenv("ECHOMILL_TEST_KEEP_DIR");
    if (!dir_.empty() && (keep == nullptr || *keep == '\0')) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::filesystem::path EchomillServer::logPath() const {
    // Beside the working directory's files, under a name no test collides with.
    return dir_ / ".echomill-test.log";
}

// Looks only at the variables given in the options, not at the environment of the test process. A
// missing variable and an empty one both give "".
std::string EchomillServer::env(std::string_view name) const {
    for (const auto& var : options_.env) {
        if (var.name == name) {
            return var.value;
        }
    }
    return {};
}

std::filesystem::path EchomillServer::db_path() const {
    const std::string value = env("ECHOMILL_DB");
    // Joining with / resolves a relative value against the server's working directory, while an
    // absolute value replaces dir_ altogether.
    return value.empty() ? dir_ / "echomill.db" : dir_ / value;
}

std::filesystem::path EchomillServer::upload_dir() const {
    const std::string value = env("ECHOMILL_UPLOAD_DIR");
    return value.empty() ? dir_ / "uploads" : dir_ / value;
}

// Kills the server without a chance to clean up, then reaps it. Calling it again does nothing,
// because exit_status_ is already set.
void EchomillServer::stop() {
    // Until it is reaped the pid cannot be given to another process. Once exit_status_ is set it
    // can, so killing then might hit a stranger.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status_ = decodeStatus(status);
    }
    ready_ = false;
}

// Starts one server process and returns without waiting for it to listen. Everything that
// allocates memory, such as the environment and path strings, is prepared before fork, because the
// child may not allocate safely.
bool EchomillServer::startOnce(int port) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!isServerVariable(*entry)) {
            env.emplace_back(*entry);
        }
    }
    bool has_port = false;
    for (const auto& var : options_.env) {
        // The options come after the filtered environment, so for ECHOMILL_ variables and PORT the
        // server sees just what the test has set.
        env.push_back(var.name + "=" + var.value);
        has_port = has_port || var.name == "PORT";
    }
    if (options_.pick_port && !has_port) {
        env.push_back("PORT=" + std::to_string(port));
    }
    // execve wants an array of pointers ended by null. They point into the strings of env, which
    // must therefore not change from here on.
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string binary = ECHOMILL_BINARY;
    char* argv[] = {binary.data(), nullptr};
    const std::string dir = dir_.string();
    const std::string log_file = logPath().string();

    const pid_t parent = ::getpid();
    const rlimit open_files{options_.open_files_limit, options_.open_files_limit};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << errnoText("fork");
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The server dies with
        // the test process, so a killed test run leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come. A changed parent pid
        // shows that case, and the child leaves at once.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Opened before chdir, so a relative path still refers to the parent's directory. O_APPEND
        // keeps the output of earlier runs, which restart() relies on when it remembers an offset.
        const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (log_fd < 0 || null_fd < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // A limit of 0 means that the inherited one stays. It is applied last, so that it cannot
        // stop the child from opening its own files.
        if (open_files.rlim_cur != 0 && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) {
            ::_exit(127);
        }
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    port_ = port;
    // Forgets the status of the previous process; otherwise stop() and wait_exit() would take the
    // new one for already finished.
    exit_status_.reset();
    return true;
}

// Polls every 10 ms until the server is ready, has exited or the start timeout is over. After a
// timeout exit_status_ stays empty, which is how restart() tells a hanging server from one that
// quit.
bool EchomillServer::waitReady(std::size_t log_offset) {
    const auto deadline = Clock::now() + options_.start_timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. When it has ended this call reaps it, so the
        // status must be stored now; it cannot be fetched a second time.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = decodeStatus(status);
            return false;
        }
        const std::string text = log();
        // Only text after log_offset counts, because the log still holds the announcement of the
        // run before a restart.
        const bool announced = text.size() > log_offset &&
                               text.find("Echomill listening on", log_offset) != std::string::npos;
        if (announced && ownsListeningPort(pid_, port_)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Replaces the running server, if there is one, keeping its directory and so its database and
// uploads. A picked port may differ from the previous one, so port numbers noted earlier can be
// stale.
bool EchomillServer::restart() {
    stop();
    std::string fixed_port = env("PORT");
    if (!options_.pick_port && fixed_port.empty()) {
        fixed_port = "8080";
    }
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A picked port is drawn afresh for each attempt, while a port set by the test is used as
        // it is.
        const int port = fixed_port.empty() ? FreePort() : std::atoi(fixed_port.c_str());
        std::error_code ec;
        const std::size_t log_offset =
            std::filesystem::exists(logPath()) ? std::filesystem::file_size(logPath(), ec) : 0;
        if (!startOnce(port)) {
            return false;
        }
        ready_ = waitReady(log_offset);
        if (ready_) {
            return true;
        }
        // The min keeps substr from throwing when the log is shorter than the remembered offset.
        const std::string since = log().substr(std::min(log_offset, log().size()));
        // Retrying makes sense only when the server quit because the port was taken between
        // FreePort() and its own bind. Other failures would just repeat, and a fixed port leaves
        // no alternative.
        const bool clash = exit_status_ && since.find("in use") != std::string::npos;
        if (!clash || !fixed_port.empty()) {
            break;
        }
    }
    // With expect_ready off a failed start is a valid outcome, and the test looks at the exit
    // status or the log itself.
    if (options_.expect_ready) {
        ADD_FAILURE() << "echomill did not start listening on port " << port_
                      << (exit_status_ ? " (exit status " + std::to_string(*exit_status_) + ")"
                                       : std::string(" (still running)"))
                      << "; log:\n"
                      << log();
    }
    return false;
}

std::string EchomillServer::log() const {
    return ReadFile(logPath());
}

std::vector<std::string> EchomillServer::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Waits for the server to end by itself and returns its status, or nullopt if it still runs or was
// never started. A status already collected is returned at once.
std::optional<int> EchomillServer::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_ || pid_ <= 0) {
        return exit_status_;
    }
    const auto deadline = Clock::now() + timeout;
    // The body runs before the time is checked, so even a zero timeout polls once.
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = decodeStatus(status);
            ready_ = false;
            return exit_status_;
        }
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

Response EchomillServer::request(const Request& request, std::chrono::milliseconds timeout) const {
    return Fetch(port_, request, timeout);
}

Response EchomillServer::get(std::string_view target, Headers headers) const {
    return request({.method = "GET",
                    .target = std::string(target),
                    .headers = std::move(headers),
                    .body = {}});
}

Response EchomillServer::head(std::string_view target, Headers headers) const {
    return request({.method = "HEAD",
                    .target = std::string(target),
                    .headers = std::move(headers),
                    .body = {}});
}

Response EchomillServer::post(std::string_view target,
                              std::string body,
                              std::string_view content_type,
                              Headers headers) const {
    // set() replaces a Content-Type passed in headers, so the content_type argument wins and the
    // field is sent once.
    headers.set("Content-Type", std::string(content_type));
    return request({.method = "POST",
                    .target = std::string(target),
                    .headers = std::move(headers),
                    .body = std::move(body)});
}

// ---------------------------------------------------------------------------
// Browser

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request target a Location names, relative to the current target.
std::string resolveLocation(std::string_view location, std::string_view current) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (location.starts_with(scheme)) {
            const auto slash = location.find('/', scheme.size());
            return slash == std::string_view::npos ? "/" : std::string(location.substr(slash));
        }
    }
    if (location.starts_with("/")) {
        return std::string(location);
    }
    // The query is cut off first, since a slash inside it would be mistaken for a path separator.
    // From "/shows/5?next=/x" the location "edit" gives "/shows/" plus "edit".
    const std::string_view path = current.substr(0, current.find('?'));
    return std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

} // namespace

std::optional<std::string> Browser::cookie(std::string_view name) const {
    for (const auto& [jar_name, value] : jar_) {
        if (jar_name == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Changes the value in place if the name is known, so the jar holds one entry per name. Names are
// compared with their case.
void Browser::set_cookie(std::string name, std::string value) {
    for (auto& [jar_name, jar_value] : jar_) {
        if (jar_name == name) {
            jar_value = std::move(value);
            return;
        }
    }
    jar_.emplace_back(std::move(name), std::move(value));
}

// Applies the Set-Cookie fields of a response to the jar in order, so a later one for the same
// name wins. The jar keeps names and values only; other attributes are not stored.
void Browser::remember(const Response& response) {
    for (const std::string& header : response.set_cookies()) {
        const std::string name = CookieName(header);
        bool expired = false;
        std::istringstream attributes(header);
        std::string attribute;
        std::getline(attributes, attribute, ';'); // name=value
        while (std::getline(attributes, attribute, ';')) {
            const std::string text = lower(trim(attribute));
            if (text.starts_with("max-age=")) {
                // The text is already in lower case and 8 is the length of "max-age=". Zero or
                // less deletes the cookie, so "Max-Age=0" signs a session out.
                expired = std::atoi(text.c_str() + 8) <= 0;
            }
        }
        if (expired) {
            std::erase_if(jar_, [&](const auto& entry) { return entry.first == name; });
        } else {
            set_cookie(name, CookieValue(header));
        }
    }
}

Response Browser::once(const Request& request) {
    // The cookie goes into a copy. Were it added to the caller's request, the next redirect hop
    // would find a Cookie field and resend the old jar instead of the updated one.
    Request sent = request;
    if (!jar_.empty() && !sent.headers.has("Cookie")) {
        std::string header;
        for (const auto& [name, value] : jar_) {
            header += (header.empty() ? "" : "; ") + name + "=" + value;
        }
        sent.headers.add("Cookie", header);
    }
    Response response = server_->request(sent);
    remember(response);
    return response;
}

// Sends the request and follows at most ten redirects, updating the jar at each step. If the limit
// is reached the last redirect itself is returned. redirects_ lists the Location values followed
// in this call only.
Response Browser::request(Request request) {
    redirects_.clear();
    Response response = once(request);
    for (int hop = 0; follow_redirects && hop < 10 && isRedirect(response.status); ++hop) {
        const std::string location = response.header("Location");
        if (location.empty()) {
            break;
        }
        redirects_.push_back(location);
        request.target = resolveLocation(location, request.target);
        // After 303, or after 301 and 302 in reply to a POST, the next request is a GET without a
        // body, as browsers do it. 307 and 308 repeat the method and the body.
        const bool to_get =
            response.status == 303 ||
            ((response.status == 301 || response.status == 302) && request.method == "POST");
        if (to_get && request.method != "HEAD") {
            request.method = "GET";
            request.body.clear();
            // These fields describe the body that was just dropped. A leftover length would make
            // the server wait for bytes that never come.
            request.headers.erase("Content-Type");
            request.headers.erase("Content-Length");
        }
        response = once(request);
    }
    return response;
}

Response Browser::get(std::string_view target) {
    return request({.method = "GET", .target = std::string(target), .headers = {}, .body = {}});
}

Response Browser::post_form(std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
    return request({.method = "POST",
                    .target = std::string(target),
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                    .body = FormBody(fields)});
}

Response Browser::post_multipart(std::string_view target, const Multipart& form) {
    return request({.method = "POST",
                    .target = std::string(target),
                    .headers = {{"Content-Type", form.content_type()}},
                    .body = form.body()});
}

namespace {

// Success is a 303 to "/" with a session cookie in the jar. Anything else is reported with the
// whole response, so the page's own error text shows up in the test output.
bool signedIn(const Response& response, const Browser& browser, std::string_view what) {
    const bool ok = response.status == 303 && response.header("Location") == "/" &&
                    browser.cookie("session").has_value();
    if (!ok) {
        ADD_FAILURE() << what << " did not sign in:\n" << response;
    }
    return ok;
}

} // namespace

bool Browser::sign_up(std::string_view email, std::string_view password) {
    // Following is switched off for this one request, since signedIn() has to see the 303 itself
    // and not the page behind it. The caller's setting is put back before the check.
    const bool follow = std::exchange(follow_redirects, false);
    const Response response =
        post_form("/signup", {{"email", std::string(email)}, {"password", std::string(password)}});
    follow_redirects = follow;
    return signedIn(response, *this, "sign-up");
}

bool Browser::sign_in(std::string_view email, std::string_view password) {
    const bool follow = std::exchange(follow_redirects, false);
    const Response response =
        post_form("/signin", {{"email", std::string(email)}, {"password", std::string(password)}});
    follow_redirects = follow;
    return signedIn(response, *this, "sign-in");
}

// ---------------------------------------------------------------------------
// TestDb

namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Returns a null Statement and reports a failure when the SQL does not compile or the database
// never opened. Callers test for null and leave without a second report.
Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (db == nullptr ||
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
            SQLITE_OK) {
        ADD_FAILURE() << "prepare " << sql << ": " << (db ? sqlite3_errmsg(db) : "no database");
    }
    return Statement(statement);
}

// SQLite numbers parameters from 1. A caller that has bound others before passes first: with 2,
// texts[0] goes to the second placeholder. SQLITE_TRANSIENT makes SQLite copy the text, so the
// views need not outlive the call.
void bindTexts(sqlite3_stmt* statement, const std::vector<std::string_view>& texts, int first = 1) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        sqlite3_bind_text(statement,
                          first + static_cast<int>(i),
                          texts[i].data(),
                          static_cast<int>(texts[i].size()),
                          SQLITE_TRANSIENT);
    }
}

} // namespace

TestDb::TestDb(const std::filesystem::path& path) {
    // The server created the file and the tables; a missing file is a failure here.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << path << ": " << (db_ ? sqlite3_errmsg(db_) : "out of memory");
        // SQLite may hand out a handle even when opening fails, and it must be closed. The message
        // is read before that, as it belongs to the handle; closing a null handle does nothing.
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // The server process uses the same file. A lock held by it is waited for up to 5 seconds
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
}

TestDb::~TestDb() {
    sqlite3_close(db_);
}

std::int64_t TestDb::insert_user(const UserRow& row) {
    Statement statement =
        prepare(db_,
                "INSERT INTO users (email, password_hash, podcast_title, podcast_slug, "
                "podcast_image, podcast_author) VALUES (?, ?, ?, ?, ?, ?)");
    if (!statement) {
        return 0;
    }
    // The order must match the column list in the SQL above, as the placeholders carry no names.
    bindTexts(statement.get(),
              {row.email,
               row.password_hash,
               row.podcast_title,
               row.podcast_slug,
               row.podcast_image,
               row.podcast_author});
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        ADD_FAILURE() << "insert user " << row.email << ": " << sqlite3_errmsg(db_);
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

// Inserts a row directly, without going through the server, and returns its rowid, or 0 after a
// reported failure. The user id takes placeholder 1, so the texts are bound from 2.
std::int64_t TestDb::insert_episode(const EpisodeRow& row) {
    Statement statement = prepare(db_,
                                  "INSERT INTO episodes (user_id, title, description, audio_path, "
                                  "image_path, published_at) VALUES (?, ?, ?, ?, ?, ?)");
    if (!statement) {
        return 0;
    }
    sqlite3_bind_int64(statement.get(), 1, row.user_id);
    bindTexts(statement.get(),
              {row.title, row.description, row.audio_path, row.image_path, row.published_at},
              2);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        ADD_FAILURE() << "insert episode " << row.title << ": " << sqlite3_errmsg(db_);
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

void TestDb::exec(std::string_view sql) {
    char* message = nullptr;
    if (db_ == nullptr ||
        sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << "exec " << sql << ": " << (message ? message : "no database");
    }
    // The message is allocated by SQLite and has to be released with its own function. Freeing
    // null does nothing, so the success path needs no test.
    sqlite3_free(message);
}

// Returns all result rows with each value as text. NULL becomes "", so a query has to use IS NULL
// where the difference matters. If stepping fails midway, the rows read so far are returned and a
// failure is reported.
std::vector<std::vector<std::string>> TestDb::rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    Statement statement = prepare(db_, sql);
    if (!statement) {
        return out;
    }
    int step = 0;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
            const auto* text = sqlite3_column_text(statement.get(), i);
            // Asked after sqlite3_column_text, which may convert the value; the size is then that
            // of the converted text. Passing it on keeps embedded null bytes.
            const int size = sqlite3_column_bytes(statement.get(), i);
            row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), size) : "");
        }
        out.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) {
        ADD_FAILURE() << "query " << sql << ": " << sqlite3_errmsg(db_);
    }
    return out;
}

// The first column of the first row, or nullopt when there is no row. A NULL value is not nullopt
// but "", because rows() has already turned it into text.
std::optional<std::string> TestDb::scalar(std::string_view sql) {
    auto all = rows(sql);
    if (all.empty() || all.front().empty()) {
        return std::nullopt;
    }
    return all.front().front();
}

// ---------------------------------------------------------------------------
// XmlDoc

XmlDoc::XmlDoc(std::string_view text) {
    // No network, no entity substitution, no DTD loading: the feed is read as a
    // player reads it, and a document that needs more is not what we write.
    doc_ = xmlReadMemory(text.data(),
                         static_cast<int>(text.size()),
                         "feed.xml",
                         nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Without the recover option libxml2 returns null for a document that is not well-formed.
    // xpath_ is then never created, and evaluate() reports queries on such an object.
    if (doc_ == nullptr) {
        const xmlError* last = xmlGetLastError();
        error_ = last != nullptr && last->message != nullptr
                     ? "line " + std::to_string(last->line) + ": " + last->message
                     : "not well-formed";
        return;
    }
    xpath_ = xmlXPathNewContext(doc_);
    // XPath does not take over the prefixes declared in the document. Binding "itunes" here lets
    // expressions such as //itunes:author work whatever prefix the feed uses.
    xmlXPathRegisterNs(xpath_,
                       reinterpret_cast<const xmlChar*>("itunes"),
                       reinterpret_cast<const xmlChar*>(std::string(kItunesNs).c_str()));
}

XmlDoc::~XmlDoc() {
    // The context refers to the document, so it goes first.
    if (xpath_ != nullptr) {
        xmlXPathFreeContext(xpath_);
    }
    if (doc_ != nullptr) {
        xmlFreeDoc(doc_);
    }
}

namespace {

struct XPathResultDeleter {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

using XPathResult = std::unique_ptr<xmlXPathObject, XPathResultDeleter>;

// Reports a failure and returns null both for a document that did not parse and for an expression
// that cannot be evaluated, so the callers below just return something empty.
XPathResult evaluate(xmlXPathContext* context, std::string_view xpath) {
    if (context == nullptr) {
        ADD_FAILURE() << "XPath on a document that did not parse: " << xpath;
        return nullptr;
    }
    const std::string expression(xpath);
    XPathResult result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context));
    if (!result) {
        ADD_FAILURE() << "bad XPath expression: " << xpath;
    }
    return result;
}

// Copies the string and takes over its ownership: libxml2 allocated it, so it is released with
// xmlFree here and must not be used by the caller again.
std::string takeXmlString(xmlChar* text) {
    std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

} // namespace

std::vector<std::string> XmlDoc::texts(std::string_view xpath) const {
    std::vector<std::string> out;
    XPathResult result = evaluate(xpath_, xpath);
    // An expression may also yield a number, a string or a boolean, and a node set without matches
    // can have a null nodesetval. Both cases give an empty list.
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) {
        return out;
    }
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        out.push_back(takeXmlString(xmlNodeGetContent(result->nodesetval->nodeTab[i])));
    }
    return out;
}

// Unlike texts() this accepts any result type. A node set gives the text of its first node in
// document order, or "" when it is empty, and count(//item) gives the number as text.
std::string XmlDoc::text(std::string_view xpath) const {
    XPathResult result = evaluate(xpath_, xpath);
    return result ? takeXmlString(xmlXPathCastToString(result.get())) : std::string();
}

// Takes an expression that selects nodes, such as //item. A count(//item) expression yields a
// number and not a node set, so it would return 0 here.
int XmlDoc::count(std::string_view xpath) const {
    XPathResult result = evaluate(xpath_, xpath);
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) {
        return 0;
    }
    return result->nodesetval->nodeNr;
}

// The pointer is never null, even after a parse failure. Queries on such a document add further
// failures instead of crashing the test.
std::unique_ptr<XmlDoc> ParseFeed(std::string_view body) {
    auto doc = std::make_unique<XmlDoc>(body);
    if (!doc->ok()) {
        ADD_FAILURE() << "the feed is not well-formed XML (" << doc->error() << "):\n"
                      << body.substr(0, 2000);
    }
    return doc;
}

// ---------------------------------------------------------------------------
// Files and helpers

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    // The error code is not looked at, because opening the file fails as well if the directory is
    // missing, and the check below reports that.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "could not write " << path;
    }
}

// A file that is missing or unreadable gives "" without a failure. log() depends on this, as it
// may be called before the server has created its log.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The same size and seed give the same bytes on each run, so a test can compare uploads without
// storing them, and a failure can be repeated.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        // splitmix64
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Each round yields 8 bytes and the last may need fewer: for size 10 the second round has
        // i at 8 and copies 2, so nothing is written past the end.
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return out;
}

// Formats the time in UTC, with names from the tables so that the locale plays no part. The epoch
// has tm_wday 4 and tm_year 70, giving "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    std::snprintf(text,
                  sizeof text,
                  "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[parts.tm_wday],
                  parts.tm_mday,
                  kMonths[parts.tm_mon],
                  parts.tm_year + 1900,
                  parts.tm_hour,
                  parts.tm_min,
                  parts.tm_sec);
    return text;
}

// For "session=abc; Path=/" this gives "session". Without any "=" the whole text is taken as the
// name.
std::string CookieName(std::string_view set_cookie) {
    return trim(set_cookie.substr(0, set_cookie.find('=')));
}

std::string CookieValue(std::string_view set_cookie) {
    const auto equals = set_cookie.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    // Only the first "=" separates name and value, so further ones belong to the value: "a=b=c;
    // Path=/" gives "b=c".
    const auto rest = set_cookie.substr(equals + 1);
    return trim(rest.substr(0, rest.find(';')));
}

} // namespace itest
