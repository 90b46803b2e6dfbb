// SettingsHandler: the signed-in user's podcast title, slug, author and cover,
// with the slug rule and the naming of the cover file under "images".
#pragma once

#include "handler/media_store.hpp"
#include "handler/upload_limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace handler {

// Whether `slug` matches slugRe: groups of a-z and 0-9 joined by single hyphens.
[[nodiscard]] bool SlugAllowed(std::string_view slug);

// The cover's extension from the client's file name: the last "." of its last
// path element ('/' and '\' both separate) and the ASCII letters and digits
// after it, case kept; ".png" when that leaves nothing. Never holds a separator.
[[nodiscard]] std::string CoverExtension(std::string_view client_name);

// "podcast" + the user ID + CoverExtension: one cover file name per user.
[[nodiscard]] std::string CoverFileName(std::int64_t user_id, std::string_view client_name);

class SettingsHandler {
public:
    // `data_reserve` watches the database's file system for the saved texts.
    SettingsHandler(store::Store& store,
                    std::filesystem::path upload_dir,
                    std::string link = {},
                    DiskReserve data_reserve = {},
                    UploadLimits limits = {})
        : Store(store)
        , UploadDir(upload_dir)
        , Media(std::move(upload_dir))
        , Link(std::move(link))
        , DataReserve(std::move(data_reserve))
        , Limits(limits) {}

    void ServeSettings(http::ResponseWriter& w, http::Request& r);
    // "/settings/move": the show's feed moves to the address in "new_feed_url"
    // (the feed answers 301 there from now on); "/settings/stay" undoes it.
    void ServeMove(http::ResponseWriter& w, http::Request& r);
    void ServeStay(http::ResponseWriter& w, http::Request& r);

    store::Store& Store;
    const std::filesystem::path UploadDir;
    MediaStore Media;
    const std::string Link; // the site's base URL, for the feed's identity
    const DiskReserve DataReserve;
    // A cover's form is limited as an episode's is, and counts against the quota.
    const UploadLimits Limits;

private:
    void
    answerRefusal(http::ResponseWriter& w, http::Request& r, const UploadRefused& refused) const;
};

// Whether `url` may be the address a moved feed redirects to: http or https
// with a host, visible ASCII only (it is sent in a Location field as given).
[[nodiscard]] bool FeedAddressAllowed(std::string_view url);

// Trims spaces, tabs and line breaks from both ends.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);

// The directory fields of the settings form over the stored ones: a field the
// form leaves out keeps its value, one sent empty clears it, texts are kept as
// typed but trimmed. Fails with the redirect target that names the bad field.
[[nodiscard]] std::expected<store::PodcastDetails, std::string_view>
ReadPodcastDetails(const http::MultipartForm& form, const store::PodcastDetails& stored);

// The public page's fields of the settings form over the stored ones, by the
// same rule: "public_page" is "on" or "off", each link a web address
// (http or https) or empty, and a link of its own choosing needs its label.
// Fails with the redirect target that names the bad field.
[[nodiscard]] std::expected<store::PublicPage, std::string_view>
ReadPublicPage(const http::MultipartForm& form, const store::PublicPage& stored);

// Gives every podcast that has a slug but no lasting identity yet the one
// made from its current feed URL under `link`.
[[nodiscard]] store::Result<void> AdoptPodcastGUIDs(store::Store& store, std::string_view link);

} // namespace handler
