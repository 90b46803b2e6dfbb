// AuthHandler: account creation, sign-in and sign-out, the only code that
// hands out or ends sessions.
#pragma once

#include "handler/render.hpp"
#include "handler/session.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

namespace handler {

class AuthHandler {
public:
    // `secure_cookie`: the site is served over https, so the session cookie
    // may say so and never travel in the clear.
    AuthHandler(store::Store& store,
                SessionStore& sessions,
                const Templates& tpl,
                bool secure_cookie = false)
        : Store(store)
        , Sessions(sessions)
        , Tpl(tpl)
        , SecureCookie(secure_cookie) {}

    void ServeSignup(http::ResponseWriter& w, http::Request& r);
    void ServeSignin(http::ResponseWriter& w, http::Request& r);
    // Every method: ends the request's session, if any, and goes to "/signin".
    void ServeSignout(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    SessionStore& Sessions;
    const Templates& Tpl;
    const bool SecureCookie;

private:
    // Creates a session, sends its cookie and redirects to "/"; on failure
    // re-renders `page` with "Internal error.".
    void startSession(http::ResponseWriter& w,
                      const http::Request& r,
                      std::string_view page,
                      std::int64_t user_id);
};

} // namespace handler
