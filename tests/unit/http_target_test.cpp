// The request target as the server reads it: the decoded path handlers see and
// the query kept as sent, or a refusal (400) for targets that name no path.
#include "http/request.hpp"
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TargetCase {
    std::string method;
    std::string target;
    bool ok;
    std::string path;
    std::string raw_query;
};

TEST(ParseTarget, PathsQueriesAndRefusals) {
    const TargetCase cases[] = {
        {"GET", "/rss/show", true, "/rss/show", ""},
        {"GET", "/rss?slug=a%20b&x", true, "/rss", "slug=a%20b&x"},
        // Escapes in the path are decoded; the query waits for whoever reads it.
        {"GET", "/rss/%C3%A9t%C3%A9?q=%zz", true, "/rss/\xC3\xA9t\xC3\xA9", "q=%zz"},
        // Decoding may yield dots and slashes: the router cleans them afterwards.
        {"GET", "/uploads/%2e%2e/a%2Fb", true, "/uploads/../a/b", ""},
        {"GET", "/a?", true, "/a", ""},
        {"GET", "http://pods.example/rss/show?x=1", true, "/rss/show", "x=1"},
        {"GET", "http://pods.example", true, "/", ""},
        // A NUL would cut a file name short.
        {"GET", "/uploads/a%00.mp3", false, "", ""},
        {"GET", "/rss/%zz", false, "", ""},
        {"GET", "/a b", false, "", ""},
        {"OPTIONS", "*", false, "", ""},
        {"CONNECT", "pods.example:443", false, "", ""},
        {"CONNECT", "/rss", false, "", ""},
        {"GET", "rss/show", false, "", ""},
        {"GET", "", false, "", ""},
    };
    for (const TargetCase& c : cases) {
        http::Request r;
        r.method = c.method;
        r.target = c.target;
        const auto parsed = http::ParseTarget(r);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.method << " " << c.target;
        if (parsed && c.ok) {
            EXPECT_EQ(r.path, c.path) << c.target;
            EXPECT_EQ(r.raw_query, c.raw_query) << c.target;
        }
    }
}

} // namespace
