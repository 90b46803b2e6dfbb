// Upload storage as the episode pages use it: the form's file handed to media
// persistence, and public serving that can't run script.
#include "handler/episode.hpp"
#include "http/file_server.hpp"

#include <utility>

namespace handler {

MediaResult<std::string> EpisodeHandler::saveUploadedFile(http::Request& r,
                                                          std::string_view field,
                                                          std::string_view category) {
    auto file = r.form_file(field);
    if (!file) {
        return std::unexpected(MediaError{MediaError::Kind::Other, file.error().message});
    }
    return Media.StoreUpload(**file, category);
}

void EpisodeHandler::removeUploadedFile(std::string_view upload_path) {
    Media.Remove(upload_path);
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
    // A leading slash would make the joined path absolute, outside the root.
    if (rest.empty() || rest.find("..") != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos || rest.front() == '/') {
        http::error(w, "invalid path", 400);
        return;
    }
    http::ServeFile(w, r, UploadDir / std::string(rest));
}

} // namespace handler
