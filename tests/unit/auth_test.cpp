// Sign-up, sign-in and sign-out as a browser sees them: pages, messages,
// cookies and redirects, over a real store on a temporary file.
#include "handler/auth.hpp"

#include "handler/password.hpp"
#include "http/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Pages reduced to their name and the flash text, so tests read the message.
const assets::Asset kPages[] = {
    {"template/signin.html", "signin page [{{Error}}]"},
    {"template/signup.html", "signup page [{{Error}}]"},
};

// Percent-encodes each byte that is not an ASCII letter or digit, so '&', '=' or a NUL inside a
// field cannot split or end the form body: '@' (0x40) becomes "%40", and a NUL becomes "%00".
std::string formEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes from 0x80 up: 0xC3 must give the indexes 12 and 3,
    // "%C3". As a negative char its shift would index outside kHex.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Calls the handler's methods directly, with no server or router between. The handler shares
// store_ and sessions_ with the fixture, so a test can check in them what a response claims.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in separate
        // directories.
        dir_ = fs::temp_directory_path() /
               ("auth_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would bring its accounts along,
        // and sign-ups would then meet addresses already in use.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto store = store::Store::New((dir_ / "test.db").string());
        // A failed ASSERT here ends SetUp, and the test body is skipped, so tests may dereference
        // store_, tpl_ and auth_ unchecked.
        ASSERT_TRUE(store) << store.error().message;
        store_ = std::move(*store);
        auto tpl = handler::Templates::Parse(kPages);
        ASSERT_TRUE(tpl) << tpl.error().message;
        tpl_.emplace(std::move(*tpl));
        auth_.emplace(*store_, sessions_, *tpl_);
    }

    // Goes in reverse of SetUp: first the handler built on the store, then the store with its
    // database file, and last the directory that holds the file. After a SetUp that stopped early
    // the resets find nothing to do.
    void TearDown() override {
        auth_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    using Serve = void (handler::AuthHandler::*)(http::ResponseWriter&, http::Request&);

    // Builds one request, passes it to the given method and returns what was recorded. A query in
    // the path is split off as a server would do it: "/signin?email=a" gives the path "/signin"
    // and the raw query "email=a", while the target keeps the whole text.
    http::ResponseRecorder send(Serve serve,
                                std::string method,
                                std::string path,
                                std::string body = "",
                                const std::string& cookie = "") {
        // The request holds just a pointer to its body, so the body lives in the fixture. Each
        // call replaces the one before.
        body_.emplace(std::move(body));
        http::Request r;
        r.method = std::move(method);
        // Must come before the path is cut at '?' below, or the target would lose its query.
        r.target = path;
        if (auto q = path.find('?'); q != std::string::npos) {
            r.raw_query = path.substr(q + 1);
            path.resize(q);
        }
        r.path = path;
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        // Without a cookie the header is left out altogether, which is not the same request as one
        // with an empty Cookie header.
        if (!cookie.empty()) {
            r.headers.set("Cookie", cookie);
        }
        r.body = &*body_;
        http::ResponseRecorder w;
        ((*auth_).*serve)(w, r);
        return w;
    }

    // The path follows from the method pointer: sign-up posts to "/signup", anything else to
    // "/signin". Both fields go through formEncode, so a test may pass raw bytes.
    http::ResponseRecorder post(Serve serve, std::string_view email, std::string_view password) {
        return send(serve,
                    "POST",
                    serve == &handler::AuthHandler::ServeSignup ? "/signup" : "/signin",
                    "email=" + formEncode(email) + "&password=" + formEncode(password));
    }

    // The token of a "session=<token>; ..." Set-Cookie, checked for its form.
    static std::string sessionToken(const http::ResponseRecorder& w) {
        // The match results point into this string, so it needs a name and must outlive m.
        std::string cookie(w.sent_header().get("Set-Cookie"));
        std::smatch m;
        static const std::regex kForm("^session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax$");
        // EXPECT, because ASSERT works only in functions returning void. On a mismatch the test is
        // marked failed and the caller gets an empty token.
        EXPECT_TRUE(std::regex_match(cookie, m, kForm)) << cookie;
        return m.empty() ? std::string() : m[1].str();
    }

    // Members are destroyed in reverse order, so auth_ stands after the store, sessions and
    // templates it is built from. The optionals let SetUp build their values late and let a test
    // put another handler in place with emplace.
    fs::path dir_;
    std::unique_ptr<store::Store> store_;
    handler::SessionStore sessions_;
    std::optional<handler::Templates> tpl_;
    std::optional<handler::AuthHandler> auth_;
    std::optional<http::StringBody> body_;
};

