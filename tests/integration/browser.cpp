// A browser's share of HTTP: forms, a cookie jar and redirects followed.
#include "browser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

namespace itest {

namespace {

// Plays the browser's part in a test: encodes forms, sends them to the server and carries cookies
// from one response to the next request. The public calls build a request and pass it to
// Browser::request, which sends each hop through once(); that adds the jar as a Cookie header and
// then updates the jar from the response. Redirects are followed in a loop that rewrites the same
// request, so cookies set on one hop are sent on the next. Sign-up and sign-in switch following
// off for one call, because their check needs the redirect response itself.
std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank or empty text has to leave here: substr with npos as its start would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

// Uses the form rules, where a space becomes a plus sign. Other reserved bytes turn into two hex
// digits, high half first: "a b&c" gives "a+b%26c". Text in UTF-8 is encoded byte by byte.
std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each pair adds at least its equals sign, so out is empty only before the first pair,
        // even when a name and value are both empty.
        if (!out.empty()) {
            out += '&';
        }
        out += UrlEncode(name) + "=" + UrlEncode(value);
    }
    return out;
}

// The boundary is fixed for the life of the form, as the parts already written and the
// Content-Type header must agree on it. No part may contain this text, since a parser would end
// the part there.
Multipart::Multipart()
    : boundary_("echomill-test-boundary-" + std::to_string(::getpid()) + "-7f3a9c") {}

// Name and value go in as given, without escaping, so a name must not hold quotes or line breaks.
// The returned reference allows calls to be chained.
Multipart& Multipart::field(std::string_view name, std::string_view value) {
    body_ += "--" + boundary_ + "\r\n";
    body_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body_ += std::string(value) + "\r\n";
    return *this;
}

// An empty filename with no bytes still writes a part, which is how a browser submits a file input
// left blank. The bytes are appended by length, so zero bytes inside them survive.
Multipart& Multipart::file(std::string_view name,
                           std::string_view filename,
                           std::string_view bytes,
                           std::string_view content_type) {
    body_ += "--" + boundary_ + "\r\n";
    body_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
             std::string(filename) + "\"\r\n";
    body_ += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
    body_ += std::string(bytes) + "\r\n";
    return *this;
}

std::string Multipart::content_type() const {
    return "multipart/form-data; boundary=" + boundary_;
}

std::string Multipart::body() const {
    // The closing delimiter goes onto the returned string, not into body_, so more parts can be
    // added after a call.
    return body_ + "--" + boundary_ + "--\r\n";
}

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request target a Location names, relative to the current target.
std::string resolveLocation(std::string_view location, std::string_view current) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (location.starts_with(scheme)) {
            const auto slash = location.find('/', scheme.size());
            return slash == std::string_view::npos ? "/" : std::string(location.substr(slash));
        }
    }
    if (location.starts_with("/")) {
        return std::string(location);
    }
    // The query is cut first, since a slash in it would mislead rfind. From
    // "/episodes/list?next=/x", the location "new" resolves to "/episodes/new".
    const std::string_view path = current.substr(0, current.find('?'));
    return std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

} // namespace

std::optional<std::string> Browser::cookie(std::string_view name) const {
    for (const auto& [jar_name, value] : jar_) {
        if (jar_name == name) {
            return value;
        }
    }
    return std::nullopt;
}

void Browser::set_cookie(std::string name, std::string value) {
    // Replacing in place keeps names unique, which cookie() relies on when it returns the first
    // match, and keeps the order of the Cookie header.
    for (auto& [jar_name, jar_value] : jar_) {
        if (jar_name == name) {
            jar_value = std::move(value);
            return;
        }
    }
    jar_.emplace_back(std::move(name), std::move(value));
}

void Browser::remember(const Response& response) {
    for (const std::string& header : response.set_cookies()) {
        const std::string name = CookieName(header);
        bool expired = false;
        std::istringstream attributes(header);
        std::string attribute;
        // The first piece is read and passed over so that a cookie whose own name is max-age is
        // not taken for the attribute.
        std::getline(attributes, attribute, ';'); // name=value
        while (std::getline(attributes, attribute, ';')) {
            const std::string text = lower(trim(attribute));
            if (text.starts_with("max-age=")) {
                // The 8 skips "max-age=". Zero, a negative number or text that is no number counts
                // as expired and removes the cookie. Expires is not looked at.
                expired = std::atoi(text.c_str() + 8) <= 0;
            }
        }
        if (expired) {
            std::erase_if(jar_, [&](const auto& entry) { return entry.first == name; });
        } else {
            set_cookie(name, CookieValue(header));
        }
    }
}

