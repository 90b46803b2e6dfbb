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

void Router::handle(std::string_view pattern, Handler handler) {
    Route route;
    route.pattern = std::string(pattern);
    route.handler = std::move(handler);
    std::string_view path = pattern;
    if (std::size_t space = path.find(' ');
        space != std::string_view::npos && !path.starts_with('/')) {
        route.method = std::string(path.substr(0, space));
        path.remove_prefix(space + 1);
        while (path.starts_with(' ')) {
            path.remove_prefix(1);
        }
    }
    // Patterns are fixed at start-up; one that is not a path can never match.
    if (!path.starts_with('/')) {
        return;
    }
    route.subtree = path.ends_with('/');
    if (route.subtree) {
        path.remove_suffix(1);
    }
    if (!path.empty()) {
        for (std::string_view segment : splitPath(path)) {
            bool wildcard = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
            route.segments.push_back(
                wildcard ? Segment{std::string(segment.substr(1, segment.size() - 2)), true}
                         : Segment{std::string(segment), false});
        }
    }
    auto at = std::ranges::upper_bound(routes_, route, moreSpecific);
    routes_.insert(at, std::move(route));
}

bool Router::moreSpecific(const Route& a, const Route& b) {
    auto rank = [](const Route& route, std::size_t i) {
        if (i < route.segments.size()) {
            return route.segments[i].wildcard ? Rank::kWildcard : Rank::kLiteral;
        }
        return route.subtree ? Rank::kSubtreeEnd : Rank::kExactEnd;
    };
    std::size_t n = std::min(a.segments.size(), b.segments.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        Rank ra = rank(a, i);
        Rank rb = rank(b, i);
        if (ra != rb) {
            return ra > rb;
        }
    }
    return !a.method.empty() && b.method.empty();
}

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
    return std::ranges::any_of(routes_, [&](const Route& route) {
        return route.subtree && route.segments.size() == path.size() &&
               methodMatches(route, method) && pathMatches(route, with_slash);
    });
}

void Router::answerUnmatched(ResponseWriter& w, std::span<const std::string_view> path) const {
    std::vector<std::string_view> allowed;
    for (const Route& route : routes_) {
        if (pathMatches(route, path) && !route.method.empty()) {
            allowed.push_back(route.method);
            if (route.method == "GET") {
                allowed.push_back("HEAD");
            }
        }
    }
    if (allowed.empty()) {
        error(w, "404 page not found", 404);
        return;
    }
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

void Router::serve(ResponseWriter& w, Request& r) const {
    if (r.method == "CONNECT" || r.path.empty() || r.path.front() != '/') {
        error(w, StatusText(400), 400);
        return;
    }
    if (!isClean(r.path)) {
        redirect(w, r, withQuery(EscapePath(CleanPath(r.path)), r), 301);
        return;
    }
    PathSegments path = splitPath(r.path);
    const Route* route = match(path, r.method);
    if ((route == nullptr || route->subtree) && slashRedirects(path, r.method)) {
        redirect(w, r, withQuery(EscapePath(r.path) + "/", r), 301);
        return;
    }
    if (route == nullptr) {
        answerUnmatched(w, path);
        return;
    }
    for (std::size_t i = 0; i < route->segments.size(); ++i) {
        if (route->segments[i].wildcard) {
            r.set_path_value(route->segments[i].text, std::string(path[i]));
        }
    }
    route->handler(w, r);
}

} // namespace http
