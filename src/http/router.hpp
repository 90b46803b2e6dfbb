// The pattern router: exact and subtree patterns, "{name}" segments, method
// patterns, most specific match wins, and redirects to clean paths.
#pragma once

#include "http/body.hpp"
#include "http/error.hpp"
#include "http/response.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The canonical form of a URL path: one leading "/", no repeated slashes,
// no "." or ".." segments, a trailing slash kept.
[[nodiscard]] std::string CleanPath(std::string_view path);

class Router {
public:
    // Patterns: "/exact", "/subtree/", "/rss/{slug}", optionally prefixed by a
    // method and a space ("GET /rss/{slug}"; GET also matches HEAD). The table
    // is fixed at start-up, so a pattern that could never match as written
    // (or one registered twice) is refused with the pattern in the message.
    // `body` tells whether the route's handler streams large bodies (uploads)
    // or takes only small ones.
    [[nodiscard]] Result<void>
    handle(std::string_view pattern, Handler handler, BodyKind body = BodyKind::kSmall);

    void serve(ResponseWriter& w, Request& r) const;

    // The body kind of the route that would serve `r` (its path parsed);
    // small for a path that is redirected or matches no route.
    [[nodiscard]] BodyKind body_kind(const Request& r) const;

private:
    struct Segment {
        std::string text; // the literal, or the name of a "{name}" wildcard
        bool wildcard = false;
    };

    struct Route {
        std::string method; // empty: any
        std::vector<Segment> segments;
        bool subtree = false;
        std::string pattern;
        Handler handler;
        BodyKind body = BodyKind::kSmall;
    };

    [[nodiscard]] static Result<Route> parsePattern(std::string_view pattern);
    [[nodiscard]] bool claimed(const Route& route) const;

    // Routes are kept most specific first, so the first match is the best one.
    [[nodiscard]] static bool moreSpecific(const Route& a, const Route& b);
    [[nodiscard]] static bool pathMatches(const Route& route,
                                          std::span<const std::string_view> path);
    [[nodiscard]] static bool methodMatches(const Route& route, std::string_view method);
    [[nodiscard]] const Route* match(std::span<const std::string_view> path,
                                     std::string_view method) const;
    [[nodiscard]] bool slashRedirects(std::span<const std::string_view> path,
                                      std::string_view method) const;
    void answerUnmatched(ResponseWriter& w, std::span<const std::string_view> path) const;

    std::vector<Route> routes_;
};

} // namespace http
