// The router as visitors observe it: which pattern answers a path, the
// redirects to clean paths and to subtrees, and the standard answer forms.
#include "app_routes.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each handler answers with its own pattern (and a slug when it has one).
void addNamed(http::Router& router, const std::string& pattern) {
    // The pattern is captured by copy because the router keeps the handler after this call, when
    // the caller's string may be gone. The slug is empty for patterns without one, and then the
    // body is the bare pattern.
    router.handle(pattern, [pattern](http::ResponseWriter& w, http::Request& r) {
        std::string slug = r.path_value("slug");
        (void)w.write(slug.empty() ? pattern : pattern + " slug=" + slug);
    });
}

// The application's route table.
http::Router appRouter() {
    http::Router router;
    for (std::string_view pattern : support::kAppRoutePatterns) {
        addNamed(router, std::string(pattern));
    }
    return router;
}

// The target is built while `path` and `query` still hold their text; both are moved from in the
// lines after it, so the order matters.
http::Request makeRequest(std::string method, std::string path, std::string query = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = query.empty() ? path : path + "?" + query;
    r.path = std::move(path);
    r.raw_query = std::move(query);
    return r;
}

struct Answer {
    int status;
    std::string body;
    std::string location;
};

// Runs one request and copies out what the tests compare, since the recorder ends with this call.
// The request is taken by value: callers can pass a temporary, while the handler still gets one it
// may change.
Answer serve(const http::Router& router, http::Request r) {
    http::ResponseRecorder w;
    router.serve(w, r);
    return {w.code(), w.body, std::string(w.sent_header().get("Location"))};
}

// `answered_by` is the whole body that addNamed writes, so a row with a wildcard checks both the
// chosen pattern and the captured value, as in "GET /rss/{slug} slug=myshow".
struct MatchCase {
    std::string method;
    std::string path;
    std::string query;
    std::string answered_by;
};

TEST(RouterTest, PicksTheMostSpecificPatternOfTheRouteTable) {
    const std::vector<MatchCase> cases = {
        {"GET", "/", "", "/"},
        {"GET", "/favicon.ico", "", "/"}, // nobody else claims it
        {"GET", "/signin", "", "/signin"},
        {"POST", "/signin", "", "/signin"},
        {"GET", "/signin/", "", "/"}, // an exact pattern does not match beneath itself
        {"GET", "/signin/x", "", "/"},
        {"GET", "/episodes/new", "", "/episodes/new"},
        {"GET", "/episodes", "", "/"},
        {"GET", "/rss", "", "/rss"},
        {"GET", "/rss", "slug=myshow", "/rss"},
        {"GET", "/rss/myshow", "", "GET /rss/{slug} slug=myshow"},
        {"HEAD", "/rss/myshow", "", "GET /rss/{slug} slug=myshow"},
        {"POST", "/rss/myshow", "", "/"},   // the method pattern does not claim POST
        {"DELETE", "/rss/myshow", "", "/"}, // nor anything else but GET and HEAD
        {"GET", "/rss/", "", "/"},          // "{slug}" needs a non-empty segment
        {"GET", "/rss/a/b", "", "/"},       // and exactly one
        {"GET", "/uploads/", "", "/uploads/"},
        {"GET", "/uploads/audio/1_a.mp3", "", "/uploads/"},
        {"PUT", "/uploads/audio/", "", "/uploads/"},
        {"GET", "/static/auth.css", "", "/static/"},
        {"GET", "/staticx", "", "/"},
        {"GET", "/signin", "next=/rss/x", "/signin"}, // the query plays no part
    };
    http::Router router = appRouter();
    for (const auto& c : cases) {
        Answer answer = serve(router, makeRequest(c.method, c.path, c.query));
        // Status 200 holds for these rows even when no specific pattern fits, because "/" is in
        // the table and takes the rest.
        EXPECT_EQ(answer.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(answer.body, c.answered_by) << c.method << " " << c.path;
    }
}

struct RedirectCase {
    std::string method;
    std::string path;
    std::string query;
    std::string location;
};

// The query is carried over behind the new path unchanged: "//a/./b/../c" with "x=1" goes to
// "/a/c?x=1". In the last row the question mark is part of the decoded path, so it must become
// %3F, or it would start a query in the Location.
TEST(RouterTest, RedirectsPermanentlyToCleanPathsAndSubtrees) {
    const std::vector<RedirectCase> cases = {
        {"GET", "/uploads", "", "/uploads/"},
        {"GET", "/uploads", "a=1&b=2", "/uploads/?a=1&b=2"},
        {"POST", "/static", "", "/static/"},
        {"GET", "//a/./b/../c", "", "/a/c"},
        {"GET", "//a/./b/../c", "x=1", "/a/c?x=1"},
        {"GET", "/..", "", "/"},
        {"GET", "/a//", "", "/a/"}, // the trailing slash stays
        {"GET", "/uploads/../signin", "", "/signin"},
        {"GET", "/uploads/./audio/x.mp3", "", "/uploads/audio/x.mp3"},
        {"GET", "/rss//myshow", "", "/rss/myshow"},
        // The Location is a URL: decoded bytes that are not path bytes are escaped.
        {"GET", "/a b//c?", "", "/a%20b/c%3F"},
    };
    http::Router router = appRouter();
    for (const auto& c : cases) {
        Answer answer = serve(router, makeRequest(c.method, c.path, c.query));
        // The status is the same for every method in the table, including the POST to "/static".
        EXPECT_EQ(answer.status, 301) << c.path;
        EXPECT_EQ(answer.location, c.location) << c.path;
    }
}

TEST(RouterTest, RedirectsBeforeAnyHandlerRuns) {
    http::Router router;
    int calls = 0;
    // The handler would match the cleaned path "/b" as well as anything else, so a count of zero
    // shows that the redirect is decided before a handler is called.
    router.handle("/", [&](http::ResponseWriter&, http::Request&) { ++calls; });
    EXPECT_EQ(serve(router, makeRequest("GET", "/a/../b")).status, 301);
    EXPECT_EQ(calls, 0);
}

// With "/x/" alone, a request for "/x" would be redirected, as "/uploads" is in the table above.
// The exact pattern is added second, so it must win over a subtree that is already there.
TEST(RouterTest, AnExactPatternKeepsItsPathFromTheSubtreeRedirect) {
    http::Router router;
    addNamed(router, "/x/");
    addNamed(router, "/x");
    EXPECT_EQ(serve(router, makeRequest("GET", "/x")).body, "/x");
    EXPECT_EQ(serve(router, makeRequest("GET", "/x/")).body, "/x/");
}

// The same requests are served by two routers, filled in opposite orders. If the first or last
// fitting pattern won, at least one of the two passes would fail, for instance on "/a/b", which
// fits "/", "/a/", "/a/{id}" and "/a/b".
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
        // A copy, so that reversing it leaves `patterns` in its original order.
        std::vector<std::string> order = patterns;
        if (reversed) {
            std::ranges::reverse(order);
        }
        for (const auto& pattern : order) {
            addNamed(router, std::string(pattern));
        }
        for (const auto& c : cases) {
            EXPECT_EQ(serve(router, makeRequest(c.method, c.path)).body, c.answered_by)
                << c.method << " " << c.path << (reversed ? " (reversed)" : "");
        }
    }
}

