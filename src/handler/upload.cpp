// Upload storage as the episode pages use it: the form's file handed to media
// persistence, and public serving that can't run script.
#include "handler/episode.hpp"
#include "handler/s3/client.hpp"
#include "http/file_server.hpp"

#include <string>
#include <utility>

namespace handler {

namespace {

// Stored media never change under their unique names, so caches may keep
// them for good; the cover keeps its name across replacements ("podcast7.png")
// and must be revalidated soon.
std::string_view uploadCacheControl(std::string_view relative) {
    return IsCoverPath(relative) ? "public, max-age=300, must-revalidate"
                                 : "public, max-age=31536000, immutable";
}

// Audio, video and raster images can't run script when opened on their own,
// so they go without the sandbox: a sandboxed answer gets the opaque origin,
// and a browser opening an MP3 directly then refuses to play it. Everything
// else (HTML, SVG, XML, types nobody named) could become a document in the
// site's origin.
bool playsWhereOpened(std::string_view relative) {
    const std::string type = http::TypeByExtension(relative);
    const bool media =
        type.starts_with("audio/") || type.starts_with("video/") || type.starts_with("image/");
    return media && type.find("svg") == std::string::npos && type.find("xml") == std::string::npos;
}

} // namespace

Result<std::string> EpisodeHandler::saveUploadedFile(http::Request& r,
                                                     std::string_view field,
                                                     std::string_view category) {
    auto file = r.form_file(field);
    if (!file) {
        const bool none_chosen = file.error().kind == http::ErrorKind::NoFile;
        return std::unexpected(
            Error{none_chosen ? Error::Kind::NoFile : Error::Kind::Other, file.error().message});
    }
    return Media.StoreUpload(**file, category);
}

void EpisodeHandler::removeUploadedFile(std::string_view upload_path) {
    Media.Remove(upload_path);
}

void EpisodeHandler::removeUnclaimedFile(std::string_view upload_path) {
    if (upload_path.empty()) {
        return;
    }
    if (auto named = Store.MediaPathNamed(upload_path); named && !*named) {
        Media.Remove(upload_path);
    }
}

void EpisodeHandler::ServeUpload(http::ResponseWriter& w, http::Request& r) {
    // Every stored file is public, and web players on other sites (an
    // embed, a waveform, chapters) read them with script.
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    constexpr std::string_view kPrefix = "/uploads/";
    std::string_view path = r.path;
    std::string_view rest = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : "";
    // Uploads are anyone's content: a stored HTML or SVG file must never be
    // sniffed into a page or run script in the site's origin, whatever the answer.
    if (!playsWhereOpened(rest)) {
        w.header().set("X-Content-Type-Options", "nosniff");
        w.header().set("Content-Security-Policy", "sandbox");
    }
    if (!path.starts_with(kPrefix)) {
        http::error(w, "invalid path", 400);
        return;
    }
    if (rest.find("..") != std::string_view::npos || rest.find('\0') != std::string_view::npos ||
        rest.starts_with('/')) {
        http::error(w, "invalid path", 400);
        return;
    }
    // Files still being imported wait beside the tree, hidden: never served.
    if (rest.starts_with('.')) {
        http::error(w, "not found", 404);
        return;
    }
    w.header().set("Cache-Control", uploadCacheControl(rest));
    if (Media.InBucket(rest)) {
        std::string type = http::TypeByExtension(rest);
        s3::ServeObject(w,
                        r,
                        *Media.Bucket(),
                        Media.Bucket()->Key(rest),
                        type.empty() ? "application/octet-stream" : type,
                        Delivery);
        return;
    }
    http::ServeFileBeneath(w, r, UploadDir, rest);
}

} // namespace handler
