// The router as visitors observe it: which pattern answers a path, the
// redirects to clean paths and to subtrees, and the standard answer forms.
#include "router_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using router_support::Answer;
using router_support::makeRequest;
using router_support::named;
using router_support::serve;

// Each handler answers with its own pattern.
void addNamed(http::Router& router, const std::string& pattern) {
    ASSERT_TRUE(router.handle(pattern, named(pattern))) << pattern;
}

struct MatchCase {
    std::string method;
    std::string path;
    std::string query;
    std::string answered_by;
};

TEST(RouterTest, RedirectsBeforeAnyHandlerRuns) {
    http::Router router;
    int calls = 0;
    ASSERT_TRUE(router.handle("/", [&](http::ResponseWriter&, http::Request&) { ++calls; }));
    EXPECT_EQ(serve(router, makeRequest("GET", "/a/../b")).status, 301);
    EXPECT_EQ(calls, 0);
}

TEST(RouterTest, AnExactPatternKeepsItsPathFromTheSubtreeRedirect) {
    http::Router router;
    addNamed(router, "/x/");
    addNamed(router, "/x");
    EXPECT_EQ(serve(router, makeRequest("GET", "/x")).body, "/x");
    EXPECT_EQ(serve(router, makeRequest("GET", "/x/")).body, "/x/");
}

TEST(RouterTest, SpecificityDoesNotDependOnRegistrationOrder) {
    const std::vector<std::string> patterns = {
        "/", "/a/", "/a/b/", "/a/{id}", "/a/b", "GET /p/{id}", "/p/{id}", "/p/"};
    const std::vector<MatchCase> cases = {
        {"GET", "/a/b", "", "/a/b"},        // a literal beats a wildcard
        {"GET", "/a/c", "", "/a/{id}"},     // a wildcard beats a subtree
        {"GET", "/a/b/c", "", "/a/b/"},     // a longer subtree beats a shorter one
        {"GET", "/a/c/d", "", "/a/"},       //
        {"GET", "/p/1", "", "GET /p/{id}"}, // a method pattern beats an equal methodless one
        {"POST", "/p/1", "", "/p/{id}"},    //
        {"GET", "/p/1/2", "", "/p/"},       //
        {"GET", "/elsewhere", "", "/"},     //
    };
    for (bool reversed : {false, true}) {
        http::Router router;
        std::vector<std::string> order = patterns;
        if (reversed) {
            std::ranges::reverse(order);
        }
        for (const auto& pattern : order) {
            addNamed(router, pattern);
        }
        for (const auto& c : cases) {
            EXPECT_EQ(serve(router, makeRequest(c.method, c.path)).body, c.answered_by)
                << c.method << " " << c.path << (reversed ? " (reversed)" : "");
        }
    }
}

TEST(RouterTest, AnswersUnclaimedPathsAndMethodsWithoutACatchAll) {
    http::Router router;
    addNamed(router, "GET /only");
    Answer missing = serve(router, makeRequest("GET", "/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");

    http::ResponseRecorder w;
    http::Request r = makeRequest("POST", "/only");
    router.serve(w, r);
    EXPECT_EQ(w.code(), 405);
    EXPECT_EQ(w.sent_header().get("Allow"), "GET, HEAD");
}

TEST(RouterTest, RefusesTargetsThatAreNotPaths) {
    http::Router router;
    addNamed(router, "/");
    EXPECT_EQ(serve(router, makeRequest("CONNECT", "example.com:443")).status, 400);
    EXPECT_EQ(serve(router, makeRequest("OPTIONS", "*")).status, 400);
}

TEST(RouterTest, RefusesPatternsThatCouldNeverMatchAsWritten) {
    const std::vector<std::string> refused = {
        "",
        "signin",         // not a path
        "get /signin",    // a method is upper case
        "GET signin",     //
        "/a//b",          // an empty segment is never in a clean path
        "/a/../b",        // nor a dot segment
        "/rss/{}",        // a wildcard needs a name
        "/rss/x{slug}",   // and a whole segment
        "/rss/{slug",     //
        "/rss/{sl-ug}",   //
        "/a/{id}/b/{id}", // one name, one value
    };
    for (const auto& pattern : refused) {
        http::Router router;
        auto added = router.handle(pattern, named(pattern));
        ASSERT_FALSE(added) << pattern;
        EXPECT_NE(added.error().message.find("\"" + pattern + "\""), std::string::npos)
            << added.error().message;
    }
}

TEST(RouterTest, RefusesAPatternRoutedTwice) {
    http::Router router;
    addNamed(router, "GET /rss/{slug}");
    addNamed(router, "/rss/{slug}"); // another method set: a route of its own
    EXPECT_FALSE(router.handle("GET /rss/{name}", named("again")));
    EXPECT_EQ(serve(router, makeRequest("GET", "/rss/a")).body, "GET /rss/{slug} slug=a");
}

TEST(CleanPathTest, CanonicalForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a", "/a"},
        {"/a/", "/a/"},
        {"a/b", "/a/b"},
        {"//a/./b/../c", "/a/c"},
        {"/a//b///c", "/a/b/c"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/../a", "/a"},
        {"/a/..", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/.a/..b/...", "/.a/..b/..."}, // dots inside names are names
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(http::CleanPath(input), expected) << input;
    }
}

TEST(ResponseFormsTest, PlainTextError) {
    http::ResponseRecorder w;
    w.header().set("Content-Length", "999"); // left over from an answer that failed
    http::error(w, "invalid path", 400);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(w.body, "invalid path\n");
    EXPECT_EQ(w.sent_header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.sent_header().has("Content-Length"));
}

TEST(ResponseFormsTest, RedirectByMethod) {
    struct Case {
        std::string method;
        int status;
        std::string content_type;
        std::string body;
    };

    const std::vector<Case> cases = {
        {"GET",
         303,
         "text/html; charset=utf-8",
         "<a href=\"/?error=a&amp;b&lt;c&#34;&#39;\">See Other</a>.\n"},
        {"HEAD", 303, "text/html; charset=utf-8", ""},
        {"POST", 303, "", ""},
        {"GET",
         301,
         "text/html; charset=utf-8",
         "<a href=\"/?error=a&amp;b&lt;c&#34;&#39;\">Moved Permanently</a>.\n"},
    };
    const std::string target = "/?error=a&b<c\"'";
    for (const auto& c : cases) {
        http::ResponseRecorder w;
        http::Request r = makeRequest(c.method, "/x");
        http::redirect(w, r, target, c.status);
        EXPECT_EQ(w.code(), c.status) << c.method;
        EXPECT_EQ(w.sent_header().get("Location"), target) << c.method;
        EXPECT_EQ(w.sent_header().get("Content-Type"), c.content_type) << c.method;
        EXPECT_EQ(w.body, c.body) << c.method;
    }
}

TEST(ResponseFormsTest, StatusText) {
    EXPECT_EQ(http::StatusText(200), "OK");
    EXPECT_EQ(http::StatusText(301), "Moved Permanently");
    EXPECT_EQ(http::StatusText(303), "See Other");
    EXPECT_EQ(http::StatusText(404), "Not Found");
    EXPECT_EQ(http::StatusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::StatusText(599), "");
}

} // namespace