constexpr auto kSignup = &handler::AuthHandler::ServeSignup;
constexpr auto kSignin = &handler::AuthHandler::ServeSignin;
constexpr auto kSignout = &handler::AuthHandler::ServeSignout;

// The empty brackets show that the message's placeholder is replaced by nothing, not left in the
// page.
TEST_F(AuthTest, GetShowsThePagesWithoutMessage) {
    auto up = send(kSignup, "GET", "/signup");
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.body, "signup page []");
    EXPECT_EQ(up.sent_header().get("Content-Type"), "text/html; charset=utf-8");
    auto in = send(kSignin, "GET", "/signin");
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.body, "signin page []");
}

// The body carries credentials, yet neither handler acts on them under these methods. A recorder's
// status stays 0 until something is written, while code() gives the 200 a client would see.
TEST_F(AuthTest, OtherMethodsGetAnEmpty200) {
    for (const char* method : {"PUT", "DELETE", "HEAD", "PATCH"}) {
        for (Serve serve : {kSignup, kSignin}) {
            auto w = send(serve, method, "/x", "email=a&password=b");
            EXPECT_EQ(w.status, 0) << method; // nothing written at all
            EXPECT_EQ(w.code(), 200) << method;
            EXPECT_TRUE(w.body.empty()) << method;
        }
    }
}

// The cookie's token already leads to the new user's ID, so signing up also signs in. "$2a$10$"
// marks a bcrypt hash of cost 10; its 7 characters, 22 of salt and 31 of digest make the 60.
TEST_F(AuthTest, SignupCreatesAccountAndSession) {
    auto w = post(kSignup, "host@example.com", "s3cret pass");
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.sent_header().get("Location"), "/");
    std::string token = sessionToken(w);
    auto user = store_->UserByEmail("host@example.com");
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->PasswordHash.starts_with("$2a$10$"));
    EXPECT_EQ(user->PasswordHash.size(), 60u);
    EXPECT_EQ(sessions_.Get(token), user->ID);
}

TEST_F(AuthTest, SignupFailuresReshowThePageWithTheirMessage) {
    // Takes the address that the "email exists" case tries again.
    ASSERT_EQ(post(kSignup, "taken@example.com", "password").status, 303);

    struct Case {
        const char* name;
        std::string email;
        std::string password;
        std::string message;
    };

    // The strings with a NUL give their length, 8 + 1 + 1 = 10, since a plain literal would end at
    // the NUL. "@example.com" has 12 bytes, so 243 letters before it make 255, one over the cap.
    // The 4,097-byte password gets the message of its cap, while the 73-byte one passes that cap
    // and fails later, as bcrypt takes 72 bytes.
    const Case cases[] = {
        {"empty email", "", "password", "Email and password are required."},
        {"empty password", "x@example.com", "", "Email and password are required."},
        {"73-byte password", "x@example.com", std::string(73, 'p'), "Internal error."},
        {"NUL in password", "x@example.com", std::string("password\0b", 10), "Internal error."},
        {"email exists",
         "taken@example.com",
         "other password",
         "A user with that email already exists."},
        // Characters, not bytes: seven two-byte letters are too few, eight are enough.
        {"seven characters",
         "x@example.com",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "Password must be at least 8 characters."},
        {"seven bytes", "x@example.com", "1234567", "Password must be at least 8 characters."},
        // Typed text is capped before anything is stored; the address over
        // its cap is not shown again.
        {"255-byte email",
         std::string(243, 'x') + "@example.com",
         "password",
         "Email must be at most 254 bytes."},
        {"4097-byte password",
         "x@example.com",
         std::string(4097, 'p'),
         "Password must be at most 4 KiB (4,096 bytes)."},
    };
    for (const auto& c : cases) {
        auto w = post(kSignup, c.email, c.password);
        EXPECT_EQ(w.status, 200) << c.name;
        EXPECT_EQ(w.body, "signup page [" + c.message + "]") << c.name;
        EXPECT_FALSE(w.sent_header().has("Set-Cookie")) << c.name;
    }
    // Six of the cases use this address, so one lookup shows that none of them left an account
    // behind.
    EXPECT_FALSE(store_->UserByEmail("x@example.com"));
    std::string eight;
    for (int i = 0; i < 8; ++i) {
        eight += "\xC3\xA9";
    }
    EXPECT_EQ(post(kSignup, "eight@example.com", eight).status, 303);
    EXPECT_FALSE(store_->UserByEmail(std::string(243, 'x') + "@example.com"));
    // 242 + 12 = 254 bytes, the longest address accepted.
    EXPECT_EQ(post(kSignup, std::string(242, 'x') + "@example.com", "password").status, 303);
}

