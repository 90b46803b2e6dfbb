// The operator's side of an instance: who may sign up (ECHOMILL_SIGNUP), and
// the commands run beside the server on its database (invite,
// reset-password, users), whose links the running server takes at once.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace itest {
namespace {

// Tests look for these sentences word for word in the page, so a change of wording on the server's
// side has to be made here as well.
constexpr std::string_view kClosed = "Sign-up is closed. Existing accounts can sign in.";
constexpr std::string_view kInvitationNeeded =
    "Sign-up needs an invitation. Ask the operator of this server for an invitation link.";
constexpr std::string_view kInvitationInvalid =
    "This invitation link has been used, has expired or is not known. Ask the operator of this "
    "server for a new one.";
constexpr std::string_view kResetInvalid =
    "This link to set a new password has been used, has expired or is not known. Ask the "
    "operator of this server for a new one.";
constexpr std::string_view kResetDone =
    "Your password has been changed and every session of the account has been signed out.";
// Only the text in front of printed links, set through ECHOMILL_LINK. The tests cut it off and
// send the remaining path to the server they started, so nothing connects to this host.
constexpr std::string_view kLink = "https://podcasts.example.com";

// Searches the raw HTML, case and spacing included. An empty text is found in every body, so
// callers with an optional notice test for emptiness first.
bool has(const Response& response, std::string_view text) {
    return response.body.find(text) != std::string::npos;
}

// Matches the opening tag up to the quote after the action, so method has to come first, one space
// apart; attributes after the action are free to change.
bool hasForm(const Response& response, std::string_view action) {
    return has(response, "<form method=\"post\" action=\"" + std::string(action) + "\"");
}

ServerOptions withSignup(std::string_view mode) {
    return {.env = {{"ECHOMILL_SIGNUP", std::string(mode)}, {"ECHOMILL_LINK", std::string(kLink)}}};
}

// The link a command printed, less the address the operator configured.
std::string printedTarget(const CommandRun& run) {
    // These are EXPECT and not ASSERT because ASSERT can't be used in a function that returns a
    // value. They record the failure and run on, so the test below them decides again what to
    // return.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(kLink)) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    // Without this, output shorter than the address would make substr throw instead of leaving a
    // readable failure. Callers get an empty target.
    if (!run.out.starts_with(kLink) || !run.out.ends_with("\n")) {
        return {};
    }
    // Drops the 28 characters of the address and the newline: a 46-character output ending in
    // "/signup?invite=ab\n" leaves the 17 of "/signup?invite=ab".
    return run.out.substr(kLink.size(), run.out.size() - kLink.size() - 1);
}

// Takes what follows the first '=', so "/reset?token=ab" gives "ab". Without an '=' npos + 1 wraps
// to 0 and the whole target comes back, so the empty target of a failed command gives an empty
// token.
std::string tokenOf(std::string_view target) {
    return std::string(target.substr(target.find('=') + 1));
}

// Each call runs the command again and so makes another token. The pattern has to cover the whole
// target: 64 lower-case hex digits and nothing after them.
std::string invitation(const EchomillServer& server) {
    const std::string target = printedTarget(server.run_command({"invite"}));
    EXPECT_TRUE(std::regex_match(target, std::regex("/signup\\?invite=[0-9a-f]{64}"))) << target;
    return target;
}

// The account must exist already; for an unknown email the command exits with 1, which
// printedTarget reports before returning an empty target.
std::string resetLink(const EchomillServer& server, const std::string& email) {
    const std::string target = printedTarget(server.run_command({"reset-password", email}));
    EXPECT_TRUE(std::regex_match(target, std::regex("/reset\\?token=[0-9a-f]{64}"))) << target;
    return target;
}

// Opens the database file itself instead of asking the server, so it counts what was really
// stored. The fallback of -1 equals no count a test expects.
std::int64_t accounts(const EchomillServer& server) {
    TestDb db(server.db_path());
    return std::stoll(db.scalar("SELECT count(*) FROM users").value_or("-1"));
}

// Returns the response as it came, so that tests can examine refusals too. The password has ten
// characters, over the minimum of eight, so a refusal is never about the password.
Response signUp(Browser& browser, std::string_view email, std::string_view invite = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{"email", std::string(email)},
                                                               {"password", "analytical"}};
    // An empty token leaves the field out altogether, which is how the case of a missing
    // invitation is posted.
    if (!invite.empty()) {
        fields.emplace_back("invite", std::string(invite));
    }
    return browser.post_form("/signup", fields);
}

