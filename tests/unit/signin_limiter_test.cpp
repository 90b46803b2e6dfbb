// Sign-in guessing limits as a guesser meets them: which tries are refused,
// for how long, and under which address, on a clock the tests move.
#include "handler/signin_limiter.hpp"

#include "http/request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using namespace std::chrono_literals;
using handler::SigninLimiter;
using handler::SigninLimits;
using std::chrono::seconds;

// Where a try comes from: the connecting peer and the X-Forwarded-For it sent.
struct From {
    std::string peer;
    std::string forwarded_for;
};

// A request from `from`, with its peer address kept beside it.
class PeerRequest {
public:
    explicit PeerRequest(const From& from) {
        if (from.peer.find(':') == std::string::npos) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, from.peer.c_str(), &v4.sin_addr), 1) << from.peer;
            std::memcpy(&peer_, &v4, sizeof v4);
        } else {
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            EXPECT_EQ(::inet_pton(AF_INET6, from.peer.c_str(), &v6.sin6_addr), 1) << from.peer;
            std::memcpy(&peer_, &v6, sizeof v6);
        }
        request.peer_sockaddr = &peer_;
        if (!from.forwarded_for.empty()) {
            request.headers.add("X-Forwarded-For", from.forwarded_for);
        }
    }

    http::Request request;

private:
    sockaddr_storage peer_{};
};

struct Try {
    seconds at; // since the first try
    std::string email;
    From from;
    bool right_password = false;
};

// `count` failed tries at `at`; "{}" in the e-mail or the address becomes the
// try's number, so that each may name another account or client.
std::vector<Try> failures(int count, seconds at, const std::string& email, const From& from) {
    const auto numbered = [](std::string text, int n) {
        if (auto brace = text.find("{}"); brace != std::string::npos) {
            text.replace(brace, 2, std::to_string(n));
        }
        return text;
    };
    std::vector<Try> tries;
    for (int n = 1; n <= count; ++n) {
        tries.push_back({at,
                         numbered(email, n),
                         {numbered(from.peer, n), numbered(from.forwarded_for, n)},
                         false});
    }
    return tries;
}

// Thirty failed tries at once from `from`, each for another account.
std::vector<Try> spray(const From& from) {
    return failures(30, 0s, "guess{}@example.com", from);
}

std::vector<Try> operator+(std::vector<Try> a, const std::vector<Try>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Limiter : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
    std::chrono::steady_clock::time_point now_ = start_;

    [[nodiscard]] SigninLimiter limiter(SigninLimits limits = {}) {
        auto trusted = handler::stats::TrustedProxies::Parse("127.0.0.1");
        EXPECT_TRUE(trusted);
        return SigninLimiter(*trusted, limits, [this] { return now_; });
    }

    // The wait the limiter answers `t` with; nullopt when it is admitted.
    std::optional<seconds> attempt(SigninLimiter& limiter, const Try& t) {
        now_ = start_ + t.at;
        PeerRequest r(t.from);
        const handler::stats::IpAddress client = limiter.ClientOf(r.request);
        std::optional<seconds> wait = limiter.Admit(t.email, client);
        if (!wait && t.right_password) {
            limiter.Succeeded(t.email, client);
        }
        return wait;
    }
};

const From kAda{"203.0.113.7", ""};
const From kGuesser{"192.0.2.66", ""};

