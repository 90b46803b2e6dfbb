// HTTP messages as a test client sees them: ordered header fields, a request to
// send and the response read back, printable in test output.
#pragma once

#include <chrono>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace itest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long any single wait of the client or the fixture lasts before the test fails.
inline constexpr std::chrono::milliseconds kDefaultTimeout = 10s;

[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// An ordered list of header fields; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;

    Headers(std::initializer_list<Field> fields)
        : fields_(fields) {}

    // The first value of `name`, or "" when there is none.
    [[nodiscard]] std::string get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
    void add(std::string name, std::string value);
    // Replaces every field named `name` by one with `value`.
    void set(std::string_view name, std::string value);
    void erase(std::string_view name);

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

struct Request {
    std::string method = "GET";
    std::string target = "/";
    Headers headers;
    std::string body;
};

struct Response {
    int status = 0; // 0 when no response could be read; `error` says why
    std::string reason;
    std::string version; // "HTTP/1.1"
    Headers headers;     // a chunked body's trailer fields follow the header's
    std::string body;
    std::string error;

    [[nodiscard]] std::string header(std::string_view name) const { return headers.get(name); }

    [[nodiscard]] std::vector<std::string> set_cookies() const {
        return headers.values("Set-Cookie");
    }
};

// Test output shows the status line, the headers and the start of the body.
std::ostream& operator<<(std::ostream& out, const Response& response);

// The request's bytes on the wire: Host added when missing, and Content-Length
// when there is a body (or a method that carries one) and no Transfer-Encoding.
[[nodiscard]] std::string SerializeRequest(const Request& request, std::string_view host);

} // namespace itest
