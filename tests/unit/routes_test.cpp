// The application's route table as visitors observe it: which endpoint
// answers a path, behind which guard, and the redirects to clean paths and
// to subtrees.
#include "handler/routes.hpp"

#include "router_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using router_support::Answer;
using router_support::makeRequest;
using router_support::named;
using router_support::serve;

// A guard that lets every request through and says so in the answer.
std::function<http::Handler(http::Handler)> markingGuard(const std::string& mark) {
    return [mark](const http::Handler& next) -> http::Handler {
        return [mark, next](http::ResponseWriter& w, http::Request& r) {
            http::ResponseRecorder inner;
            next(inner, r);
            (void)w.write(inner.body + " (" + mark + ")");
        };
    };
}

// The real table, each endpoint answering with its own name.
http::Router appRouter() {
    http::Router router;
    auto routed = handler::RegisterRoutes(router,
                                          {
                                              .signup = named("signup"),
                                              .signin = named("signin"),
                                              .signout = named("signout"),
                                              .dashboard = named("dashboard"),
                                              .new_episode = named("new_episode"),
                                              .edit_episode = named("edit_episode"),
                                              .delete_episode = named("delete_episode"),
                                              .settings = named("settings"),
                                              .stats = named("stats"),
                                              .stats_csv = named("stats_csv"),
                                              .feed = named("feed"),
                                              .uploads = named("uploads"),
                                              .chapters = named("chapters"),
                                              .transcripts = named("transcripts"),
                                              .episode_preview = named("episode_preview"),
                                              .static_files = named("static_files"),
                                              .health = named("health"),
                                          },
                                          {.require_auth = markingGuard("signed in"),
                                           .redirect_if_authed = markingGuard("signed out")});
    EXPECT_TRUE(routed) << routed.error().message;
    return router;
}

// A request and what answers it: the endpoint's name, or a redirect's Location.
struct MatchCase {
    std::string method;
    std::string path;
    std::string query;
    std::string answered_by;
};

TEST(RoutesTest, EachPathReachesItsEndpointBehindItsGuard) {
    const std::vector<MatchCase> cases = {
        {"GET", "/", "", "dashboard (signed in)"},
        {"GET", "/favicon.ico", "", "dashboard (signed in)"}, // nobody else claims it
        {"GET", "/signin", "", "signin (signed out)"},
        {"POST", "/signin", "", "signin (signed out)"},
        {"GET",
         "/signin/",
         "",
         "dashboard (signed in)"}, // an exact pattern does not match beneath itself
        {"GET", "/signin/x", "", "dashboard (signed in)"},
        {"GET", "/episodes/new", "", "new_episode (signed in)"},
        {"GET", "/episodes", "", "dashboard (signed in)"},
        {"GET", "/rss", "", "feed"},
        {"GET", "/rss", "slug=myshow", "feed"},
        {"GET", "/rss/myshow", "", "feed slug=myshow"},
        {"HEAD", "/rss/myshow", "", "feed slug=myshow"},
        {"POST",
         "/rss/myshow",
         "",
         "dashboard (signed in)"}, // the method pattern does not claim POST
        {"DELETE",
         "/rss/myshow",
         "",
         "dashboard (signed in)"},                        // nor anything else but GET and HEAD
        {"GET", "/rss/", "", "dashboard (signed in)"},    // "{slug}" needs a non-empty segment
        {"GET", "/rss/a/b", "", "dashboard (signed in)"}, // and exactly one
        {"GET", "/uploads/", "", "uploads"},
        {"GET", "/uploads/audio/1_a.mp3", "", "uploads"},
        {"PUT", "/uploads/audio/", "", "uploads"},
        // Apps fetch an episode's chapters and transcript without a session.
        {"GET", "/chapters/12.json", "", "chapters"},
        {"GET", "/transcripts/12.vtt", "", "transcripts"},
        {"POST", "/episodes/preview", "", "episode_preview (signed in)"},
        {"GET", "/static/auth.css", "", "static_files"},
        {"GET", "/staticx", "", "dashboard (signed in)"},
        {"GET", "/signin", "next=/rss/x", "signin (signed out)"}, // the query plays no part
        {"GET", "/signup", "", "signup (signed out)"},
        {"POST", "/signout", "", "signout"},
        {"POST", "/episodes/edit", "", "edit_episode (signed in)"},
        {"POST", "/episodes/delete", "", "delete_episode (signed in)"},
        {"GET", "/settings", "", "settings (signed in)"},
        {"GET", "/stats", "", "stats (signed in)"},
        {"GET", "/stats.csv", "", "stats_csv (signed in)"},
        {"GET", "/stats/x", "", "dashboard (signed in)"}, // both are exact
        {"GET", "/healthz", "", "health"},
        {"POST", "/healthz", "", "dashboard (signed in)"}, // only GET and HEAD reach the check
    };
    http::Router router = appRouter();
    for (const auto& c : cases) {
        Answer answer = serve(router, makeRequest(c.method, c.path, c.query));
        EXPECT_EQ(answer.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(answer.body, c.answered_by) << c.method << " " << c.path;
    }
}

TEST(RoutesTest, RedirectsPermanentlyToCleanPathsAndSubtrees) {
    const std::vector<MatchCase> cases = {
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
        EXPECT_EQ(answer.status, 301) << c.path;
        EXPECT_EQ(answer.location, c.answered_by) << c.path;
    }
}

} // namespace
