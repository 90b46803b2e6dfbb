// The pattern router: exact and subtree patterns, "{name}" segments, method
// patterns, most specific match wins, and redirects to clean paths.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace http {

// The canonical form of a URL path: one leading "/", no repeated slashes,
// no "." or ".." segments, a trailing slash kept.
[[nodiscard]] std::string CleanPath(std::string_view path);

class Router {
public:
    // Patterns: "/exact", "/subtree/", "/rss/{slug}", optionally prefixed by a
    // method and a space ("GET /rss/{slug}"; GET also matches HEAD).
    void handle(std::string_view pattern, Handler handler);

    void serve(ResponseWriter& w, Request& r) const;

private:
    struct Route {
        std::string method; // empty: any
        std::vector<std::string> segments;
        bool subtree = false;
        std::string pattern;
        Handler handler;
    };

    [[nodiscard]] const Route* match(Request& r, bool& redirect_to_slash) const;

    std::vector<Route> routes_;
};

} // namespace http
