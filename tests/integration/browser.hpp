// A browser against the server under test: forms, a cookie jar, redirects.
#pragma once

#include "server_process.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace itest {

[[nodiscard]] std::string UrlEncode(std::string_view text);
// "a=1&b=2", each name and value URL-encoded.
[[nodiscard]] std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

// A multipart/form-data body built from text fields and file parts.
class Multipart {
public:
    Multipart();
    Multipart& field(std::string_view name, std::string_view value);
    Multipart& file(std::string_view name,
                    std::string_view filename,
                    std::string_view bytes,
                    std::string_view content_type = "application/octet-stream");

    [[nodiscard]] std::string content_type() const;
    [[nodiscard]] std::string body() const;

private:
    std::string boundary_;
    std::string body_;
};

class Browser {
public:
    explicit Browser(const EchomillServer& server)
        : server_(&server) {}

    // Follows 301, 302, 303, 307 and 308 (303, and 301/302 after POST, turn into
    // GET), at most ten times; `last_redirects()` lists the Locations followed.
    bool follow_redirects = false;

    [[nodiscard]] Response request(Request request);
    [[nodiscard]] Response get(std::string_view target);
    [[nodiscard]] Response
    post_form(std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& fields);
    [[nodiscard]] Response post_multipart(std::string_view target, const Multipart& form);

    // The jar holds one value per cookie name (one site, every path).
    [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
    void set_cookie(std::string name, std::string value);

    void clear_cookies() { jar_.clear(); }

    [[nodiscard]] const std::vector<std::string>& last_redirects() const { return redirects_; }

    // Signs up (POST /signup) and checks the 303 to "/" and the session cookie.
    [[nodiscard]] bool sign_up(std::string_view email, std::string_view password);
    [[nodiscard]] bool sign_in(std::string_view email, std::string_view password);

private:
    [[nodiscard]] Response once(const Request& request);
    void remember(const Response& response);

    const EchomillServer* server_;
    std::vector<std::pair<std::string, std::string>> jar_;
    std::vector<std::string> redirects_;
};

// The value of `name` in a Set-Cookie text such as "session=ab; Path=/".
[[nodiscard]] std::string CookieValue(std::string_view set_cookie);
[[nodiscard]] std::string CookieName(std::string_view set_cookie);

} // namespace itest
