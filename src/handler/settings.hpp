// SettingsHandler: the signed-in user's podcast title, slug, author and cover.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <filesystem>

namespace handler {

class SettingsHandler {
public:
    SettingsHandler(store::Store& store, std::filesystem::path upload_dir)
        : Store(store)
        , UploadDir(std::move(upload_dir)) {}

    void ServeSettings(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    const std::filesystem::path UploadDir;
};

} // namespace handler
