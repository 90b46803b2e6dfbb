// One accepted connection, served on its own thread: requests are read with
// Beast's parser, handed to the handler, and answered in order.
#pragma once

#include "http/server.hpp"

#include <memory>
#include <utility>

namespace http {

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;

    explicit UniqueFd(int fd)
        : fd_(fd) {}

    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}

    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_ = -1;
};

// What every connection of one server shares; it outlives the listener.
struct ServerShared {
    Handler handler;
    ServerConfig config;
};

// Serves requests on `socket` until the client or the server closes it.
void ServeConnection(UniqueFd socket, std::shared_ptr<const ServerShared> shared);

} // namespace http
