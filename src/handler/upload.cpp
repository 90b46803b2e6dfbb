// Upload storage as the episode pages use it: the form's file handed to media
// persistence, and public serving that can't run script.
#include "handler/episode.hpp"
#include "http/file_server.hpp"

#include <utility>

namespace handler {

namespace {

// Stored media never change under their unique names, so caches may keep
// them for good; the cover keeps its name across replacements ("podcast7.png")
// and must be revalidated soon.
std::string_view uploadCacheControl(std::string_view relative) {
    constexpr std::string_view kCover = "images/podcast";
    bool is_cover = false;
    if (relative.starts_with(kCover)) {
        std::string_view rest = relative.substr(kCover.size());
        std::size_t digits = rest.find_first_not_of("-0123456789");
        is_cover = digits != 0 && digits != std::string_view::npos && rest[digits] == '.' &&
                   rest.find('/') == std::string_view::npos;
    }
    return is_cover ? "public, max-age=300, must-revalidate"
                    : "public, max-age=31536000, immutable";
}

} // namespace

Result<std::string> EpisodeHandler::saveUploadedFile(http::Request& r,
                                                     std::string_view field,
                                                     std::string_view category) {
    auto file = r.form_file(field);
    if (!file) {
        return std::unexpected(Error{Error::Kind::Other, file.error().message});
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
    // Uploads are anyone's content: a stored HTML or SVG file must never be
    // sniffed into a page or run script in the site's origin, whatever the answer.
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Content-Security-Policy", "sandbox");
    constexpr std::string_view kPrefix = "/uploads/";
    std::string_view path = r.path;
    if (!path.starts_with(kPrefix)) {
        http::error(w, "invalid path", 400);
        return;
    }
    std::string_view rest = path.substr(kPrefix.size());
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
    http::ServeFileBeneath(w, r, UploadDir, rest);
}

} // namespace handler
