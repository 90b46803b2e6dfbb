/*
 * Turns the back office's records into page data and renders that data through mustache templates
 * into HTML. The templates are parsed once into a table keyed by file name; a render borrows a
 * copy of the parsed page, looks names up through a context that treats empty text as false,
 * collects the output in a string and hands the copy back. The data builders share small
 * formatters for dates, sizes and URLs, and put nearly everything in as text, so that "" can stand
 * for "nothing to show" in a template's condition. Fragments such as person rows and page links
 * are rendered first and placed in the outer page's data as finished text. Parsing must come
 * before any render, and a failed render is logged, not thrown.
 */
#include "handler/render.hpp"

#include "handler/credits.hpp"
#include "handler/directory.hpp"
#include "handler/log.hpp"
#include "handler/show_notes.hpp"
#include "handler/words.hpp"
#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace handler {

namespace mustache = kainjow::mustache;

namespace {

// The length of the directory prefix is also where a template's name starts, so
// "template/login.html" is stored as "login.html"; the suffix stays in the key and RenderText adds
// it back to the name it is given.
constexpr std::string_view kTemplateDir = "template/";
constexpr std::string_view kTemplateSuffix = ".html";
// Idle copies kept per page after a burst of concurrent renders.
constexpr std::size_t kMaxIdleCopies = 64;

// Looks names up like the engine's own context, except that an empty text
// reads as false: the page data rule is that empty means false in a condition,
// and the engine on its own would treat "" as a true section.
class PageContext : public mustache::basic_context<std::string> {
public:
    // Keeps only a pointer, so the root data must outlive the context.
    explicit PageContext(const PageData* root) { items_.push_back(root); }

    // The innermost section sits at the front, so a walk from begin() goes from the nearest scope
    // outwards. Pushing and popping must both work on the front or the scopes would get out of
    // step.
    void push(const PageData* data) override { items_.insert(items_.begin(), data); }

    void pop() override { items_.erase(items_.begin()); }

    // Looks for the name in the innermost item first and then in the enclosing ones, so a row
    // inside a list can still reach the page's own fields. An empty text counts as found: it ends
    // the search as false, and a row with an empty Title does not take the Title of the page
    // around it.
    const PageData* get(const std::string& name) const override {
        if (name == ".") {
            return normalised(items_.front());
        }
        for (const PageData* item : items_) {
            if (const PageData* found = lookup(*item, name)) {
                return normalised(found);
            }
        }
        return nullptr;
    }

    // The pages use no partials; refusing them keeps a page from pulling in
    // text that was never parsed at start-up.
    const PageData* get_partial(const std::string&) const override { return nullptr; }

private:
    // "Episode.Title" walks field by field from one context item.
    static const PageData* lookup(const PageData& item, std::string_view name) {
        // The whole dotted path has to resolve within this one item. If "Episode" is there but
        // "Title" is not, the result is null and the caller starts again with the full name in the
        // next item outwards.
        const PageData* current = &item;
        while (current != nullptr) {
            std::size_t dot = name.find('.');
            current = current->get(std::string(name.substr(0, dot)));
            // No dot left means this was the last part. For "Episode.Title" the first round finds
            // Episode and cuts the name to "Title"; the second has no dot and returns what it
            // found, which may be null.
            if (dot == std::string_view::npos) {
                return current;
            }
            name.remove_prefix(dot + 1);
        }
        return nullptr;
    }

    static const PageData* normalised(const PageData* value) {
        // Static, because the engine is handed a pointer that has to stay valid after this call
        // returns.
        static const PageData kFalse(false);
        if (value != nullptr && value->is_string() && value->string_value().empty()) {
            return &kFalse;
        }
        return value;
    }

    // Not owned; the front is the current section, the back the root.
    std::vector<const PageData*> items_;
};

// The engine renders to anything with operator<<.
struct StringSink {
    // A reference, so text written before a failure is already in the caller's string.
    std::string& out;

