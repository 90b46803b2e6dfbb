// Guessing passwords through the sign-in form: past the limits the server
// answers 429 with Retry-After, and podcasters elsewhere still sign in.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace itest {
namespace {

// Each test runs its own server and posts the sign-in form as made-up clients, told apart by the
// address in X-Forwarded-For. Two limits are exercised apart: thirty failures from one address,
// and ten failures against one account. To reach one limit without touching the other, the first
// test changes the email on every guess and the second changes the address. A shared check then
// examines each refusal.
constexpr std::string_view kTooMany = "Too many failed sign-ins. Try again in 15 minutes.";

// A front on this machine that names each client in X-Forwarded-For.
class SigninLimitTest : public ::testing::Test {
protected:
    SigninLimitTest()
        : server_(ServerOptions{.env = {{"ECHOMILL_TRUSTED_PROXIES", "127.0.0.1"}}}) {}

    // A sign-in from `client` as the front passes it on.
    Response
    signIn(const std::string& client, const std::string& email, const std::string& password) {
        // A new browser for each call carries no cookies over, so attempts are linked only by
        // address and email.
        Browser browser(server_);
        return browser.request({.method = "POST",
                                .target = "/signin",
                                .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                            {"X-Forwarded-For", client}},
                                .body = FormBody({{"email", email}, {"password", password}})});
    }

    static void expectRefused(const Response& page) {
        EXPECT_EQ(page.status, 429) << page;
        const std::string retry_after(page.header("Retry-After"));
        ASSERT_FALSE(retry_after.empty()) << page;
        const int seconds = std::stoi(retry_after);
        // Whole seconds from 841 to 900 pass, which leaves the wait room to run down by up to 59
        // seconds before the answer is built.
        EXPECT_GT(seconds, 14 * 60) << retry_after;
        EXPECT_LE(seconds, 15 * 60) << retry_after;
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find(kTooMany), std::string::npos) << page.body;
        EXPECT_TRUE(page.set_cookies().empty());
    }

    EchomillServer server_;
};

TEST_F(SigninLimitTest, OneAddressGuessingIsRefusedAndAnotherStillSignsIn) {
    Browser ada(server_);
    ASSERT_TRUE(ada.sign_up("ada@example.com", "analytical engine"));

    // The emails run from guess0 to guess29, so no account gathers more than one failure. The
    // thirty-first attempt is the first refused.
    for (int n = 0; n < 30; ++n) {
        const Response page =
            signIn("198.51.100.7", "guess" + std::to_string(n) + "@example.com", "hunter2");
        ASSERT_EQ(page.status, 200) << n << page;
    }
    expectRefused(signIn("198.51.100.7", "someone@example.com", "hunter2"));
    // Refused before any password is looked at, even the right one; the
    // address typed is kept on the form.
    const Response refused = signIn("198.51.100.7", "ada@example.com", "analytical engine");
    expectRefused(refused);
    EXPECT_NE(refused.body.find("value=\"ada@example.com\""), std::string::npos) << refused.body;

    const Response elsewhere = signIn("203.0.113.5", "ada@example.com", "analytical engine");
    EXPECT_EQ(elsewhere.status, 303) << elsewhere;
    EXPECT_EQ(elsewhere.header("Location"), "/");
    EXPECT_FALSE(elsewhere.set_cookies().empty());
}

TEST_F(SigninLimitTest, OneAccountGuessedFromManyAddressesIsRefusedEverywhere) {
    Browser ada(server_);
    ASSERT_TRUE(ada.sign_up("ada@example.com", "analytical engine"));
    Browser bob(server_);
    ASSERT_TRUE(bob.sign_up("bob@example.com", "difference engine"));

    for (int n = 1; n <= 10; ++n) {
        const Response page = signIn("198.51.100." + std::to_string(n), "ada@example.com", "wrong");
        ASSERT_EQ(page.status, 200) << n << page;
    }
    expectRefused(signIn("203.0.113.5", "ada@example.com", "analytical engine"));
    // This address has one failure of its own from the loop, yet bob gets in: the block belongs to
    // ada's account.
    EXPECT_EQ(signIn("198.51.100.1", "bob@example.com", "difference engine").status, 303);
}

// A success before the limit clears the account's count.
TEST_F(SigninLimitTest, ASuccessfulSignInStartsTheCountAgain) {
    Browser ada(server_);
    ASSERT_TRUE(ada.sign_up("ada@example.com", "analytical engine"));
    // Two rounds of nine make eighteen failures, past the limit of ten, so the second round passes
    // only if the sign-in between them reset the count.
    for (int round = 0; round < 2; ++round) {
        for (int n = 1; n <= 9; ++n) {
            // Clients end in 1 to 9, then 11 to 19, so no address fails twice.
            const std::string client = "198.51.100." + std::to_string(round * 10 + n);
            ASSERT_EQ(signIn(client, "ada@example.com", "wrong").status, 200) << round << n;
        }
        EXPECT_EQ(signIn("203.0.113.5", "ada@example.com", "analytical engine").status, 303)
            << round;
    }
}

} // namespace
} // namespace itest
