// "Keep me signed in": a session that outlives a restart, kept in the
// database only by a hash of its token, and ended by signing out, by "Sign
// out everywhere else", by a new password and by an operator's reset; a
// sign-in without it keeps today's cookie that a restart forgets.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace itest {
namespace {

// The tests in this fixture use this one account, so the number of rows in persistent_sessions is
// the number of its kept sessions.
constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kPassword = "analytical";
// It has no trailing slash, so cutting it off the front of a printed link leaves a target that
// begins with the path.
constexpr std::string_view kLink = "http://podcasts.example.com";

class KeptSessionTest : public ::testing::Test {
protected:
    // Signing up must not leave a kept session of its own: the tests count one row after one
    // ticked sign-in. A failed assertion here makes GoogleTest skip the test body.
    void SetUp() override {
        Browser owner(server_);
        ASSERT_TRUE(owner.sign_up(kEmail, kPassword));
    }

    // Signs `browser` in, with "Keep me signed in" ticked when `keep`; the
    // cookie the answer set.
    [[nodiscard]] std::string signIn(Browser& browser, bool keep) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"email", std::string(kEmail)}, {"password", std::string(kPassword)}};
        if (keep) {
            // An HTML form leaves an unticked checkbox out altogether, so the plain sign-in sends
            // no such field rather than an empty one.
            fields.emplace_back("remember", "on");
        }
        const Response answer = browser.post_form("/signin", fields);
        EXPECT_EQ(answer.status, 303) << answer;
        EXPECT_EQ(answer.header("Location"), "/");
        const std::vector<std::string> cookies = answer.set_cookies();
        EXPECT_EQ(cookies.size(), 1u) << answer;
        // Calling front() on an empty vector is undefined, and the size check before it does not
        // stop the function, so a missing cookie becomes an empty string.
        return cookies.empty() ? std::string() : cookies.front();
    }

    // The home page answers 200 with a live session and a 303 to /signin without one. The status
    // can tell them apart because the browser returns the redirect instead of following it.
    [[nodiscard]] static bool signedIn(Browser& browser) {
        const Response page = browser.get("/");
        return page.status == 200;
    }

    // Counts expired rows as well, so a row that is refused but not yet removed still shows. A
    // query without a value gives -1, which cannot be mistaken for an empty table.
    [[nodiscard]] std::int64_t keptRows() const {
        return std::stoll(TestDb(server_.db_path())
                              .scalar("SELECT count(*) FROM persistent_sessions")
                              .value_or("-1"));
    }

    EchomillServer server_{ServerOptions{.env = {{"ECHOMILL_LINK", std::string(kLink)}}}};
};

// Two browsers sign in, one with the box ticked and one without. Cookies and stored rows are
// compared first, then one restart separates the two sessions.
TEST_F(KeptSessionTest, AKeptSessionSurvivesARestartAndAPlainOneDoesNot) {
    Browser kept(server_);
    Browser plain(server_);
    const std::string kept_cookie = signIn(kept, true);
    const std::string plain_cookie = signIn(plain, false);

    const std::string token = CookieValue(kept_cookie);
    // regex_match must match the whole string, so the token is exactly 64 lowercase hex digits,
    // which is room for 32 bytes.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << kept_cookie;
    // Max-Age is in seconds: 30 days * 86400 = 2592000, the same span the stored row is checked
    // against below.
    EXPECT_EQ(kept_cookie,
              "session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
    // Without the box: today's cookie, which the browser drops when it closes.
    EXPECT_EQ(plain_cookie,
              "session=" + CookieValue(plain_cookie) + "; Path=/; HttpOnly; SameSite=Lax");

    // The database holds a hash only: a copy of it signs nobody in.
    TestDb db(server_.db_path());
    // expires_at holds Unix seconds, so subtracting the present time gives the seconds the session
    // still has.
    const auto rows = db.rows("SELECT token_hash, expires_at - CAST(strftime('%s', 'now') AS "
                              "INTEGER) FROM persistent_sessions");
    // Two sign-ins but one row: the plain session is not stored. The check is fatal because
    // rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0], token);
    // Token and hash are both 64 characters long, so the length alone would not show that the
    // token had been hashed; the inequality above does that.
    EXPECT_EQ(rows[0][0].size(), 64u);
    // The minute of slack covers the time between sign-in and query: 2591940 to 2592060 seconds
    // pass.
    EXPECT_NEAR(std::stoll(rows[0][1]), 30 * 24 * 3600, 60) << "thirty days from the sign-in";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM persistent_sessions WHERE token_hash = '" +
                        CookieValue(plain_cookie) + "' OR token_hash = '" + token + "'"),
              "0");

    ASSERT_TRUE(server_.restart());
    EXPECT_TRUE(signedIn(kept)) << "the kept session survives the restart";
    EXPECT_EQ(kept.get("/account").status, 200);
    const Response away = plain.get("/");
    EXPECT_EQ(away.status, 303);
    EXPECT_EQ(away.header("Location"), "/signin") << "the plain one is gone, as before";
    // Signed in, the sign-in page sends the kept session home.
    EXPECT_EQ(kept.get("/signin").header("Location"), "/");
}

