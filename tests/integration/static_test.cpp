// The embedded style sheets and the page script under "/static/".
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace itest {
namespace {

// These tests fetch the embedded assets over HTTP and check what a browser relies on: type,
// length, listing, byte ranges and revalidation. Each test starts its own server with default
// settings. Content is recognised by a few telling strings rather than compared whole, so a sheet
// can be edited freely while those strings stay. The asset names appear both in the table here and
// in the listing test, so a renamed asset has to be changed in both.
TEST(Static, EverySheetAndScriptIsServedWithItsType) {
    EchomillServer server;

    struct Case {
        std::string name;
        std::vector<std::string> rules;
        std::string type = "text/css; charset=utf-8";
    };

    const std::vector<Case> cases = {
        {"common.css",
         {".flash-error", "#ffcdd2", ".form-actions", ".file-upload", ":focus-visible"}},
        {"auth.css", {"max-width"}},
        {"dashboard.css", {".flash-success", "#c8e6c9", ".ep-thumb", ".episode-card"}},
        {"episode.css", {".current-file", ".current-player"}},
        {"pages.js", {"XMLHttpRequest", "upload"}, "text/javascript; charset=utf-8"},
        {"public.css", {".public-episode", ".subscribe-links", ".embed-player"}},
        {"public.js", {"data-copy-input", "loadedmetadata"}, "text/javascript; charset=utf-8"},
        // The framework from its npm package, its licence kept with it.
        {"neobrutalism.min.css",
         {"/*! neobrutalismcss 1.0.0",
          "MIT License",
          "Permission is hereby granted",
          ".nb-button.default{",
          ".nb-navbar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Response response = server.get("/static/" + c.name);
        ASSERT_EQ(response.status, 200) << response;
        EXPECT_EQ(response.header("Content-Type"), c.type);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
        for (const std::string& rule : c.rules) {
            EXPECT_NE(response.body.find(rule), std::string::npos) << rule;
        }
        const Response head = server.head("/static/" + c.name);
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
    }
}

TEST(Static, UnknownNamesAreNotFound) {
    EchomillServer server;
    // The targets are an unknown name, a path below a real sheet, a template that is not offered,
    // and a real name in capitals, which shows that names are case-sensitive.
    for (const char* target : {"/static/missing.css",
                               "/static/auth.css/x",
                               "/static/template/signin.html",
                               "/static/AUTH.CSS"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(server.get(target).status, 404);
    }
    // An encoded slash decodes into a ".." segment: cleaned away, never served.
    const Response escaped = server.get("/static/..%2fmain.cpp");
    // "%2f" decodes to a slash, so the path becomes "/static/../main.cpp" and cleans to
    // "/main.cpp". Any status but 200 is accepted, as a redirect to the cleaned path would be fine
    // too.
    EXPECT_NE(escaped.status, 200) << escaped;
}

TEST(Static, TheDirectoryListsTheSheetsAndTheScript) {
    EchomillServer server;
    const Response listing = server.get("/static/");
    ASSERT_EQ(listing.status, 200) << listing;
    EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
    for (const char* name : {"common.css",
                             "auth.css",
                             "dashboard.css",
                             "episode.css",
                             "pages.js",
                             "public.css",
                             "public.js",
                             "neobrutalism.min.css"}) {
        // The links are relative to "/static/", so the bare file name is the whole href.
        EXPECT_NE(listing.body.find("href=\"" + std::string(name) + "\""), std::string::npos)
            << listing.body;
    }
}

TEST(Static, SheetsHonourRangesAndConditionalRequests) {
    EchomillServer server;
    const Response whole = server.get("/static/dashboard.css");
    ASSERT_EQ(whole.status, 200) << whole;
    // With more than 20 bytes, the first ten and the last five asked for below can't overlap.
    ASSERT_GT(whole.body.size(), 20U);

    const Response part = server.get("/static/dashboard.css", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206) << part;
    // Both ends of a byte range are included, so 0-9 is ten bytes.
    EXPECT_EQ(part.body, whole.body.substr(0, 10));
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(whole.body.size()));

    // A range with no start counts from the end: "-5" asks for the last five bytes, not for bytes
    // 0 to 5.
    const Response tail = server.get("/static/dashboard.css", {{"Range", "bytes=-5"}});
    EXPECT_EQ(tail.status, 206) << tail;
    EXPECT_EQ(tail.body, whole.body.substr(whole.body.size() - 5));

    // Offsets start at 0, so the size itself is the first offset past the end. A sheet of 100
    // bytes ends at byte 99, and "bytes=100-" can't be met.
    const Response beyond = server.get(
        "/static/dashboard.css", {{"Range", "bytes=" + std::to_string(whole.body.size()) + "-"}});
    EXPECT_EQ(beyond.status, 416) << beyond;

    const std::string modified = whole.header("Last-Modified");
    // The date is optional, and the conditional request is tried only when the server sent one.
    // Returned unchanged, it has to give 304.
    if (!modified.empty()) {
        EXPECT_EQ(server.get("/static/dashboard.css", {{"If-Modified-Since", modified}}).status,
                  304);
    }
}

} // namespace
} // namespace itest
