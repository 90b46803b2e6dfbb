// AccountHandler: the signed-in podcaster's own account page, a new e-mail
// address or password, signing out every other session, and deleting the
// account with everything it stored.
#pragma once

#include "handler/media_store.hpp"
#include "handler/render.hpp"
#include "handler/session.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <filesystem>
#include <mutex>

namespace handler {

class AccountHandler {
public:
    // `data_reserve` watches the database's file system for a new address.
    AccountHandler(store::Store& store,
                   SessionStore& sessions,
                   const Templates& tpl,
                   std::filesystem::path upload_dir,
                   DiskReserve data_reserve = {})
        : Store(store)
        , Sessions(sessions)
        , Tpl(tpl)
        , UploadDir(std::move(upload_dir))
        , DataReserve(std::move(data_reserve)) {}

    // GET "/account": the page, with the notice a finished action asked for.
    void ServeAccount(http::ResponseWriter& w, http::Request& r);
    // POST "/account/email": "email" and the current "password".
    void ServeChangeEmail(http::ResponseWriter& w, http::Request& r);
    // POST "/account/password": "current_password" and "new_password"; every
    // other session of the account ends, this one stays.
    void ServeChangePassword(http::ResponseWriter& w, http::Request& r);
    // POST "/account/sessions": every other session of the account ends.
    void ServeSignOutOthers(http::ResponseWriter& w, http::Request& r);
    // POST "/account/delete": "password" and "confirm" (the word DELETE).
    void ServeDelete(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    SessionStore& Sessions;
    const Templates& Tpl;
    const std::filesystem::path UploadDir;
    const DiskReserve DataReserve;

private:
    // One deletion at a time: they are rare, and two of one account must
    // not move each other's files.
    std::mutex deleting_;
};

} // namespace handler
