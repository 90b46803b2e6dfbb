// EpisodeHandler: the dashboard, episode create/edit/delete, and the storage
// and public serving of uploaded media under the upload root.
#pragma once

#include "handler/media_store.hpp"
#include "handler/s3/delivery.hpp"
#include "handler/upload_limits.hpp"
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

class EpisodeHandler {
public:
    // `data_reserve` watches the database's file system for edits that
    // store no file.
    EpisodeHandler(store::Store& store,
                   const Templates& tpl,
                   std::filesystem::path upload_dir,
                   std::string base_url,
                   DiskReserve data_reserve = {},
                   UploadLimits limits = {})
        : Store(store)
        , Tpl(tpl)
        , UploadDir(upload_dir)
        , BaseURL(std::move(base_url))
        , Media(std::move(upload_dir))
        , DataReserve(std::move(data_reserve))
        , Limits(limits) {}

    void ServeDashboard(http::ResponseWriter& w, http::Request& r);
    void ServeNew(http::ResponseWriter& w, http::Request& r);
    void ServeEdit(http::ResponseWriter& w, http::Request& r);
    void ServeDelete(http::ResponseWriter& w, http::Request& r);
    // Public: media under "/uploads/".
    void ServeUpload(http::ResponseWriter& w, http::Request& r);
    // Public: "GET /chapters/{file}" ("12.json") and "GET /transcripts/{file}"
    // ("12.vtt", "12.srt"): an episode's files at addresses that stay when
    // they are replaced, with the types apps look for.
    void ServeChapters(http::ResponseWriter& w, http::Request& r);
    void ServeTranscript(http::ResponseWriter& w, http::Request& r);
    // "POST /episodes/preview": the episode form's notes and chapters as
    // they will show, nothing stored.
    void ServePreview(http::ResponseWriter& w, http::Request& r);

    // Stores the first file of the parsed multipart field `field` under
    // `category` ("audio" or "images"); returns the upload path "audio/…".
    [[nodiscard]] Result<std::string>
    saveUploadedFile(http::Request& r, std::string_view field, std::string_view category);
    // Deletes root/path; an empty path does nothing and failures are ignored.
    void removeUploadedFile(std::string_view upload_path);
    // removeUploadedFile once no row names the path any more; kept when the
    // store can't tell.
    void removeUnclaimedFile(std::string_view upload_path);

    store::Store& Store;
    const Templates& Tpl;
    const std::filesystem::path UploadDir;
    const std::string BaseURL;
    MediaStore Media;
    // How media kept in a bucket reach listeners.
    s3::DeliveryConfig Delivery;
    const DiskReserve DataReserve;
    const UploadLimits Limits;
    // An edit or a delete reads the row, changes it and learns which files it
    // let go as one step against the other edits and deletes of that row.
    RowLocks EpisodeRows;
};

} // namespace handler