    StringSink& operator<<(const std::string& text) {
        out.append(text);
        return *this;
    }
};

// Gives the escaping the signature the engine expects of an escape handler. Mustache applies it to
// {{name}} but not to {{{name}}}, so a value inserted the second way must already be finished
// HTML.
std::string escapeForEngine(const std::string& text) {
    return http::EscapeHTML(text, http::Escaping::kAsTemplates);
}

// Says which bytes TrustedURL leaves as they are. '%' is not among them, as it may only stay in
// front of two hex digits, which the caller checks. '&' and the single quote are, so the result
// still needs HTML escaping in an attribute.
bool isUrlByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // Unreserved marks, then the reserved and sub-delimiter characters.
    constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The engine makes one node per whitespace character, so the indentation that
// keeps a template readable cost three quarters of every render. Browsers
// ignore it; text that must stay verbatim (a textarea's content) starts at the
// beginning of its line in the templates.
std::string dropIndentation(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    bool line_start = true;
    for (char c : source) {
        // line_start is left true here, so a whole run of blanks goes, and spaces after the first
        // other character stay: "  <p>\n\t a b" becomes "<p>\na b". Newlines are kept.
        if (line_start && (c == ' ' || c == '\t')) {
            continue;
        }
        line_start = c == '\n';
        out.push_back(c);
    }
    return out;
}

// The engine reports parse errors in the object, but may still throw
// (allocation, string bounds); neither may leave this module.
std::expected<mustache::mustache, std::string> parseOne(std::string_view source) {
    try {
        mustache::mustache parsed{dropIndentation(source)};
        if (!parsed.is_valid()) {
            return std::unexpected(parsed.error_message());
        }
        return parsed;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

PageData text(std::string_view value) {
    return PageData(std::string(value));
}

// The engine's set() copies its argument; moving avoids a deep copy of lists.
void put(PageData& data, const std::string& key, PageData value) {
    // Adds the key or overwrites the value it had, so a later put of the same key wins.
    data[key] = std::move(value);
}

// An empty path gives an empty URL and not "/uploads/", so a template can test the URL itself to
// see whether there is a file.
std::string uploadURL(std::string_view path) {
    return path.empty() ? std::string() : TrustedURL("/uploads/" + std::string(path));
}

// "Duration" and "Size", each empty when the store does not know it.
void putAudioFacts(PageData& data, const store::AudioFacts& audio) {
    // Only an unknown value gives "". A known length of zero still shows, as "0:00".
    put(data, "Duration", text(audio.Duration ? FormatDuration(*audio.Duration) : ""));
    put(data, "Size", text(audio.Size ? FormatSize(*audio.Size) : ""));
}

PageData episodeRow(const epView& episode) {
    PageData row;
    put(row, "ID", text(std::to_string(episode.ID)));
    put(row, "Title", text(episode.Title));
    put(row, "Description", text(episode.Description));
    put(row, "AudioPath", text(episode.AudioPath));
    put(row, "AudioURL", text(uploadURL(episode.AudioPath)));
    put(row, "ImageURL", text(TrustedURL(episode.ImageURL)));
    put(row, "PublishedAt", text(FormatDashboardDate(episode.PublishedAt)));
    put(row, "PublishedISO", text(FormatMachineDateTime(episode.PublishedAt)));
    put(row, "Draft", PageData(episode.Draft));
    put(row, "Scheduled", PageData(episode.Scheduled));
    putAudioFacts(row, episode.Audio);
    return row;
}

// "+02:00", "-09:30".
std::string offsetText(std::int32_t offset) {
    // The sign is taken off before dividing, so that hours and minutes both come out positive:
    // -34200 seconds is 570 minutes, which gives 9 and 30, hence "-09:30". Seconds beyond a whole
    // minute are dropped.
    const char sign = offset < 0 ? '-' : '+';
    const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// Prefers the zone's own name; without one, an offset of 7200 reads "UTC+02:00" and an offset of
// zero plain "UTC".
std::string zoneName(const store::Time& time) {
    if (!time.zone.empty()) {
        return time.zone;
    }
    return time.offset == 0 ? "UTC" : "UTC" + offsetText(time.offset);
}

PageData choice(std::string_view name, const std::string& value, bool selected) {
    PageData option;
    put(option, "Name", text(name));
    put(option, "Value", text(value));
    put(option, "Selected", PageData(selected));
    return option;
}

// Until one is saved, UTC (as times are read then) is the one selected; a
// stored zone this machine does not know comes first, so a save keeps it.
PageData timeZoneOptions(const std::vector<std::string>& names, std::string_view stored) {
    const std::string_view current = stored.empty() ? "UTC" : stored;
    PageData list(PageData::type::list);
    // The binary search needs the names in ascending order. In an unsorted list it could miss a
    // zone that is there, which would then be offered twice, both times selected.
    if (!std::ranges::binary_search(names, current)) {
        PageData option;
        put(option, "Name", text(current));
        put(option, "Selected", PageData(true));
        list.push_back(option);
    }
    for (const std::string& name : names) {
        PageData option;
        put(option, "Name", text(name));
        put(option, "Selected", PageData(name == current));
        list.push_back(option);
    }
    return list;
}

// The offered codes, and first the stored one when another tool wrote one we
// do not offer, so that saving the form keeps it.
PageData languageOptions(std::string_view stored) {
    const std::string_view current = stored.empty() ? kDefaultLanguage : stored;
    PageData list(PageData::type::list);
    // A code that is not offered serves as its own name, since there is no label for it.
    if (!LanguageListed(current)) {
        PageData option;
        put(option, "Code", text(current));
        put(option, "Name", text(current));
        put(option, "Selected", PageData(true));
        list.push_back(option);
    }
    for (const LanguageChoice& language : LanguageChoices()) {
        PageData option;
        put(option, "Code", text(language.code));
        put(option, "Name", text(language.name));
        put(option, "Selected", PageData(language.code == current));
        list.push_back(option);
    }
    return list;
}

// Builds one group per category, each with its subcategories nested inside. The category itself is
// selected only when no subcategory is stored; otherwise the selection belongs to the subcategory.
PageData categoryOptions(const store::PodcastDetails& details) {
    PageData groups(PageData::type::list);
    for (const PodcastCategory& category : PodcastCategories()) {
        const bool this_one = category.name == details.Category;
        PageData group =
            choice(category.name, category.name, this_one && details.Subcategory.empty());
        PageData subs(PageData::type::list);
        for (const std::string& sub : category.subcategories) {
            // The value submitted names category and subcategory together, and the selection tests
            // both, so a subcategory name that occurs under two categories is selected only under
            // the stored one.
            subs.push_back(choice(
                sub, CategoryChoice(category.name, sub), this_one && details.Subcategory == sub));
        }
        put(group, "Subcategories", std::move(subs));
        groups.push_back(group);
    }
    return groups;
}

} // namespace

// Percent-encodes what may not stand in a URL and leaves existing escapes alone, so running it
// twice changes nothing more. "a b%20c%" becomes "a%20b%20c%25": the space is encoded, "%20" is
// kept, and the last '%' has no two hex digits after it. Bytes outside ASCII are encoded one by
// one, so a UTF-8 "é" gives "%C3%A9".
std::string TrustedURL(std::string_view url) {
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        // The bound is checked before the two digits are read, so a '%' near the end never looks
        // past the text.
        bool escape_kept = c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
        if (isUrlByte(c) || escape_kept) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0x0F]);
    }
    return out;
}

