// The episode files listeners' apps fetch beside the audio, served at stable
// addresses, and the preview of the episode form's notes and chapters.
#include "handler/episode.hpp"
#include "handler/episode_attachments.hpp"
#include "handler/failure.hpp"
#include "handler/listener_view.hpp"
#include "handler/render.hpp"
#include "http/file_server.hpp"

#include <charconv>

namespace handler {

namespace {

// The episode id of "12.json" when the name ends in `extension`.
std::optional<std::int64_t> idBefore(std::string_view name, std::string_view extension) {
    if (!name.ends_with(extension)) {
        return std::nullopt;
    }
    name.remove_suffix(extension.size());
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || id < 1) {
        return std::nullopt;
    }
    return id;
}

// Web players on other sites fetch these too; like the media, they are public.
void serveStored(EpisodeHandler& h,
                 http::ResponseWriter& w,
                 http::Request& r,
                 std::string_view upload_path,
                 std::string_view type) {
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Access-Control-Allow-Origin", "*");
    // The address stays while the file behind it is replaced.
    w.header().set("Cache-Control", "public, max-age=300");
    w.header().set("Content-Type", type);
    http::ServeFileBeneath(w, r, h.UploadDir, upload_path);
}

// The episode named by the path, when it has the file `path_of` picks.
std::optional<store::Episode> episodeWith(EpisodeHandler& h,
                                          http::ResponseWriter& w,
                                          std::optional<std::int64_t> id,
                                          std::string store::Episode::* path_of) {
    if (!id) {
        http::error(w, "not found", 404);
        return std::nullopt;
    }
    auto episode = h.Store.GetEpisode(*id);
    if (!episode) {
        if (StoreUnavailable(episode.error())) {
            ServeUnavailable(w, episode.error());
        } else {
            http::error(w, "not found", episode.error().not_found() ? 404 : 500);
        }
        return std::nullopt;
    }
    if ((*episode).*path_of == "") {
        http::error(w, "not found", 404);
        return std::nullopt;
    }
    return *std::move(episode);
}

} // namespace

void EpisodeHandler::ServeChapters(http::ResponseWriter& w, http::Request& r) {
    const std::optional<store::Episode> episode = episodeWith(
        *this, w, idBefore(r.path_value("file"), ".json"), &store::Episode::ChaptersPath);
    if (episode) {
        serveStored(*this, w, r, episode->ChaptersPath, kChaptersType);
    }
}

void EpisodeHandler::ServeTranscript(http::ResponseWriter& w, http::Request& r) {
    const std::string name = r.path_value("file");
    for (const TranscriptFormat format : {TranscriptFormat::WebVTT, TranscriptFormat::SRT}) {
        const std::optional<std::int64_t> id = idBefore(name, TranscriptExtension(format));
        if (!id) {
            continue;
        }
        const std::optional<store::Episode> episode =
            episodeWith(*this, w, id, &store::Episode::TranscriptPath);
        if (!episode) {
            return;
        }
        // The address names the format it is: a replaced transcript of the
        // other format is found under its own extension.
        if (StoredTranscriptFormat(*episode) != format) {
            http::error(w, "not found", 404);
            return;
        }
        serveStored(*this, w, r, episode->TranscriptPath, TranscriptType(format));
        return;
    }
    http::error(w, "not found", 404);
}

void EpisodeHandler::ServePreview(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
        http::error(w, "method not allowed", 405);
        return;
    }
    if (auto form = r.parse_form(); !form) {
        ServeFormFailure(w, form.error(), "form too large");
        return;
    }
    auto chapters = ReadChapterEditor(r.form_values());
    PageData data = EpisodePreviewData(r.form_value("title"),
                                       r.form_value("description"),
                                       chapters.value_or(std::vector<Chapter>()));
    if (!chapters) {
        data["ChaptersError"] = chapters.error();
    }
    Tpl.Render(w, "episode_preview", data);
}

} // namespace handler
