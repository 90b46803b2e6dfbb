// Path cleaning and routing: the first line is the method, the second the
// request target, read as the server reads it and served by a router with the
// server's own patterns. Clean paths stay clean, redirects end, and a path
// value never spans segments.
#include "input.hpp"
#include "unit/app_routes.hpp"

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/target.hpp"

#include <string>

namespace {

const http::Router& router() {
    static const http::Router table = [] {
        http::Router r;
        for (std::string_view pattern : support::kAppRoutePatterns) {
            r.handle(pattern, [pattern](http::ResponseWriter& w, http::Request& req) {
                const std::string slug = req.path_value("slug");
                fuzz::Check(slug.find('/') == std::string::npos, "a path value spans segments");
                fuzz::Check(pattern != "GET /rss/{slug}" || !slug.empty(), "an empty path value");
                (void)w.write(pattern);
            });
        }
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
