/*
 * Answers HTTP from a real socket: one thread accepts, and each connection gets its own thread,
 * which reads one request head, answers it and closes. The files, the request log and the list of
 * threads are shared under one mutex; the stop flag and the counters are atomics. Each answer
 * works on a copy of its file, so a test may replace files while others are being sent. Waiting is
 * cut into short polls and sleeps that look at the stop flag, which the destructor relies on when
 * it joins the threads.
 */
#include "origin.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace itest {

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client that hung up an
// error here instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string gzipped(std::string_view body) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    // Sized for the worst case, so the compressor can't run out of room; the resize below cuts it
    // to what was written.
    std::string out(libdeflate_gzip_compress_bound(compressor, body.size()), '\0');
    const std::size_t size =
        libdeflate_gzip_compress(compressor, body.data(), body.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    out.resize(size);
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because tolower is undefined for negative values other than EOF.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

std::string HeadValue(std::string_view head, std::string_view name) {
    // With the colon included, "Range" matches "range: bytes=5-" but not a longer name that starts
    // the same way.
    const std::string wanted = lower(name) + ":";
    std::size_t at = 0;
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        // The last line has no line end, because serve cuts the head before the blank line; npos
        // as the length then takes the rest.
        const std::string_view line =
            head.substr(at, end == std::string_view::npos ? end : end - at);
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string_view value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return std::string(value);
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 2;
    }
    return {};
}

Origin::Origin(std::string address)
    : address_(std::move(address)) {
    // Only an IPv6 address contains a colon.
    const bool v6 = address_.find(':') != std::string::npos;
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port is 0 and the system picks a free one, which getsockname reads back
    // below.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address_.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listener_, 64) != 0) {
        throw std::runtime_error("origin: cannot listen on " + address_);
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started last, when the listener is ready and the port is known.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

Origin::~Origin() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no further connection thread can be added to the list.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        const std::lock_guard lock(mutex_);
        // Moved out under the lock but joined without it: a connection thread may still need the
        // mutex to log its request, and joining while holding it would deadlock.
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
}

void Origin::put(const std::string& path, OriginFile file) {
    const std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
}

void Origin::redirect(const std::string& path, const std::string& target) {
    put(path,
        OriginFile{.body = "", .content_type = "text/plain", .status = 302, .location = target});
}

std::string Origin::url(std::string_view path) const {
    const bool v6 = address_.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + address_ + "]" : address_;
    return fmt::format("http://{}:{}{}", host, port_, path);
}

std::vector<std::string> Origin::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> Origin::requests_for(std::string_view path) const {
    std::vector<std::string> found;
    // The space after the path keeps "/feed" from matching "/feed2".
    const std::string start = fmt::format("GET {} ", path);
    // requests() takes the lock and returns a copy; locking here too would deadlock, as the mutex
    // is not recursive.
    for (const std::string& head : requests()) {
        if (head.starts_with(start)) {
            found.push_back(head);
        }
    }
    return found;
}

void Origin::acceptLoop() {
    while (!stopping_) {
        pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            const int now = ++at_once_;
            int most = most_at_once_;
            // A failed exchange reloads `most`. With now 3 and most 1, another thread storing 2
            // causes a retry, and one storing 4 ends the loop.
            while (now > most && !most_at_once_.compare_exchange_weak(most, now)) {
            }
            serve(fd);
            --at_once_;
            ::close(fd);
        });
    }
}

void Origin::serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (stopping_ || ::poll(&p, 1, 100) < 0) {
            return;
        }
        // The poll timed out; go round to look at the stop flag again.
        if (p.revents == 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    head.resize(head.find("\r\n\r\n"));
    const std::size_t space = head.find(' ');
    // In "GET /a.mp3 HTTP/1.1" the spaces are at 3 and 10, so 6 characters are taken. A query
    // string stays part of the path.
    const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    OriginFile file;
    bool found = false;
    bool drop = false;
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(head);
        if (auto it = files_.find(path); it != files_.end()) {
            found = true;
            // Decided before counting down: with drops at 1 this answer breaks off and the next is
            // whole.
            drop = it->second.drops > 0;
            if (drop) {
                --it->second.drops;
            }
            file = it->second;
        }
    }
    if (!found) {
        sendAll(
            fd,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
        return;
    }
    // Compressed first, so ranges and lengths count compressed bytes.
    std::string body = file.gzip ? gzipped(file.body) : file.body;
    int status = file.status;
    std::string extra;
    if (!file.location.empty()) {
        extra += "Location: " + file.location + "\r\n";
    }
    if (file.gzip) {
        extra += "Content-Encoding: gzip\r\n";
    }
    const std::string range = HeadValue(head, "Range");
    if (status == 200 && file.ranges) {
        extra += "Accept-Ranges: bytes\r\nETag: \"v1\"\r\n";
        std::size_t from = 0;
        // Only the open form "bytes=N-" is honoured; "bytes=0-499" gets the whole body with 200.
        if (range.starts_with("bytes=") && range.ends_with("-")) {
            from = std::stoul(range.substr(6));
            // For 10 bytes, 10 is already past the end and gets 416, while 4 gives "bytes 4-9/10"
            // and the last 6 bytes.
            if (from >= body.size()) {
                sendAll(fd,
                        fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: "
                                    "bytes */{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                    body.size()));
                return;
            }
            status = 206;
            extra += fmt::format(
                "Content-Range: bytes {}-{}/{}\r\n", from, body.size() - 1, body.size());
            body = body.substr(from);
        }
    }
    const char* reason = status == 200   ? "OK"
                         : status == 206 ? "Partial Content"
                         : status == 302 ? "Found"
                                         : "Other";
    std::string answer =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n{}Connection: close\r\n",
                    status,
                    reason,
                    file.content_type,
                    extra);
    if (file.send_length) {
        answer += fmt::format("Content-Length: {}\r\n", body.size());
    }
    answer += "\r\n";
    if (!sendAll(fd, answer)) {
        return;
    }
    // The headers have gone out for the whole body, so half of it leaves the client short. A stall
    // holds the connection open until the origin stops; a drop closes it at once.
    if (file.stall || drop) {
        sendAll(fd, std::string_view(body).substr(0, body.size() / 2));
        while (file.stall && !stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return;
    }
    if (file.bytes_per_second == 0) {
        sendAll(fd, body);
        return;
    }
    // Twenty slices a second: 100 bytes per second makes slices of 5. Rates under 20 would give 0
    // and never advance, hence at least 1.
    const std::size_t slice = std::max<std::size_t>(file.bytes_per_second / 20, 1);
    for (std::size_t at = 0; at < body.size() && !stopping_; at += slice) {
        if (!sendAll(fd, std::string_view(body).substr(at, slice))) {
            return;
        }
        if (at + slice < body.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

} // namespace itest
