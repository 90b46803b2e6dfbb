// Page rendering: the parsed page templates, the escaping of inserted values,
// trusted URLs, and the page data each of the four pages reads.
#pragma once

#include "assets/assets.hpp"
#include "handler/chapters.hpp"
#include "handler/error.hpp"
#include "handler/paging.hpp"
#include "handler/upload_limits.hpp"
#include "http/response.hpp"
#include "store/store.hpp"
#include "store/time_text.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
//                   "Email"         what was typed, shown again
//                   "EmailError", "PasswordError"  true when the message is
//                                   about that field
//                   "Remember"      "Keep me signed in" was ticked (sign-in only)
//   dashboard       "Episodes"      list of maps with "ID" (decimal digits),
//                                   "Title", "Description", "AudioPath",
//                                   "AudioURL", "ImageURL" (trusted URLs),
//                                   "PublishedAt" ("Jul 8, 2026, 09:30 UTC"),
//                                   "PublishedISO" ("2026-07-08T09:30+00:00"),
//                                   "Duration" ("1:02:03") and "Size" ("4.2 MB"),
//                                   both empty when unknown
//                   (one page of them, newest first)
//                   "HasEpisodes"   true when the show has any episode
//                   "EpisodeCount"  decimal number of the show's episodes
//                   "PastTheEnd"    true when the page asked for is past
//                                   the last one (and lists nothing)
//                   "PageLinks"     the links to the other pages (markup,
//                                   see AddPageLinks); absent when every
//                                   episode fits on one page
//                   "PodcastTitle", "PodcastSlug", "PodcastAuthor"   text
//                   "PodcastImageURL"  trusted URL, possibly empty
//                   "RSSURL"        the feed address, shown as text; empty
//                                   until a slug is set
//                   "Description", "OwnerEmail", "Copyright"   text
//                   "Languages"     list of maps with "Code", "Name", "Selected"
//                   "Categories"    list of maps with "Name", "Value",
//                                   "Selected" and "Subcategories" (list of
//                                   maps with "Name", "Value", "Selected")
//                   "ExplicitYes", "SerialShow", "Locked"   booleans
//                   "CoverWarning"  text, "" when the cover suits directories
//                   "MovedTo"       the address the feed redirects to, text;
//                                   empty while the show lives here
//                   "MovedAt" ("Jul 8, 2026, 09:30 UTC"), "MovedISO"
//                                   when it was moved
//                   "TimeZones"     list of maps with "Name", "Selected"
//                   "TimeZoneChosen"  false until the podcaster saved a zone
//                   (an episode row also has "Draft" and "Scheduled", booleans)
//                   "SettingsOpen"  true when the settings show unfolded
//                                   (set by the dashboard handler)
//   episode_form    "PodcastTitle"  the brand, as on every signed-in page
//                                   (set by the episode handler)
//                   "PublicPageOn"  true unless the podcaster turned the page off
//                   "PublicURL"     the show's page for listeners, shown as
//                                   text; empty without a slug or when off
//                   "LinkFields"    list of maps with "Field" (the form
//                                   field's name), "Label", "Placeholder",
//                                   "Type" and "Value": the Subscribe links
//                                   as typed
//                   "MovedHere"     true when the show says it moved here
//                   "FundingRows"   list of maps with "Index", "URL", "Text":
//                                   the links, then blank rows up to three
//                   "PersonRows"    the show's people editor (markup, see
//                                   AddPersonEditor)
//   episode_form    "Editing"       true or false
//                   "Episode"       map with "ID", "Title", "Description",
//                                   "AudioPath", "ImagePath", "AudioName",
//                                   "ImageName" (the names as uploaded),
//                                   "AudioURL", "ImageURL" (trusted URLs),
//                                   "Duration", "Size" (empty when unknown),
//                                   "Number" and "Season" ("" for none), and
//                                   the booleans "TypeTrailer", "TypeBonus",
//                                   "ExplicitYes", "ExplicitNo"
//                   "PublishedAt"   the time field's text
//                   "TimeZone"      the zone it is read in
//                   "OffersDraft"   true where "Save as draft" is offered
//                                   (a new episode, or a draft); Episode.Draft
//                   "Error"         text; "Hint" plain words on what to do
//                   "ChapterRows"   list of maps with "Index" (from 1), "Start"
//                                   (as typed: "1:23"), "Title", "URL", "Img";
//                                   the chapters, then blank rows to add more
//                   "TranscriptName" the stored transcript's file name, or ""
//                   "GuestRows"     the episode's guests editor (markup)
//                   "TitleError", "AudioError", "ImageError", "NumberError",
//                                   "SeasonError", "TypeError", "ExplicitError",
//                                   "PublishedAtError", "ChaptersError",
//                                   "TranscriptError", "GuestsError"
//                                   true when the message is about that field
//   page_links      (PagingData) "Number", "Pages" (decimal numbers),
//                   "FirstShown", "LastShown" (the page's first and last
//                   episode, counted from 1), "PastTheEnd" (true or false),
//                   "FirstURL", "PreviousURL", "NextURL", "LastURL" (trusted
//                   URLs, each empty where there is no such page)
using PageData = kainjow::mustache::data;

