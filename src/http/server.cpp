/*
 * Opens a listening socket, works out how many connections fit under the open-file limit, and runs
 * an event loop with both. listen comes first: it resolves and binds the address and keeps the
 * descriptor in listener_. serve then hands that descriptor to a new EventLoop, along with the
 * shared handler and configuration, and blocks until the loop's run ends. shutdown may come from
 * another thread meanwhile, so both take loop_mutex_ around loop_ and stop_requested_.
 */
#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/event_loop.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {

namespace {

[[nodiscard]] std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // At most five digits reach stoul, so it can neither throw nor overflow; 65536 to 99999 are
    // caught by the range check after it.
    if (text.size() > 5 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned long value = std::stoul(std::string(text));
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A bound socket listening on `address`, or the errno of the step that failed.
[[nodiscard]] std::expected<Fd, int>
bindAndListen(const sockaddr* address, socklen_t length, bool dual_stack) {
    Fd socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return std::unexpected(errno);
    }
    int one = 1;
    int zero = 0;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The system's default may limit an IPv6 socket to IPv6, so the option is cleared explicitly,
    // and before bind, after which it can't be changed.
    if (dual_stack) {
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(socket.get(), address, length) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        return std::unexpected(errno);
    }
    return socket;
}

// Every interface: IPv6 with IPv4 mapped where the system has IPv6, else IPv4.
[[nodiscard]] std::expected<Fd, int> listenEverywhere(std::uint16_t port) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
    auto socket = bindAndListen(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, true);
    if (socket) {
        return socket;
    }
    int error = socket.error();
    // Only errors that mean IPv6 is missing lead to the IPv4 attempt. Others, such as a port in
    // use, are reported as they are.
    if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL && error != EPROTONOSUPPORT) {
        return socket;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    return bindAndListen(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false);
}

[[nodiscard]] Result<Fd> listenOnHost(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
        return Fail(std::string("lookup ") + host + ": " + ::gai_strerror(status));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    // This error stands if the list holds no IPv4 or IPv6 entry. Otherwise the first address that
    // binds wins, and if none does, the last failure is reported.
    std::expected<Fd, int> socket = std::unexpected(EADDRNOTAVAIL);
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port);
        } else if (entry->ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_port = htons(port);
        } else {
            continue;
        }
        socket = bindAndListen(entry->ai_addr, entry->ai_addrlen, false);
        if (socket) {
            return std::move(*socket);
        }
    }
    return Fail(LowerAscii(ErrnoText(socket.error())));
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives port 8080
// and host "[::1]", whose brackets are then removed for the lookup.
[[nodiscard]] Result<Fd> listenOn(std::string_view address) {
    std::string prefix = "listen tcp " + std::string(address) + ": ";
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return Fail(prefix + "missing port in address");
    }
    auto port = parsePort(address.substr(colon + 1));
    if (!port) {
        return Fail(prefix + "invalid port");
    }
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        auto socket = listenEverywhere(*port);
        if (!socket) {
            return Fail(prefix + LowerAscii(ErrnoText(socket.error())));
        }
        return std::move(*socket);
    }
    auto socket = listenOnHost(host, *port);
    if (!socket) {
        return Fail(prefix + socket.error().message);
    }
    return socket;
}

// Asks the kernel, because with port 0 the number is known only after the bind. Gives 0 when the
// query fails.
std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

} // namespace

std::size_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, the old soft limit stays in limit and is what gets returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t ConnectionCapFor(std::size_t open_file_limit) {
    // Every running request may hold a file, a spool and the store's own;
    // an eighth of the limit (at least 32, at most 1024) stays for them.
    std::size_t spare = std::clamp<std::size_t>(open_file_limit / 8, 32, 1024);
    // A limit of 1024 spares 128 and allows 896 connections. For 40 the minimum of 32 would leave
    // too little, as 40 is not above 64, so half is used: 20.
    return open_file_limit > 2 * spare ? open_file_limit - spare : open_file_limit / 2;
}

Server::Server(Handler handler, ServerConfig config)
    : shared_(std::make_unique<ServerShared>()) {
    shared_->handler = std::move(handler);
    shared_->config = std::move(config);
}

Server::~Server() {
    // The loop holds a reference to *shared_, so it must go first. The descriptor below is still
    // owned here only if serve never took it.
    loop_.reset();
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

Result<void> Server::listen(std::string_view address) {
    // A client that goes away must cost a write error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto listener = listenOn(address);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    port_ = boundPort(listener->get());
    // An earlier listener is closed only once the new one is bound, so a failed call leaves it in
    // place.
    if (listener_ >= 0) {
        ::close(listener_);
    }
    listener_ = listener->release();
    return {};
}

Result<void> Server::serve() {
    if (listener_ < 0) {
        return Fail("http: serve without a listening socket");
    }
    std::size_t cap = shared_->config.max_connections;
    // Reads the soft limit in force now, so RaiseOpenFileLimit has an effect only when called
    // before serve. An unlimited or unreadable limit counts as 1048576.
    if (cap == 0) {
        rlimit limit{};
        cap = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? ConnectionCapFor(static_cast<std::size_t>(limit.rlim_cur))
                  : ConnectionCapFor(std::size_t{1} << 20);
    }
    EventLoop* loop = nullptr;
    {
        std::lock_guard lock(loop_mutex_);
        // Ownership of the descriptor moves to the loop, and the -1 left behind keeps the
        // destructor from closing it again. Another serve needs a new listen.
        loop_ = std::make_unique<EventLoop>(Fd(std::exchange(listener_, -1)), *shared_, cap);
        loop = loop_.get();
        // A shutdown that came before the loop existed could only set the flag, so it is passed on
        // here.
        if (stop_requested_) {
            loop->request_stop();
        }
    }
    // Runs outside the lock; otherwise shutdown would wait for the mutex until the loop it wants
    // to stop had ended.
    auto served = loop->run();
    if (!served) {
        return std::unexpected(served.error());
    }
    drained_ = *served;
    return {};
}

void Server::shutdown() {
    std::lock_guard lock(loop_mutex_);
    stop_requested_ = true;
    if (loop_) {
        loop_->request_stop();
    }
}

} // namespace http