// Without a "/" pattern the router has to answer by itself. It tells a path nobody claims (404)
// from a known path asked with another method (405).
TEST(RouterTest, AnswersUnclaimedPathsAndMethodsWithoutACatchAll) {
    http::Router router;
    addNamed(router, "GET /only");
    Answer missing = serve(router, makeRequest("GET", "/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");

    // The recorder is used directly here because Answer does not carry the Allow field. HEAD is
    // listed although only GET was registered, since a GET pattern serves both.
    http::ResponseRecorder w;
    http::Request r = makeRequest("POST", "/only");
    router.serve(w, r);
    EXPECT_EQ(w.code(), 405);
    EXPECT_EQ(w.sent_header().get("Allow"), "GET, HEAD");
}

// Neither target begins with a slash, so both are refused before matching; otherwise the catch-all
// "/" of this table might answer them.
TEST(RouterTest, RefusesTargetsThatAreNotPaths) {
    http::Router router = appRouter();
    EXPECT_EQ(serve(router, makeRequest("CONNECT", "example.com:443")).status, 400);
    EXPECT_EQ(serve(router, makeRequest("OPTIONS", "*")).status, 400);
}

// The result begins with a slash and ".." stops at the root. A final slash survives only if the
// input ends with one: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/".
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
    // The error body is 13 bytes with its line break. Had the old length of 999 stayed, a client
    // would wait for bytes that never come.
    w.header().set("Content-Length", "999"); // left over from an answer that failed
    http::error(w, "invalid path", 400);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(w.body, "invalid path\n");
    EXPECT_EQ(w.sent_header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.sent_header().has("Content-Length"));
}

// Location carries the target as given, while the link in the body has it escaped for HTML: &
// becomes &amp; and the double quote &#34;. HEAD gets the content type without the body, and POST
// gets neither.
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
    // A code without a known text gives an empty string rather than an error.
    EXPECT_EQ(http::StatusText(599), "");
}

} // namespace
