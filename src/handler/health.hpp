// HealthHandler: GET /healthz for monitors and service managers, answering
// whether this process can still do its work, without a session.
#pragma once

#include "handler/media_store.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace handler {

// Why the server cannot serve right now, or nothing when it can: the database
// must answer a trivial query and the upload root, once it exists, must be a
// directory this process may create files in, on a file system with at least
// the room uploads keep free (`read` tells the room).
[[nodiscard]] std::optional<std::string> HealthProblem(store::Store& store,
                                                       const std::filesystem::path& upload_dir,
                                                       const RoomReader& read = ReadRoom);

class HealthHandler {
public:
    HealthHandler(store::Store& store, std::filesystem::path upload_dir, RoomReader read = ReadRoom)
        : Store(store)
        , UploadDir(std::move(upload_dir))
        , Read(std::move(read)) {}

    // 200 "ok", or 503 with the reason; never cached, never logged.
    void ServeHealth(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    const std::filesystem::path UploadDir;
    const RoomReader Read;
    // Where media are kept when not on the disk: it must answer too.
    const s3::Client* Bucket = nullptr;
};

} // namespace handler
