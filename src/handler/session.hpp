// Sign-in state: the in-memory map from session token to user ID, the two
// access guards built on it, and the session cookie's two forms.
#pragma once

#include "handler/error.hpp"
#include "http/cookie.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

constexpr std::string_view kSessionCookie = "session";

class SessionStore {
public:
    // A new token of 64 lower-case hex digits mapped to `user_id`. Fails only
    // when the random source fails: a guessable token is never handed out.
    [[nodiscard]] Result<std::string> Create(std::int64_t user_id);
    [[nodiscard]] std::optional<std::int64_t> Get(std::string_view token) const;
    // Forgetting a token that is not held is no error.
    void Delete(std::string_view token);
    // Ends every session of `user_id` but the one of `keep` (every one when
    // `keep` is empty or not that user's).
    void DeleteUserSessions(std::int64_t user_id, std::string_view keep = {});

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t, std::less<>> sessions_;
};

// "session=<token>; Path=/; HttpOnly; SameSite=Lax", and "; Secure" when the
// site is served over https.
[[nodiscard]] http::Cookie SessionCookie(std::string token, bool secure = false);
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
