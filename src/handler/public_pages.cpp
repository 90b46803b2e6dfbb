/*
 * Answers requests for a show's public page, an episode's page, the embedded player and the oEmbed
 * description of either page. The handlers parse the address, load the show through publicShow,
 * pick episodes from its feed list, turn them into PageData and send the rendered text through
 * servePage; oEmbed builds JSON and sends it itself. publicShow has already sent the error answer
 * when it returns nothing, so a handler must then return without writing. Episode pointers point
 * into the loaded show, which has to stay alive until the page data is built. The path builders
 * and pageAddress describe the same addresses and have to change together.
 */
#include "handler/public_pages.hpp"

#include "handler/directory.hpp"
#include "handler/failure.hpp"
#include "handler/json.hpp"
#include "handler/listener_view.hpp"
#include "handler/rss.hpp"
#include "handler/show_notes.hpp"
#include "http/file_server.hpp"
#include "http/http_date.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

namespace handler {

namespace {

constexpr std::string_view kDefaultTitle = "Echomill";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
// Directories and link previews show a line or two; the page holds the rest.
constexpr std::size_t kSummaryBytes = 300;
// What an embed asks of the page holding it unless told less.
constexpr long long kEmbedWidth = 600;
constexpr long long kEmbedHeight = 160;

// Falls back to the default, so the result is not empty and can stand in for a missing description
// too.
std::string showTitle(const store::User& owner) {
    return owner.PodcastTitle.empty() ? std::string(kDefaultTitle) : owner.PodcastTitle;
}

// A show without a description is described by its title, which keeps link previews and JSON-LD
// from carrying an empty text.
std::string showDescription(const store::User& owner) {
    return owner.Details.Description.empty() ? showTitle(owner) : owner.Details.Description;
}

std::string language(const store::User& owner) {
    return owner.Details.Language.empty() ? std::string(kDefaultLanguage) : owner.Details.Language;
}

// "audio/a.mp3" becomes "/uploads/audio/a.mp3". An empty path stays empty, so a missing image or
// recording does not turn into a link to the bare "/uploads/".
std::string uploadPath(std::string_view path) {
    return path.empty() ? std::string() : "/uploads/" + std::string(path);
}

// Joins the two as they stand: `path` brings the leading slash, so `link` must not end in one. An
// empty path gives an empty result rather than the site's own address.
std::string absolute(std::string_view link, std::string_view path) {
    return path.empty() ? std::string() : std::string(link) + std::string(path);
}

// Returns a reference into `owner` or `episode`, so both must outlive the result; passing a
// temporary would leave it dangling.
const std::string& episodeImage(const store::User& owner, const store::Episode& episode) {
    return episode.ImagePath.empty() ? owner.PodcastImage : episode.ImagePath;
}

std::string audioType(const store::Episode& episode) {
    return episode.Audio.MediaType.empty() ? "audio/mpeg" : episode.Audio.MediaType;
}

// One line of at most kSummaryBytes, cut at a character's start.
std::string summary(std::string_view text) {
    std::string line;
    for (const char c : text) {
        // Each break or tab becomes one space, byte for byte, so the length compared with the
        // limit below is that of the original text.
        line.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    }
    if (line.size() <= kSummaryBytes) {
        return line;
    }
    std::size_t cut = kSummaryBytes;
    // line[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back to that character's first byte. With a
    // two-byte character at bytes 299 and 300, the cut goes from 300 to 299 and the whole
    // character goes. The ellipsis is then added on top of the limit.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    line.resize(cut);
    return line + "…";
}

// "Jul 8, 2026", in the time's own offset.
std::string dateText(const store::Time& time) {
    const store::Civil civil = store::ToCivil(time);
    // The month counts from 1 and the name table from 0: July gives (7 + 11) % 12 = 6 and January
    // gives 12 % 12 = 0. The remainder also keeps the index inside the table for a month of 0,
    // which would read as December.
    return fmt::format("{} {}, {}",
                       http::kMonthNames[static_cast<std::size_t>((civil.month + 11) % 12)],
                       civil.day,
                       civil.year);
}

// ISO 8601 durations, as schema.org reads them: "PT1H2M3S".
std::string isoDuration(std::int64_t seconds) {
    // Hours and minutes are left out when they are zero, but seconds are written regardless, so 0
    // gives "PT0S" and 3605 gives "PT1H5S". Without that last part a zero length would be a bare
    // "PT". The caller passes no negative numbers.
    std::string out = "PT";
    if (seconds >= 3600) {
        out += std::to_string(seconds / 3600) + "H";
    }
    if (seconds % 3600 >= 60) {
        out += std::to_string(seconds % 3600 / 60) + "M";
    }
    out += std::to_string(seconds % 60) + "S";
    return out;
}

std::string percentEncoded(std::string_view text) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // The conversion to unsigned matters where char is signed: a byte of 0x80 or above would
        // be negative, and shifting it would index outside the hex table. Text outside ASCII is
        // encoded one byte at a time.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                           c == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// The page address is encoded whole, so a "?" or "&" inside it stays part of the "url" value
// instead of starting a parameter of the oEmbed address. ServeOEmbed reads that value back and
// takes it apart with pageAddress.
std::string oembedURL(std::string_view link, std::string_view page_url) {
    return std::string(link) + "/oembed?url=" + percentEncoded(page_url) + "&format=json";
}

// Only web addresses become links, whatever another tool stored.
bool webAddress(std::string_view url) {
    const bool scheme = url.starts_with("https://") || url.starts_with("http://");
    return scheme && url.find_first_of(" \t\r\n\"'<>`") == std::string_view::npos;
}

PageData text(std::string_view value) {
    return PageData(std::string(value));
}

void put(PageData& data, const std::string& key, PageData value) {
    data[key] = std::move(value);
}

// The table's order is the order of the links on the page. It holds pointers to the strings in
// `page`, which is fine as it is read before the function returns. The last entry takes its label
// from the podcaster, and an address without a label is skipped just like a label without a usable
// address.
PageData subscribeLinks(const store::PublicPage& page) {
    const std::pair<std::string_view, const std::string*> known[] = {
        {"Apple Podcasts", &page.ApplePodcasts},
        {"Spotify", &page.Spotify},
        {"YouTube Music", &page.YouTubeMusic},
        {"Pocket Casts", &page.PocketCasts},
        {"Overcast", &page.Overcast},
        {page.OtherLabel, &page.OtherURL},
    };
    PageData links(PageData::type::list);
    for (const auto& [label, url] : known) {
        if (label.empty() || !webAddress(*url)) {
            continue;
        }
        PageData link;
        put(link, "Label", text(label));
        put(link, "URL", text(TrustedURL(*url)));
        links.push_back(std::move(link));
    }
    return links;
}

std::optional<std::int64_t> episodeID(std::string_view text) {
    std::int64_t id = 0;
    const char* end = text.data() + text.size();
    // from_chars stops at the first character that is not part of the number, so the end pointer
    // is compared to refuse "12a". Empty text, a leading blank and a number too large for 64 bits
    // come back as errors, and zero and negative numbers are refused as ids. "007" is read as 7.
    auto [ptr, ec] = std::from_chars(text.data(), end, id);
    if (ec != std::errc() || ptr != end || id <= 0 || text.starts_with('+')) {
        return std::nullopt;
    }
    return id;
}

// The result points into the caller's storage and is null when the id is not listed. It is valid
// as long as the episodes are neither moved nor destroyed.
const store::Episode* findEpisode(std::span<const store::Episode> episodes, std::int64_t id) {
    auto found = std::ranges::find(episodes, id, &store::Episode::ID);
    return found == episodes.end() ? nullptr : &*found;
}

// The entity tag of a page: a hash of its bytes and their count.
std::string pageTag(std::string_view body) {
    // The quotes belong to the tag, as HTTP requires. Equal bodies get equal tags within one run;
    // std::hash promises nothing across runs, so after a restart a cached copy may at worst be
    // fetched again.
    return fmt::format("\"{:016x}-{:x}\"", std::hash<std::string_view>{}(body), body.size());
}

// Pages differ here in their body and content policy alone: the embed passes a policy of its own.
// The headers are set first because ServeRepresentation is what sends the answer.
void servePage(http::ResponseWriter& w,
               const http::Request& r,
               const std::string& body,
               std::string_view policy) {
    w.header().set("Content-Type", kHTML);
    w.header().set("Content-Security-Policy", policy);
    w.header().set("X-Content-Type-Options", "nosniff");
    // The pages change when the podcaster changes the show; caches ask again soon.
    w.header().set("Cache-Control", "public, max-age=60");
    http::ServeRepresentation(w, r, {body, pageTag(body)});
}

// Every public page opens with the same head, made from the page's own data:
// its feed, its Open Graph and its JSON-LD.
std::string renderPage(const Templates& templates, std::string_view name, PageData& data) {
    // The head is rendered from the data before "Head" is in it, and the page template is then
    // rendered with the finished head. Whatever the head needs must therefore be in `data` before
    // this call.
    put(data, "Head", text(templates.RenderText("public_head", data)));
    return templates.RenderText(name, data);
}

// The show of `slug` as its feed lists it, when it has a public page;
// otherwise the answer is sent and nothing comes back.
std::optional<store::ShowFeed>
publicShow(http::ResponseWriter& w, store::Store& store, std::string_view slug) {
    // Failures fall into three kinds: a store that is unavailable, a slug that names no show
    // (404), and anything else (500). The order of the tests decides which answer goes out.
    auto show = store.FeedOf(slug, UnixSeconds());
    if (!show) {
        if (StoreUnavailable(show.error())) {
            ServeUnavailable(w);
        } else if (show.error().not_found()) {
            http::error(w, "podcast not found", 404);
        } else {
            http::error(w, "failed to load episodes", 500);
        }
        return std::nullopt;
    }
    // A show whose public page is switched off gets the same text and status as a slug that does
    // not exist, so the answer does not tell a visitor which of the two it is.
    if (!show->Owner.Public.Enabled) {
        http::error(w, "podcast not found", 404);
        return std::nullopt;
    }
    return std::move(*show);
}

PageData episodeRow(const store::User& owner, const store::Episode& episode) {
    PageData row;
    put(row, "Title", text(episode.Title));
    put(row, "PageURL", text(TrustedURL(PublicEpisodePath(owner.PodcastSlug, episode.ID))));
    put(row, "AudioURL", text(TrustedURL(uploadPath(episode.AudioPath))));
    put(row, "PublishedISO", text(FormatMachineDateTime(episode.PublishedAt)));
    put(row, "PublishedDate", text(dateText(episode.PublishedAt)));
    // An unknown duration becomes an empty text, while a known duration of zero is still
    // formatted.
    put(row,
        "Duration",
        text(episode.Audio.Duration ? FormatDuration(*episode.Audio.Duration) : ""));
    return row;
}

} // namespace

std::string PublicShowPath(std::string_view slug) {
    return "/p/" + std::string(slug);
}

std::string PublicEpisodePath(std::string_view slug, std::int64_t id) {
    return PublicShowPath(slug) + "/" + std::to_string(id);
}

// The address holds the id alone, without the slug, which is why ServeEmbed has to find the owner
// and the show itself.
std::string EmbedPath(std::int64_t id) {
    return "/embed/" + std::to_string(id);
}

std::optional<std::int64_t> StartSeconds(std::string_view text) {
    // Twelve characters hold at most twelve digits, so the sums below stay far inside 64 bits and
    // need no overflow check.
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    std::int64_t total = 0;
    std::int64_t part = 0;
    int colons = 0;
    bool digits = false;
    for (const char c : text) {
        if (c == ':') {
            if (!digits || ++colons > 2) {
                return std::nullopt;
            }
            // Each colon folds the finished part into the total. For "1:02:03" the total is 1,
            // then 1 * 60 + 2 = 62, and the return adds the last part: 62 * 60 + 3 = 3723.
            // `digits` starts again for every part, which is how ":30" and "1::2" are refused.
            total = total * 60 + part;
            part = 0;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            part = part * 10 + (c - '0');
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    // Catches a trailing colon, as in "5:". Seconds after a colon must be below 60, so "1:75" is
    // refused, while a plain "90" has no colon and is taken as ninety seconds.
    if (!digits || (colons > 0 && part >= 60)) {
        return std::nullopt;
    }
    return total * 60 + part;
}

std::string ShowJSONLD(const store::User& owner, std::string_view link) {
    JSONObject series;
    series.Text("@context", "https://schema.org")
        .Text("@type", "PodcastSeries")
        .Text("name", showTitle(owner))
        .Text("description", showDescription(owner))
        .Text("url", absolute(link, PublicShowPath(owner.PodcastSlug)))
        .Text("webFeed", FeedURL(link, owner.PodcastSlug))
        .Text("image", fullURL(link, owner.PodcastImage))
        .Text("inLanguage", language(owner));
    // The author is optional and is left out altogether instead of being sent as a person with an
    // empty name. Raw takes the nested object as finished JSON, where Text takes a string value.
    if (!owner.PodcastAuthor.empty()) {
        series.Raw("author",
                   JSONObject().Text("@type", "Person").Text("name", owner.PodcastAuthor).Str());
    }
    return series.Str();
}

std::string
EpisodeJSONLD(const store::User& owner, const store::Episode& episode, std::string_view link) {
    JSONObject object;
    object.Text("@context", "https://schema.org")
        .Text("@type", "PodcastEpisode")
        .Text("name", episode.Title)
        .Text("description", episode.Description)
        .Text("url", absolute(link, PublicEpisodePath(owner.PodcastSlug, episode.ID)))
        .Text("datePublished", FormatMachineDateTime(episode.PublishedAt))
        .Text("image", fullURL(link, episodeImage(owner, episode)));
    // A number of zero or less counts as not given.
    if (episode.Details.Number > 0) {
        object.Number("episodeNumber", episode.Details.Number);
    }
    // The test for negative values protects isoDuration, which would turn -5 into "PT-5S".
    if (episode.Audio.Duration && *episode.Audio.Duration >= 0) {
        object.Text("timeRequired", isoDuration(*episode.Audio.Duration));
    }
    if (!episode.AudioPath.empty()) {
        JSONObject media;
        media.Text("@type", "MediaObject")
            .Text("contentUrl", fullURL(link, episode.AudioPath))
            .Text("encodingFormat", audioType(episode));
        object.Raw("associatedMedia", media.Str());
    }
    // Names the show with the same title, page address and feed address as ShowJSONLD, so that
    // readers can match the two objects. A change to one belongs in the other.
    object.Raw("partOfSeries",
               JSONObject()
                   .Text("@type", "PodcastSeries")
                   .Text("name", showTitle(owner))
                   .Text("url", absolute(link, PublicShowPath(owner.PodcastSlug)))
                   .Text("webFeed", FeedURL(link, owner.PodcastSlug))
                   .Str());
    return object.Str();
}

// `episodes` is the whole list and `page` picks the slice, so `page` must have been counted from
// this same list.
PageData PublicShowData(const store::User& owner,
                        std::span<const store::Episode> episodes,
                        const Paging& page,
                        std::string_view link) {
    const std::string page_url = absolute(link, PublicShowPath(owner.PodcastSlug));
    PageData data;
    put(data, "Language", text(language(owner)));
    put(data, "PodcastTitle", text(showTitle(owner)));
    put(data, "Author", text(owner.PodcastAuthor));
    put(data, "Description", text(summary(showDescription(owner))));
    // Uses the raw description rather than showDescription, so a show without one has no notes
    // here instead of its title repeated as a text.
    put(data, "DescriptionHTML", text(RenderShowNotes(owner.Details.Description)));
    put(data, "PageURL", text(TrustedURL(page_url)));
    put(data, "FeedURL", text(TrustedURL(FeedURL(link, owner.PodcastSlug))));
    put(data, "OEmbedURL", text(TrustedURL(oembedURL(link, page_url))));
    put(data, "CoverURL", text(TrustedURL(uploadPath(owner.PodcastImage))));
    put(data, "PageTitle", text(showTitle(owner)));
    put(data, "OGTitle", text(showTitle(owner)));
    put(data, "OGImage", text(TrustedURL(fullURL(link, owner.PodcastImage))));
    put(data, "JSONLD", text(ShowJSONLD(owner, link)));
    PageData links = subscribeLinks(owner.Public);
    // Has to come before the next line, which moves the list away.
    put(data, "HasLinks", PageData(!links.list_value().empty()));
    put(data, "Links", std::move(links));
    PageData rows(PageData::type::list);
    if (!page.PastTheEnd()) {
        const auto first = static_cast<std::size_t>(page.Offset());
        // The last page is usually not full: with 50 to a page and 120 episodes, page 3 starts at
        // 100 and ends at min(120, 150) = 120, which gives 20 rows.
        const std::size_t last =
            std::min(episodes.size(), first + static_cast<std::size_t>(page.PerPage));
        for (std::size_t i = first; i < last; ++i) {
            rows.push_back(episodeRow(owner, episodes[i]));
        }
    }
    put(data, "Episodes", std::move(rows));
    // Speaks of the whole show, not of this page. Past the end it is true while the rows are
    // empty, which lets the template tell that case from a show that has no episodes.
    put(data, "HasEpisodes", PageData(!episodes.empty()));
    put(data, "PastTheEnd", PageData(page.PastTheEnd()));
    return data;
}

namespace {

// "1:23" or "1:02:03": a start as the chapter list and transcript show it.
std::string clockText(double seconds) {
    // The fraction is dropped, not rounded: 83.9 is shown as "1:23". For 3723 the hours are 1, the
    // minutes 62 % 60 = 2 and the rest 3.
    const auto whole = static_cast<std::int64_t>(seconds);
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = whole / 60 % 60;
    const std::int64_t rest = whole % 60;
    return hours > 0 ? fmt::format("{}:{:02}:{:02}", hours, minutes, rest)
                     : fmt::format("{}:{:02}", minutes, rest);
}

// A link to `seconds` into the episode: without a script the page opens
// again with its player there, with one (public.js) the player seeks.
std::string seekLink(double seconds, std::string_view words) {
    // The clock text consists of digits and colons, so it goes into the attribute unescaped;
    // `words` may come from the podcaster and is escaped. The link is a query alone, so it stays
    // on the current page's path, and ServeEpisode reads its "t" back through StartSeconds.
    const std::string clock = clockText(seconds);
    return fmt::format("<a class=\"seek\" href=\"?t={}\" data-seek=\"{}\">{}</a>",
                       static_cast<std::int64_t>(seconds),
                       clock,
                       http::EscapeHTML(words, http::Escaping::kAsTemplates));
}

std::string chaptersHTML(const std::vector<ChapterView>& chapters) {
    // Without chapters the whole section is left out, heading included.
    if (chapters.empty()) {
        return {};
    }
    std::string out = "<section class=\"chapters\" aria-labelledby=\"chapters-heading\">\n"
                      "<h2 id=\"chapters-heading\">Chapters</h2>\n<ol class=\"chapter-list\">\n";
    for (const ChapterView& chapter : chapters) {
        out += "<li><span class=\"chapter-start\">" + clockText(chapter.Start) + "</span> " +
               seekLink(chapter.Start, chapter.Title);
        if (!chapter.Link.empty()) {
            out +=
                fmt::format(" <a class=\"chapter-link\" href=\"{}\" rel=\"nofollow ugc noopener\">"
                            "(link)</a>",
                            http::EscapeHTML(chapter.Link, http::Escaping::kAsTemplates));
        }
        out += "</li>\n";
    }
    return out + "</ol>\n</section>\n";
}

std::string transcriptHTML(const std::vector<CueView>& cues) {
    if (cues.empty()) {
        return {};
    }
    std::string out = "<section class=\"transcript\" aria-labelledby=\"transcript-heading\">\n"
                      "<h2 id=\"transcript-heading\">Transcript</h2>\n<div class=\"cues\">\n";
    for (const CueView& cue : cues) {
        // The clock alone is the link; the spoken text follows as escaped plain text.
        out += "<p class=\"cue\">" + seekLink(cue.Start, clockText(cue.Start)) + " " +
               http::EscapeHTML(cue.Text, http::Escaping::kAsTemplates) + "</p>\n";
    }
    return out + "</div>\n</section>\n";
}

} // namespace

// Serves both the episode page and the embed, whose templates pick what they show. Empty lists in
// `extras` give empty HTML, which is how the embed goes without a transcript.
PageData PublicEpisodeData(const store::User& owner,
                           const store::Episode& episode,
                           std::string_view link,
                           std::optional<std::int64_t> start,
                           const ListenerExtras& extras) {
    const std::string page_url = absolute(link, PublicEpisodePath(owner.PodcastSlug, episode.ID));
    const std::string audio = uploadPath(episode.AudioPath);
    PageData data;
    put(data, "Language", text(language(owner)));
    put(data, "PodcastTitle", text(showTitle(owner)));
    put(data, "Title", text(episode.Title));
    put(data, "Description", text(summary(episode.Description)));
    put(data, "PageURL", text(TrustedURL(page_url)));
    put(data, "ShowURL", text(TrustedURL(PublicShowPath(owner.PodcastSlug))));
    put(data,
        "ShowAbsoluteURL",
        text(TrustedURL(absolute(link, PublicShowPath(owner.PodcastSlug)))));
    put(data, "FeedURL", text(TrustedURL(FeedURL(link, owner.PodcastSlug))));
    put(data, "OEmbedURL", text(TrustedURL(oembedURL(link, page_url))));
    put(data, "ImageURL", text(TrustedURL(uploadPath(episodeImage(owner, episode)))));
    put(data, "PageTitle", text(episode.Title + " · " + showTitle(owner)));
    put(data, "OGTitle", text(episode.Title));
    put(data, "OGImage", text(TrustedURL(fullURL(link, episodeImage(owner, episode)))));
    put(data, "AudioURL", text(TrustedURL(audio)));
    // A media fragment starts the player there without any script.
    const std::string fragment =
        start && *start > 0 && !audio.empty() ? "#t=" + std::to_string(*start) : "";
    // Differs from "AudioURL" by the start alone: "/uploads/audio/a.mp3" with a start of 90
    // becomes "/uploads/audio/a.mp3#t=90". There is no fragment for a start of 0, nor for an
    // episode without audio, where "#t=90" by itself would point back at the page.
    put(data, "PlayerURL", text(TrustedURL(audio + fragment)));
    put(data, "OGAudio", text(TrustedURL(fullURL(link, episode.AudioPath))));
    put(data, "AudioType", text(audioType(episode)));
    put(data, "PublishedISO", text(FormatMachineDateTime(episode.PublishedAt)));
    put(data, "PublishedDate", text(dateText(episode.PublishedAt)));
    put(data,
        "Duration",
        text(episode.Audio.Duration ? FormatDuration(*episode.Audio.Duration) : ""));
    put(data, "Size", text(episode.Audio.Size ? FormatSize(*episode.Audio.Size) : ""));
    put(data, "JSONLD", text(EpisodeJSONLD(owner, episode, link)));
    put(data, "NotesHTML", text(RenderShowNotes(episode.Description)));
    put(data, "ChaptersHTML", text(chaptersHTML(extras.chapters)));
    put(data, "TranscriptHTML", text(transcriptHTML(extras.cues)));
    // Players take WebVTT captions alone.
    put(data,
        "CaptionsURL",
        text(StoredTranscriptFormat(episode) == TranscriptFormat::WebVTT
                 ? TrustedURL(TranscriptURL("", episode))
                 : std::string()));
    return data;
}

void PublicHandler::ServeShow(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::ShowFeed> show = publicShow(w, Store, r.path_value("slug"));
    if (!show) {
        return;
    }
    // The total is the size of the very list that PublicShowData slices, which keeps the page's
    // offset inside it. The links use the slug from the store, not the one in the request.
    const Paging page = PagingFor(r.query_value("page"),
                                  PublicShowPath(show->Owner.PodcastSlug),
                                  static_cast<std::int64_t>(show->Episodes.size()),
                                  kPublicEpisodesPerPage);
    PageData data = PublicShowData(show->Owner, show->Episodes, page, Link);
    // Has to happen before renderPage, since both the head and the page are rendered from this
    // data.
    AddPageLinks(Tpl, data, page);
    servePage(w, r, renderPage(Tpl, "public_show", data), kPublicPagePolicy);
}

void PublicHandler::ServeEpisode(http::ResponseWriter& w, http::Request& r) {
    // Checked before the store is asked, so a malformed id costs no read.
    const std::optional<std::int64_t> id = episodeID(r.path_value("id"));
    if (!id) {
        http::error(w, "episode not found", 404);
        return;
    }
    std::optional<store::ShowFeed> show = publicShow(w, Store, r.path_value("slug"));
    if (!show) {
        return;
    }
    // The search covers this show's feed list alone, so an episode of another show, or one the
    // feed does not list, is a 404 even though its id exists.
    const store::Episode* episode = findEpisode(show->Episodes, *id);
    if (episode == nullptr) {
        http::error(w, "episode not found", 404);
        return;
    }
    // A "t" that StartSeconds can't read is treated like a missing one: the page opens without a
    // start instead of failing.
    PageData data = PublicEpisodeData(show->Owner,
                                      *episode,
                                      Link,
                                      StartSeconds(r.query_value("t")),
                                      {.chapters = EpisodeChapters(UploadDir, *episode),
                                       .cues = EpisodeTranscriptCues(UploadDir, *episode)});
    servePage(w, r, renderPage(Tpl, "public_episode", data), kPublicPagePolicy);
}

void PublicHandler::ServeEmbed(http::ResponseWriter& w, http::Request& r) {
    const std::optional<std::int64_t> id = episodeID(r.path_value("id"));
    if (!id) {
        http::error(w, "episode not found", 404);
        return;
    }
    auto episode = Store.GetEpisode(*id);
    // An error from the episode read is carried over into `owner` and GetUser is then not called,
    // so the single block below answers for both reads.
    store::Result<store::User> owner =
        episode ? Store.GetUser(episode->UserID) : std::unexpected(std::move(episode.error()));
    if (!owner) {
        if (StoreUnavailable(owner.error())) {
            ServeUnavailable(w);
        } else if (owner.error().not_found()) {
            http::error(w, "episode not found", 404);
        } else {
            http::error(w, "failed to load episodes", 500);
        }
        return;
    }
    // Without a slug there is no show address to look up, and so no public show to play from.
    if (owner->PodcastSlug.empty()) {
        http::error(w, "episode not found", 404);
        return;
    }
    // Listed by its show's feed, under the show that owns it: nothing else plays here.
    std::optional<store::ShowFeed> show = publicShow(w, Store, owner->PodcastSlug);
    if (!show) {
        return;
    }
    const store::Episode* listed = findEpisode(show->Episodes, *id);
    // The slug came from an earlier read, so the owner's id is compared as well before anything is
    // played under that show.
    if (listed == nullptr || show->Owner.ID != owner->ID) {
        http::error(w, "episode not found", 404);
        return;
    }
    PageData data =
        PublicEpisodeData(show->Owner,
                          *listed,
                          Link,
                          StartSeconds(r.query_value("t")),
                          {.chapters = EpisodeChapters(UploadDir, *listed), .cues = {}});
    servePage(w, r, renderPage(Tpl, "public_embed", data), kEmbedPolicy);
}

namespace {

// "slug" or "slug/id" of a page address under `link`; nullopt for any other.
struct PageAddress {
    std::string slug;
    // Empty means the address of the show's own page. A malformed id makes pageAddress return
    // nothing at all, so the two cases are not confused.
    std::optional<std::int64_t> id;
};

std::optional<PageAddress> pageAddress(std::string_view url, std::string_view link) {
    // The address must start with this site's own `link`, scheme and host included, so pages
    // elsewhere are refused.
    const std::string prefix = std::string(link) + "/p/";
    if (!url.starts_with(prefix)) {
        return std::nullopt;
    }
    url.remove_prefix(prefix.size());
    // Query and fragment are cut off first, then one trailing slash: "name/12/?t=5" becomes
    // "name/12/" and then "name/12", which gives slug "name" and id 12. "name/12/3" fails, because
    // everything after the first slash has to be a number.
    url = url.substr(0, url.find_first_of("?#"));
    if (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    const std::size_t slash = url.find('/');
    PageAddress address{std::string(url.substr(0, slash)), std::nullopt};
    if (address.slug.empty()) {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        address.id = episodeID(url.substr(slash + 1));
        if (!address.id) {
            return std::nullopt;
        }
    }
    return address;
}

// A positive "maxwidth"/"maxheight" lowers the size asked for.
long long bounded(std::string_view limit, long long size) {
    long long value = 0;
    const char* end = limit.data() + limit.size();
    auto [ptr, ec] = std::from_chars(limit.data(), end, value);
    // For a size of 600, "400" gives 400 and "900" gives 600. Missing, zero, negative, overflowing
    // or partly numeric limits such as "40px" leave the size as it is.
    return ec == std::errc() && ptr == end && value > 0 ? std::min(value, size) : size;
}

} // namespace

void PublicHandler::ServeOEmbed(http::ResponseWriter& w, http::Request& r) {
    // A missing format means JSON; any other named format is answered with 501.
    const std::string format = r.query_value("format");
    if (!format.empty() && format != "json") {
        http::error(w, "only the json format is offered", 501);
        return;
    }
    const std::optional<PageAddress> address = pageAddress(r.query_value("url"), Link);
    if (!address) {
        http::error(w, "no page at that address", 404);
        return;
    }
    std::optional<store::ShowFeed> show = publicShow(w, Store, address->slug);
    if (!show) {
        return;
    }
    // A show's page embeds its newest episode.
    const store::Episode* episode =
        address->id ? findEpisode(show->Episodes, *address->id)
                    : (show->Episodes.empty() ? nullptr : &show->Episodes.front());
    // Covers both an id that the show's feed does not list and a show that has no episodes yet.
    if (episode == nullptr) {
        http::error(w, "no page at that address", 404);
        return;
    }
    const store::User& owner = show->Owner;
    // The same two numbers go into the frame and into the answer's own fields, so the site
    // reserves the space the frame takes.
    const long long width = bounded(r.query_value("maxwidth"), kEmbedWidth);
    const long long height = bounded(r.query_value("maxheight"), kEmbedHeight);
    // For a show's address the answer carries the show's title, although the frame plays, and is
    // labelled with, one episode.
    const std::string title = address->id ? episode->Title : showTitle(owner);
    // The frame is HTML carried inside a JSON string: address and title are escaped for HTML here,
    // and JSONObject then writes the result as a text value.
    const std::string frame =
        fmt::format("<iframe src=\"{}\" width=\"{}\" height=\"{}\" title=\"{}\" loading=\"lazy\" "
                    "style=\"border:0;max-width:100%\"></iframe>",
                    http::EscapeHTML(Link + EmbedPath(episode->ID), http::Escaping::kMarkup),
                    width,
                    height,
                    http::EscapeHTML(episode->Title, http::Escaping::kMarkup));
    JSONObject answer;
    answer.Text("version", "1.0")
        .Text("type", "rich")
        .Text("title", title)
        .Text("author_name", owner.PodcastAuthor)
        .Text("author_url", absolute(Link, PublicShowPath(owner.PodcastSlug)))
        .Text("provider_name", "Echomill")
        .Text("provider_url", Link)
        .Number("width", width)
        .Number("height", height)
        .Text("html", frame)
        .Number("cache_age", 300);
    const std::string body = answer.Str();
    w.header().set("Content-Type", "application/json; charset=utf-8");
    // Sites read it with script from their own origin.
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("X-Content-Type-Options", "nosniff");
    // The same 300 seconds as "cache_age" in the body, which is where oEmbed readers look; change
    // the two together.
    w.header().set("Cache-Control", "public, max-age=300");
    http::ServeRepresentation(w, r, {body, pageTag(body)});
}

} // namespace handler
