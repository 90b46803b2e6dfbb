// SettingsHandler: the signed-in user's podcast title, slug, author and cover,
// with the slug rule and the naming of the cover file under "images".
#pragma once

#include "handler/media_store.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace handler {

// Whether `slug` matches slugRe: groups of a-z and 0-9 joined by single hyphens.
[[nodiscard]] bool SlugAllowed(std::string_view slug);

// The cover's extension from the client's file name: the last "." of its last
// path element ('/' and '\' both separate) and the ASCII letters and digits
// after it, case kept; ".png" when that leaves nothing. Never holds a separator.
[[nodiscard]] std::string CoverExtension(std::string_view client_name);

// "podcast" + the user ID + CoverExtension: one cover file name per user.
[[nodiscard]] std::string CoverFileName(std::int64_t user_id, std::string_view client_name);

class SettingsHandler {
public:
    SettingsHandler(store::Store& store, std::filesystem::path upload_dir)
        : Store(store)
        , UploadDir(upload_dir)
        , Media(std::move(upload_dir)) {}

    void ServeSettings(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    const std::filesystem::path UploadDir;
    MediaStore Media;
};

} // namespace handler