TEST_F(KeptSessionTest, SignOutEndsAKeptSessionForGood) {
    Browser kept(server_);
    // The token is taken out before signing out, because the answer to /signout makes the browser
    // drop its cookie.
    const std::string token = CookieValue(signIn(kept, true));
    ASSERT_EQ(keptRows(), 1);

    const Response out = kept.get("/signout");
    EXPECT_EQ(out.status, 303);
    // An empty value with Max-Age=0 deletes the cookie, and Path has to match the one it was set
    // with. Comparing whole vectors also rules out a second cookie.
    EXPECT_EQ(out.set_cookies(), std::vector<std::string>{"session=; Path=/; Max-Age=0"});
    EXPECT_EQ(keptRows(), 0);

    // A copy of the old cookie works neither now nor after a restart.
    Browser copy(server_);
    copy.set_cookie("session", token);
    EXPECT_FALSE(signedIn(copy));
    // The restart matters because a kept session is brought back from the database: a row left
    // behind would sign the copy in again.
    ASSERT_TRUE(server_.restart());
    EXPECT_FALSE(signedIn(copy));
}

// Each way of ending the other sessions, done from a second browser: the
// kept session ends at once and stays ended after a restart.
TEST_F(KeptSessionTest, EveryWayOfEndingSessionsEndsTheKeptOnes) {
    struct Case {
        std::string name;
        // Done with `acting`, signed in without the box; whether `acting`
        // stays signed in after it.
        std::function<void(const EchomillServer&, Browser& acting)> act;
        // False for the operator's reset, which ends the acting session along with the others.
        bool acting_stays;
    };

    const std::vector<Case> cases = {
        {"sign out everywhere else",
         [](const EchomillServer&, Browser& acting) {
             const Response done = acting.post_form("/account/sessions", {});
             EXPECT_EQ(done.header("Location"), "/account?done=sessions") << done;
         },
         true},
        {"a new password",
         [](const EchomillServer&, Browser& acting) {
             // The new password equals the old one, so signIn keeps working with kPassword in the
             // rounds that follow.
             const Response done = acting.post_form("/account/password",
                                                    {{"current_password", std::string(kPassword)},
                                                     {"new_password", std::string(kPassword)}});
             EXPECT_EQ(done.header("Location"), "/account?done=password") << done;
         },
         true},
        {"echomill reset-password",
         [](const EchomillServer& server, Browser&) {
             const CommandRun run = server.run_command({"reset-password", std::string(kEmail)});
             // A fatal assertion inside a lambda leaves just the lambda; the loop that called it
             // goes on with its own checks.
             ASSERT_EQ(run.status, 0) << run.err;
             ASSERT_TRUE(run.out.starts_with(kLink)) << run.out;
             // Cuts the link off the front and the final newline off the end. From
             // "/reset?token=ab" and a newline, 16 characters, the first 15 remain.
             const std::string target =
                 run.out.substr(kLink.size(), run.out.size() - kLink.size() - 1);
             // This browser has no session: the token from the command is enough to set a
             // password.
             Browser anyone(server);
             // The token is what follows the first '='. Without one, find gives npos, adding 1
             // wraps to 0, and the whole target would be sent.
             const Response done = anyone.post_form("/reset",
                                                    {{"token", target.substr(target.find('=') + 1)},
                                                     {"password", std::string(kPassword)}});
             EXPECT_EQ(done.status, 200) << done;
             EXPECT_NE(done.body.find("every session of the account has been signed out"),
                       std::string::npos)
                 << done;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Browser phone(server_);
        Browser tablet(server_);
        Browser laptop(server_);
        (void)signIn(phone, true);
        (void)signIn(tablet, true);
        (void)signIn(laptop, false);
        // Without this, the checks for ended sessions below could pass on browsers that had not
        // been signed in at all.
        ASSERT_TRUE(signedIn(phone) && signedIn(tablet) && signedIn(laptop));

        c.act(server_, laptop);
        EXPECT_FALSE(signedIn(phone));
        EXPECT_FALSE(signedIn(tablet));
        EXPECT_EQ(signedIn(laptop), c.acting_stays);
        // Zero holds even where the laptop stays signed in, since its session was begun without
        // the box and has no row.
        EXPECT_EQ(keptRows(), 0) << "nothing of them is left to come back";

        // The laptop is left out after this restart, because its plain session is forgotten in any
        // case.
        ASSERT_TRUE(server_.restart());
        EXPECT_FALSE(signedIn(phone));
        EXPECT_FALSE(signedIn(tablet));
    }
}

// Here the acting session is a kept one itself, so its row must survive both changes while the
// phone's is removed.
TEST_F(KeptSessionTest, TheActingKeptSessionStaysThroughItsOwnChanges) {
    Browser phone(server_);
    Browser laptop(server_);
    (void)signIn(phone, true);
    (void)signIn(laptop, true);

    EXPECT_EQ(laptop.post_form("/account/sessions", {}).status, 303);
    EXPECT_EQ(laptop
                  .post_form("/account/password",
                             {{"current_password", std::string(kPassword)},
                              {"new_password", std::string(kPassword)}})
                  .status,
              303);
    // One row is left of two; the restart then shows whose it is.
    EXPECT_EQ(keptRows(), 1);
    ASSERT_TRUE(server_.restart());
    EXPECT_TRUE(signedIn(laptop)) << "this session stays, kept as it was";
    EXPECT_FALSE(signedIn(phone));
}

TEST_F(KeptSessionTest, ExpiredKeptSessionsAreRefusedAndRemoved) {
    Browser kept(server_);
    (void)signIn(kept, true);
    // This sign-in has to come second: the update below picks the row to expire by the smallest
    // rowid, which is that of the earlier one.
    Browser other(server_);
    (void)signIn(other, true);
    // The first one's thirty days are over; the other's are not.
    TestDb(server_.db_path())
        .exec("UPDATE persistent_sessions SET expires_at = CAST(strftime('%s', 'now') AS "
              "INTEGER) - 1 WHERE rowid = (SELECT min(rowid) FROM persistent_sessions)");

    // The restart makes the server go by the stored expiry, which was changed behind its back
    // while it ran.
    ASSERT_TRUE(server_.restart());
    EXPECT_FALSE(signedIn(kept));
    EXPECT_TRUE(signedIn(other));
    EXPECT_EQ(keptRows(), 1) << "the expired row was removed at the start";
}

TEST_F(KeptSessionTest, ADeletedAccountLeavesNoKeptSession) {
    Browser kept(server_);
    (void)signIn(kept, true);
    Browser acting(server_);
    (void)signIn(acting, false);
    // The account is deleted from a plain session, so the one row that must go belongs to the
    // other browser.
    const Response gone = acting.post_form(
        "/account/delete", {{"password", std::string(kPassword)}, {"confirm", "DELETE"}});
    EXPECT_EQ(gone.status, 200) << gone;
    EXPECT_EQ(keptRows(), 0);
    EXPECT_FALSE(signedIn(kept));
}

TEST_F(KeptSessionTest, ARefusedSignInKeepsTheBoxAsItWas) {
    Browser browser(server_);
    const Response ticked = browser.post_form(
        "/signin", {{"email", std::string(kEmail)}, {"password", "wrong"}, {"remember", "on"}});
    // The pattern runs up to the closing bracket, so the ticked and the unticked form of the tag
    // cannot both match the same box.
    EXPECT_NE(ticked.body.find("name=\"remember\" aria-describedby=\"remember_hint\" checked>"),
              std::string::npos)
        << ticked;
    const Response unticked =
        browser.post_form("/signin", {{"email", std::string(kEmail)}, {"password", "wrong"}});
    EXPECT_NE(unticked.body.find("name=\"remember\" aria-describedby=\"remember_hint\">"),
              std::string::npos)
        << unticked;
    // Asking to be kept signed in with a wrong password must not create a row.
    EXPECT_EQ(keptRows(), 0);
}

} // namespace
} // namespace itest
