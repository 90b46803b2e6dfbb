// The outbound HTTP client (libcurl): what the server fetches from other
// hosts on a podcaster's behalf. Only http and https, the system's CA store,
// gzip, a bounded number of redirects, time-outs on connecting and on a
// transfer that stops moving, and every address it connects to checked
// first (fetch/address.hpp), on every redirect too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fetch {

struct Error {
    // Refused: the address or scheme is one we never reach.
    // Status: the origin answered, with a status other than 2xx.
    // TooLarge: more bytes than the caller allows.
    // Stalled: nothing arrived for the stall time, or connecting timed out.
    // Network: the connection failed or broke off.
    // Stopped: the caller's sink or its cancel check ended the transfer.
    enum class Kind { Refused, Status, TooLarge, Stalled, Network, Stopped };
    Kind kind = Kind::Network;
    std::string message;
    long status = 0; // for Status
};

template <class T>
using Result = std::expected<T, Error>;

struct Settings {
    std::string user_agent;
    // Lets tests reach origins on this machine; never for a server people use.
    bool allow_private = false;
    // Test-only: addresses (as text, "127.0.0.1") reached as if they were
    // public, so a test can show a redirect from one origin to a refused one.
    std::vector<std::string> test_public_addresses;
    // A CA bundle trusted besides the system's store: tests' own certificate.
    std::string extra_ca_file;
    std::chrono::seconds connect_timeout{20};
    // A transfer that receives nothing for this long is given up.
    std::chrono::seconds stall_timeout{60};
    long max_redirects = 5;
};

// What the origin said before the body.
struct Head {
    long status = 0;
    std::string url; // after redirects
    std::string content_type;
    // Where the body starts in the whole file: the start of a 206's range, else 0.
    std::int64_t offset = 0;
    // The whole file's size when the answer tells it (Content-Length of a
    // 200, the total of a 206's Content-Range).
    std::optional<std::int64_t> total;
    // ETag (strong only) or Last-Modified, for If-Range on a later resume.
    std::string validator;
};

struct Request {
    std::string url;
    // Asks for the bytes from here on (Range), sent with If-Range when a
    // validator is known; the answer may still be a whole 200.
    std::int64_t offset = 0;
    std::string if_range;
    bool compressed = false;              // asks for gzip (feeds; media are sent as they are)
    std::uint64_t max_bytes = UINT64_MAX; // of the decoded body
    // Asked now and then; true ends the transfer as Stopped.
    std::function<bool()> cancelled;
};

// Receives the head once (before any byte, also for an empty body) and then
// the body in pieces; returning false from either ends the transfer as Stopped.
struct Sink {
    std::function<bool(const Head&)> head;
    std::function<bool(std::string_view)> data;
};

class Client {
public:
    explicit Client(Settings settings);

    // Runs the request to its end: the head of the answer, or why not.
    [[nodiscard]] Result<Head> Fetch(const Request& request, const Sink& sink) const;

    // The whole body, at most `max_bytes`, for small documents (a feed).
    [[nodiscard]] Result<std::pair<Head, std::string>> FetchText(const Request& request) const;

    [[nodiscard]] const Settings& settings() const { return settings_; }

private:
    Settings settings_;
};

// The URL's scheme is http or https (letter case aside).
[[nodiscard]] bool WebScheme(std::string_view url);

} // namespace fetch