// A sign-in refused as a wrong password is, with no session.
bool signInRefused(const EchomillServer& server,
                   std::string_view email,
                   std::string_view password) {
    // A browser of its own starts without cookies, so a session cookie found afterwards could only
    // come from this attempt.
    Browser browser(server);
    const Response page = browser.post_form(
        "/signin", {{"email", std::string(email)}, {"password", std::string(password)}});
    return page.status == 200 && has(page, "Invalid email or password.") &&
           !browser.cookie("session");
}

TEST(SignupModes, EachModeOffersTheFormOrSaysWhyNot) {
    struct Case {
        const char* mode;
        bool form_offered;
        std::string_view notice; // the page's text in place of the form
    };

    const Case cases[] = {
        {"open", true, {}},
        {"invite", false, kInvitationNeeded},
        {"closed", false, kClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is read from the environment of the process, so each case needs its own server;
        // the account counts below also rely on starting from none.
        EchomillServer server(withSignup(c.mode));
        Browser browser(server);
        const Response page = browser.get("/signup");
        EXPECT_EQ(page.status, 200) << page;
        EXPECT_EQ(hasForm(page, "/signup"), c.form_offered) << page;
        if (!c.notice.empty()) {
            EXPECT_TRUE(has(page, c.notice)) << page;
        }
        // Posted even where the page offered no form: hiding the form is not enough, the server
        // has to refuse the request with 403 and store no account.
        const Response posted = signUp(browser, "ada@example.com");
        EXPECT_EQ(posted.status, c.form_offered ? 303 : 403) << posted;
        EXPECT_EQ(accounts(server), c.form_offered ? 1 : 0);
        if (!c.notice.empty()) {
            EXPECT_TRUE(has(posted, c.notice)) << posted;
            EXPECT_FALSE(browser.cookie("session"));
        }
    }
}

// The account has to be made while sign-up is open, so two servers run one after the other on the
// same database, the second one closed.
TEST(SignupModes, AClosedInstanceStillSignsInItsAccounts) {
    EchomillServer open(withSignup("open"));
    Browser first(open);
    ASSERT_TRUE(first.sign_up("ada@example.com", "analytical"));
    // Ends the first process before the second opens its database. The object stays in scope,
    // since its path is still needed below.
    open.stop();

    ServerOptions closed = withSignup("closed");
    // Without this entry the second server would not be on the first one's database, and there
    // would be no account to sign in to.
    closed.env.push_back({"ECHOMILL_DB", open.db_path().string()});
    EchomillServer server(closed);
    Browser browser(server);
    EXPECT_TRUE(browser.sign_in("ada@example.com", "analytical"));
    EXPECT_EQ(browser.get("/").status, 200);
}

TEST(SignupModes, AnUnknownModeStopsTheStartNamingIt) {
    // "invites" is one letter away from a valid mode, so this also shows that a near miss is not
    // taken for "invite".
    EchomillServer server({.env = {{"ECHOMILL_SIGNUP", "invites"}}, .expect_ready = false});
    EXPECT_FALSE(server.ready());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.log().find("ECHOMILL_SIGNUP: must be open, invite or closed, not: invites"),
              std::string::npos)
        << server.log();
}

