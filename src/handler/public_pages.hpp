// PublicHandler: the listeners' side of a show. Its page and each episode's
// page (/p/{slug}, /p/{slug}/{id}), the player other sites embed
// (/embed/{id}) and the oEmbed answer that tells them how (/oembed). No
// session is needed; a show without a slug, or whose podcaster turned its
// page off, has none, and only the episodes its feed lists are shown.
#pragma once

#include "handler/listener_view.hpp"
#include "handler/paging.hpp"
#include "handler/render.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace handler {

inline constexpr std::int64_t kPublicEpisodesPerPage = 20;

// Only our own scripts, sheets, media and images; the pages take no input.
// The embed may be framed by any site, the other pages by none but ours.
inline constexpr std::string_view kPublicPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";
inline constexpr std::string_view kEmbedPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors *";

// Addresses under the site's base URL `link` (or "" for a path on the site).
[[nodiscard]] std::string PublicShowPath(std::string_view slug);
[[nodiscard]] std::string PublicEpisodePath(std::string_view slug, std::int64_t id);
[[nodiscard]] std::string EmbedPath(std::int64_t id);

// A start time as the address gives it ("83", "1:23", "1:02:03") in
// seconds; nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> StartSeconds(std::string_view text);

// The schema.org description of the show and of one of its episodes.
[[nodiscard]] std::string ShowJSONLD(const store::User& owner, std::string_view link);
[[nodiscard]] std::string
EpisodeJSONLD(const store::User& owner, const store::Episode& episode, std::string_view link);

// The page data of the show's page: `page` of `episodes` (all of them, newest first).
[[nodiscard]] PageData PublicShowData(const store::User& owner,
                                      std::span<const store::Episode> episodes,
                                      const Paging& page,
                                      std::string_view link);

// The page data of an episode's page and of its embed; `start` is where the
// player begins ("?t=" of the address).
// What an episode's page shows beside its notes, read from its files.
struct ListenerExtras {
    std::vector<ChapterView> chapters;
    std::vector<CueView> cues;
};

[[nodiscard]] PageData PublicEpisodeData(const store::User& owner,
                                         const store::Episode& episode,
                                         std::string_view link,
                                         std::optional<std::int64_t> start,
                                         const ListenerExtras& extras = {});

class PublicHandler {
public:
    PublicHandler(store::Store& store, const Templates& templates, std::string link)
        : Store(store)
        , Tpl(templates)
        , Link(std::move(link)) {}

    void ServeShow(http::ResponseWriter& w, http::Request& r);
    void ServeEpisode(http::ResponseWriter& w, http::Request& r);
    void ServeEmbed(http::ResponseWriter& w, http::Request& r);
    void ServeOEmbed(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    const Templates& Tpl;
    const std::string Link; // the site's base URL, without a trailing slash
    // Where the chapters and transcripts shown on episode pages are kept.
    std::filesystem::path UploadDir;
};

} // namespace handler
