// Accounts as a browser meets them: sign-up, sign-in, sign-out, the session
// cookie and the guards in front of the pages.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace itest {
namespace {

// Describes the whole cookie and is used with regex_match, so an extra attribute, another order or
// a token that isn't 64 lower-case hex digits fails.
const std::regex kSessionCookie(R"(session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Lax)");

// The message shown beside a field, or nothing when the page has none.
std::optional<std::string> fieldMessage(const std::string& page) {
    // The lazy group between the two whitespace runs trims the message, so indentation in the
    // page's markup doesn't reach the comparison.
    static const std::regex pattern(R"re(<p class="field-error"[^>]*>\s*([^<]*?)\s*<)re");
    std::smatch match;
    if (!std::regex_search(page, match, pattern)) {
        return std::nullopt;
    }
    return match[1].str();
}

// The text inside the page's error flash block, or nothing when the page has none.
std::optional<std::string> flash(const std::string& page) {
    std::smatch match;
    // Accepts any element whose class is the flash class and trims the text in the same way as
    // fieldMessage.
    static const std::regex block(
        R"re(<[a-z]+ [^>]*class="flash flash-error"[^>]*>\s*([^<]*?)\s*<)re");
    if (!std::regex_search(page, match, block)) {
        return std::nullopt;
    }
    return match[1].str();
}

bool isPage(const Response& response) {
    return response.status == 200 && response.header("Content-Type") == "text/html; charset=utf-8";
}

// "/" behind the guard: the dashboard, not the sign-in page.
void expectPastTheGuard(const Response& response) {
    EXPECT_EQ(response.status, 200) << response;
    EXPECT_NE(response.body.find("<title>Echomill \u2014 Dashboard</title>"), std::string::npos)
        << response;
}

TEST(Accounts, FromSignUpToSignOut) {
    EchomillServer server;
    Browser browser(server);

    const Response page = browser.get("/signup");
    ASSERT_TRUE(isPage(page)) << page;
    EXPECT_NE(page.body.find("Create Your Account"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/signup\""), std::string::npos);
    EXPECT_FALSE(flash(page.body));

    const Response signed_up =
        browser.post_form("/signup", {{"email", "ada@example.com"}, {"password", "analytical"}});
    EXPECT_EQ(signed_up.status, 303) << signed_up;
    EXPECT_EQ(signed_up.header("Location"), "/");
    ASSERT_EQ(signed_up.set_cookies().size(), 1U) << signed_up;
    EXPECT_TRUE(std::regex_match(signed_up.set_cookies().front(), kSessionCookie))
        << signed_up.set_cookies().front();
    // Copied now because the browser loses the cookie at sign-out, and the replay below needs the
    // old token.
    const std::string token = *browser.cookie("session");

    expectPastTheGuard(browser.get("/"));
    // With a live session these two pages redirect to "/", which later tests use to tell whether a
    // session is still valid.
    for (const char* target : {"/signin", "/signup"}) {
        SCOPED_TRACE(target);
        const Response away = browser.get(target);
        EXPECT_EQ(away.status, 303) << away;
        EXPECT_EQ(away.header("Location"), "/");
    }

    const Response signed_out = browser.get("/signout");
    EXPECT_EQ(signed_out.status, 303) << signed_out;
    EXPECT_EQ(signed_out.header("Location"), "/signin");
    ASSERT_EQ(signed_out.set_cookies().size(), 1U) << signed_out;
    // The ending cookie is checked in parts: an empty value, immediate expiry, and the path. The
    // path must equal the one it was set with, or a browser would treat it as a different cookie
    // and keep the old one.
    const std::string ending = signed_out.set_cookies().front();
    EXPECT_TRUE(ending.starts_with("session=;")) << ending;
    EXPECT_NE(ending.find("Max-Age=0"), std::string::npos) << ending;
    EXPECT_NE(ending.find("Path=/"), std::string::npos) << ending;
    EXPECT_FALSE(browser.cookie("session"));

    // The old cookie, kept by someone who copied it, no longer opens anything.
    const Response replayed = server.get("/", {{"Cookie", "session=" + token}});
    // Sent through the server's own client with a hand-written header, since the browser no longer
    // has the cookie. The redirect shows that sign-out ended the session on the server too.
    EXPECT_EQ(replayed.status, 303) << replayed;
    EXPECT_EQ(replayed.header("Location"), "/signin");

    // And the account signs in again.
    browser.follow_redirects = true;
    const Response back =
        browser.post_form("/signin", {{"email", "ada@example.com"}, {"password", "analytical"}});
    EXPECT_EQ(browser.last_redirects(), std::vector<std::string>{"/"});
    expectPastTheGuard(back);
}

TEST(Accounts, PagesOfferTheirForms) {
    EchomillServer server;

    struct Case {
        std::string target;
        std::string title;
        std::string heading;
        std::string other_page;
    };

    // The escaped bytes are the UTF-8 form of the dash in the title, and each page names the other
    // as the one it links to.
    const std::vector<Case> cases = {
        {"/signin", "Echomill \xE2\x80\x94 Sign In", "Sign In", "/signup"},
        {"/signup", "Echomill \xE2\x80\x94 Sign Up", "Create Your Account", "/signin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Response page = server.get(c.target);
        ASSERT_TRUE(isPage(page)) << page;
        // The doctype is matched without regard to case, since HTML allows either.
        EXPECT_TRUE(
            std::regex_search(page.body, std::regex("^<!DOCTYPE html>", std::regex::icase)));
        EXPECT_NE(page.body.find("<title>" + c.title + "</title>"), std::string::npos);
        EXPECT_NE(page.body.find(c.heading), std::string::npos);
        EXPECT_NE(page.body.find("action=\"" + c.target + "\""), std::string::npos);
        EXPECT_NE(page.body.find("href=\"" + c.other_page + "\""), std::string::npos);
        EXPECT_NE(page.body.find("/static/auth.css"), std::string::npos);
        EXPECT_NE(page.body.find("name=\"email\""), std::string::npos);
        EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
        EXPECT_FALSE(flash(page.body));
    }
}

TEST(Accounts, FailedAttemptsShowTheReasonInTheFlashBlock) {
    EchomillServer server;
    Browser owner(server);
    // This account makes the "duplicate email" row fail, and it is the one user expected at the
    // end.
    ASSERT_TRUE(owner.sign_up("taken@example.com", "right password"));

    struct Case {
        std::string why;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string message;
        bool email_kept = false; // both forms show the address typed again
    };

    // The "seven characters" row uses the taken address but expects the length message, so the
    // length is checked before the address is looked up. Its password is 14 bytes long, which a
    // limit counted in bytes would accept. Rows that leave out the last value get false for
    // email_kept.
    const std::vector<Case> cases = {
        {"wrong password",
         "/signin",
         {{"email", "taken@example.com"}, {"password", "wrong"}},
         "Invalid email or password.",
         true},
        {"unknown email",
         "/signin",
         {{"email", "nobody@example.com"}, {"password", "right password"}},
         "Invalid email or password."},
        {"email in another case",
         "/signin",
         {{"email", "TAKEN@example.com"}, {"password", "right password"}},
         "Invalid email or password."},
        {"empty sign-in", "/signin", {}, "Invalid email or password."},
        {"duplicate email",
         "/signup",
         {{"email", "taken@example.com"}, {"password", "another password"}},
         "A user with that email already exists.",
         true},
        {"no email",
         "/signup",
         {{"email", ""}, {"password", "pw"}},
         "Email and password are required."},
        {"no password",
         "/signup",
         {{"email", "new@example.com"}},
         "Email and password are required."},
        {"nothing", "/signup", {}, "Email and password are required."},
        // Counted in characters: seven two-byte letters are still too few.
        {"seven characters",
         "/signup",
         {{"email", "taken@example.com"},
          {"password", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
         "Password must be at least 8 characters.",
         true},
        {"73-byte password",
         "/signup",
         {{"email", "long@example.com"}, {"password", std::string(73, 'x')}},
         "Internal error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new browser for each row keeps one attempt's cookies out of the next.
        Browser visitor(server);
        const Response page = visitor.post_form(c.target, c.fields);
        ASSERT_TRUE(isPage(page)) << page;
        // Takes the message beside a field if there is one, otherwise the flash block, otherwise
        // "". The rows therefore don't say where a message is shown.
        EXPECT_EQ(fieldMessage(page.body).value_or(flash(page.body).value_or("")), c.message)
            << page.body;
        EXPECT_TRUE(page.set_cookies().empty());
        EXPECT_EQ(page.body.find("value=\"taken@example.com\"") != std::string::npos, c.email_kept)
            << page.body;
    }
    TestDb db(server.db_path());
    // Counts the owner alone: none of the failed sign-ups, the over-long password included, may
    // leave a row behind.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "1");
}

TEST(Accounts, EmailsAreStoredAsTypedAndComparedExactly) {
    EchomillServer server;
    Browser first(server);
    Browser second(server);
    ASSERT_TRUE(first.sign_up("Case@Example.com", "password one"));
    // Differs from the first address in case alone and must still create a second account.
    ASSERT_TRUE(second.sign_up("case@example.com", "password two"));
    TestDb db(server.db_path());
    // Ordering by id puts the rows in sign-up order, which the index checks below depend on.
    const auto rows = db.rows("SELECT email, password_hash FROM users ORDER BY id");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0][0], "Case@Example.com");
    EXPECT_EQ(rows[1][0], "case@example.com");
    for (const auto& row : rows) {
        // The bcrypt format: version 2a, cost 10, then 22 characters of salt and 31 of hash, 53
        // together.
        EXPECT_TRUE(std::regex_match(row[1], std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})")))
            << row[1];
    }
    EXPECT_NE(rows[0][1], rows[1][1]);
    Browser again(server);
    EXPECT_TRUE(again.sign_in("Case@Example.com", "password one"));
}

TEST(Accounts, APasswordOfExactly72BytesWorks) {
    EchomillServer server;
    const std::string password = std::string(70, 'p') + "\xC3\xA9"; // 72 bytes, 71 characters
    Browser browser(server);
    ASSERT_TRUE(browser.sign_up("long@example.com", password));
    Browser later(server);
    EXPECT_TRUE(later.sign_in("long@example.com", password));
    Browser stranger(server);
    // Same length as the real password and equal in its first 70 bytes. It is refused only if the
    // last two bytes count as well.
    const Response wrong = stranger.post_form(
        "/signin", {{"email", "long@example.com"}, {"password", std::string(72, 'p')}});
    EXPECT_EQ(flash(wrong.body), "Invalid email or password.");
}

TEST(Accounts, FormsArriveInEveryEncodingABrowserUses) {
    EchomillServer server;
    Browser multipart(server);
    // Creates the account that the query-string sign-in below uses, so the order of the two
    // requests matters.
    const Response by_multipart = multipart.post_multipart(
        "/signup", Multipart().field("email", "multi@example.com").field("password", "many-parts"));
    EXPECT_EQ(by_multipart.status, 303) << by_multipart;
    EXPECT_TRUE(multipart.cookie("session"));

    // Fields missing from the body are read from the query.
    Browser query(server);
    // The body is empty but declared as a form. Both fields come from the query, where %40 decodes
    // to the "@" of the address.
    const Response by_query =
        query.request({.method = "POST",
                       .target = "/signin?email=multi%40example.com&password=many-parts",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = ""});
    EXPECT_EQ(by_query.status, 303) << by_query;
    EXPECT_TRUE(query.cookie("session"));
}

TEST(Accounts, OtherMethodsGetAnEmpty200) {
    EchomillServer server;
    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        for (const char* target : {"/signin", "/signup"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            // Sent without a session, and the answer is neither a redirect nor the form.
            const Response response =
                server.request({.method = method, .target = target, .headers = {}, .body = ""});
            EXPECT_EQ(response.status, 200) << response;
            EXPECT_TRUE(response.body.empty()) << response;
        }
    }
}

TEST(Accounts, SignOutWorksWithAnyCookieOrNone) {
    EchomillServer server;
    for (const char* cookie : {"", "session=never-issued", "other=1"}) {
        SCOPED_TRACE(cookie);
        Headers headers;
        // The empty entry stands for a request with no Cookie header at all, not for one with an
        // empty value.
        if (*cookie != '\0') {
            headers.add("Cookie", cookie);
        }
        for (const char* method : {"GET", "POST"}) {
            const Response response = server.request(
                {.method = method, .target = "/signout", .headers = headers, .body = ""});
            EXPECT_EQ(response.status, 303) << response;
            EXPECT_EQ(response.header("Location"), "/signin");
            // The clearing cookie is sent in each case, even when the request brought no session
            // to end.
            ASSERT_EQ(response.set_cookies().size(), 1U);
            EXPECT_TRUE(response.set_cookies().front().starts_with("session=;"));
            EXPECT_NE(response.set_cookies().front().find("Max-Age=0"), std::string::npos);
        }
    }
}

TEST(Accounts, EachSignInIsItsOwnSession) {
    EchomillServer server;
    Browser laptop(server);
    ASSERT_TRUE(laptop.sign_up("two@example.com", "two devices"));
    Browser phone(server);
    ASSERT_TRUE(phone.sign_in("two@example.com", "two devices"));
    // Signing in twice to one account gives two different tokens, so ending one can't end the
    // other.
    EXPECT_NE(laptop.cookie("session"), phone.cookie("session"));

    EXPECT_EQ(laptop.get("/signout").status, 303);
    // The sign-in page redirects to "/" only for a live session, which makes it a probe for the
    // phone's.
    const Response still = phone.get("/signin");
    EXPECT_EQ(still.status, 303) << "the phone's session outlives the laptop's";
    EXPECT_EQ(still.header("Location"), "/");
    const Response gone = laptop.get("/");
    EXPECT_EQ(gone.header("Location"), "/signin");
}

TEST(Accounts, OnlyTheFirstSessionCookieCounts) {
    EchomillServer server;
    Browser browser(server);
    ASSERT_TRUE(browser.sign_up("first@example.com", "cookie jar"));
    const std::string live = "session=" + *browser.cookie("session");

    struct Case {
        std::string cookie;
        bool signed_in;
    };

    // The first cookie named exactly "session" decides. A bogus or empty one in front hides the
    // live one behind it, a cookie of another name is passed over, and "Session" with a capital
    // doesn't match.
    const std::vector<Case> cases = {
        {live, true},
        {live + "; session=bogus", true},
        {"theme=dark; " + live, true},
        {"session=bogus; " + live, false},
        {"session=; " + live, false},
        {"session=" + std::string(64, '0'), false},
        {"Session=" + browser.cookie("session").value(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        // The two pages answer in opposite ways: with a session /signin redirects and "/" is
        // shown, without one it is the reverse.
        const Response signin = server.get("/signin", {{"Cookie", c.cookie}});
        const Response home = server.get("/", {{"Cookie", c.cookie}});
        if (c.signed_in) {
            EXPECT_EQ(signin.status, 303) << signin;
            EXPECT_EQ(signin.header("Location"), "/");
            expectPastTheGuard(home);
        } else {
            EXPECT_TRUE(isPage(signin)) << signin;
            EXPECT_EQ(home.status, 303) << home;
            EXPECT_EQ(home.header("Location"), "/signin");
        }
    }
    // Two Cookie header fields: the first field's cookie is the first cookie.
    const Response two_fields =
        server.request({.method = "GET",
                        .target = "/signin",
                        .headers = {{"Cookie", live}, {"Cookie", "session=bogus"}},
                        .body = {}});
    // Headers keeps both fields and SerializeRequest writes them in order, so the live cookie
    // arrives first and the bogus one is ignored.
    EXPECT_EQ(two_fields.status, 303) << two_fields;
}

TEST(Accounts, EveryUnclaimedPathIsGuarded) {
    EchomillServer server;
    // Includes paths that have no page of their own; they too lead to the sign-in page instead of
    // a 404.
    for (const char* target :
         {"/", "/favicon.ico", "/episodes/new", "/settings", "/robots.txt", "/rss/"}) {
        SCOPED_TRACE(target);
        const Response response = server.get(target);
        EXPECT_EQ(response.status, 303) << response;
        EXPECT_EQ(response.header("Location"), "/signin");
    }
    Browser browser(server);
    ASSERT_TRUE(browser.sign_up("fav@example.com", "icon maker"));
    // Once signed in, the same path shows the dashboard, which is what answers for paths nothing
    // else claims.
    expectPastTheGuard(browser.get("/favicon.ico"));
}

TEST(Accounts, SessionsEndWithTheProcess) {
    EchomillServer server;
    Browser browser(server);
    ASSERT_TRUE(browser.sign_up("restart@example.com", "forgetful"));
    ASSERT_TRUE(server.restart());

    // The browser still sends its old cookie, but the restarted server no longer knows the token.
    const Response home = browser.get("/");
    EXPECT_EQ(home.status, 303) << home;
    EXPECT_EQ(home.header("Location"), "/signin");
    // The stale cookie must not count here either; if it did, "/" and /signin would redirect to
    // each other without end.
    EXPECT_TRUE(isPage(browser.get("/signin")));
    // The account itself is kept.
    EXPECT_TRUE(browser.sign_in("restart@example.com", "forgetful"));
}

TEST(Accounts, SimultaneousSignUpsWithOneEmailMakeOneAccount) {
    EchomillServer server;
    constexpr int kTries = 6;
    std::vector<std::future<Response>> tries;
    for (int i = 0; i < kTries; ++i) {
        // The async policy gives each attempt its own thread; a deferred one would run only at
        // get, one after another. The index is copied because the loop goes on changing it. The
        // server is captured by reference and outlives the futures, which are declared after it.
        tries.push_back(std::async(std::launch::async, [&server, i] {
            return server.post("/signup",
                               FormBody({{"email", "race@example.com"},
                                         {"password", "password " + std::to_string(i)}}));
        }));
    }
    int created = 0;
    int refused = 0;
    for (auto& attempt : tries) {
        const Response response = attempt.get();
        // An answer that is neither the redirect nor the duplicate message adds to neither count,
        // so a raw database error would make the totals fall short.
        created += response.status == 303 ? 1 : 0;
        refused += flash(response.body) == "A user with that email already exists." ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
    // Of the six attempts one wins and the other five must all get the ordinary message for a
    // taken address.
    EXPECT_EQ(refused, kTries - 1);
    TestDb db(server.db_path());
    // Checks the table as well, in case two rows were written although only one attempt reported
    // success.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM users"), "1");
}

} // namespace
} // namespace itest
