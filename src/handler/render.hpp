// Page rendering: the parsed page templates, the escaping of inserted values,
// trusted URLs, and the page data each of the four pages reads.
#pragma once

#include "assets/assets.hpp"
#include "http/error.hpp"
#include "http/response.hpp"
#include "store/store.hpp"
#include "store/time_text.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace handler {

// A map from text keys to values: text, booleans, lists and nested maps.
// An absent key and an empty text both read as empty and as false in a
// condition, so handlers may set texts whether or not they are empty.
//
// Keys by page (the builders below fill them):
//   signin, signup  "Error"         text, the message in the error flash block
//   dashboard       "Episodes"      list of maps with "ID" (decimal digits),
//                                   "Title", "Description", "AudioPath",
//                                   "ImageURL" (trusted URL), "PublishedAt"
//                                   ("Jul 8, 2026"), "Duration" ("1:02:03",
//                                   "" when unknown), "Size" ("12.3 MB", "" when
//                                   unknown)
//                   "HasEpisodes"   true when "Episodes" is not empty
//                   "EpisodeCount"  decimal number of episodes
//                   "PodcastTitle", "PodcastSlug", "PodcastAuthor"   text
//                   "PodcastImageURL"  trusted URL, possibly empty
//                   "RSSURL"        the feed address, shown as text
//                   "Description", "OwnerEmail", "Copyright"   text
//                   "Languages"     list of maps with "Code", "Name", "Selected"
//                   "Categories"    list of maps with "Name", "Value",
//                                   "Selected" and "Subcategories" (list of
//                                   maps with "Name", "Value", "Selected")
//                   "ExplicitYes", "SerialShow"   booleans
//                   "CoverWarning"  text, "" when the cover suits directories
//   episode_form    "Editing"       true or false
//                   "Episode"       map with "ID", "Title", "Description",
//                                   "AudioPath", "ImagePath", "Number" and
//                                   "Season" ("" for none), and the booleans
//                                   "TypeTrailer", "TypeBonus", "ExplicitYes",
//                                   "ExplicitNo" (when editing)
//                   "PublishedAt"   the time field's text (when editing)
//                   "Error"         text
using PageData = kainjow::mustache::data;

// Escapes text for element content and quoted attribute values.
[[nodiscard]] std::string EscapeHTML(std::string_view text);

// Percent-encodes the bytes a URL may not hold, keeping existing %XX escapes,
// so that a trusted URL can go into a src or href attribute. The template
// still attribute-escapes the result.
[[nodiscard]] std::string TrustedURL(std::string_view url);

// "Jul 8, 2026", in the time's own offset.
[[nodiscard]] std::string FormatDashboardDate(const store::Time& time);

// "2026-07-08T09:30", the value form of a datetime-local input, in the
// time's own offset.
[[nodiscard]] std::string FormatFormDateTime(const store::Time& time);

// One episode row of the dashboard.
struct epView {
    std::int64_t ID = 0;
    std::string Title;
    std::string Description;
    std::string AudioPath;
    std::string ImageURL; // "/uploads/…" or empty; made a trusted URL by DashboardData
    store::Time PublishedAt;
    store::AudioFacts Audio;
};

// "42:07" or "1:02:03".
[[nodiscard]] std::string FormatDuration(std::int64_t seconds);

// "812 bytes", "340 KB", "12.3 MB", "2.1 GB" (powers of 1000, as players show).
[[nodiscard]] std::string FormatSize(std::int64_t bytes);

struct DashboardView {
    std::vector<epView> Episodes;
    std::string PodcastTitle; // already "Echomill" when the user has none
    std::string PodcastSlug;
    std::string PodcastAuthor;
    std::string PodcastImageURL; // "/uploads/…" or empty
    std::string RSSURL;
    store::PodcastDetails Details;
    std::string CoverWarning;
};

struct EpisodeFormView {
    bool Editing = false;
    store::Episode Episode;  // read only when editing
    std::string PublishedAt; // the time field's text; read only when editing
    std::string Error;
};

[[nodiscard]] PageData DashboardData(const DashboardView& view);
[[nodiscard]] PageData EpisodeFormData(const EpisodeFormView& view);
// Data for the sign-in and sign-up pages; an empty error shows no flash block.
[[nodiscard]] PageData ErrorData(std::string_view error);

class Templates {
public:
    // Parses every embedded "template/*.html" file; each template is named by
    // its base name ("dashboard.html"). A template that does not parse is an error.
    [[nodiscard]] static http::Result<Templates> Parse();
    // The same over a given set of files, for tests.
    [[nodiscard]] static http::Result<Templates> Parse(std::span<const assets::Asset> files);

    // Renders name + ".html" with `data` as a "text/html; charset=utf-8" page
    // with `status` (a form re-shown over a full disk is no 200). A failure
    // while rendering is logged; what was rendered is still sent.
    void Render(http::ResponseWriter& w,
                std::string_view name,
                const PageData& data,
                int status = 200) const;

private:
    // The engine's render is not const (it keeps an error state in the object
    // and walks the tree through non-const references), so no two renders may
    // share one parsed tree. Each render borrows an idle copy and hands it
    // back; copying (about half the cost of a render) happens only when every
    // copy is busy.
    struct page {
        kainjow::mustache::mustache parsed; // never rendered, only copied
        std::mutex mutex;                   // guards `idle`
        std::vector<std::unique_ptr<kainjow::mustache::mustache>> idle;
    };

    [[nodiscard]] static std::unique_ptr<kainjow::mustache::mustache> borrow(page& p);
    static void giveBack(page& p, std::unique_ptr<kainjow::mustache::mustache> copy);

    std::map<std::string, std::unique_ptr<page>, std::less<>> tmpl_;
};

} // namespace handler
