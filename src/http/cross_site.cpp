#include "http/cross_site.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

namespace {

struct HostPort {
    std::string host; // lower case, brackets kept for IPv6
    std::string port; // empty when not given
    bool operator==(const HostPort&) const = default;
};

[[nodiscard]] std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

[[nodiscard]] bool allDigits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "host", "host:port", "[::1]:8080"; nullopt for anything else.
[[nodiscard]] std::optional<HostPort> parseAuthority(std::string_view text) {
    if (text.empty() || text.find_first_of("/?#@ \t") != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t host_end = 0;
    if (text.front() == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos) {
            return std::nullopt;
        }
        ++host_end;
    } else {
        host_end = std::min(text.find(':'), text.size());
    }
    HostPort out{lowered(text.substr(0, host_end)), {}};
    std::string_view rest = text.substr(host_end);
    if (!rest.empty()) {
        if (rest.front() != ':' || !allDigits(rest.substr(1))) {
            return std::nullopt;
        }
        out.port = std::string(rest.substr(1));
    }
    if (out.host.empty()) {
        return std::nullopt;
    }
    return out;
}

// Whether the Origin names the same host and port as the Host the request was
// sent to, and the site's scheme when one is given; a port left out on either
// side is the default of the Origin's scheme.
[[nodiscard]] bool
sameOrigin(std::string_view origin, std::string_view host_field, std::string_view site_scheme) {
    const std::size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) {
        return false; // "null" and other opaque origins
    }
    const std::string scheme = lowered(origin.substr(0, scheme_end));
    // A page served over http can't post into an https site as if it were it.
    if (!site_scheme.empty() && scheme != lowered(site_scheme)) {
        return false;
    }
    const std::string_view default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    std::optional<HostPort> from = parseAuthority(origin.substr(scheme_end + 3));
    std::optional<HostPort> to = parseAuthority(host_field);
    if (!from || !to || default_port.empty()) {
        return false;
    }
    for (HostPort* side : {&*from, &*to}) {
        if (side->port.empty()) {
            side->port = std::string(default_port);
        }
        side->port.erase(0, std::min(side->port.find_first_not_of('0'), side->port.size() - 1));
    }
    return *from == *to;
}

[[nodiscard]] bool changesState(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

} // namespace

bool IsCrossSiteWrite(const Request& r, std::string_view site_scheme) {
    if (!changesState(r.method)) {
        return false;
    }
    if (r.headers.has("Sec-Fetch-Site")) {
        const std::string site = lowered(r.header("Sec-Fetch-Site"));
        return site != "same-origin" && site != "none";
    }
    if (r.headers.has("Origin")) {
        return !sameOrigin(r.header("Origin"), r.header("Host"), site_scheme);
    }
    return false;
}

Handler RefuseCrossSiteWrites(Handler next, std::string site_scheme) {
    return [next = std::move(next), site_scheme = std::move(site_scheme)](ResponseWriter& w,
                                                                          Request& r) {
        if (IsCrossSiteWrite(r, site_scheme)) {
            error(w, "cross-site request refused", 403);
            return;
        }
        next(w, r);
    };
}

} // namespace http
