#include "handler/health.hpp"

#include "handler/files.hpp"
#include "handler/s3/client.hpp"
#include "http/multipart.hpp"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler {
namespace {

std::optional<std::string> uploadRootProblem(const std::filesystem::path& upload_dir) {
    struct stat info{};
    if (::stat(upload_dir.c_str(), &info) != 0) {
        // Made on the first upload: a missing root is a fresh install, not a fault.
        return errno == ENOENT ? std::nullopt : std::optional(OsError("stat", upload_dir, errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return OsError("upload root", upload_dir, ENOTDIR);
    }
    // With the effective IDs, as the uploads themselves will be written; a
    // read-only mount answers EROFS even to root.
    if (::faccessat(AT_FDCWD, upload_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return OsError("write", upload_dir, errno);
    }
    return std::nullopt;
}

// Uploads would be refused 507 until someone makes room: a monitor should hear.
std::optional<std::string> uploadRoomProblem(const std::filesystem::path& upload_dir,
                                             const RoomReader& read) {
    const std::optional<FileSystemRoom> room = read(upload_dir);
    if (!room || room->available >= http::RoomToKeep(room->size)) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return "upload file system: " + std::to_string(room->available / kMiB) +
           " MiB free, less than the " + std::to_string(http::RoomToKeep(room->size) / kMiB) +
           " MiB kept free";
}

} // namespace

std::optional<std::string> HealthProblem(store::Store& store,
                                         const std::filesystem::path& upload_dir,
                                         const RoomReader& read) {
    if (auto answered = store.DataVersion(); !answered) {
        return "database: " + answered.error().message;
    }
    if (auto problem = uploadRootProblem(upload_dir)) {
        return problem;
    }
    return uploadRoomProblem(upload_dir, read);
}

void HealthHandler::ServeHealth(http::ResponseWriter& w, http::Request& /*r*/) {
    w.header().set("Cache-Control", "no-store");
    if (auto problem = HealthProblem(Store, UploadDir, Read)) {
        http::error(w, *problem, 503);
        return;
    }
    if (Bucket != nullptr) {
        if (auto reachable = Bucket->CheckReachable(); !reachable) {
            http::error(w, "media bucket: " + reachable.error().message, 503);
            return;
        }
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(200);
    (void)w.write("ok\n");
}

} // namespace handler