// What the podcaster's pages may load: our own scripts, sheets, images and
// media and nothing else; no other site may frame them.
inline constexpr std::string_view kBackOfficePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Percent-encodes the bytes a URL may not hold, keeping existing %XX escapes,
// so that a trusted URL can go into a src or href attribute. The template
// still attribute-escapes the result.
[[nodiscard]] std::string TrustedURL(std::string_view url);

// "Jul 8, 2026, 09:30 UTC": date and time in the time's own offset, named by
// its zone abbreviation, or as "UTC+02:00" when it has none.
[[nodiscard]] std::string FormatDashboardDate(const store::Time& time);

// "2026-07-08T09:30+00:00", for a time element's datetime attribute.
[[nodiscard]] std::string FormatMachineDateTime(const store::Time& time);

// "4:05" or "1:02:03".
[[nodiscard]] std::string FormatDuration(std::int64_t seconds);

// "950 bytes", "12 KB", "4.2 MB", "1.3 GB" (powers of 1000).
[[nodiscard]] std::string FormatSize(std::int64_t bytes);

// "1.2 GB of 5 GB used", or "1.2 GB used" without a quota.
[[nodiscard]] std::string UsageLine(std::uint64_t stored, std::optional<std::uint64_t> quota);

// What an upload past the quota is told: how much of it is left.
[[nodiscard]] std::string OverQuotaMessage(std::uint64_t room, std::uint64_t quota);

// A limit set in whole megabytes as the operator set it: "200 MB".
[[nodiscard]] std::string MegabytesText(std::uint64_t bytes);

// What a form past the largest upload is told: "File too large (max 200 MB).".
[[nodiscard]] std::string TooLargeMessage(std::optional<std::uint64_t> max_form);

// A stored upload path as the podcaster named the file: its last element
// without the time prefix that keeps stored names unique
// ("audio/1797809807167433586_big.mp3" is "big.mp3").
[[nodiscard]] std::string UploadedFileName(std::string_view upload_path);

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
    store::AudioFacts Audio; // unknown size or duration: nothing is shown
    bool Draft = false;      // kept out of the feed until published
    bool Scheduled = false;  // its time is still to come
};

struct DashboardView {
    std::vector<epView> Episodes; // the page's
    Paging Page;                  // where it is among the show's pages
    std::string PodcastTitle;     // already "Echomill" when the user has none
    std::string PodcastSlug;
    std::string PodcastAuthor;
    std::string PodcastImageURL; // "/uploads/…" or empty
    std::string RSSURL;          // empty while the podcast has no slug
    store::PodcastDetails Details;
    std::string CoverWarning;
    std::string MovedTo; // "" while the show lives here
    std::optional<store::Time> MovedAt;
    std::string Storage;                // UsageLine; empty when it could not be read
    UploadRoom Upload;                  // what the cover's form is checked against
    std::vector<std::string> TimeZones; // the zones offered, by name
    store::PublicPage Public;
    std::string PublicURL;  // the show's page for listeners; empty while it has none
    bool MovedHere = false; // the feed names itself as the show's new address
    std::vector<store::FundingLink> Funding;
    std::vector<store::Person> People;
};

// Which field an error message is about, so the page can tie them together.
enum class FormField {
    None,
    Title,
    Audio,
    Image,
    Number,
    Season,
    EpisodeType,
    Explicit,
    PublishedAt,
    Chapters,
    Transcript,
    Guests,
    Email,
    Password
};

