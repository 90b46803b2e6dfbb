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

namespace handler {

class AuthHandler {
public:
    // `secure_cookie`: the site is served over https, so the session cookie
    // may say so and never travel in the clear.
    // `data_reserve` watches the database's file system for new accounts.
    AuthHandler(store::Store& store,
                SessionStore& sessions,
                const Templates& tpl,
                bool secure_cookie = false,
                DiskReserve data_reserve = {})
        : Store(store)
        , Sessions(sessions)
        , Tpl(tpl)
        , SecureCookie(secure_cookie)
        , DataReserve(std::move(data_reserve)) {}

    void ServeSignup(http::ResponseWriter& w, http::Request& r);
    void ServeSignin(http::ResponseWriter& w, http::Request& r);
    // Every method: ends the request's session, if any, and goes to "/signin".
    void ServeSignout(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    SessionStore& Sessions;
    const Templates& Tpl;
    const bool SecureCookie;
    const DiskReserve DataReserve;
    // Counts failed sign-ins and refuses guessing; null limits nothing.
    SigninLimiter* Limiter = nullptr;

private:
    // Creates a session, sends its cookie and redirects to "/"; on failure
    // re-renders `page` with "Internal error.".
    void startSession(http::ResponseWriter& w,
                      const http::Request& r,
                      std::string_view page,
                      std::int64_t user_id);
    // 429 with Retry-After: the sign-in page saying when to try again.
    void refuseGuessing(http::ResponseWriter& w, std::chrono::seconds wait, std::string email);
};

} // namespace handler