std::string FormatDashboardDate(const store::Time& time) {
    store::Civil civil = store::ToCivil(time);
    // Months count from 1 and the table from 0. The range check keeps a month outside 1 to 12 from
    // indexing outside the table; the name is then empty.
    std::string_view month =
        civil.month >= 1 && civil.month <= 12 ? http::kMonthNames[civil.month - 1] : "";
    return fmt::format("{} {}, {:04}, {:02}:{:02} {}",
                       month,
                       civil.day,
                       civil.year,
                       civil.hour,
                       civil.minute,
                       zoneName(time));
}

// The form's local time with its offset appended, for example "2024-03-05T09:07+02:00", so the
// moment is clear whatever zone the reader is in.
std::string FormatMachineDateTime(const store::Time& time) {
    return FormatFormDateTime(time) + offsetText(time.offset);
}

// Leaves the hours out when there are none and pads every part but the first: 3725 gives
// "1:02:05", 65 gives "1:05" and 45 gives "0:45". Negative input counts as zero.
std::string FormatDuration(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 0);
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
        return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds % 60);
    }
    return fmt::format("{}:{:02}", minutes, seconds % 60);
}

// Counts in steps of 1000, not 1024. 1000 bytes read "1.0 KB" and 999,499 read "999 KB", while
// 999,500 would round to "1000 KB" and so becomes "1.0 MB". GB is the last unit, so larger sizes
// simply grow: 5,000,000,000,000 bytes read "5000 GB". Negative input counts as zero.
std::string FormatSize(std::int64_t bytes) {
    static constexpr std::array<std::string_view, 3> kUnits = {"KB", "MB", "GB"};
    if (bytes < 1000) {
        return CountOf(std::max<std::int64_t>(bytes, 0), "byte", "bytes");
    }
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Moves up a unit wherever the rounded text would read "1000".
    for (value /= 1000; value >= 999.5 && unit + 1 < kUnits.size(); value /= 1000) {
        ++unit;
    }
    // One decimal while it says something; whole numbers beyond.
    return value < 99.95 ? fmt::format("{:.1f} {}", value, kUnits[unit])
                         : fmt::format("{:.0f} {}", value, kUnits[unit]);
}

