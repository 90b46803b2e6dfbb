// Session tokens, sessions kept past a restart, the session cookie's
// forms, and the two access guards.
#include "handler/session.hpp"

#include "http/cookie.hpp"
#include "http/recorder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool isLowerHexToken(const std::string& token) {
    return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SessionStore, TokensAre64LowerHexDigitsAndDiffer) {
    handler::SessionStore sessions;
    auto first = sessions.Create(1);
    auto second = sessions.Create(1);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(isLowerHexToken(*first)) << *first;
    EXPECT_TRUE(isLowerHexToken(*second)) << *second;
    EXPECT_NE(*first, *second);
}

TEST(SessionStore, GetFindsOnlyIssuedTokens) {
    handler::SessionStore sessions;
    auto token = sessions.Create(42);
    ASSERT_TRUE(token);
    EXPECT_EQ(sessions.Get(*token), 42);
    EXPECT_EQ(sessions.Get("never-issued"), std::nullopt);
    EXPECT_EQ(sessions.Get(""), std::nullopt);
    // A prefix of a live token is not that token.
    EXPECT_EQ(sessions.Get(std::string_view(*token).substr(0, 63)), std::nullopt);
}

TEST(SessionStore, DeletingOneOfTwoSessionsLeavesTheOther) {
    handler::SessionStore sessions;
    auto a = sessions.Create(7);
    auto b = sessions.Create(7);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(sessions.Delete(*a));
    EXPECT_EQ(sessions.Get(*a), std::nullopt);
    EXPECT_EQ(sessions.Get(*b), 7);
    // Forgetting what is not held is harmless.
    EXPECT_TRUE(sessions.Delete(*a));
    EXPECT_TRUE(sessions.Delete("unknown"));
    EXPECT_EQ(sessions.Get(*b), 7);
}