TEST(Invitations, AnInvitationMadeBesideTheServerSignsUpOnceAtOnce) {
    EchomillServer server(withSignup("invite"));
    const std::string link = invitation(server);
    Browser browser(server);

    const Response page = browser.get(link);
    EXPECT_EQ(page.status, 200) << page;
    ASSERT_TRUE(hasForm(page, "/signup")) << page;
    // The page copies the token from the link into the form, which is how it reaches the server
    // again when the form is posted.
    EXPECT_TRUE(has(page, "name=\"invite\" value=\"" + tokenOf(link) + "\"")) << page;

    // A refused form keeps its invitation, and the refusal uses nothing up.
    const Response short_password = browser.post_form(
        "/signup",
        {{"email", "ada@example.com"}, {"password", "short"}, {"invite", tokenOf(link)}});
    // A bad password brings the form back with 200, whereas a bad invitation is refused with 403.
    // "short" has five characters and the minimum is eight.
    EXPECT_EQ(short_password.status, 200) << short_password;
    EXPECT_TRUE(has(short_password, "name=\"invite\" value=\"" + tokenOf(link) + "\""));

    // The same token again: this succeeds only if the refused attempt above did not mark it as
    // used.
    const Response signed_up = signUp(browser, "ada@example.com", tokenOf(link));
    EXPECT_EQ(signed_up.status, 303) << signed_up;
    EXPECT_EQ(signed_up.header("Location"), "/");
    // Proves the session, since a browser without one is sent from "/" to "/signin" with 303.
    EXPECT_EQ(browser.get("/").status, 200);

    // The same link, used up, creates nothing more.
    Browser other(server);
    const Response again = other.get(link);
    EXPECT_TRUE(has(again, kInvitationInvalid)) << again;
    EXPECT_FALSE(hasForm(again, "/signup"));
    // A different email from the first, so that the refusal can come only from the used token and
    // not from a taken address.
    const Response reused = signUp(other, "grace@example.com", tokenOf(link));
    EXPECT_EQ(reused.status, 403) << reused;
    EXPECT_TRUE(has(reused, kInvitationInvalid)) << reused;
    EXPECT_EQ(accounts(server), 1);
}

TEST(Invitations, ATakenAddressLeavesTheInvitationUnused) {
    EchomillServer server(withSignup("invite"));
    Browser first(server);
    // This invitation is spent on the first account; the one under test is made afterwards.
    ASSERT_EQ(signUp(first, "ada@example.com", tokenOf(invitation(server))).status, 303);

    const std::string link = invitation(server);
    Browser second(server);
    const Response taken = signUp(second, "ada@example.com", tokenOf(link));
    EXPECT_TRUE(has(taken, "A user with that email already exists.")) << taken;
    // If the server marked the token as used before finding the address taken, this second post
    // would get 403.
    EXPECT_EQ(signUp(second, "grace@example.com", tokenOf(link)).status, 303);
    EXPECT_EQ(accounts(server), 2);
}