namespace {

constexpr std::uint64_t kMegabyte = 1000 * 1000;

// FormatSize without a decimal that says nothing: "5 GB", "1.2 GB".
std::string roundSize(std::uint64_t bytes) {
    // Capped before the cast, as a count above INT64_MAX would turn negative and FormatSize would
    // show it as zero.
    std::string text =
        FormatSize(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)));
    // The search includes the space after the zero, so only a decimal right before the unit
    // matches; erasing two characters leaves that space in "5 GB".
    if (const std::size_t zero = text.find(".0 "); zero != std::string::npos) {
        text.erase(zero, 2);
    }
    return text;
}

} // namespace

// With a quota it reads like "1.2 GB of 5 GB used"; without one there is no limit to name, so only
// the amount in use is given.
std::string UsageLine(std::uint64_t stored, std::optional<std::uint64_t> quota) {
    if (!quota) {
        return roundSize(stored) + " used";
    }
    return roundSize(stored) + " of " + roundSize(*quota) + " used";
}

std::string OverQuotaMessage(std::uint64_t room, std::uint64_t quota) {
    return "Not enough room in your storage: " + roundSize(room) + " of your " + roundSize(quota) +
           " is left.";
}

// Rounds down, so 1,999,999 bytes read "1 MB" and a limit shown this way is never larger than the
// real one.
std::string MegabytesText(std::uint64_t bytes) {
    return std::to_string(bytes / kMegabyte) + " MB";
}

std::string TooLargeMessage(std::optional<std::uint64_t> max_form) {
    return max_form ? "File too large (max " + MegabytesText(*max_form) + ")." : "File too large.";
}

// Gives back a readable name from a stored path: "audio/1700000000_talk.mp3" gives "talk.mp3". The
// directory goes first, then one leading run of digits with its underscore. An empty path gives an
// empty name.
std::string UploadedFileName(std::string_view upload_path) {
    if (auto slash = upload_path.rfind('/'); slash != std::string_view::npos) {
        upload_path.remove_prefix(slash + 1);
    }
    const std::size_t digits = upload_path.find_first_not_of("0123456789");
    // The prefix goes only if there is at least one digit, an underscore follows it and something
    // is left after that. "2024.mp3", "_a.mp3" and "123_" therefore stay whole, and "12_34_a.mp3"
    // loses only "12_".
    if (digits != 0 && digits != std::string_view::npos && upload_path[digits] == '_' &&
        digits + 1 < upload_path.size()) {
        upload_path.remove_prefix(digits + 1);
    }
    return std::string(upload_path);
}

// The value format of a datetime-local input, to the minute and without an offset. The zone has to
// be shown beside it or appended, as FormatMachineDateTime does.
std::string FormatFormDateTime(const store::Time& time) {
    store::Civil civil = store::ToCivil(time);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}",
                       civil.year,
                       civil.month,
                       civil.day,
                       civil.hour,
                       civil.minute);
}

namespace {

// The form's attributes the page script checks chosen files against, with
// the words the server would refuse them with.
PageData uploadCheckData(const UploadRoom& upload) {
    PageData data;
    put(data, "HasMax", PageData(upload.max_form.has_value()));
    put(data, "Max", text(upload.max_form ? std::to_string(*upload.max_form) : ""));
    put(data, "TooLarge", text(TooLargeMessage(upload.max_form)));
    // The message names both the room left and the quota, so both must be known. If either is
    // missing, HasRoom is false and the two texts are empty, which also keeps the dereferences
    // below valid.
    const bool has_room = upload.room && upload.quota;
    put(data, "HasRoom", PageData(has_room));
    put(data, "Room", text(has_room ? std::to_string(*upload.room) : ""));
    put(data, "OverQuota", text(has_room ? OverQuotaMessage(*upload.room, *upload.quota) : ""));
    return data;
}

// The Subscribe links of the settings form, one field each.
PageData linkFields(const store::PublicPage& page) {
    // Holds a reference and views into the page's settings, so the table may not outlive this
    // call; text() copies each value into the list that is returned.
    struct Field {
        std::string_view name;
        std::string_view label;
        std::string_view placeholder;
        const std::string& value;
        std::string_view type = "url";
    };

    const Field fields[] = {
        {"link_apple_podcasts",
         "Apple Podcasts link",
         "https://podcasts.apple.com/…",
         page.ApplePodcasts},
        {"link_spotify", "Spotify link", "https://open.spotify.com/show/…", page.Spotify},
        {"link_youtube_music",
         "YouTube Music link",
         "https://music.youtube.com/…",
         page.YouTubeMusic},
        {"link_pocket_casts", "Pocket Casts link", "https://pca.st/…", page.PocketCasts},
        {"link_overcast", "Overcast link", "https://overcast.fm/…", page.Overcast},
        {"link_other_label", "Another app's name", "e.g. Castro", page.OtherLabel, "text"},
        {"link_other_url", "Its link", "https://…", page.OtherURL},
    };
    PageData list(PageData::type::list);
    for (const Field& field : fields) {
        PageData item;
        put(item, "Field", text(field.name));
        put(item, "Label", text(field.label));
        put(item, "Placeholder", text(field.placeholder));
        put(item, "Value", text(field.value));
        put(item, "Type", text(field.type));
        list.push_back(std::move(item));
    }
    return list;
}

} // namespace