TEST_F(Limiter, RefusesPastEitherLimitUntilItsWindowEnds) {
    struct Case {
        const char* name;
        std::vector<Try> before; // each admitted
        Try probe;
        std::optional<seconds> refused_for; // nullopt: admitted
    };

    const Case cases[] = {
        {"ten failures for one account, from anywhere",
         failures(10, 0s, "ada@example.com", {"192.0.2.{}", ""}),
         {60s, "ada@example.com", kAda},
         14min},
        {"another account from the same addresses",
         failures(10, 0s, "ada@example.com", {"192.0.2.{}", ""}),
         {60s, "bob@example.com", {"192.0.2.1", ""}},
         std::nullopt},
        {"nine failures are not yet the limit",
         failures(9, 0s, "ada@example.com", kGuesser),
         {0s, "ada@example.com", kGuesser},
         std::nullopt},
        // Unknown addresses count as accounts do: the answer never tells which exist.
        {"thirty failures from one address, each for another account",
         spray(kGuesser),
         {90s, "ada@example.com", kGuesser},
         13min + 30s},
        {"another address after those thirty",
         spray(kGuesser),
         {0s, "ada@example.com", kAda},
         std::nullopt},
        {"a success forgets the account's failures",
         failures(9, 0s, "ada@example.com", {"192.0.2.{}", ""}) +
             std::vector<Try>{{1s, "ada@example.com", kAda, true}} +
             failures(9, 2s, "ada@example.com", {"198.51.100.{}", ""}),
         {3s, "ada@example.com", kGuesser},
         std::nullopt},
        {"the window's last second",
         failures(10, 0s, "ada@example.com", kGuesser),
         {15min - 1s, "ada@example.com", kAda},
         1s},
        {"the window passed",
         failures(10, 0s, "ada@example.com", kGuesser),
         {15min, "ada@example.com", kGuesser},
         std::nullopt},
        // The window opens with its first failure and does not move with later ones.
        {"failures spread over the window",
         failures(5, 0s, "ada@example.com", kGuesser) +
             failures(5, 10min, "ada@example.com", kGuesser),
         {12min, "ada@example.com", kAda},
         3min},
        {"a trusted front's client, by X-Forwarded-For",
         spray({"127.0.0.1", "198.51.100.9"}),
         {0s, "ada@example.com", {"127.0.0.1", "10.0.0.1, 198.51.100.9"}},
         15min},
        {"another client through the same front",
         spray({"127.0.0.1", "198.51.100.9"}),
         {0s, "ada@example.com", {"127.0.0.1", "198.51.100.10"}},
         std::nullopt},
        {"X-Forwarded-For from a peer nobody trusts",
         spray({"192.0.2.66", "198.51.100.{}"}),
         {0s, "ada@example.com", {"192.0.2.66", "203.0.113.1"}},
         15min},
        // A host picks any address of its /64.
        {"one IPv6 network",
         spray({"2001:db8:1:2::{}", ""}),
         {0s, "ada@example.com", {"2001:db8:1:2:ffff::1", ""}},
         15min},
        {"the next IPv6 network",
         spray({"2001:db8:1:2::{}", ""}),
         {0s, "ada@example.com", {"2001:db8:1:3::1", ""}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SigninLimiter tested = limiter();
        for (const Try& t : c.before) {
            ASSERT_EQ(attempt(tested, t), std::nullopt) << t.email << " from " << t.from.peer;
        }
        EXPECT_EQ(attempt(tested, c.probe), c.refused_for);
    }
}

// A refused try is not counted: waiting out the window is enough.
TEST_F(Limiter, RefusedTriesDoNotLengthenTheWait) {
    SigninLimiter tested = limiter();
    for (const Try& t : failures(10, 0s, "ada@example.com", kGuesser)) {
        ASSERT_EQ(attempt(tested, t), std::nullopt);
    }
    for (const Try& t : failures(100, 5min, "ada@example.com", kGuesser)) {
        ASSERT_EQ(attempt(tested, t), 10min);
    }
    EXPECT_EQ(attempt(tested, {15min, "ada@example.com", kGuesser}), std::nullopt);
}

// Tries still being checked count already: many at once cannot all get through.
TEST_F(Limiter, AnAdmittedTryCountsUntilItSucceeds) {
    SigninLimiter tested = limiter();
    const handler::stats::IpAddress client = tested.ClientOf(PeerRequest(kGuesser).request);
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(tested.Admit("ada@example.com", client), std::nullopt);
    }
    EXPECT_EQ(tested.Admit("ada@example.com", client), 15min);
    // A try the store could not answer is taken back.
    tested.Unchecked("ada@example.com", client);
    EXPECT_EQ(tested.Admit("ada@example.com", client), std::nullopt);
}

// Full tables drop the window that opened first, whatever was touched since.
TEST_F(Limiter, AFullTableForgetsTheOldestWindow) {
    SigninLimiter tested = limiter({.per_account = 1, .per_address = 100, .capacity = 2});
    ASSERT_EQ(attempt(tested, {0s, "a@example.com", kGuesser}), std::nullopt);
    ASSERT_EQ(attempt(tested, {1s, "b@example.com", kGuesser}), std::nullopt);
    ASSERT_EQ(attempt(tested, {2s, "a@example.com", kGuesser}), 15min - 2s);
    ASSERT_EQ(attempt(tested, {3s, "c@example.com", kGuesser}), std::nullopt);
    EXPECT_EQ(attempt(tested, {4s, "b@example.com", kAda}), 15min - 3s);
    EXPECT_EQ(attempt(tested, {4s, "c@example.com", kAda}), 15min - 1s);
    EXPECT_EQ(attempt(tested, {4s, "a@example.com", kGuesser}), std::nullopt);
}

} // namespace
