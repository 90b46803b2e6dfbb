// The HTTP platform as clients meet it: connections, framing, limits, path
// cleaning, and clients that misbehave without holding up anyone else.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

namespace itest {
namespace {

Request get(std::string target) {
    return {.method = "GET", .target = std::move(target), .headers = {}, .body = {}};
}

// `%zx` writes lower-case digits without a prefix, as a chunk size needs: 26 becomes "1a". Twenty
// characters hold the sixteen digits of a 64-bit size and the terminator.
std::string hex(std::size_t n) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// Frames `body` as HTTP chunks of at most `piece` bytes, the last one shorter if need be: "abcde"
// by 2 gives "2\r\nab\r\n", "2\r\ncd\r\n", "1\r\ne\r\n" and the closing "0\r\n\r\n". An empty body
// gives the closing chunk alone. `piece` must not be zero, or the loop would never advance.
std::string chunked(std::string_view body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        out += hex(part.size()) + "\r\n" + std::string(part) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// `extra` is zero or more whole header lines, each with its own CRLF. The CRLF added after it is
// the blank line that ends the head, so whatever is written next is body.
std::string signupHead(std::string_view extra) {
    return "POST /signup HTTP/1.1\r\nHost: x\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\n" +
           std::string(extra) + "\r\n";
}

TEST(Platform, OneConnectionCarriesSeveralRequests) {
    EchomillServer server;
    Connection connection = server.connect();
    const Response first = connection.send(get("/static/auth.css"));
    // An error in the middle must leave the connection open and its framing intact, or the third
    // answer would be missing or garbled.
    const Response second = connection.send(get("/rss/nobody"));
    const Response third = connection.send(get("/static/episode.css"));
    EXPECT_EQ(first.status, 200) << first;
    EXPECT_EQ(second.status, 404) << second;
    EXPECT_EQ(third.status, 200) << third;
    EXPECT_EQ(first.body, server.get("/static/auth.css").body);
}

TEST(Platform, AnHttp10ClientIsAnsweredAndTheConnectionCloses) {
    EchomillServer server;
    // HTTP/1.0 does not require a Host field, so a head without one is answered here, while the
    // same request as HTTP/1.1 gets 400 in AnHttp11RequestWithoutHostIs400.
    const Response response =
        ParseResponse(RawExchange(server.port(), "GET /static/auth.css HTTP/1.0\r\n\r\n", 5s));
    EXPECT_EQ(response.status, 200) << response;
    EXPECT_EQ(response.body, server.get("/static/auth.css").body);
}

TEST(Platform, AnAbsoluteFormTargetIsServedLikeItsPath) {
    EchomillServer server;
    // The whole URL is sent as the request target, the form clients use towards a proxy.
    const Response response =
        server.get("http://127.0.0.1:" + std::to_string(server.port()) + "/static/auth.css");
    EXPECT_EQ(response.status, 200) << response;
    EXPECT_EQ(response.body, server.get("/static/auth.css").body);
}

TEST(Platform, PipelinedRequestsAreAnsweredInOrder) {
    EchomillServer server;
    Connection connection = server.connect();
    // All three requests leave in one write before any answer is read. Their answers differ (a
    // text of its own, a 404, a 200), so a swapped order would show. Only the last asks for the
    // connection to close, and the close may come only after all three are answered.
    ASSERT_TRUE(connection.write_raw(
        "GET /rss HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /static/missing.css HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /static/auth.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(connection.read_response().body, "podcast not found\n");
    EXPECT_EQ(connection.read_response().status, 404);
    EXPECT_EQ(connection.read_response().status, 200);
    EXPECT_TRUE(connection.closed_by_peer());
}

TEST(Platform, AChunkedRequestBodyIsReadWhole) {
    EchomillServer server;
    const std::string body =
        FormBody({{"email", "chunky@example.com"}, {"password", "bits and pieces"}});
    // One byte per chunk, an odd size that cuts through names and escapes, and the whole form in a
    // single chunk.
    for (const std::size_t piece : {1UL, 7UL, body.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(piece));
        TestDb db(server.db_path());
        // Each pass signs up the same address, so the account of the pass before has to go first;
        // it also leaves the query below a single row to find.
        db.exec("DELETE FROM users");
        Connection connection = server.connect();
        ASSERT_TRUE(connection.write_raw(signupHead("Transfer-Encoding: chunked\r\n") +
                                         chunked(body, piece)));
        const Response response = connection.read_response("POST");
        EXPECT_EQ(response.status, 303) << response;
        EXPECT_EQ(response.header("Location"), "/");
        EXPECT_EQ(db.scalar("SELECT email FROM users"), "chunky@example.com");
    }
}

TEST(Platform, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    EchomillServer server;
    const std::string body =
        FormBody({{"email", "patient@example.com"}, {"password", "wait for it"}});
    Connection connection = server.connect();
    ASSERT_TRUE(connection.write_raw(signupHead(
        "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")));
    // The body has not been sent yet, so this read only succeeds if the server speaks first.
    // `return_interim` hands back the 100 itself; the final answer is read separately after the
    // body.
    const Response interim = connection.read_response("POST", 5s, /*return_interim=*/true);
    EXPECT_EQ(interim.status, 100) << interim;
    ASSERT_TRUE(connection.write_raw(body));
    const Response response = connection.read_response("POST");
    EXPECT_EQ(response.status, 303) << response;
    EXPECT_EQ(response.header("Location"), "/");
}

TEST(Platform, ARequestHeadOverOneMebibyteIsRefused) {
    EchomillServer server;

    // A head of `fields` fields of `field_bytes` each, answered with one of `statuses`.
    struct Case {
        std::string why;
        std::size_t fields;
        std::size_t field_bytes;
        // More than one status where the limit for a single field may or may not apply; the test
        // then accepts either answer.
        std::vector<int> statuses;
    };

    // The first case is 900 fields of 1000 bytes, about 915,000 bytes with names and line ends,
    // and so still under 1,048,576. Its 404 shows that the head was read whole and the unknown
    // feed looked up. The last is 64 times 64 KiB, which is 4 MiB.
    const std::vector<Case> cases = {
        {"900 KiB in small fields", 900, 1000, {404}},
        {"one field of 100 KiB", 1, 100 * 1024, {404, 431}},
        {"just over 1 MiB", 1, 1024 * 1024 + 1, {431}},
        {"4 MiB", 64, 64 * 1024, {431}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string request = "GET /rss/none HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t i = 0; i < c.fields; ++i) {
            request +=
                "X-Padding-" + std::to_string(i) + ": " + std::string(c.field_bytes, 'p') + "\r\n";
        }
        request += "\r\n";
        Connection connection = server.connect();
        (void)connection.write_raw(request);
        // The result of the write was ignored because the server may refuse and close while the
        // head is still being sent; what counts is the answer that can be read.
        const Response response = connection.read_response();
        EXPECT_TRUE(std::ranges::find(c.statuses, response.status) != c.statuses.end()) << response;
        // Only a refused head has to end the connection. After a 404 the request was complete, and
        // the connection may stay open.
        if (response.status == 431) {
            EXPECT_TRUE(connection.closed_by_peer());
        }
    }
}

TEST(Platform, MalformedRequestsGet400AndTheConnectionCloses) {
    EchomillServer server;
    // The case with a NUL gives its length, 37, because a string built from the literal alone
    // would end at the NUL: 16 bytes of request line, 9 of Host, 8 of the X-A field and 4 of line
    // ends.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage", "\x16\x03\x01 this is not HTTP at all\r\n\r\n"},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n"},
        {"bad content length", "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: lots\r\n\r\n"},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"NUL in a header value",
         std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 37)},
        // Two framings at once are how requests get smuggled past proxies.
        {"length and chunked together",
         "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "0\r\n\r\n"},
        {"two different lengths",
         "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
    };
    for (const auto& [why, bytes] : cases) {
        SCOPED_TRACE(why);
        // A fresh connection for each case, since the one before must have been closed by the
        // server.
        Connection connection = server.connect();
        ASSERT_TRUE(connection.write_raw(bytes));
        const Response response = connection.read_response();
        EXPECT_EQ(response.status, 400) << response;
        EXPECT_TRUE(connection.closed_by_peer());
    }
    EXPECT_EQ(server.get("/static/auth.css").status, 200) << "the server lives on";
}

TEST(Platform, ATransferCodingOtherThanChunkedIsNotImplemented) {
    EchomillServer server;
    // Taken as plain chunked, a compressed body would reach the handler as if
    // it were the form itself.
    for (const std::string coding :
         {"gzip, chunked", "gzip", "chunked, gzip", "identity, chunked"}) {
        SCOPED_TRACE(coding);
        Connection connection = server.connect();
        // The bytes are correctly chunked and hold a complete sign-up form, 32 characters in four
        // chunks of 8. A server that overlooked the other coding would therefore create an
        // account, and the count after the loop would show it.
        ASSERT_TRUE(connection.write_raw(signupHead("Transfer-Encoding: " + coding + "\r\n") +
                                         chunked("email=a%40b.c&password=secret123", 8)));
        const Response response = connection.read_response("POST");
        EXPECT_EQ(response.status, 501) << response;
        EXPECT_TRUE(connection.closed_by_peer());
    }
    TestDb db(server.db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "0");
}

TEST(Platform, ABodyThatBreaksItsFramingChangesNothingAndEndsTheConnection) {
    EchomillServer server;
    // Each entry brings its own framing header, the blank line and a body that does not keep to
    // it. The second announces ff, which is 255 bytes, and sends 25.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad chunk size",
         "Transfer-Encoding: chunked\r\n\r\n1a\r\nemail=x%40y.z&password=pw\r\nzz\r\n"},
        {"chunk longer than sent",
         "Transfer-Encoding: chunked\r\n\r\nff\r\nemail=x%40y.z&password=pw"},
    };
    for (const auto& [why, rest] : cases) {
        SCOPED_TRACE(why);
        Connection connection = server.connect();
        // Cuts the last CRLF, the blank line, off the head, so that the Transfer-Encoding line in
        // `rest` still belongs to the head.
        ASSERT_TRUE(
            connection.write_raw(signupHead("").substr(0, signupHead("").size() - 2) + rest));
        // Tells the server that nothing more is coming; otherwise it could go on waiting for the
        // rest of the 255 bytes.
        connection.shutdown_write();
        const Response response = connection.read_response("POST", 5s);
        // The exact status is left open. What is fixed is the effect: no redirect as after a
        // sign-up, no cookie, and no user in the table below.
        EXPECT_NE(response.status, 303) << response;
        EXPECT_TRUE(response.set_cookies().empty()) << response;
        EXPECT_TRUE(connection.closed_by_peer());
    }
    TestDb db(server.db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "0");
}

TEST(Platform, UncleanPathsAreRedirectedToTheirCleanForm) {
    EchomillServer server;
    // Repeated slashes collapse, "." goes, and ".." takes the segment before it along:
    // "/uploads/audio/../../echomill.db" loses both directories and becomes "/echomill.db". At the
    // root ".." has nothing left to take. A trailing slash and the query survive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"//rss/x", "/rss/x"},
        {"/rss//x", "/rss/x"},
        {"/rss/./x", "/rss/x"},
        {"/a/../rss/x", "/rss/x"},
        {"/rss/x/.", "/rss/x"},
        {"/rss//x/", "/rss/x/"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"//rss/x?slug=y&user=z", "/rss/x?slug=y&user=z"},
        {"/static/./auth.css?v=2", "/static/auth.css?v=2"},
        {"/uploads/audio/../../echomill.db", "/echomill.db"},
        {"/uploads", "/uploads/"},
        {"/static", "/static/"},
    };
    for (const auto& [target, location] : cases) {
        SCOPED_TRACE(target);
        const Response response = server.get(target);
        // The redirect depends on the path's form alone: most of the clean addresses lead to
        // nothing that exists, and the answer is still 301, not 404.
        EXPECT_EQ(response.status, 301) << response;
        EXPECT_EQ(response.header("Location"), location);
    }
}

TEST(Platform, RedirectsAndErrorsHaveTheirUsualForm) {
    EchomillServer server;
    // An address without a page of its own, asked for without a session, is sent to the sign-in
    // page; that makes it a handy redirect for comparing methods.
    const Response redirect = server.get("/favicon.ico");
    EXPECT_EQ(redirect.status, 303) << redirect;
    EXPECT_EQ(redirect.header("Location"), "/signin");
    EXPECT_EQ(redirect.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(redirect.body.find("<a href=\"/signin\">See Other</a>"), std::string::npos)
        << redirect;

    // HEAD has to carry the same status and content type as GET.
    const Response head = server.head("/favicon.ico");
    EXPECT_EQ(head.status, 303) << head;
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");

    const Response post = server.post("/favicon.ico", "");
    EXPECT_EQ(post.status, 303) << post;
    EXPECT_EQ(post.header("Location"), "/signin");
    // The small HTML body with the link goes with GET; a redirected POST gets none.
    EXPECT_TRUE(post.body.empty()) << post;

    const Response error = server.get("/rss");
    EXPECT_EQ(error.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(error.header("X-Content-Type-Options"), "nosniff");
}

TEST(Platform, EveryAnswerIsDated) {
    EchomillServer server;
    // `regex_match` needs the whole value to fit, for example "Thu, 01 Jan 2026 00:00:00 GMT":
    // two-digit day, English names and GMT.
    const std::regex date(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
    // A static file, a 404, a page, a 303 and a 301, so that answers produced in different ways
    // are all checked.
    for (const char* target : {"/static/auth.css", "/rss", "/signin", "/favicon.ico", "/uploads"}) {
        SCOPED_TRACE(target);
        const Response response = server.get(target);
        EXPECT_TRUE(std::regex_match(response.header("Date"), date)) << response;
    }
}

TEST(Platform, AStalledClientDoesNotHoldUpOthers) {
    EchomillServer server;
    // Stops in the middle of a header name, so the server cannot yet know what the request is.
    Connection half_head = server.connect();
    ASSERT_TRUE(half_head.write_raw("GET /static/auth.css HTTP/1.1\r\nHost: x\r\nX-Slow"));
    // The head is complete, but only 10 of the 100 announced bytes of body follow.
    Connection half_body = server.connect();
    ASSERT_TRUE(half_body.write_raw("POST /signin HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: 100\r\n\r\nemail=slow"));
    // Gives the server time to take up both stalled requests before the next client arrives;
    // without it that client might be served before either has stalled.
    std::this_thread::sleep_for(100ms);

    const auto started = Clock::now();
    // The fetch may take 3 seconds but the check below allows only 2, so a slow answer is reported
    // as slow and not just as a failed fetch.
    const Response response = Fetch(server.port(), get("/static/auth.css"), 3s);
    EXPECT_EQ(response.status, 200) << response;
    EXPECT_LT(Clock::now() - started, 2s);
    // The stalled ones are still waiting for the rest, not cut off or answered.
    EXPECT_TRUE(half_head.silent_for(200ms));
    EXPECT_TRUE(half_body.silent_for(200ms));
    // Completes the broken-off line to "X-Slow: 1" and ends the head. The 200 shows that the
    // server kept what it had read.
    ASSERT_TRUE(half_head.write_raw(": 1\r\n\r\n"));
    EXPECT_EQ(half_head.read_response().status, 200);
}

TEST(Platform, ManyIdleConnectionsDoNotPreventService) {
    EchomillServer server;
    constexpr int kIdle = 200;
    // The vector keeps the connections open: each would be closed as soon as its object is
    // destroyed.
    std::vector<Connection> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(server.connect());
        ASSERT_TRUE(idle.back().ok()) << idle.back().error();
    }
    const auto started = Clock::now();
    const Response response = Fetch(server.port(), get("/static/dashboard.css"), 3s);
    EXPECT_EQ(response.status, 200) << response;
    EXPECT_LT(Clock::now() - started, 2s);
    // Every idle connection is still served when it finally speaks.
    for (int i = 0; i < kIdle; i += 20) {
        // A sample: steps of 20 try ten of the 200 connections, 0, 20 and so on to 180. 404 is the
        // normal answer for this address.
        EXPECT_EQ(idle[i].send(get("/rss")).status, 404);
    }
}

// Each client alternates between two paths on one keep-alive connection and
// must get each path's own answer every time: a response crossed between
// connections, or a request answered from the other path, fails.
TEST(Platform, ConcurrentClientsAreAllServed) {
    EchomillServer server;
    // Both answers are fetched once beforehand, as the yardstick for all the threads, which only
    // read them.
    const Response sheet = server.get("/static/auth.css");
    const Response missing_feed = server.get("/rss");
    ASSERT_EQ(sheet.status, 200);
    ASSERT_EQ(missing_feed.status, 404);
    // If the two bodies were equal, a crossed answer could not be told from a right one.
    ASSERT_NE(sheet.body, missing_feed.body);
    constexpr int kClients = 16;
    constexpr int kRequests = 20;
    // Declared after the server and the expected answers that the threads use by reference. A
    // future from `std::async` waits for its thread when destroyed, so the threads are done before
    // those go away.
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
        // `launch::async` makes each client a thread of its own; the default policy could put the
        // work off until `get` and run the clients one after another.
        clients.push_back(std::async(std::launch::async, [&] {
            int answered_right = 0;
            Connection connection = server.connect();
            for (int r = 0; r < kRequests; ++r) {
                const Response& expected = r % 2 == 0 ? sheet : missing_feed;
                const Response response =
                    connection.send(get(r % 2 == 0 ? "/static/auth.css" : "/rss"));
                // Counting, rather than stopping at the first mismatch, lets the main thread
                // report how many of the 20 answers were right.
                answered_right +=
                    (response.status == expected.status && response.body == expected.body) ? 1 : 0;
            }
            return answered_right;
        }));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), kRequests);
    }
}