// A database on a disk down to its kept room takes no new account: the last
// of it stays for what is already stored.
TEST_F(AuthTest, SignupOnADiskDownToItsKeptRoomIs507AndStoresNothing) {
    // Stands in for the real file system: 1 GiB in size with 4,096 bytes free, whatever the
    // machine running the test has.
    const auto full = [](const fs::path&) {
        return std::optional(handler::FileSystemRoom{.size = 1ULL << 30, .available = 4096});
    };
    // Replaces the handler from SetUp but keeps its store and sessions, so the lookup below sees
    // what this handler would have stored.
    auth_.emplace(*store_, sessions_, *tpl_, false, handler::DiskReserve(dir_ / "test.db", full));
    auto w = post(kSignup, "late@example.com", "s3cret pass");
    EXPECT_EQ(w.status, 507);
    EXPECT_EQ(w.body, "signup page [Not enough disk space to save the changes.]");
    EXPECT_FALSE(w.sent_header().has("Set-Cookie"));
    EXPECT_FALSE(store_->UserByEmail("late@example.com"));

    const auto roomy = [](const fs::path&) {
        return std::optional(handler::FileSystemRoom{.size = 1ULL << 30, .available = 1ULL << 29});
    };
    // Half of the disk is free now. The same address is used on purpose: had the refused try
    // stored it, this one would show "already exists" instead of redirecting.
    auth_.emplace(*store_, sessions_, *tpl_, false, handler::DiskReserve(dir_ / "test.db", roomy));
    EXPECT_EQ(post(kSignup, "late@example.com", "s3cret pass").status, 303);
}

// Accounts made before the length rule keep signing in with what they have.
TEST_F(AuthTest, SignInTakesAnOlderShortPassword) {
    // Sign-up would refuse two characters, so the account is written straight to the store with a
    // real hash.
    auto hash = handler::HashPassword("pw");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(store_->CreateUser("old@example.com", *hash));
    auto w = post(kSignin, "old@example.com", "pw");
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.sent_header().get("Location"), "/");
}

// The second sign-up differs in one capital letter and still redirects, where a repeated address
// would get the page with its message.
TEST_F(AuthTest, EmailsDifferingInCaseAreDifferentAccounts) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);
    EXPECT_EQ(post(kSignup, "Host@example.com", "password").status, 303);
}

TEST_F(AuthTest, SignInWith72BytePassword) {
    const std::string password(72, 'k');
    ASSERT_EQ(post(kSignup, "long@example.com", password).status, 303);
    auto w = post(kSignin, "long@example.com", password);
    EXPECT_EQ(w.status, 303);
    // Called for the check of the cookie's form; the token itself is not needed.
    sessionToken(w);
    // Only its first 72 bytes would reach bcrypt: a longer one must not pass.
    EXPECT_EQ(post(kSignin, "long@example.com", password + "x").status, 200);
}

// A second sign-in leaves the first session valid, so one account can be signed in from two
// browsers.
TEST_F(AuthTest, SignInGivesAFreshSessionEachTime) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);
    auto first = post(kSignin, "host@example.com", "password");
    auto second = post(kSignin, "host@example.com", "password");
    ASSERT_EQ(first.status, 303);
    ASSERT_EQ(second.status, 303);
    EXPECT_EQ(first.sent_header().get("Location"), "/");
    std::string a = sessionToken(first);
    std::string b = sessionToken(second);
    EXPECT_NE(a, b);
    EXPECT_TRUE(sessions_.Get(a) && sessions_.Get(b));
}

// Known and unknown addresses get the same page, so the answer does not tell whether an account
// exists. "NUL suffix" has 8 + 1 + 4 = 13 bytes and would pass if the comparison stopped at the
// NUL.
TEST_F(AuthTest, SignInFailuresAllSayTheSame) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);

    struct Case {
        const char* name;
        std::string email;
        std::string password;
    };

    const Case cases[] = {
        {"wrong password", "host@example.com", "PW"},
        {"unknown email", "nobody@example.com", "password"},
        {"other case email", "HOST@example.com", "password"},
        {"empty fields", "", ""},
        {"NUL suffix", "host@example.com", std::string("password\0more", 13)},
    };
    for (const auto& c : cases) {
        auto w = post(kSignin, c.email, c.password);
        EXPECT_EQ(w.status, 200) << c.name;
        EXPECT_EQ(w.body, "signin page [Invalid email or password.]") << c.name;
        EXPECT_FALSE(w.sent_header().has("Set-Cookie")) << c.name;
    }
}