// Gathers everything the dashboard shows: one page of episodes, the show's settings form with its
// select options, and the funding and upload fields.
PageData DashboardData(const DashboardView& view) {
    PageData episodes(PageData::type::list);
    for (const epView& episode : view.Episodes) {
        episodes.push_back(episodeRow(episode));
    }
    PageData data;
    put(data, "Episodes", std::move(episodes));
    // Taken from the total and not from the rows at hand, so a page number past the end does not
    // read as a show without episodes.
    put(data, "HasEpisodes", PageData(view.Page.Total > 0));
    put(data, "EpisodeCount", text(std::to_string(view.Page.Total)));
    put(data, "PastTheEnd", PageData(view.Page.PastTheEnd()));
    put(data, "PodcastTitle", text(view.PodcastTitle));
    put(data, "PodcastSlug", text(view.PodcastSlug));
    put(data, "PodcastAuthor", text(view.PodcastAuthor));
    put(data, "PodcastImageURL", text(TrustedURL(view.PodcastImageURL)));
    // Shown as element text, where a URL needs only the HTML escaping.
    put(data, "RSSURL", text(view.RSSURL));
    put(data, "Description", text(view.Details.Description));
    put(data, "OwnerEmail", text(view.Details.OwnerEmail));
    put(data, "Copyright", text(view.Details.Copyright));
    put(data, "Languages", languageOptions(view.Details.Language));
    put(data, "Categories", categoryOptions(view.Details));
    put(data, "ExplicitYes", PageData(view.Details.Explicit));
    put(data, "SerialShow", PageData(view.Details.Type == "serial"));
    put(data, "CoverWarning", text(view.CoverWarning));
    put(data, "Locked", PageData(view.Details.Locked));
    put(data, "MovedTo", text(view.MovedTo));
    // Without a date the two keys are left out altogether; the lookup then finds nothing, which a
    // condition also takes as false.
    if (view.MovedAt) {
        put(data, "MovedAt", text(FormatDashboardDate(*view.MovedAt)));
        put(data, "MovedISO", text(FormatMachineDateTime(*view.MovedAt)));
    }
    put(data, "Storage", text(view.Storage));
    put(data, "Upload", uploadCheckData(view.Upload));
    put(data, "TimeZones", timeZoneOptions(view.TimeZones, view.Details.TimeZone));
    put(data, "TimeZoneChosen", PageData(!view.Details.TimeZone.empty()));
    put(data, "PublicPageOn", PageData(view.Public.Enabled));
    put(data, "PublicURL", text(view.PublicURL));
    put(data, "LinkFields", linkFields(view.Public));
    put(data, "MovedHere", PageData(view.MovedHere));
    PageData funding(PageData::type::list);
    // The number of rows is fixed at kMaxFundingLinks: stored links come first and blank rows fill
    // the rest, numbered from 1.
    for (std::size_t i = 0; i < kMaxFundingLinks; ++i) {
        const store::FundingLink* link = i < view.Funding.size() ? &view.Funding[i] : nullptr;
        PageData row;
        put(row, "Index", text(std::to_string(i + 1)));
        put(row, "URL", text(link ? link->URL : ""));
        put(row, "Text", text(link ? link->Text : ""));
        funding.push_back(std::move(row));
    }
    put(data, "FundingRows", std::move(funding));
    return data;
}