TEST(SessionStore, ConcurrentCreatesAllLand) {
    handler::SessionStore sessions;
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::vector<std::string>> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto token = sessions.Create(t);
                if (token) {
                    tokens[t].push_back(*token);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(tokens[t].size(), static_cast<std::size_t>(kEach));
        for (const auto& token : tokens[t]) {
            EXPECT_EQ(sessions.Get(token), t);
            distinct.insert(token);
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SessionCookie, SetCookieForms) {
    EXPECT_EQ(http::FormatSetCookie(handler::SessionCookie("abc123")),
              "session=abc123; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(http::FormatSetCookie(handler::ClearSessionCookie()), "session=; Path=/; Max-Age=0");
}

TEST(SessionCookie, AKeptSessionsCookieLastsThirtyDays) {
    EXPECT_EQ(http::FormatSetCookie(handler::KeptSessionCookie("abc123")),
              "session=abc123; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
    EXPECT_EQ(http::FormatSetCookie(handler::KeptSessionCookie("abc123", true)),
              "session=abc123; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
}

// A store in a temporary file of the test's own.
class StoreInTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("session_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        auto store = store::Store::New((dir_ / "test.db").string());
        ASSERT_TRUE(store) << store.error().message;
        store_ = std::move(*store);
    }

    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    std::unique_ptr<store::Store> store_;
};

// Kept sessions with a clock the test moves; a second SessionStore on the
// same file is the server after a restart.
class KeptSessions : public StoreInTempDir {
protected:
    [[nodiscard]] std::unique_ptr<handler::SessionStore> restarted() {
        auto sessions = std::make_unique<handler::SessionStore>(*store_, [this] { return now_; });
        EXPECT_TRUE(sessions->LoadKept());
        return sessions;
    }

    static constexpr std::int64_t kLife = handler::kKeptSessionLife.count();
    std::int64_t now_ = 1'800'000'000;
};

TEST_F(KeptSessions, OnlyKeptSessionsComeBackAfterARestart) {
    handler::SessionStore before(*store_, [this] { return now_; });
    auto kept = before.CreateKept(3);
    auto plain = before.Create(3);
    ASSERT_TRUE(kept && plain);
    EXPECT_EQ(before.Get(*kept), 3);
    const auto after = restarted();
    EXPECT_EQ(after->Get(*kept), 3);
    EXPECT_EQ(after->Get(*plain), std::nullopt);
    // The row holds the hash, never the token.
    auto rows = store_->LivePersistentSessions(now_);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().TokenHash, handler::KeptSessionHash(*kept));
    EXPECT_NE(rows->front().TokenHash, *kept);
    EXPECT_EQ(rows->front().ExpiresAt, now_ + kLife);
}

TEST_F(KeptSessions, ASessionEndsWhenItsThirtyDaysDoAndTheSweepRemovesIt) {
    handler::SessionStore sessions(*store_, [this] { return now_; });
    auto first = sessions.CreateKept(1);
    now_ += 10;
    auto second = sessions.CreateKept(1);
    ASSERT_TRUE(first && second);
    now_ += kLife - 11;
    EXPECT_EQ(sessions.Get(*first), 1) << "its last second";
    now_ += 1;
    EXPECT_EQ(sessions.Get(*first), std::nullopt);
    EXPECT_EQ(sessions.Get(*second), 1);
    auto swept = sessions.SweepExpired();
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 1);
    auto rows = store_->LivePersistentSessions(0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u) << "only the live one is left";
    // A start after both ended removes the other one too.
    now_ += 10;
    const auto after = restarted();
    EXPECT_EQ(after->Get(*second), std::nullopt);
    rows = store_->LivePersistentSessions(0);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST_F(KeptSessions, EndingSessionsReachesTheDatabase) {
    handler::SessionStore sessions(*store_, [this] { return now_; });
    auto mine = sessions.CreateKept(1);
    auto phone = sessions.CreateKept(1);
    auto laptop = sessions.Create(1);
    auto other_account = sessions.CreateKept(2);
    ASSERT_TRUE(mine && phone && laptop && other_account);

    ASSERT_TRUE(sessions.DeleteUserSessions(1, *mine));
    EXPECT_EQ(sessions.Get(*mine), 1);
    EXPECT_EQ(sessions.Get(*phone), std::nullopt);
    EXPECT_EQ(sessions.Get(*laptop), std::nullopt);
    EXPECT_EQ(sessions.Get(*other_account), 2);

    ASSERT_TRUE(sessions.Delete(*mine));
    EXPECT_EQ(sessions.Get(*mine), std::nullopt);
    const auto after = restarted();
    EXPECT_EQ(after->Get(*mine), std::nullopt);
    EXPECT_EQ(after->Get(*phone), std::nullopt);
    EXPECT_EQ(after->Get(*other_account), 2);
}

TEST_F(KeptSessions, ForgettingLeavesTheDatabaseToWhoeverEndedTheRows) {
    handler::SessionStore sessions(*store_, [this] { return now_; });
    auto mine = sessions.CreateKept(1);
    auto phone = sessions.CreateKept(1);
    ASSERT_TRUE(mine && phone);
    ASSERT_TRUE(store_->ChangePasswordHash(1, "new hash", handler::KeptSessionHash(*mine)));
    sessions.ForgetUserSessions(1, *mine);
    EXPECT_EQ(sessions.Get(*mine), 1);
    EXPECT_EQ(sessions.Get(*phone), std::nullopt);
    const auto after = restarted();
    EXPECT_EQ(after->Get(*mine), 1);
    EXPECT_EQ(after->Get(*phone), std::nullopt);
}

TEST(KeptSessionsWithoutAStore, AreRefusedAndNothingElseChanges) {
    handler::SessionStore sessions;
    EXPECT_FALSE(sessions.CreateKept(1));
    auto plain = sessions.Create(1);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(sessions.LoadKept());
    EXPECT_TRUE(sessions.DeleteUserSessions(1));
    EXPECT_EQ(sessions.Get(*plain), std::nullopt);
}

class Guards : public StoreInTempDir {
protected:
    void SetUp() override {
        StoreInTempDir::SetUp();
        guard_.emplace(*store_, sessions_);
        auto token = sessions_.Create(5);
        ASSERT_TRUE(token);
        live_ = *token;
    }

    void TearDown() override {
        guard_.reset();
        StoreInTempDir::TearDown();
    }

    // Runs `handler` wrapped by `wrap` for a request with the given Cookie
    // headers; returns the user ID that the inner handler saw (-1: not run).
    std::int64_t run(http::Handler (handler::AuthMiddleware::*wrap)(http::Handler),
                     const std::vector<std::string>& cookie_headers,
                     http::ResponseRecorder& w) {
        std::int64_t seen = -1;
        http::Handler inner = [&seen](http::ResponseWriter&, http::Request& r) {
            seen = handler::UserIDFromContext(r);
        };
        http::Handler wrapped = ((*guard_).*wrap)(inner);
        http::Request r;
        r.method = "GET";
        r.target = "/";
        r.path = "/";
        for (const auto& value : cookie_headers) {
            r.headers.add("Cookie", value);
        }
        wrapped(w, r);
        return seen;
    }

    handler::SessionStore sessions_;
    std::optional<handler::AuthMiddleware> guard_;
    std::string live_;
};

TEST_F(Guards, RequireAuthLetsOnlyLiveSessionsThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> cookies;
        bool passes;
    };

    const std::vector<Case> cases = {
        {"no cookie", {}, false},
        {"other cookie only", {"theme=dark"}, false},
        {"never issued", {"session=" + std::string(64, 'a')}, false},
        {"empty value", {"session="}, false},
        {"live", {"session=" + live_}, true},
        {"live among others", {"theme=dark; session=" + live_ + "; x=y"}, true},
        // The first "session" cookie decides, whatever follows it.
        {"live first", {"session=" + live_ + "; session=bogus"}, true},
        {"bogus first", {"session=bogus; session=" + live_}, false},
        {"bogus first, across headers", {"session=bogus", "session=" + live_}, false},
    };
    for (const auto& c : cases) {
        http::ResponseRecorder w;
        std::int64_t seen = run(&handler::AuthMiddleware::RequireAuth, c.cookies, w);
        if (c.passes) {
            EXPECT_EQ(seen, 5) << c.name;
            EXPECT_EQ(w.code(), 200) << c.name;
        } else {
            EXPECT_EQ(seen, -1) << c.name;
            EXPECT_EQ(w.status, 303) << c.name;
            EXPECT_EQ(w.sent_header().get("Location"), "/signin") << c.name;
        }
    }
}

TEST_F(Guards, RedirectIfAuthedSendsLiveSessionsHome) {
    struct Case {
        const char* name;
        std::vector<std::string> cookies;
        bool redirected;
    };

    const std::vector<Case> cases = {
        {"no cookie", {}, false},
        {"never issued", {"session=bogus"}, false},
        {"live", {"session=" + live_}, true},
        {"bogus first", {"session=bogus; session=" + live_}, false},
    };
    for (const auto& c : cases) {
        http::ResponseRecorder w;
        std::int64_t seen = run(&handler::AuthMiddleware::RedirectIfAuthed, c.cookies, w);
        if (c.redirected) {
            EXPECT_EQ(seen, -1) << c.name;
            EXPECT_EQ(w.status, 303) << c.name;
            EXPECT_EQ(w.sent_header().get("Location"), "/") << c.name;
        } else {
            // Passed on unchanged: the inner handler sees nobody signed in.
            EXPECT_EQ(seen, 0) << c.name;
            EXPECT_EQ(w.status, 0) << c.name;
        }
    }
}

TEST_F(Guards, SignedOutTokenNoLongerPasses) {
    ASSERT_TRUE(sessions_.Delete(live_));
    http::ResponseRecorder w;
    EXPECT_EQ(run(&handler::AuthMiddleware::RequireAuth, {"session=" + live_}, w), -1);
    EXPECT_EQ(w.status, 303);
}

} // namespace