Response Browser::once(const Request& request) {
    // The jar is added to a copy, so the caller's request stays free of it and the next hop builds
    // its header from the updated jar. A Cookie header set by the caller takes precedence over the
    // jar.
    Request sent = request;
    if (!jar_.empty() && !sent.headers.has("Cookie")) {
        std::string header;
        for (const auto& [name, value] : jar_) {
            header += (header.empty() ? "" : "; ") + name + "=" + value;
        }
        sent.headers.add("Cookie", header);
    }
    Response response = server_->request(sent);
    remember(response);
    return response;
}

Response Browser::request(Request request) {
    redirects_.clear();
    Response response = once(request);
    // When the limit is reached or Location is empty, the redirect response itself is returned.
    for (int hop = 0; follow_redirects && hop < 10 && isRedirect(response.status); ++hop) {
        const std::string location = response.header("Location");
        if (location.empty()) {
            break;
        }
        redirects_.push_back(location);
        // Resolved against the target just requested, so a chain of relative redirects moves along
        // with each hop.
        request.target = resolveLocation(location, request.target);
        // A 307 or 308 repeats the method and body unchanged, as does a 301 or 302 after anything
        // but POST.
        const bool to_get =
            response.status == 303 ||
            ((response.status == 301 || response.status == 302) && request.method == "POST");
        if (to_get && request.method != "HEAD") {
            request.method = "GET";
            request.body.clear();
            // These describe the body just cleared; a leftover Content-Length would have the
            // server wait for bytes that never come.
            request.headers.erase("Content-Type");
            request.headers.erase("Content-Length");
        }
        response = once(request);
    }
    return response;
}

Response Browser::get(std::string_view target) {
    return request({.method = "GET", .target = std::string(target), .headers = {}, .body = {}});
}

Response Browser::post_form(std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
    return request({.method = "POST",
                    .target = std::string(target),
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                    .body = FormBody(fields)});
}

Response Browser::post_multipart(std::string_view target, const Multipart& form) {
    return request({.method = "POST",
                    .target = std::string(target),
                    .headers = {{"Content-Type", form.content_type()}},
                    .body = form.body()});
}

namespace {

// Adds a test failure with the whole response as well as returning false, so callers need not
// print it again. The cookie is looked up in the jar, which once() has filled by now.
bool signedIn(const Response& response, const Browser& browser, std::string_view what) {
    const bool ok = response.status == 303 && response.header("Location") == "/" &&
                    browser.cookie("session").has_value();
    if (!ok) {
        ADD_FAILURE() << what << " did not sign in:\n" << response;
    }
    return ok;
}

} // namespace

bool Browser::sign_up(std::string_view email, std::string_view password) {
    // Followed, the 303 would be replaced by the page behind it and signedIn() would fail. The
    // caller's setting is put back right after the request.
    const bool follow = std::exchange(follow_redirects, false);
    const Response response =
        post_form("/signup", {{"email", std::string(email)}, {"password", std::string(password)}});
    follow_redirects = follow;
    return signedIn(response, *this, "sign-up");
}

bool Browser::sign_in(std::string_view email, std::string_view password) {
    const bool follow = std::exchange(follow_redirects, false);
    const Response response =
        post_form("/signin", {{"email", std::string(email)}, {"password", std::string(password)}});
    follow_redirects = follow;
    return signedIn(response, *this, "sign-in");
}

std::string CookieName(std::string_view set_cookie) {
    // Without an equals sign, find gives npos and the whole text is the name.
    return trim(set_cookie.substr(0, set_cookie.find('=')));
}

std::string CookieValue(std::string_view set_cookie) {
    const auto equals = set_cookie.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    const auto rest = set_cookie.substr(equals + 1);
    // Cuts at the first semicolon after the first equals sign, so later equals signs stay in the
    // value: "t=a=b; Path=/" gives "a=b".
    return trim(rest.substr(0, rest.find(';')));
}

} // namespace itest