// Gives plain false when everything fits on one page, so a template can wrap the whole navigation
// in a single condition.
PageData PagingData(const Paging& paging) {
    if (!paging.Several()) {
        return PageData(false);
    }
    const std::int64_t first_shown = paging.Offset() + 1;
    // The last page may be short: with an offset of 40, 20 per page and 45 in total, it shows 41
    // to 45 and not 60. Past the end both numbers are left empty, as no row is shown.
    const std::int64_t last_shown = std::min(paging.Total, paging.Offset() + paging.PerPage);
    PageData data;
    put(data, "Number", text(std::to_string(paging.Number)));
    put(data, "Pages", text(std::to_string(paging.Pages)));
    put(data, "FirstShown", text(paging.PastTheEnd() ? "" : std::to_string(first_shown)));
    put(data, "LastShown", text(paging.PastTheEnd() ? "" : std::to_string(last_shown)));
    put(data, "PastTheEnd", PageData(paging.PastTheEnd()));
    put(data, "FirstURL", text(TrustedURL(paging.FirstURL)));
    put(data, "PreviousURL", text(TrustedURL(paging.PreviousURL)));
    put(data, "NextURL", text(TrustedURL(paging.NextURL)));
    put(data, "LastURL", text(TrustedURL(paging.LastURL)));
    return data;
}

// Fills the form for a new episode as well as for a stored one. The error flags all compare with
// the same ErrorField, so at most one field is marked, while Error carries the message.
PageData EpisodeFormData(const EpisodeFormView& view) {
    const store::Episode& stored = view.Episode;
    PageData episode;
    put(episode, "ID", text(std::to_string(stored.ID)));
    put(episode, "Title", text(stored.Title));
    put(episode, "Description", text(stored.Description));
    put(episode, "AudioPath", text(stored.AudioPath));
    put(episode, "ImagePath", text(stored.ImagePath));
    put(episode, "AudioName", text(UploadedFileName(stored.AudioPath)));
    put(episode, "ImageName", text(UploadedFileName(stored.ImagePath)));
    put(episode, "AudioURL", text(uploadURL(stored.AudioPath)));
    put(episode, "ImageURL", text(uploadURL(stored.ImagePath)));
    putAudioFacts(episode, stored.Audio);
    // A new form shown again keeps these as typed, like the rest.
    const store::EpisodeDetails& details = stored.Details;
    // Zero or less means no number was given and shows as an empty field, not as "0". Season
    // follows the same rule.
    put(episode, "Number", text(details.Number > 0 ? std::to_string(details.Number) : ""));
    put(episode, "Season", text(details.Season > 0 ? std::to_string(details.Season) : ""));
    put(episode, "TypeTrailer", PageData(details.Type == "trailer"));
    put(episode, "TypeBonus", PageData(details.Type == "bonus"));
    put(episode, "ExplicitYes", PageData(details.Explicit == "yes"));
    put(episode, "ExplicitNo", PageData(details.Explicit == "no"));
    put(episode, "Draft", PageData(stored.Draft));
    PageData data;
    put(data, "TimeZone", text(view.TimeZone.empty() ? "UTC" : view.TimeZone));
    // A new episode may be saved as a draft and a draft may stay one; once an episode is
    // published, its form no longer offers the choice.
    put(data, "OffersDraft", PageData(!view.Editing || stored.Draft));
    put(data, "PublishedAtError", PageData(view.ErrorField == FormField::PublishedAt));
    put(data, "Editing", PageData(view.Editing));
    put(data, "Episode", std::move(episode));
    put(data, "PublishedAt", text(view.PublishedAt));
    put(data, "Error", text(view.Error));
    put(data, "Hint", text(view.Hint));
    put(data, "TitleError", PageData(view.ErrorField == FormField::Title));
    put(data, "AudioError", PageData(view.ErrorField == FormField::Audio));
    put(data, "ImageError", PageData(view.ErrorField == FormField::Image));
    put(data, "NumberError", PageData(view.ErrorField == FormField::Number));
    put(data, "Upload", uploadCheckData(view.Upload));
    put(data, "SeasonError", PageData(view.ErrorField == FormField::Season));
    put(data, "TypeError", PageData(view.ErrorField == FormField::EpisodeType));
    put(data, "ExplicitError", PageData(view.ErrorField == FormField::Explicit));
    put(data, "ChaptersError", PageData(view.ErrorField == FormField::Chapters));
    put(data, "TranscriptError", PageData(view.ErrorField == FormField::Transcript));
    put(data, "GuestsError", PageData(view.ErrorField == FormField::Guests));
    put(data, "TranscriptName", text(UploadedFileName(stored.TranscriptPath)));
    // Blank rows after the list let a chapter be added without a script.
    constexpr std::size_t kBlankRows = 3;
    PageData rows(PageData::type::list);
    // With two chapters this makes five rows, numbered 1 to 5, the last three empty. The pointer
    // is null for those, and each field then falls back to "".
    for (std::size_t i = 0; i < view.Chapters.size() + kBlankRows; ++i) {
        const Chapter* chapter = i < view.Chapters.size() ? &view.Chapters[i] : nullptr;
        PageData row;
        put(row, "Index", text(std::to_string(i + 1)));
        put(row, "Start", text(chapter ? FormatChapterTime(chapter->StartTime) : ""));
        put(row, "Title", text(chapter ? chapter->Title : ""));
        put(row, "URL", text(chapter ? chapter->URL : ""));
        put(row, "Img", text(chapter ? chapter->Img : ""));
        rows.push_back(std::move(row));
    }
    put(data, "ChapterRows", std::move(rows));
    return data;
}

