// Reading the Cookie header and writing Set-Cookie, including values that
// try to smuggle attributes or header lines.
#include "http/cookie.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Each line becomes a Cookie header of its own, so a row with several lines tests the search
// across headers and not just within one.
http::Headers cookieHeaders(const std::vector<std::string>& lines) {
    http::Headers headers;
    for (const auto& line : lines) {
        headers.add("Cookie", line);
    }
    return headers;
}

// nullopt means that no such cookie was found, which differs from a cookie found with an empty
// value.
struct FindCase {
    std::vector<std::string> lines;
    std::string name;
    std::optional<std::string> expected;
};

TEST(FindCookieTest, FirstCookieOfTheNameAcrossHeaders) {
    // The first well-formed pair of the name wins. A pair is cut at its first '=', so "a=b=c"
    // gives "b=c"; spaces around a pair and quotes around a value are removed. A malformed pair is
    // passed over and the search goes on, so "session=a\b; session=ok" gives "ok".
    const std::vector<FindCase> cases = {
        {{}, "session", std::nullopt},
        {{"session=abc"}, "session", "abc"},
        {{"a=1; session=abc; b=2"}, "session", "abc"},
        {{"a=1;session=abc"}, "session", "abc"},        // no space after ';'
        {{"  a=1 ;  session=abc  "}, "session", "abc"}, // extra spaces
        {{"session=first; session=second"}, "session", "first"},
        {{"a=1", "session=first", "session=second"}, "session", "first"},
        {{"session=\"quoted\""}, "session", "quoted"},
        {{"session="}, "session", ""},
        {{"Session=abc"}, "session", std::nullopt}, // names are case-sensitive
        {{"sessionx=abc"}, "session", std::nullopt},
        {{"session"}, "session", std::nullopt},          // no '=': not a pair
        {{"session=a\\b; session=ok"}, "session", "ok"}, // a bad value skips the pair only
        {{"bad name=1; session=ok"}, "session", "ok"},
        {{"a=b=c"}, "a", "b=c"},
        {{"theme=dark mode"}, "theme", "dark mode"}, // browsers send spaces in values
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::FindCookie(cookieHeaders(c.lines), c.name), c.expected)
            << (c.lines.empty() ? "" : c.lines.front());
    }
}

// Header names ignore case, so "cookie" is read, whereas the cookie's own name must match exactly.
TEST(FindCookieTest, ReadsOnlyCookieHeaders) {
    http::Headers headers;
    headers.add("Set-Cookie", "session=nope");
    headers.add("cookie", "session=lower");
    EXPECT_EQ(http::FindCookie(headers, "session"), "lower");
}

// The defaults stand for attributes that are left out of the output. The secure flag is not a
// parameter; a test that needs it sets it on the result.
http::Cookie makeCookie(std::string name,
                        std::string value,
                        std::string path = "",
                        std::optional<int> max_age = std::nullopt,
                        bool http_only = false,
                        std::string same_site = "") {
    http::Cookie cookie;
    cookie.name = std::move(name);
    cookie.value = std::move(value);
    cookie.path = std::move(path);
    cookie.max_age = max_age;
    cookie.http_only = http_only;
    cookie.same_site = std::move(same_site);
    return cookie;
}

struct FormatCase {
    http::Cookie cookie;
    std::string expected;
};

TEST(FormatSetCookieTest, AttributesInOrder) {
    // An unset max_age writes no Max-Age at all, while zero or less writes Max-Age=0, which tells
    // the browser to drop the cookie: -5 comes out as 0. A value with a space or a comma is put in
    // quotes.
    const std::vector<FormatCase> cases = {
        {makeCookie("session", "tok", "/", std::nullopt, true), "session=tok; Path=/; HttpOnly"},
        {makeCookie("session", "", "/", 0), "session=; Path=/; Max-Age=0"},
        {makeCookie("a", "b", "/x", 3600, true, "Lax"),
         "a=b; Path=/x; Max-Age=3600; HttpOnly; SameSite=Lax"},
        {makeCookie("a", "b", "", -5), "a=b; Max-Age=0"},
        {makeCookie("a", "b", "", std::nullopt, false, "Strict"), "a=b; SameSite=Strict"},
        {makeCookie("a", "two words"), "a=\"two words\""},
        {makeCookie("a", "x,y"), "a=\"x,y\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::FormatSetCookie(c.cookie), c.expected);
    }
}

TEST(FormatSetCookieTest, SecureComesBeforeSameSite) {
    http::Cookie cookie = makeCookie("session", "tok", "/", std::nullopt, true, "Lax");
    cookie.secure = true;
    EXPECT_EQ(http::FormatSetCookie(cookie), "session=tok; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST(FormatSetCookieTest, NothingInjectedThroughNameValueOrPath) {
    // Bytes that don't belong are dropped, not escaped. The first value loses its CR and LF and is
    // then quoted because a space remains. A path loses ';' but keeps its space, while SameSite
    // keeps neither: "Lax; x=y" shrinks to "Laxxy". A bad name can't be shortened this way, since
    // that would set a different cookie, so the result is empty.
    const std::vector<FormatCase> cases = {
        {makeCookie("a", "x\r\nSet-Cookie: evil=1"), "a=\"xSet-Cookie: evil=1\""},
        {makeCookie("a", "x; Domain=evil.example"), "a=\"x Domain=evil.example\""},
        {makeCookie("a", "q\"uo\\te"), "a=quote"},
        {makeCookie("a", "caf\xC3\xA9"), "a=caf"},
        {makeCookie("a", "v", "/p; Secure\r\n"), "a=v; Path=/p Secure"},
        {makeCookie("a", "v", "", std::nullopt, false, "Lax; x=y"), "a=v; SameSite=Laxxy"},
        // A name that is not a token cannot be written at all.
        {makeCookie("a=b", "v"), ""},
        {makeCookie("a\r\nb", "v"), ""},
        {makeCookie("", "v"), ""},
    };
    for (const auto& c : cases) {
        std::string formatted = http::FormatSetCookie(c.cookie);
        EXPECT_EQ(formatted, c.expected);
        // Checked apart from the expected text, so a line break wrongly written into a table row
        // would fail too.
        EXPECT_EQ(formatted.find_first_of("\r\n"), std::string::npos);
    }
}

} // namespace