TEST(Platform, AClientThatVanishesMidRequestLeavesTheServerRunning) {
    EchomillServer server;
    for (int i = 0; i < 20; ++i) {
        // Destroyed at the end of each pass, after 6 of the 5000 announced bytes, so the server is
        // left with a body that never comes.
        Connection connection = server.connect();
        (void)connection.write_raw(
            "POST /signup HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nemail=");
    }
    {
        // Gone before the answer is written.
        Connection connection = server.connect();
        (void)connection.write_raw("GET /static/dashboard.css HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    EXPECT_EQ(server.get("/static/auth.css").status, 200);
    // Asks without waiting whether the server process has ended; no value means that it is still
    // running.
    EXPECT_FALSE(server.wait_exit(0ms).has_value());
}

} // namespace
} // namespace itest

namespace itest {
namespace {

TEST(Platform, AnHttp11RequestWithoutHostIs400) {
    EchomillServer server;
    const Response response =
        ParseResponse(RawExchange(server.port(), "GET /static/auth.css HTTP/1.1\r\n\r\n", 5s));
    EXPECT_EQ(response.status, 400) << response;
    EXPECT_EQ(server.get("/static/auth.css").status, 200);
}

TEST(Platform, AFormBodyOverSixtyFourKibibytesIs413) {
    EchomillServer server;
    const std::string padding(64 * 1024, 'a');
    // Announced too long: refused before a byte of it is sent.
    Connection announced = server.connect();
    // One byte over the limit, 65,537, and the body is never sent, so the 413 can only come from
    // the announced length.
    ASSERT_TRUE(announced.write_raw(signupHead(
        "Expect: 100-continue\r\nContent-Length: " + std::to_string(64 * 1024 + 1) + "\r\n")));
    EXPECT_EQ(announced.read_response("POST").status, 413);
    // Chunked, found too long as it is read.
    Connection streamed = server.connect();
    (void)streamed.write_raw(signupHead("Transfer-Encoding: chunked\r\n") +
                             chunked("email=a%40b.c&pad=" + padding, 4096));
    // No length was announced here: the form is 18 bytes plus 65,536 of padding, 65,554 in all,
    // and the excess shows only while reading. The write may fail once the server has refused, so
    // its result was ignored.
    EXPECT_EQ(streamed.read_response("POST").status, 413);
    TestDb db(server.db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "0");
}

TEST(Platform, AnUploadWithoutASessionIsSentToSignInBeforeItsBody) {
    EchomillServer server;
    Connection connection = server.connect();
    // Announces 100,000,000 bytes and sends none. The redirect has to be decided from the head,
    // where there is no session cookie.
    ASSERT_TRUE(connection.write_raw(
        "POST /episodes/new HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=b\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n"));
    const Response response = connection.read_response("POST");
    EXPECT_EQ(response.status, 303) << response;
    EXPECT_EQ(response.header("Location"), "/signin");
    // The announced body was never read, so the connection cannot be used for another request.
    EXPECT_TRUE(connection.closed_by_peer());
}

} // namespace
} // namespace itest
