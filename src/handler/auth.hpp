// AuthHandler: account creation, sign-in and sign-out, the only code that
// hands out or ends sessions.
#pragma once

#include "handler/media_store.hpp"
#include "handler/render.hpp"
#include "handler/session.hpp"
#include "handler/signin_limiter.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <optional>
#include <string_view>

namespace handler {

// Who may create an account: anyone, whoever holds an operator's invitation,
// or nobody (existing accounts still sign in).
enum class SignupMode { Open, Invite, Closed };

// "open", "invite" or "closed"; nullopt for anything else.
[[nodiscard]] std::optional<SignupMode> ParseSignupMode(std::string_view text);

class AuthHandler {
public:
    // `secure_cookie`: the site is served over https, so the session cookie
    // may say so and never travel in the clear.
    // `data_reserve` watches the database's file system for new accounts.
    AuthHandler(store::Store& store,
                SessionStore& sessions,
                const Templates& tpl,
                bool secure_cookie = false,
                DiskReserve data_reserve = {},
                SignupMode signup = SignupMode::Open)
        : Store(store)
        , Sessions(sessions)
        , Tpl(tpl)
        , SecureCookie(secure_cookie)
        , DataReserve(std::move(data_reserve))
        , Signup(signup) {}

    void ServeSignup(http::ResponseWriter& w, http::Request& r);
    void ServeSignin(http::ResponseWriter& w, http::Request& r);
    // Every method: ends the request's session, if any, and goes to "/signin".
    void ServeSignout(http::ResponseWriter& w, http::Request& r);
    // GET/POST "/reset?token=…": a new password through an operator's
    // one-time link; every session of the account ends with it.
    void ServeReset(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    SessionStore& Sessions;
    const Templates& Tpl;
    const bool SecureCookie;
    const DiskReserve DataReserve;
    const SignupMode Signup;
    // Counts failed sign-ins and refuses guessing; null limits nothing.
    SigninLimiter* Limiter = nullptr;

private:
    // The whole sign-up POST once the invitation (if one is needed) is live.
    void createAccount(http::ResponseWriter& w, http::Request& r, std::string_view invitation);
    // Creates a session (kept past a restart when `keep`), sends its cookie
    // and redirects to "/"; on failure re-renders `page` with "Internal error.".
    void startSession(http::ResponseWriter& w,
                      const http::Request& r,
                      std::string_view page,
                      std::int64_t user_id,
                      bool keep);
    // 429 with Retry-After: the sign-in page saying when to try again.
    void refuseGuessing(http::ResponseWriter& w,
                        std::chrono::seconds wait,
                        std::string email,
                        bool keep);
};

} // namespace handler