TEST(Invitations, ExpiredUnknownAndMissingTokensAreRefused) {
    EchomillServer server(withSignup("invite"));
    const std::string expired = tokenOf(invitation(server));
    {
        TestDb db(server.db_path());
        // No WHERE is needed, as the invitation just made is the only row. One second in the past
        // is enough to expire it, and the block closes this connection before the requests start.
        db.exec("UPDATE one_time_tokens SET expires_at = strftime('%s', 'now') - 1");
    }
    // Has the length and the digits of a real token, so it can't be turned away for its shape and
    // has to fail as one the server doesn't know.
    const std::string unknown(64, 'a');

    struct Case {
        const char* name;
        std::string token;
        std::string_view message;
    };

    // A missing token gets the notice that an invitation is needed, not the one about a bad link,
    // because that visitor never had a link.
    const Case cases[] = {
        {"expired", expired, kInvitationInvalid},
        {"unknown", unknown, kInvitationInvalid},
        {"missing", "", kInvitationNeeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Browser browser(server);
        // For the missing case this asks for "/signup?invite=" with an empty value, while the post
        // below has no such field; both must count as no invitation.
        const Response page = browser.get("/signup?invite=" + c.token);
        EXPECT_TRUE(has(page, c.message)) << page;
        const Response posted = signUp(browser, "ada@example.com", c.token);
        EXPECT_EQ(posted.status, 403) << posted;
        EXPECT_TRUE(has(posted, c.message)) << posted;
    }
    EXPECT_EQ(accounts(server), 0);
}

TEST(Invitations, OnlyTheTokensHashIsStored) {
    EchomillServer server(withSignup("invite"));
    const std::string token = tokenOf(invitation(server));
    TestDb db(server.db_path());
    // Reads as: made for an invitation, a hash 64 long, not equal to the token, not yet used. The
    // comparison is needed because the token is 64 long as well, so length alone would not tell
    // them apart. Comparing the full result also shows there is exactly one row.
    EXPECT_EQ(db.rows("SELECT purpose, length(token_hash), token_hash = '" + token +
                      "', used_at IS NULL FROM one_time_tokens"),
              (std::vector<std::vector<std::string>>{{"invite", "64", "0", "1"}}));
    // Valid for seven days from now, give or take the test's own run.
    const auto left = std::stoll(
        db.scalar("SELECT expires_at - strftime('%s', 'now') FROM one_time_tokens").value_or("0"));
    // Seven days are 604800 seconds, so anything above 604500 and up to 604800 passes. The upper
    // bound is exact because the time left can only shrink after the token was made.
    EXPECT_GT(left, 7 * 24 * 3600 - 300);
    EXPECT_LE(left, 7 * 24 * 3600);
    // Searches the bytes of the file too, so that a readable copy in some other table or column of
    // it would show.
    EXPECT_EQ(ReadFile(server.db_path()).find(token), std::string::npos);
}

TEST(PasswordReset, ALinkSetsANewPasswordAndSignsOutEverySession) {
    EchomillServer server(withSignup("open"));
    Browser owner(server);
    ASSERT_TRUE(owner.sign_up("ada@example.com", "analytical"));
    // A second session of the same account; the one opened next belongs to another account and
    // serves as the control that must survive the reset.
    Browser laptop(server);
    ASSERT_TRUE(laptop.sign_in("ada@example.com", "analytical"));
    Browser someone_else(server);
    ASSERT_TRUE(someone_else.sign_up("grace@example.com", "compilers"));

    const std::string link = resetLink(server, "ada@example.com");
    // This browser never signs in: holding the link is all it takes to set the password.
    Browser browser(server);
    const Response page = browser.get(link);
    EXPECT_EQ(page.status, 200) << page;
    ASSERT_TRUE(hasForm(page, "/reset")) << page;
    EXPECT_TRUE(has(page, "name=\"token\" value=\"" + tokenOf(link) + "\"")) << page;

    const Response short_password =
        browser.post_form("/reset", {{"token", tokenOf(link)}, {"password", "short"}});
    EXPECT_TRUE(has(short_password, "Password must be at least 8 characters.")) << short_password;
    // Still signed in: a refused form changes nothing.
    EXPECT_EQ(owner.get("/").status, 200);

    const Response done =
        browser.post_form("/reset", {{"token", tokenOf(link)}, {"password", "difference engine"}});
    EXPECT_EQ(done.status, 200) << done;
    EXPECT_TRUE(has(done, kResetDone)) << done;

    // Both sessions existed before the reset, and neither browser has done anything since to end
    // its own.
    for (Browser* signed_out : {&owner, &laptop}) {
        const Response away = signed_out->get("/");
        EXPECT_EQ(away.status, 303) << away;
        EXPECT_EQ(away.header("Location"), "/signin");
    }
    EXPECT_EQ(someone_else.get("/").status, 200) << "another account's session ended";

    Browser fresh(server);
    // The old password has to stop working as well as the new one start; a server that accepted
    // both would pass the second check alone.
    EXPECT_TRUE(signInRefused(server, "ada@example.com", "analytical"));
    EXPECT_TRUE(fresh.sign_in("ada@example.com", "difference engine"));

    // Used once, the link sets nothing more.
    const Response reused =
        browser.post_form("/reset", {{"token", tokenOf(link)}, {"password", "third password"}});
    EXPECT_EQ(reused.status, 403) << reused;
    EXPECT_TRUE(has(reused, kResetInvalid)) << reused;
    EXPECT_TRUE(has(browser.get(link), kResetInvalid));
    // The 403 alone would not prove that the password stayed as it was, so the third one is tried.
    EXPECT_TRUE(signInRefused(server, "ada@example.com", "third password"));
}

TEST(PasswordReset, AnExpiredLinkIsRefusedAndAnInvitationIsNoResetLink) {
    EchomillServer server(withSignup("invite"));
    Browser owner(server);
    ASSERT_EQ(signUp(owner, "ada@example.com", tokenOf(invitation(server))).status, 303);
    const std::string reset = tokenOf(resetLink(server, "ada@example.com"));
    // Left unused and unexpired, so the only ground for refusing it on the reset page is that it
    // was made for something else.
    const std::string invite = tokenOf(invitation(server));
    {
        TestDb db(server.db_path());
        // The table also holds two invitations by now, hence the filter on purpose. A reset link
        // lasts one day, 86400 seconds, with the same 300 seconds of slack as for invitations.
        const auto left = std::stoll(db.scalar("SELECT expires_at - strftime('%s', 'now') "
                                               "FROM one_time_tokens WHERE purpose = 'reset'")
                                         .value_or("0"));
        EXPECT_GT(left, 24 * 3600 - 300);
        EXPECT_LE(left, 24 * 3600);
        // Expires only the reset token; touching the invitation too would hide the reason it is
        // refused for.
        db.exec("UPDATE one_time_tokens SET expires_at = strftime('%s', 'now') - 1 "
                "WHERE purpose = 'reset'");
    }
    for (const std::string& token : {reset, invite}) {
        Browser browser(server);
        EXPECT_TRUE(has(browser.get("/reset?token=" + token), kResetInvalid));
        const Response posted =
            browser.post_form("/reset", {{"token", token}, {"password", "difference engine"}});
        EXPECT_EQ(posted.status, 403) << posted;
    }
    // The session and the old password both still work, so neither refused post changed the
    // account.
    EXPECT_EQ(owner.get("/").status, 200);
    EXPECT_TRUE(Browser(server).sign_in("ada@example.com", "analytical"));
}

TEST(Commands, UsersListsEachAccountOnAnAlignedLine) {
    EchomillServer server(withSignup("open"));
    Browser browser(server);
    ASSERT_TRUE(browser.sign_up("ada@example.com", "analytical"));
    {
        TestDb db(server.db_path());
        UserRow row;
        // The longest address in the listing, 24 characters; with the two spaces of the gap it
        // makes the first column 26 wide in the text expected below.
        row.email = "grace.hopper@example.com";
        row.podcast_slug = "compilers";
        const std::int64_t grace = db.insert_user(row);
        // Two episodes of 1000 and 234 bytes, which the listing has to add up to 1234.
        for (const char* size : {"1000", "234"}) {
            EpisodeRow episode;
            episode.user_id = grace;
            const std::int64_t id = db.insert_episode(episode);
            db.exec("UPDATE episodes SET audio_size = " + std::string(size) +
                    " WHERE id = " + std::to_string(id));
        }
    }
    const CommandRun run = server.run_command({"users"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Creation times differ from run to run, so only their shape is checked. The match covers the
    // whole output, and an extra line or a shifted column fails it.
    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    const std::regex listing("EMAIL                     SLUG       EPISODES  BYTES  CREATED\n"
                             "ada@example.com           -                 0      0  " +
                             time +
                             "\n"
                             "grace.hopper@example.com  compilers         2   1234  " +
                             time + "\n");
    EXPECT_TRUE(std::regex_match(run.out, listing)) << run.out;
}

TEST(Commands, ACommandWaitsOutAWriteInProgress) {
    EchomillServer server(withSignup("invite"));
    TestDb writer(server.db_path());
    // IMMEDIATE takes SQLite's write lock at once, and it is held until the COMMIT, so another
    // process can't write in the meantime.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO users (email, password_hash) VALUES ('ada@example.com', 'x')");
    // The write ends while the command waits for the file; it never fails
    // as busy, and the server takes the link it printed.
    std::thread ending([&writer] {
        // Commits from a second thread because run_command keeps this one busy until the command
        // has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.exec("COMMIT");
    });
    const CommandRun run = server.run_command({"invite"});
    // Joined before any check, so that the thread is done with the writer's connection and can't
    // be destroyed while still running.
    ending.join();
    EXPECT_EQ(run.status, 0) << run.err;
    Browser browser(server);
    // Signs up grace, since the write that was waited for has already taken ada's address.
    EXPECT_EQ(signUp(browser, "grace@example.com", tokenOf(printedTarget(run))).status, 303);
}

TEST(Commands, ACommandLineThatIsNoCommandGetsTheUsage) {
    EchomillServer server;

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };

    // Status 2 is for a command line that makes no sense, 1 for a proper command that can't be
    // carried out, here for want of the account.
    const Case cases[] = {
        {{"serve"}, 2, "usage: echomill"},
        {{"invite", "extra"}, 2, "usage: echomill"},
        {{"reset-password"}, 2, "usage: echomill"},
        {{"reset-password", "nobody@example.com"},
         1,
         "no account has the email nobody@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CommandRun run = server.run_command(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Errors go to the error stream only, so whatever reads a link from the output never gets
        // a message in its place.
        EXPECT_EQ(run.out, "");
    }
    // The server it ran beside still serves.
    EXPECT_EQ(server.get("/signin").status, 200);
}

} // namespace
} // namespace itest
