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
    // The returned handler captures the mark and the wrapped handler by value, so it stays usable
    // in the table after markingGuard and its arguments are gone.
    return [mark](const http::Handler& next) -> http::Handler {
        return [mark, next](http::ResponseWriter& w, http::Request& r) {
            // The wrapped handler writes into a recorder of its own, so the mark can be added
            // behind its text before the real writer gets it: "signin" comes out as "signin
            // (signed out)". Only the body is carried over. A status or header set inside is
            // dropped, which does not matter for handlers made by named(), as they only write a
            // body.
            http::ResponseRecorder inner;
            next(inner, r);
            (void)w.write(inner.body + " (" + mark + ")");
        };
    };
}

// The real table, each endpoint answering with its own name.
http::Router appRouter() {
    http::Router router;
    // Designated initialisers have to follow the order in which the fields are declared, so a new
    // endpoint goes in at its declared place. The two guards carry different marks, which lets an
    // answer show which of them ran, or that neither did.
    auto routed = handler::RegisterRoutes(router,
                                          {
                                              .signup = named("signup"),
                                              .signin = named("signin"),
                                              .signout = named("signout"),
                                              .reset = named("reset"),
                                              .dashboard = named("dashboard"),
                                              .new_episode = named("new_episode"),
                                              .edit_episode = named("edit_episode"),
                                              .delete_episode = named("delete_episode"),
                                              .settings = named("settings"),
                                              .move_show = named("move_show"),
                                              .stay_show = named("stay_show"),
                                              .export_show = named("export_show"),
                                              .stats = named("stats"),
                                              .stats_csv = named("stats_csv"),
                                              .account = named("account"),
                                              .account_email = named("account_email"),
                                              .account_password = named("account_password"),
                                              .account_sessions = named("account_sessions"),
                                              .account_delete = named("account_delete"),
                                              .feed = named("feed"),
                                              .uploads = named("uploads"),
                                              .chapters = named("chapters"),
                                              .transcripts = named("transcripts"),
                                              .episode_preview = named("episode_preview"),
                                              .static_files = named("static_files"),
                                              .health = named("health"),
                                              .public_show = named("public_show"),
                                              .public_episode = named("public_episode"),
                                              .embed = named("embed"),
                                              .oembed = named("oembed"),
                                              .import_page = named("import_page"),
                                              .import_retry = named("import_retry"),
                                              .import_cancel = named("import_cancel"),
                                          },
                                          {.require_auth = markingGuard("signed in"),
                                           .redirect_if_authed = markingGuard("signed out")});
    // A failed registration is reported with its message but the router is still returned:
    // ASSERT_TRUE cannot be used in a function that returns a value, because it leaves with a
    // plain return.
    EXPECT_TRUE(routed) << routed.error().message;
    return router;
}

// A request and what answers it: the endpoint's name, or a redirect's Location.
struct MatchCase {
    // The first three fields are the arguments of makeRequest.
    std::string method;
    std::string path;
    // Written without the question mark; makeRequest adds one to the target only when this is not
    // empty.
    std::string query;
    // Compared as a whole: the complete body, with slug and guard mark, in the first test, and the
    // complete Location, with the query, in the second.
    std::string answered_by;
};

// An expected body tells three things at once: the endpoint, the slug if the pattern bound one,
// and the guard. "feed slug=myshow" means the feed endpoint, with a path value, behind no guard. A
// path or method that no other pattern claims falls through to the dashboard, so the "dashboard
// (signed in)" rows for other paths are the table's way of checking that a pattern does not reach
// too far.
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
        {"GET", "/reset", "token=t", "reset"}, // open with a session or without
        {"POST", "/reset", "", "reset"},
        {"GET", "/import", "", "import_page (signed in)"},
        {"POST", "/import", "", "import_page (signed in)"},
        {"POST", "/import/retry", "", "import_retry (signed in)"},
        {"POST", "/import/cancel", "", "import_cancel (signed in)"},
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
        {"POST", "/settings/move", "", "move_show (signed in)"},
        {"POST", "/settings/stay", "", "stay_show (signed in)"},
        {"GET", "/settings/x", "", "dashboard (signed in)"}, // "/settings" is exact
        {"GET", "/export", "", "export_show (signed in)"},
        {"GET", "/stats", "", "stats (signed in)"},
        {"GET", "/stats.csv", "", "stats_csv (signed in)"},
        {"GET", "/stats/x", "", "dashboard (signed in)"}, // both are exact
        {"GET", "/account", "", "account (signed in)"},
        {"POST", "/account/email", "", "account_email (signed in)"},
        {"POST", "/account/password", "", "account_password (signed in)"},
        {"POST", "/account/sessions", "", "account_sessions (signed in)"},
        {"POST", "/account/delete", "", "account_delete (signed in)"},
        {"GET", "/account/x", "", "dashboard (signed in)"}, // each is exact
        {"GET", "/healthz", "", "health"},
        {"POST", "/healthz", "", "dashboard (signed in)"}, // only GET and HEAD reach the check
        // The listeners' pages need no session, and take nothing but GET and HEAD.
        {"GET", "/p/myshow", "", "public_show slug=myshow"},
        {"HEAD", "/p/myshow", "page=2", "public_show slug=myshow"},
        {"GET", "/p/myshow/12", "", "public_episode slug=myshow"},
        {"POST", "/p/myshow", "", "dashboard (signed in)"},
        {"GET", "/p/myshow/12/x", "", "dashboard (signed in)"},
        {"GET", "/p", "", "dashboard (signed in)"},
        {"GET", "/embed/12", "", "embed"},
        {"GET", "/oembed", "url=x", "oembed"},
        {"POST", "/oembed", "", "dashboard (signed in)"},
    };
    // One router serves the whole table. serve() takes it as const and uses a new recorder for
    // each request, so a row does not depend on the rows before it.
    http::Router router = appRouter();
    for (const auto& c : cases) {
        Answer answer = serve(router, makeRequest(c.method, c.path, c.query));
        // The status tells an endpoint's answer from a redirect, which the second test expects as
        // 301.
        EXPECT_EQ(answer.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(answer.body, c.answered_by) << c.method << " " << c.path;
    }
}

// Two reasons for a redirect are mixed here. "/uploads" is already clean but only the subtree
// "/uploads/" is registered, so the slash is added. The others are cleaned: in "//a/./b/../c" the
// doubled slash collapses, "." disappears and "b/.." cancels out, leaving "/a/c". The query is
// carried over in both, and POST is redirected like GET.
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
        // makeRequest puts the path into the request as it stands, so a row's path is the decoded
        // form. That is why the question mark in "/a b//c?" is a byte of the path, escaped as %3F,
        // and not the start of a query.
        Answer answer = serve(router, makeRequest(c.method, c.path, c.query));
        EXPECT_EQ(answer.status, 301) << c.path;
        // The Location is compared in full, so a lost query or a dropped trailing slash fails
        // here.
        EXPECT_EQ(answer.location, c.answered_by) << c.path;
    }
}

} // namespace