// One row per person, then editor.blank empty ones. Each row carries its own full list of roles,
// because the selected role differs from row to row.
PageData PersonRowsData(const PersonEditor& editor) {
    PageData rows(PageData::type::list);
    for (std::size_t i = 0; i < editor.people.size() + editor.blank; ++i) {
        const store::Person* person = i < editor.people.size() ? &editor.people[i] : nullptr;
        // A blank row starts on the editor's default role. The view points into the editor's data,
        // which outlives the loop, so no role is copied.
        const std::string_view role = person ? std::string_view(person->Role) : editor.default_role;
        PageData row;
        put(row, "Index", text(std::to_string(i + 1)));
        put(row, "Name", text(person ? person->Name : ""));
        put(row, "Href", text(person ? person->Href : ""));
        put(row, "Img", text(person ? person->Img : ""));
        PageData roles(PageData::type::list);
        for (const TaxonomyRole& option : TaxonomyRoles()) {
            PageData choice_data;
            put(choice_data, "Value", text(option.role));
            put(choice_data, "Group", text(option.group));
            put(choice_data, "Selected", PageData(option.role == role));
            roles.push_back(std::move(choice_data));
        }
        put(row, "Roles", std::move(roles));
        rows.push_back(std::move(row));
    }
    PageData data;
    put(data, "Rows", std::move(rows));
    put(data, "Prefix", text(editor.prefix));
    put(data, "Label", text(editor.label));
    put(data, "Invalid", PageData(editor.invalid));
    return data;
}

void AddPersonEditor(const Templates& templates,
                     PageData& data,
                     const std::string& key,
                     const PersonEditor& editor) {
    // The rows become part of the page's data as finished HTML, already escaped by their own
    // template. The outer page has to insert them unescaped, or the markup would show as text.
    put(data, key, text(templates.RenderText("person_rows", PersonRowsData(editor))));
}

PageData EpisodePreviewData(std::string_view title,
                            std::string_view description,
                            const std::vector<Chapter>& chapters) {
    PageData data;
    put(data, "Title", text(title));
    // Already HTML when it goes in, unlike the title, so the template must not escape it again.
    put(data, "NotesHTML", text(RenderShowNotes(description)));
    PageData list(PageData::type::list);
    for (const Chapter& chapter : chapters) {
        PageData row;
        put(row, "Start", text(FormatChapterTime(chapter.StartTime)));
        put(row, "Title", text(chapter.Title));
        put(row, "URL", text(chapter.URL.empty() ? "" : TrustedURL(chapter.URL)));
        list.push_back(std::move(row));
    }
    put(data, "Chapters", std::move(list));
    // A mustache section over the list repeats for each chapter; this flag lets the template write
    // a heading or wrapper just once.
    put(data, "HasChapters", PageData(!chapters.empty()));
    return data;
}

// For pages that show only a message: the e-mail stays empty and no field is marked.
PageData ErrorData(std::string_view error) {
    return AuthFormData({.Error = std::string(error), .Email = {}, .ErrorField = {}});
}

PageData AuthFormData(const AuthFormView& view) {
    PageData data;
    put(data, "Error", text(view.Error));
    put(data, "Email", text(view.Email));
    put(data, "EmailError", PageData(view.ErrorField == FormField::Email));
    put(data, "PasswordError", PageData(view.ErrorField == FormField::Password));
    return data;
}

Result<Templates> Templates::Parse() {
    return Parse(assets::All());
}