struct EpisodeFormView {
    bool Editing = false;
    store::Episode Episode;        // what is stored, or what was typed into a new form
    std::vector<Chapter> Chapters; // the editor's rows: stored or as typed
    std::string PublishedAt;       // the time field's text
    std::string TimeZone;          // the zone it is read in ("Asia/Tokyo")
    std::string Error;
    std::string Hint; // plain words on what to do about the error
    FormField ErrorField = FormField::None;
    UploadRoom Upload; // what the chosen files are checked against before sending
};

struct AuthFormView {
    std::string Error;
    std::string Email; // shown again on the form
    FormField ErrorField = FormField::None;
};

[[nodiscard]] PageData DashboardData(const DashboardView& view);
// The data of "page_links", the links between pages of episodes that
// several pages share; false when all episodes fit on one page.
[[nodiscard]] PageData PagingData(const Paging& paging);
[[nodiscard]] PageData EpisodeFormData(const EpisodeFormView& view);
// The data of "episode_preview": "Title" (text), "NotesHTML" (the rendered
// notes, markup), "Chapters" (list of maps with "Start" and "Title", "URL"),
// "HasChapters"; the preview handler adds "ChaptersError" (text).
[[nodiscard]] PageData EpisodePreviewData(std::string_view title,
                                          std::string_view description,
                                          const std::vector<Chapter>& chapters);
// Data for the sign-in and sign-up pages; an empty error shows no flash block.
[[nodiscard]] PageData ErrorData(std::string_view error);
[[nodiscard]] PageData AuthFormData(const AuthFormView& view);

class Templates {
public:
    // Parses every embedded "template/*.html" file; each template is named by
    // its base name ("dashboard.html"). A template that does not parse is an error.
    [[nodiscard]] static Result<Templates> Parse();
    // The same over a given set of files, for tests.
    [[nodiscard]] static Result<Templates> Parse(std::span<const assets::Asset> files);

    // Renders name + ".html" with `data` as a "text/html; charset=utf-8" page
    // with `status` (a form re-shown over a full disk is no 200). A failure
    // while rendering is logged; what was rendered is still sent.
    void Render(http::ResponseWriter& w,
                std::string_view name,
                const PageData& data,
                int status = 200) const;
    // The text of name + ".html" with `data`, for a piece that several pages
    // share; failures are logged as Render's are.
    [[nodiscard]] std::string RenderText(std::string_view name, const PageData& data) const;

private:
    // The engine's render is not const (it keeps an error state in the object
    // and walks the tree through non-const references), so no two renders may
    // share one parsed tree. Each render borrows an idle copy and hands it
    // back; copying (about half the cost of a render) happens only when every
    // copy is busy.
    struct Page {
        kainjow::mustache::mustache parsed; // never rendered, only copied
        std::mutex mutex;                   // guards `idle`
        std::vector<std::unique_ptr<kainjow::mustache::mustache>> idle;
    };

    [[nodiscard]] static std::unique_ptr<kainjow::mustache::mustache> borrow(Page& p);
    static void giveBack(Page& p, std::unique_ptr<kainjow::mustache::mustache> copy);

    std::map<std::string, std::unique_ptr<Page>, std::less<>> tmpl_;
};

// What a people editor shows: `people`, then `blank` empty rows whose role
// is `default_role`, their fields named `prefix` + "name_3" and labelled
// `label` ("Guest 3 name").
struct PersonEditor {
    const std::vector<store::Person>& people;
    std::size_t blank = 2;
    std::string_view default_role;
    std::string_view prefix; // "person_", "guest_"
    std::string_view label;  // "Person", "Guest"
    bool invalid = false;    // the form's message is about these rows
};

// The data of "person_rows": "Rows", list of maps with "Index", "Name",
// "Href", "Img" and "Roles" (list of maps with "Value", "Group" and
// "Selected"); "Prefix", "Label" and "Invalid" beside it.
[[nodiscard]] PageData PersonRowsData(const PersonEditor& editor);

// Sets `key` of a page's data to the rendered "person_rows".
void AddPersonEditor(const Templates& templates,
                     PageData& data,
                     const std::string& key,
                     const PersonEditor& editor);

// Sets "PageLinks" of a page's data to the rendered "page_links" when the
// show's episodes take several pages.
void AddPageLinks(const Templates& templates, PageData& data, const Paging& paging);

} // namespace handler
