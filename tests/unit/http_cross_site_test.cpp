// Where a state-changing request comes from: what the browser says in
// Sec-Fetch-Site, else Origin against Host; clients that say nothing pass.
#include "http/cross_site.hpp"
#include "http/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
};

http::Request request(const Case& c) {
    http::Request r;
    r.method = c.method;
    r.target = "/episodes/delete?id=1";
    r.path = "/episodes/delete";
    r.headers.set("Host", "pods.example.org");
    for (const auto& [name, value] : c.headers) {
        r.headers.set(name, value);
    }
    return r;
}

TEST(CrossSiteWrites, AreToldByTheBrowsersHeaders) {
    const std::vector<Case> cases = {
        {"POST", {}, false},
        {"POST", {{"Sec-Fetch-Site", "same-origin"}}, false},
        {"POST", {{"Sec-Fetch-Site", "none"}}, false}, // typed into the address bar
        {"POST", {{"Sec-Fetch-Site", "Same-Origin"}}, false},
        {"POST", {{"Sec-Fetch-Site", "same-site"}}, true}, // a sibling subdomain
        {"POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"POST", {{"Sec-Fetch-Site", ""}}, true},
        {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"PUT", {{"Origin", "https://evil.example"}}, true},
        // Safe methods are never refused: links and embeds from elsewhere work.
        {"GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"HEAD", {{"Origin", "https://evil.example"}}, false},
        {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, false},
        // Origin against Host, ports defaulting to the Origin's scheme.
        {"POST", {{"Origin", "https://pods.example.org"}}, false},
        {"POST", {{"Origin", "http://pods.example.org"}}, false},
        {"POST", {{"Origin", "https://PODS.example.org:443"}}, false},
        {"POST", {{"Origin", "https://pods.example.org:8443"}}, true},
        {"POST", {{"Origin", "https://pods.example.org.evil.example"}}, true},
        {"POST", {{"Origin", "https://sub.pods.example.org"}}, true},
        {"POST", {{"Origin", "null"}}, true}, // sandboxed frames, file: pages
        {"POST", {{"Origin", ""}}, true},
        {"POST", {{"Origin", "ftp://pods.example.org"}}, true},
        {"POST", {{"Origin", "https://user@pods.example.org"}}, true},
        // Sec-Fetch-Site, when sent, is the browser's own verdict.
        {"POST", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, false},
    };
    for (const Case& c : cases) {
        std::string shown = c.method;
        for (const auto& [name, value] : c.headers) {
            shown += " " + name + ": " + value;
        }
        EXPECT_EQ(http::IsCrossSiteWrite(request(c)), c.refused) << shown;
    }
}

TEST(CrossSiteWrites, PortsAndIPv6HostsCompareByValue) {
    struct HostCase {
        std::string host;
        std::string origin;
        bool refused;
    };

    const std::vector<HostCase> cases = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"127.0.0.1:8080", "http://127.0.0.1", true},
        {"127.0.0.1:80", "http://127.0.0.1", false},
        {"[::1]:8080", "http://[::1]:8080", false},
        {"[::1]:8080", "http://[::2]:8080", true},
        {"", "http://127.0.0.1", true},
    };
    for (const HostCase& c : cases) {
        http::Request r;
        r.method = "POST";
        r.headers.set("Host", c.host);
        r.headers.set("Origin", c.origin);
        EXPECT_EQ(http::IsCrossSiteWrite(r), c.refused) << c.host << " from " << c.origin;
    }
}

// Behind a front that ends TLS the request itself is plain http: the scheme
// the site is linked under is the one a browser's Origin must name.
TEST(CrossSiteWrites, TheOriginMustNameTheSchemeTheSiteIsLinkedUnder) {
    struct SchemeCase {
        std::string site_scheme;
        std::string origin;
        bool refused;
    };

    const std::vector<SchemeCase> cases = {
        {"https", "https://pods.example.org", false},
        {"https", "HTTPS://pods.example.org", false},
        {"https", "http://pods.example.org", true}, // a plain-http page on the same host
        {"https", "http://pods.example.org:443", true},
        {"http", "http://pods.example.org", false},
        {"http", "https://pods.example.org", true},
        {"https", "https://evil.example", true},
        {"", "http://pods.example.org", false}, // no scheme to compare with
    };
    for (const SchemeCase& c : cases) {
        const http::Request r = request({"POST", {{"Origin", c.origin}}, c.refused});
        EXPECT_EQ(http::IsCrossSiteWrite(r, c.site_scheme), c.refused)
            << c.origin << " to a site linked as " << c.site_scheme;
    }
    // Sec-Fetch-Site already weighs the scheme: the browser's word stands.
    const http::Request same =
        request({"POST",
                 {{"Origin", "http://pods.example.org"}, {"Sec-Fetch-Site", "same-origin"}},
                 false});
    EXPECT_FALSE(http::IsCrossSiteWrite(same, "https"));
}

TEST(CrossSiteWrites, AreAnswered403AndTheHandlerNeverRuns) {
    bool ran = false;
    http::Handler guarded =
        http::RefuseCrossSiteWrites([&ran](http::ResponseWriter&, http::Request&) { ran = true; });
    http::Request r = request({"POST", {{"Sec-Fetch-Site", "cross-site"}}, true});
    http::ResponseRecorder w;
    guarded(w, r);
    EXPECT_FALSE(ran);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body, "cross-site request refused\n");

    http::Handler linked_https = http::RefuseCrossSiteWrites(
        [&ran](http::ResponseWriter&, http::Request&) { ran = true; }, "https");
    http::Request plain = request({"POST", {{"Origin", "http://pods.example.org"}}, true});
    http::ResponseRecorder refused;
    linked_https(refused, plain);
    EXPECT_FALSE(ran);
    EXPECT_EQ(refused.code(), 403);
}

} // namespace
