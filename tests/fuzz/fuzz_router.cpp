// Path cleaning and routing: the first line is the method, the second the
// request target, read as the server reads it and served by a router with the
// server's own patterns. Clean paths stay clean, redirects end, and a path
// value never spans segments.
#include "handler/routes.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/target.hpp"
#include "input.hpp"

#include <string>

namespace {

// Every endpoint answers with its name; none may see a path value spanning
// segments, and the feed path names a podcast.
http::Handler placeholder(std::string_view name) {
    return [name](http::ResponseWriter& w, http::Request& req) {
        const std::string slug = req.path_value("slug");
        fuzz::Check(slug.find('/') == std::string::npos, "a path value spans segments");
        fuzz::Check(name != "feed" || req.path == "/rss" || !slug.empty(), "an empty path value");
        (void)w.write(name);
    };
}

http::Handler passThrough(http::Handler next) {
    return next;
}

// The application's own table, so a route added to it is fuzzed too.
const http::Router& router() {
    static const http::Router table = [] {
        http::Router r;
        const auto routed = handler::RegisterRoutes(
            r,
            {
                .signup = placeholder("signup"),
                .signin = placeholder("signin"),
                .signout = placeholder("signout"),
                .reset = placeholder("reset"),
                .dashboard = placeholder("dashboard"),
                .new_episode = placeholder("new_episode"),
                .edit_episode = placeholder("edit_episode"),
                .delete_episode = placeholder("delete_episode"),
                .settings = placeholder("settings"),
                .move_show = placeholder("move_show"),
                .stay_show = placeholder("stay_show"),
                .export_show = placeholder("export_show"),
                .stats = placeholder("stats"),
                .stats_csv = placeholder("stats_csv"),
                .account = placeholder("account"),
                .account_email = placeholder("account_email"),
                .account_password = placeholder("account_password"),
                .account_sessions = placeholder("account_sessions"),
                .account_delete = placeholder("account_delete"),
                .feed = placeholder("feed"),
                .uploads = placeholder("uploads"),
                .chapters = placeholder("chapters"),
                .transcripts = placeholder("transcripts"),
                .episode_preview = placeholder("episode_preview"),
                .static_files = placeholder("static_files"),
                .health = placeholder("health"),
                .public_show = placeholder("public_show"),
                .public_episode = placeholder("public_episode"),
                .embed = placeholder("embed"),
                .oembed = placeholder("oembed"),
                .import_page = placeholder("import_page"),
                .import_retry = placeholder("import_retry"),
                .import_cancel = placeholder("import_cancel"),
            },
            {.require_auth = passThrough, .redirect_if_authed = passThrough});
        fuzz::Check(routed.has_value(), "a route pattern of the table is refused");
        return r;
    }();
    return table;
}

bool isClean(std::string_view path) {
    return path.starts_with('/') && path.find("//") == std::string_view::npos &&
           path.find("/./") == std::string_view::npos &&
           path.find("/../") == std::string_view::npos && !path.ends_with("/.") &&
           !path.ends_with("/..");
}

void checkCleaning(std::string_view path) {
    const std::string clean = http::CleanPath(path);
    fuzz::Check(isClean(clean), "a cleaned path is not clean");
    fuzz::Check(http::CleanPath(clean) == clean, "cleaning a clean path changed it");
}

// Serves `target` and follows redirects; a chain of more than two (the clean
// path, then the subtree's slash) would be a loop.
void serve(std::string_view method, std::string target) {
    for (int hop = 0; hop < 3; ++hop) {
        http::Request r;
        r.method = std::string(method);
        r.target = std::move(target);
        if (!http::ParseTarget(r)) {
            fuzz::Check(hop == 0, "a redirect names an unreadable target");
            return;
        }
        checkCleaning(r.path);
        http::ResponseRecorder w;
        router().serve(w, r);
        if (w.code() != 301) {
            fuzz::Check(w.code() == 200 || w.code() == 400 || w.code() == 404 || w.code() == 405,
                        "an unexpected status");
            return;
        }
        target = std::string(w.sent_header().get("Location"));
        fuzz::Check(!target.empty(), "a redirect without a Location");
    }
    fuzz::Check(false, "a redirect loop");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::Text(data, size);
    const std::string_view method = fuzz::TakeLine(input);
    const std::string_view target = fuzz::TakeLine(input);
    checkCleaning(target);
    serve(method, std::string(target));
    return 0;
}
