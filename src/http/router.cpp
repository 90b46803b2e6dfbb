/*
 * Keeps a table of route patterns and picks from it the handler that answers a request.
 * Registration parses a pattern into segments, refuses one whose paths are already taken, and
 * inserts the rest so that routes_ stays sorted from most to least specific. Serving relies on
 * that order: a clean path is split and compared with the routes in turn, and the first hit wins.
 * Lookups hold pointers and views into routes_, so registration has to be finished before requests
 * are served.
 */
#include "http/router.hpp"

#include "http/request.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <string>

namespace http {

namespace {

using PathSegments = boost::container::small_vector<std::string_view, 16>;

// "/a/b/" gives {"a", "b", ""}: the empty last segment is what lets a subtree
// pattern "/a/b/" match the path itself while "/a/b" stays an exact match.
PathSegments splitPath(std::string_view path) {
    // The views point into the caller's path, which must outlive them and start with "/", as one
    // character is dropped unchecked. "/" gives one empty segment, so the result is never empty.
    PathSegments segments;
    path.remove_prefix(1);
    for (;;) {
        std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

// Cheaper than comparing with CleanPath: almost every path is clean already.
bool isClean(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        // An empty segment is unclean only when a slash follows it: "/a//b" fails, while "/a/"
        // passes because the loop stops on an empty rest.
        if (segment == "." || segment == ".." ||
            (segment.empty() && slash != std::string_view::npos)) {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return true;
}

std::string withQuery(std::string location, const Request& r) {
    if (!r.raw_query.empty()) {
        location.push_back('?');
        location += r.raw_query;
    }
    return location;
}

// The rank of a pattern at segment position `i` when comparing patterns that
// match the same path: a literal beats a wildcard, which beats a subtree that
// ended earlier. The end of an exact pattern never decides between two
// patterns matching one path, so any distinct value does.
enum class Rank { kSubtreeEnd = 0, kWildcard = 1, kLiteral = 2, kExactEnd = 3 };

} // namespace

// Keeps segments on a stack, so a ".." takes back the one before it: "/a/./b//../c/" keeps a and
// b, drops b, keeps c and gives "/a/c/".
std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    boost::container::small_vector<std::string_view, 16> kept;
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment == "..") {
            // With nothing left to take back, ".." is dropped, so "/../a" becomes "/a".
            if (!kept.empty()) {
                kept.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (std::string_view segment : kept) {
        out.push_back('/');
        out += segment;
    }
    if (out.empty() || path.back() == '/') {
        out.push_back('/');
    }
    return out;
}

namespace {

bool isMethodToken(std::string_view method) {
    return !method.empty() &&
           std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isWildcardName(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

} // namespace

// Builds a route without its handler, which handle fills in. Unclean segments are refused because
// serve redirects such paths before matching, so the route could never run.
Result<Router::Route> Router::parsePattern(std::string_view pattern) {
    auto refuse = [pattern](std::string_view why) {
        return Fail(ErrorKind::Malformed,
                    "route pattern \"" + std::string(pattern) + "\": " + std::string(why));
    };
    Route route;
    route.pattern = std::string(pattern);
    std::string_view path = pattern;
    // In a pattern that starts with "/", a space belongs to the path and separates no method.
    if (std::size_t space = path.find(' ');
        space != std::string_view::npos && !path.starts_with('/')) {
        route.method = std::string(path.substr(0, space));
        path.remove_prefix(space + 1);
        while (path.starts_with(' ')) {
            path.remove_prefix(1);
        }
        if (!isMethodToken(route.method)) {
            return refuse("the method must be upper-case letters");
        }
    }
    if (!path.starts_with('/')) {
        return refuse("the path must start with \"/\"");
    }
    // The slash becomes a flag and is cut off; left in place it would split into an empty last
    // segment and be refused below. "/" ends up with no segments and matches every path.
    route.subtree = path.ends_with('/');
    if (route.subtree) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return route;
    }
    for (std::string_view segment : splitPath(path)) {
        if (segment.empty() || segment == "." || segment == "..") {
            return refuse("the path must be clean (no empty, \".\" or \"..\" segment)");
        }
        const bool braced = segment.starts_with('{') && segment.ends_with('}');
        if (!braced) {
            if (segment.find_first_of("{}") != std::string_view::npos) {
                return refuse("a wildcard must be a whole segment \"{name}\"");
            }
            route.segments.push_back({std::string(segment), false});
            continue;
        }
        // One character can't be both braces, so the size is at least 2 and the subtraction can't
        // wrap.
        std::string_view name = segment.substr(1, segment.size() - 2);
        if (!isWildcardName(name)) {
            return refuse("a wildcard name must be letters, digits or \"_\"");
        }
        if (std::ranges::any_of(route.segments, [name](const Segment& s) {
                return s.wildcard && s.text == name;
            })) {
            return refuse("a wildcard name appears twice");
        }
        route.segments.push_back({std::string(name), true});
    }
    return route;
}

// Wildcard names don't count: "/rss/{slug}" and "/rss/{id}" collide. "GET /a" and "/a" may stand
// side by side, as their methods differ.
bool Router::claimed(const Route& route) const {
    return std::ranges::any_of(routes_, [&route](const Route& other) {
        if (other.method != route.method || other.subtree != route.subtree ||
            other.segments.size() != route.segments.size()) {
            return false;
        }
        return std::ranges::equal(
            other.segments, route.segments, [](const Segment& a, const Segment& b) {
                return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
            });
    });
}

Result<void> Router::handle(std::string_view pattern, Handler handler, BodyKind body) {
    auto route = parsePattern(pattern);
    if (!route) {
        return std::unexpected(std::move(route.error()));
    }
    if (claimed(*route)) {
        return Fail(ErrorKind::Malformed,
                    "route pattern \"" + std::string(pattern) +
                        "\": the same paths are already routed");
    }
    route->handler = std::move(handler);
    route->body = body;
    // The binary search needs routes_ sorted by this same moreSpecific. Routes of equal rank keep
    // their order of registration.
    auto at = std::ranges::upper_bound(routes_, *route, moreSpecific);
    routes_.insert(at, std::move(*route));
    return {};
}

// The first differing rank from the left decides: "/rss/feed" goes before "/rss/{slug}" because at
// index 1 a literal (2) beats a wildcard (1). It must stay false for equal routes, or the sorted
// insert breaks.
bool Router::moreSpecific(const Route& a, const Route& b) {
    auto rank = [](const Route& route, std::size_t i) {
        if (i < route.segments.size()) {
            return route.segments[i].wildcard ? Rank::kWildcard : Rank::kLiteral;
        }
        return route.subtree ? Rank::kSubtreeEnd : Rank::kExactEnd;
    };
    // The extra position lets the end of the shorter route take part. For "/a/" and "/a/b/" n is
    // 2, and at index 1 the subtree end (0) loses to the literal (2).
    std::size_t n = std::min(a.segments.size(), b.segments.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        Rank ra = rank(a, i);
        Rank rb = rank(b, i);
        if (ra != rb) {
            return ra > rb;
        }
    }
    // A route with a method goes first; otherwise the one for any method would be found before it
    // and hide it.
    return !a.method.empty() && b.method.empty();
}

// A subtree needs at least one path segment beyond its own, even an empty one: "/a/" stores one
// segment and matches {"a", ""} but not {"a"}. Both count checks also keep path[i] below in range.
bool Router::pathMatches(const Route& route, std::span<const std::string_view> path) {
    if (route.subtree ? path.size() <= route.segments.size()
                      : path.size() != route.segments.size()) {
        return false;
    }
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const Segment& segment = route.segments[i];
        if (segment.wildcard ? path[i].empty() : path[i] != segment.text) {
            return false;
        }
    }
    return true;
}

bool Router::methodMatches(const Route& route, std::string_view method) {
    return route.method.empty() || route.method == method ||
           (route.method == "GET" && method == "HEAD");
}

const Router::Route* Router::match(std::span<const std::string_view> path,
                                   std::string_view method) const {
    for (const Route& route : routes_) {
        if (methodMatches(route, method) && pathMatches(route, path)) {
            return &route;
        }
    }
    return nullptr;
}

// "/uploads" names the subtree "/uploads/" when no pattern claims the path
// itself; a catch-all such as "/" does not count as claiming it.
bool Router::slashRedirects(std::span<const std::string_view> path, std::string_view method) const {
    if (path.back().empty()) {
        return false;
    }
    PathSegments with_slash(path.begin(), path.end());
    with_slash.emplace_back();
    // Equal counts ask for a subtree that ends right at this path: "/uploads" has one segment, so
    // "/uploads/" qualifies and "/", with none, doesn't.
    return std::ranges::any_of(routes_, [&](const Route& route) {
        return route.subtree && route.segments.size() == path.size() &&
               methodMatches(route, method) && pathMatches(route, with_slash);
    });
}

// Matches again on the path alone to tell a wrong method (405) from an unknown path (404). GET and
// POST routes for one path give "GET, HEAD, POST".
void Router::answerUnmatched(ResponseWriter& w, std::span<const std::string_view> path) const {
    std::vector<std::string_view> allowed;
    for (const Route& route : routes_) {
        if (pathMatches(route, path) && !route.method.empty()) {
            allowed.push_back(route.method);
            if (route.method == "GET") {
                allowed.emplace_back("HEAD");
            }
        }
    }
    if (allowed.empty()) {
        error(w, "404 page not found", 404);
        return;
    }
    // unique drops only neighbouring duplicates, so the sort must come first.
    std::ranges::sort(allowed);
    auto [first, last] = std::ranges::unique(allowed);
    allowed.erase(first, last);
    std::string allow;
    for (std::string_view method : allowed) {
        allow += allow.empty() ? "" : ", ";
        allow += method;
    }
    w.header().set("Allow", allow);
    error(w, StatusText(405), 405);
}

BodyKind Router::body_kind(const Request& r) const {
    if (r.path.empty() || r.path.front() != '/' || !isClean(r.path)) {
        return BodyKind::kSmall;
    }
    PathSegments path = splitPath(r.path);
    const Route* route = match(path, r.method);
    return route != nullptr ? route->body : BodyKind::kSmall;
}

void Router::serve(ResponseWriter& w, Request& r) const {
    if (r.method == "CONNECT" || r.path.empty() || r.path.front() != '/') {
        error(w, StatusText(400), 400);
        return;
    }
    if (!isClean(r.path)) {
        // redirect sends its target unchanged, so the path is escaped here, before the query is
        // added as it came.
        redirect(w, r, withQuery(EscapePath(CleanPath(r.path)), r), 301);
        return;
    }
    PathSegments path = splitPath(r.path);
    const Route* route = match(path, r.method);
    // An exact match is served as it is. A subtree match may come from a broader pattern such as
    // "/", so a narrower "/uploads/" may still redirect "/uploads".
    if ((route == nullptr || route->subtree) && slashRedirects(path, r.method)) {
        redirect(w, r, withQuery(EscapePath(r.path) + "/", r), 301);
        return;
    }
    if (route == nullptr) {
        answerUnmatched(w, path);
        return;
    }
    // pathMatches has paired segment i of the route with segment i of the path, so the same index
    // finds each wildcard's value.
    for (std::size_t i = 0; i < route->segments.size(); ++i) {
        if (route->segments[i].wildcard) {
            r.set_path_value(route->segments[i].text, std::string(path[i]));
        }
    }
    route->handler(w, r);
}

} // namespace http
