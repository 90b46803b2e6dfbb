// A blocking HTTP/1.1 client over one TCP connection, strict about what it
// reads: responses go through Beast's response parser, an independent reader
// of the framing our server writes itself, so a garbage chunk size or length
// is an error here, never the end of a body. Raw writes stay available for
// requests a well-behaved client would never send.
#pragma once

#include "http_message.hpp"

#include <string>
#include <string_view>

namespace itest {

class Connection {
public:
    // To 127.0.0.1.
    explicit Connection(int port);
    // To a numeric IPv4 or IPv6 address.
    Connection(const std::string& address, int port);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] bool ok() const { return fd_ >= 0 && error_.empty(); }

    [[nodiscard]] const std::string& error() const { return error_; }

    [[nodiscard]] int port() const { return port_; }

    // Writes the request (see SerializeRequest) and reads the final response,
    // skipping 1xx; a failure is in the response's `error`.
    [[nodiscard]] Response exchange(const Request& request,
                                    std::chrono::milliseconds timeout = kDefaultTimeout);
    // exchange(), and a failed test when no response could be read. Defined by
    // the integration fixture, which reports to the test framework.
    [[nodiscard]] Response send(const Request& request,
                                std::chrono::milliseconds timeout = kDefaultTimeout);

    // Writes exactly these bytes; false (and `error`) when the peer is gone.
    bool write_raw(std::string_view bytes);
    // Reads the next response, interim ones (100 Continue) included when asked.
    [[nodiscard]] Response read_response(std::string_view request_method = "GET",
                                         std::chrono::milliseconds timeout = kDefaultTimeout,
                                         bool return_interim = false);
    // Everything until the peer closes or the time is up.
    [[nodiscard]] std::string read_until_close(std::chrono::milliseconds timeout = kDefaultTimeout);
    // True when the peer closes (EOF or reset) within the time, discarding data.
    [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds timeout = kDefaultTimeout);
    // True when no byte and no close arrive within the time.
    [[nodiscard]] bool silent_for(std::chrono::milliseconds duration);
    void shutdown_write();

private:
    friend Response ParseResponse(std::string_view bytes, std::string_view request_method);
    Connection() = default;

    // Reads more bytes into buffer_; false on close, error or time-out.
    bool fill(Clock::time_point deadline);
    // One message (an interim one included) from the stream.
    [[nodiscard]] Response readOne(std::string_view request_method, Clock::time_point deadline);

    int fd_ = -1;
    int port_ = 0;
    std::string host_; // for the Host field
    std::string buffer_;
    bool eof_ = false;
    std::string error_;
};

// "what: " and the reason of the system call that just failed.
[[nodiscard]] std::string ErrnoText(std::string_view what);

// Reads one response from `bytes`, which must hold all of it (raw mode);
// `request_method` decides whether a body follows ("HEAD": none).
[[nodiscard]] Response ParseResponse(std::string_view bytes,
                                     std::string_view request_method = "GET");

} // namespace itest