// Past the limit a try gets 429 and the page saying when to try again, even
// with the right password; once the wait is over it signs in.
TEST_F(AuthTest, SignInGuessingIsRefusedUntilItsWindowEnds) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    // The limiter reads its time from now, so the test moves the clock by assignment and waits for
    // nothing. The handler gets a bare pointer, so the limiter has to live through each request
    // sent here.
    handler::SigninLimiter limiter({}, {}, [&now] { return now; });
    auth_->Limiter = &limiter;
    // The clock stands still meanwhile, so the ten failures fall on start and the wait ends at
    // start + 900 seconds. The tenth still gets the ordinary page; the next try is the first one
    // refused.
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(post(kSignin, "host@example.com", "wrong").status, 200) << n;
    }

    struct Case {
        std::chrono::seconds after;
        const char* retry_after;
        const char* when;
    };

    // Retry-After is 900 minus the seconds passed: 13:30 is 810, which leaves 90. The page rounds
    // up to whole minutes, so 90 and 61 both read "2 minutes", and below 60 it counts seconds. One
    // of either is singular.
    const Case cases[] = {
        {std::chrono::seconds(0), "900", "15 minutes"},
        {std::chrono::seconds(13 * 60 + 30), "90", "2 minutes"},
        {std::chrono::seconds(13 * 60 + 59), "61", "2 minutes"},
        {std::chrono::seconds(14 * 60), "60", "1 minute"},
        {std::chrono::seconds(14 * 60 + 15), "45", "45 seconds"},
        {std::chrono::seconds(15 * 60 - 1), "1", "1 second"},
    };
    for (const Case& c : cases) {
        now = start + c.after;
        auto w = post(kSignin, "host@example.com", "password");
        EXPECT_EQ(w.status, 429) << c.when;
        EXPECT_EQ(w.sent_header().get("Retry-After"), c.retry_after) << c.when;
        EXPECT_EQ(w.body,
                  "signin page [Too many failed sign-ins. Try again in " + std::string(c.when) +
                      ".]");
        EXPECT_FALSE(w.sent_header().has("Set-Cookie")) << c.when;
    }
    // The window is over at exactly 15 minutes, and the refused tries in between have not made it
    // longer.
    now = start + std::chrono::minutes(15);
    EXPECT_EQ(post(kSignin, "host@example.com", "password").status, 303);
}

// The password equals the stored text and still fails, so that text is not compared as it stands.
// The user sees the ordinary message, not an internal error.
TEST_F(AuthTest, SignInWithAnUnusableStoredHashFails) {
    ASSERT_TRUE(store_->CreateUser("legacy@example.com", "not-a-hash"));
    auto w = post(kSignin, "legacy@example.com", "not-a-hash");
    EXPECT_EQ(w.body, "signin page [Invalid email or password.]");
}

TEST_F(AuthTest, CredentialsMayComeFromTheQuery) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);
    // The body is empty here; send passes the part after '?' as the raw query, and the handler has
    // to decode "%40" itself.
    auto w = send(kSignin, "POST", "/signin?email=host%40example.com&password=password");
    EXPECT_EQ(w.status, 303);
}

// Each round signs in again because the round before ended its session. The 303 makes the browser
// fetch "/signin" with GET whatever the method was. Max-Age=0 drops the cookie, and its Path has
// to equal the one set at sign-in, or the browser would take it for another cookie.
TEST_F(AuthTest, SignoutEndsTheSessionForEveryMethod) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);
    for (const char* method : {"GET", "POST", "DELETE"}) {
        auto in = post(kSignin, "host@example.com", "password");
        std::string token = sessionToken(in);
        auto w = send(kSignout, method, "/signout", "", "session=" + token);
        EXPECT_EQ(w.status, 303) << method;
        EXPECT_EQ(w.sent_header().get("Location"), "/signin") << method;
        EXPECT_EQ(w.sent_header().get("Set-Cookie"), "session=; Path=/; Max-Age=0") << method;
        EXPECT_EQ(sessions_.Get(token), std::nullopt) << method;
    }
}

// With no session to end, the answer is the same as after a real sign-out.
TEST_F(AuthTest, SignoutWithoutCookieStillClearsAndRedirects) {
    auto w = send(kSignout, "GET", "/signout");
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.sent_header().get("Location"), "/signin");
    EXPECT_EQ(w.sent_header().get("Set-Cookie"), "session=; Path=/; Max-Age=0");
}

// Two cookies of one name can arrive in a single header. The first one counts, and the session of
// the second stays usable.
TEST_F(AuthTest, SignoutEndsOnlyTheFirstCookiesSession) {
    ASSERT_EQ(post(kSignup, "host@example.com", "password").status, 303);
    std::string a = sessionToken(post(kSignin, "host@example.com", "password"));
    std::string b = sessionToken(post(kSignin, "host@example.com", "password"));
    send(kSignout, "GET", "/signout", "", "session=" + a + "; session=" + b);
    EXPECT_EQ(sessions_.Get(a), std::nullopt);
    EXPECT_TRUE(sessions_.Get(b));
}

} // namespace
