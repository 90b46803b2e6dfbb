// Sign-in state: the in-memory map from session token to user ID, the
// sessions kept past a restart ("Keep me signed in", in the database by the
// hash of their token), the two access guards built on them, and the
// session cookie's forms.
#pragma once

#include "handler/error.hpp"
#include "http/cookie.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

constexpr std::string_view kSessionCookie = "session";

// How long a kept session lives, from its sign-in; its cookie says the same.
inline constexpr std::chrono::seconds kKeptSessionLife{std::chrono::hours(24 * 30)};

// What the database knows a kept session by; "" for "" (no row has it).
[[nodiscard]] std::string KeptSessionHash(std::string_view token);

class SessionStore {
public:
    // Unix seconds now: the system clock unless a test sets it.
    using Clock = std::function<std::int64_t()>;

    // Only in-memory sessions: CreateKept fails.
    SessionStore() = default;
    // `store` keeps the sessions that outlive a restart; LoadKept reads them back.
    explicit SessionStore(store::Store& store, Clock clock = {});

    // A new token of 64 lower-case hex digits mapped to `user_id`. Fails only
    // when the random source fails: a guessable token is never handed out.
    [[nodiscard]] Result<std::string> Create(std::int64_t user_id);
    // The same, also written to the database, for kKeptSessionLife.
    [[nodiscard]] store::Result<std::string> CreateKept(std::int64_t user_id);
    // Reads every kept session still live (at start-up); the expired ones
    // are removed from the database first.
    [[nodiscard]] store::Result<void> LoadKept();
    // Memory only, so the event loop may ask: kept sessions are held here too.
    [[nodiscard]] std::optional<std::int64_t> Get(std::string_view token) const;
    // Forgetting a token that is not held is no error. A kept session ends
    // in the database first: when that fails, it is still live.
    [[nodiscard]] store::Result<void> Delete(std::string_view token);
    // Ends every session of `user_id` but the one of `keep` (every one when
    // `keep` is empty or not that user's), kept ones included.
    [[nodiscard]] store::Result<void> DeleteUserSessions(std::int64_t user_id,
                                                         std::string_view keep = {});
    // The same in memory only, once the database has ended the kept ones
    // (a password change, a reset, a deleted account).
    void ForgetUserSessions(std::int64_t user_id, std::string_view keep = {});
    // Removes the kept sessions expired by now, here and in the database.
    [[nodiscard]] store::Result<std::int64_t> SweepExpired();

private:
    struct Kept {
        std::int64_t user_id = 0;
        std::int64_t expires_at = 0; // Unix seconds
    };

    [[nodiscard]] std::int64_t now() const;
    void forgetPlain(std::int64_t user_id, std::string_view keep);
    void forgetKept(std::int64_t user_id, std::string_view keep_hash);

    store::Store* store_ = nullptr;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t, std::less<>> sessions_;
    // By the hash of the token, as the database knows them.
    std::map<std::string, Kept, std::less<>> kept_;
};

// SweepExpired every hour, on a thread of its own, for the life of the process.
void SweepExpiredSessionsHourly(SessionStore& sessions);

// "session=<token>; Path=/; HttpOnly; SameSite=Lax", and "; Secure" when the
// site is served over https.
[[nodiscard]] http::Cookie SessionCookie(std::string token, bool secure = false);
// The same with "; Max-Age=2592000": a kept session's cookie outlives the
// browser's window for as long as the session lives.
[[nodiscard]] http::Cookie KeptSessionCookie(std::string token, bool secure = false);
// "session=; Path=/; Max-Age=0": ends the session in the browser.
[[nodiscard]] http::Cookie ClearSessionCookie();

class AuthMiddleware {
public:
    AuthMiddleware(store::Store& store, SessionStore& sessions)
        : Store(store)
        , Sessions(sessions) {}

    // Lets a request through only with a live session, carrying its user ID;
    // everyone else is sent to "/signin".
    [[nodiscard]] http::Handler RequireAuth(http::Handler next);
    // Sends a request that already has a live session to "/".
    [[nodiscard]] http::Handler RedirectIfAuthed(http::Handler next);

    store::Store& Store;
    SessionStore& Sessions;

private:
    [[nodiscard]] std::optional<std::int64_t> liveSession(const http::Request& r) const;
};

// The user ID that RequireAuth attached, or 0 when the request did not pass it.
[[nodiscard]] std::int64_t UserIDFromContext(const http::Request& r);

} // namespace handler