// Takes the files directly under the template directory and skips all others. The first one that
// does not parse fails the whole call with its name and the engine's message, so a broken page is
// found here and not at its first render.
Result<Templates> Templates::Parse(std::span<const assets::Asset> files) {
    Templates templates;
    for (const assets::Asset& file : files) {
        std::string_view path = file.path;
        if (!path.starts_with(kTemplateDir) || !path.ends_with(kTemplateSuffix)) {
            continue;
        }
        std::string name(path.substr(kTemplateDir.size()));
        if (name.find('/') != std::string::npos) {
            continue; // "template/*.html" does not reach into subdirectories
        }
        auto parsed = parseOne(file.data);
        if (!parsed) {
            return Fail(fmt::format("template: {}: {}", name, parsed.error()));
        }
        // Set on the parsed original before it is stored, so that each copy made from it for a
        // render carries the same escaping.
        parsed->set_custom_escape(escapeForEngine);
        // On the heap because a page holds a mutex and so cannot be moved, while the table around
        // it is moved out on return.
        auto entry = std::make_unique<Page>(std::move(*parsed));
        templates.tmpl_.emplace(std::move(name), std::move(entry));
    }
    // An empty set counts as a failure, since every later render would find its template
    // undefined.
    if (templates.tmpl_.empty()) {
        return Fail("no templates matched template/*.html");
    }
    return templates;
}

// Rendering changes the engine's object, so two requests may not share one; each gets a copy of
// its own, an idle one if there is any. The caller owns it and returns it through giveBack.
std::unique_ptr<mustache::mustache> Templates::borrow(Page& p) {
    {
        std::lock_guard lock(p.mutex);
        if (!p.idle.empty()) {
            std::unique_ptr<mustache::mustache> copy = std::move(p.idle.back());
            p.idle.pop_back();
            return copy;
        }
    }
    // Copied outside the lock, so a slow deep copy holds up no other render of the page. This
    // relies on `parsed` staying unchanged once it is in the table.
    return std::make_unique<mustache::mustache>(p.parsed);
}

// Takes ownership of the copy. One that is not kept, because it failed or the idle list is full,
// is destroyed on return.
void Templates::giveBack(Page& p, std::unique_ptr<mustache::mustache> copy) {
    // A copy that failed keeps its error and would refuse every later render.
    if (!copy->is_valid()) {
        return;
    }
    std::lock_guard lock(p.mutex);
    if (p.idle.size() < kMaxIdleCopies) {
        p.idle.push_back(std::move(copy));
    }
}

// Returns the rendered text and never reports failure to the caller: an unknown name gives "", a
// render that stops midway gives what was written so far, and both leave a line in the log.
std::string Templates::RenderText(std::string_view name, const PageData& data) const {
    std::string file_name = std::string(name) + std::string(kTemplateSuffix);
    std::string out;
    std::string failure;
    if (auto it = tmpl_.find(file_name); it == tmpl_.end()) {
        failure = fmt::format("template \"{}\" not defined", file_name);
    } else {
        std::unique_ptr<mustache::mustache> tmpl = borrow(*it->second);
        try {
            PageContext context(&data);
            StringSink sink{out};
            tmpl->render(context, sink);
            // The message has to be read before giveBack, which takes the copy away and destroys
            // it if it failed.
            if (!tmpl->is_valid()) {
                failure = tmpl->error_message();
            }
            giveBack(*it->second, std::move(tmpl));
        } catch (const std::exception& e) {
            failure = e.what(); // the copy may be half-way through; it is dropped
        }
    }
    if (!failure.empty()) {
        LogLine(fmt::format("template error: {}: {}", name, failure));
    }
    return out;
}

// Renders to the end before touching the response, so the headers and status go out only once the
// text is complete. The headers must be set before write_header sends them.
void Templates::Render(http::ResponseWriter& w,
                       std::string_view name,
                       const PageData& data,
                       int status) const {
    const std::string out = RenderText(name, data);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Security-Policy", kBackOfficePolicy);
    // Pages show one signed-in person's data; no cache may keep them.
    w.header().set("Cache-Control", "no-store");
    w.write_header(status);
    if (!out.empty()) {
        // A client that went away is the connection's business, not the page's.
        static_cast<void>(w.write(out));
    }
}

void AddPageLinks(const Templates& templates, PageData& data, const Paging& paging) {
    // With a single page the key is never set, so the outer template's condition on it is false.
    // Like the person rows, the links are finished HTML and go in unescaped.
    if (paging.Several()) {
        put(data, "PageLinks", text(templates.RenderText("page_links", PagingData(paging))));
    }
}

} // namespace handler
