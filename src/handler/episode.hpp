// EpisodeHandler: the dashboard, episode create/edit/delete, and the storage
// and public serving of uploaded media under the upload root.
#pragma once

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace handler {

class Templates;

// Keeps only a-z, 0-9, '.' and '-' of the last path element, upper case lowered.
[[nodiscard]] std::string sanitizeFilename(std::string_view name);

// Nanoseconds since the Unix epoch: the clock that names stored uploads.
using UploadClock = std::function<std::int64_t()>;

// The storing half of saveUploadedFile, for a file already fetched from the
// form: a new file under root/category named from `now`, never replacing one.
[[nodiscard]] http::Result<std::string> storeUploadedFile(const std::filesystem::path& root,
                                                          http::FormFile& file,
                                                          std::string_view category,
                                                          const UploadClock& now);

class EpisodeHandler {
public:
    EpisodeHandler(store::Store& store,
                   const Templates& tpl,
                   std::filesystem::path upload_dir,
                   std::string base_url)
        : Store(store)
        , Tpl(tpl)
        , UploadDir(std::move(upload_dir))
        , BaseURL(std::move(base_url)) {}

    void ServeDashboard(http::ResponseWriter& w, http::Request& r);
    void ServeNew(http::ResponseWriter& w, http::Request& r);
    void ServeEdit(http::ResponseWriter& w, http::Request& r);
    void ServeDelete(http::ResponseWriter& w, http::Request& r);
    // Public: media under "/uploads/".
    void ServeUpload(http::ResponseWriter& w, http::Request& r);

    // Stores the first file of the parsed multipart field `field` under
    // `category` ("audio" or "images"); returns the upload path "audio/…".
    [[nodiscard]] http::Result<std::string>
    saveUploadedFile(http::Request& r, std::string_view field, std::string_view category);
    // Deletes root/path; an empty path does nothing and failures are ignored.
    void removeUploadedFile(std::string_view upload_path);

    store::Store& Store;
    const Templates& Tpl;
    const std::filesystem::path UploadDir;
    const std::string BaseURL;
};

} // namespace handler
