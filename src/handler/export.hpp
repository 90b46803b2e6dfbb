// ExportHandler: "Export everything", one tar archive of the podcaster's
// show as it is now (the feed, every media file it names, every field of
// the show and its episodes as JSON), made while it is sent: nothing is
// copied on the server, and the event loop sends it as the client reads.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// A stored file the archive holds, by its upload path.
struct ExportFile {
    std::string path; // clean: "audio/x.mp3"
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

// The upload path as the archive names it beneath "uploads/": empty and "."
// segments dropped ("./images/a.png" is "images/a.png"), as the server's
// clean paths are; nullopt for what the server never serves ("..", NUL, "").
[[nodiscard]] std::optional<std::string> ArchivePath(std::string_view upload_path);

// "2026-07-08T09:30:00.5-07:00": the time in its own offset, the fraction
// only when there is one.
[[nodiscard]] std::string RFC3339(const store::Time& time);

// The archive's "show.json": every field of the show and of its episodes
// (as the feed is built from them), the files the archive holds and those
// it could not find.
struct ExportContents {
    const store::User& owner;
    const std::vector<store::Episode>& episodes;
    const std::vector<ExportFile>& files;
    const std::vector<std::string>& missing; // upload paths named but not found
    std::string_view link;
    store::Time exported_at;
};

[[nodiscard]] std::string ExportJSON(const ExportContents& contents);

class ExportHandler {
public:
    ExportHandler(store::Store& store, std::string link, std::filesystem::path upload_dir)
        : Store(store)
        , Link(std::move(link))
        , UploadDir(std::move(upload_dir)) {}

    // "/export" (GET, HEAD): the signed-in user's show as "<slug>.tar".
    void ServeExport(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    const std::string Link;
    const std::filesystem::path UploadDir;
};

} // namespace handler
