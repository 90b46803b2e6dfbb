#include "handler/rss.hpp"

#include "handler/audio_facts.hpp"
#include "handler/credits.hpp"
#include "handler/directory.hpp"
#include "handler/failure.hpp"
#include "handler/listener_view.hpp"
#include "handler/show_notes.hpp"
#include "handler/xml.hpp"
#include "http/conditional.hpp"
#include "http/content_coding.hpp"
#include "http/file_server.hpp"
#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

namespace handler {

namespace {

constexpr std::string_view kDefaultTitle = "Echomill";
constexpr std::string_view kContentType = "application/rss+xml; charset=utf-8";
constexpr const auto& kWeekdays = http::kDayNames;
constexpr const auto& kMonths = http::kMonthNames;

constexpr std::int64_t kKeepSeconds = 60;

// How long a cache in front may keep the document: a minute, or until the
// next scheduled episode is due (at least a second: 0 would forbid keeping).
std::int64_t keepFor(const FeedDocument& feed, std::int64_t now) {
    const std::optional<std::int64_t> expires_at = feed.ExpiresAt();
    if (!expires_at) {
        return kKeepSeconds;
    }
    return std::clamp(*expires_at - now, std::int64_t{1}, kKeepSeconds);
}

// Dates are written by hand: a feed has one per episode, and this is several
// times faster than a general formatter.
void appendTwoDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void appendYear(std::string& out, int year) {
    if (year >= 0 && year <= 9999) {
        appendTwoDigits(out, year / 100);
        appendTwoDigits(out, year % 100);
    } else {
        out.append(std::to_string(year));
    }
}

// What a podcast is called wherever the feed needs a name.
std::string podcastTitle(const store::User& user) {
    return user.PodcastTitle.empty() ? std::string(kDefaultTitle) : user.PodcastTitle;
}

std::string positiveNumber(std::int64_t value) {
    return value > 0 ? std::to_string(value) : std::string();
}

// "yes"/"no" as the feed writes them; anything else (inherit) leaves it out.
std::string explicitText(std::string_view choice) {
    if (choice == "yes") {
        return "true";
    }
    if (choice == "no") {
        return "false";
    }
    return {};
}

void addEpisodeDetails(rssItem& item, const store::Episode& episode) {
    if (episode.Audio.Duration && *episode.Audio.Duration >= 0) {
        item.ItunesDuration = std::to_string(*episode.Audio.Duration);
    }
    item.ItunesEpisode = positiveNumber(episode.Details.Number);
    item.ItunesSeason = positiveNumber(episode.Details.Season);
    item.ItunesEpisodeType = episode.Details.Type.empty() ? "full" : episode.Details.Type;
    item.ItunesExplicit = explicitText(episode.Details.Explicit);
}

std::vector<rssPodcastPerson> feedPeople(std::vector<store::Person>& people) {
    std::vector<rssPodcastPerson> out;
    out.reserve(people.size());
    for (store::Person& person : people) {
        std::string group(RoleGroup(person.Role).value_or("cast"));
        out.push_back({.Name = std::move(person.Name),
                       .Role = std::move(person.Role),
                       .Group = std::move(group),
                       .Href = std::move(person.Href),
                       .Img = std::move(person.Img)});
    }
    return out;
}

void addListenerFiles(rssItem& item, const store::Episode& episode, std::string_view link) {
    if (std::string url = ChaptersURL(link, episode); !url.empty()) {
        item.PodcastChapters = rssPodcastFile{std::move(url), std::string(kChaptersType), {}};
    }
    if (std::string url = TranscriptURL(link, episode); !url.empty()) {
        const TranscriptFormat format = *StoredTranscriptFormat(episode);
        // Apps that show captions look for a WebVTT file marked as such.
        item.PodcastTranscript =
            rssPodcastFile{std::move(url),
                           std::string(TranscriptType(format)),
                           format == TranscriptFormat::WebVTT ? "captions" : ""};
    }
}

rssItem buildItem(store::Episode& episode, const store::User& user, std::string_view link) {
    rssItem item;
    item.Title = std::move(episode.Title);
    item.ContentEncoded = RenderShowNotes(episode.Description);
    item.Description = std::move(episode.Description);
    item.Enclosure.URL = fullURL(link, episode.AudioPath);
    if (episode.Audio.Size) {
        item.Enclosure.Length = std::to_string(*episode.Audio.Size);
    }
    // Players want a type; MP3 is what podcasts carry when nothing else is known.
    item.Enclosure.Type =
        episode.Audio.MediaType.empty() ? "audio/mpeg" : std::move(episode.Audio.MediaType);
    item.PubDate = FormatPubDate(episode.PublishedAt);
    // Rows that never got a guid of their own keep the one their feed always had.
    item.GUID = episode.GUID.empty() ? item.Enclosure.URL : std::move(episode.GUID);
    const std::string& image = episode.ImagePath.empty() ? user.PodcastImage : episode.ImagePath;
    if (!image.empty()) {
        item.ItunesImage = rssItunesImage{fullURL(link, image)};
    }
    addEpisodeDetails(item, episode);
    addListenerFiles(item, episode, link);
    item.PodcastPeople = feedPeople(episode.Guests);
    return item;
}

void addPodcastDetails(rssChannel& channel, const store::User& user, std::string_view link) {
    const store::PodcastDetails& details = user.Details;
    channel.Copyright = details.Copyright;
    channel.ItunesExplicit = details.Explicit ? "true" : "false";
    channel.ItunesType = details.Type.empty() ? "episodic" : details.Type;
    if (!details.Category.empty()) {
        channel.ItunesCategory = rssItunesCategory{details.Category, details.Subcategory};
    }
    if (!details.OwnerEmail.empty()) {
        channel.ItunesOwner = rssItunesOwner{user.PodcastAuthor, details.OwnerEmail};
    }
    channel.AtomLink = rssAtomLink{FeedURL(link, user.PodcastSlug), "self", "application/rss+xml"};
    channel.PodcastGUID = user.PodcastGUID;
    // Only a lock is written: a feed without one reads as unlocked anyway,
    // and the feeds of shows that never chose keep their bytes and tags.
    if (details.Locked && !details.OwnerEmail.empty()) {
        channel.PodcastLocked = rssPodcastLocked{details.OwnerEmail, "yes"};
    }
    // Directories that still read the show's old feed learn its new address
    // from this tag in the feed they are told to read instead.
    if (user.MovedHere) {
        channel.NewFeedURL = FeedURL(link, user.PodcastSlug);
    }
    for (const store::FundingLink& funding : user.Funding) {
        channel.PodcastFunding.push_back({funding.URL, funding.Text});
    }
    std::vector<store::Person> people = user.People;
    channel.PodcastPeople = feedPeople(people);
}

// Enough room for the whole document, so it is built without reallocating.
std::size_t estimateSize(const rssFeed& feed) {
    constexpr std::size_t kFixed = 1024;
    constexpr std::size_t kPerItem = 512;
    std::size_t text = 0;
    for (const rssItem& item : feed.Channel.Items) {
        text += item.Title.size() + item.Description.size() + item.ContentEncoded.size() +
                item.Enclosure.URL.size() * 2 + item.PubDate.size() +
                (item.ItunesImage ? item.ItunesImage->Href.size() : 0) + kPerItem;
    }
    // Escaping grows text; an eighth more covers ordinary prose.
    return kFixed + text + text / 8;
}

void writeItunesImage(XMLWriter& xml, const rssItunesImage& image) {
    const XMLAttr attrs[] = {{"href", image.Href}};
    xml.EmptyElement("itunes:image", attrs);
}

void textIfSet(XMLWriter& xml, std::string_view name, std::string_view text) {
    if (!text.empty()) {
        xml.TextElement(name, text);
    }
}

void writeItunesCategory(XMLWriter& xml, const rssItunesCategory& category) {
    const XMLAttr attrs[] = {{"text", category.Text}};
    if (category.Subcategory.empty()) {
        xml.EmptyElement("itunes:category", attrs);
        return;
    }
    xml.StartElement("itunes:category", attrs);
    const XMLAttr sub[] = {{"text", category.Subcategory}};
    xml.EmptyElement("itunes:category", sub);
    xml.EndElement("itunes:category");
}

void writeItunesOwner(XMLWriter& xml, const rssItunesOwner& owner) {
    xml.StartElement("itunes:owner");
    textIfSet(xml, "itunes:name", owner.Name);
    xml.TextElement("itunes:email", owner.Email);
    xml.EndElement("itunes:owner");
}

void writePodcastPeople(XMLWriter& xml, const std::vector<rssPodcastPerson>& people) {
    for (const rssPodcastPerson& person : people) {
        std::array<XMLAttr, 4> attrs;
        std::size_t count = 0;
        attrs[count++] = {"role", person.Role};
        attrs[count++] = {"group", person.Group};
        if (!person.Href.empty()) {
            attrs[count++] = {"href", person.Href};
        }
        if (!person.Img.empty()) {
            attrs[count++] = {"img", person.Img};
        }
        xml.TextElement(
            "podcast:person", std::span<const XMLAttr>(attrs.data(), count), person.Name);
    }
}

void writePodcastFile(XMLWriter& xml, std::string_view name, const rssPodcastFile& file) {
    std::array<XMLAttr, 3> attrs;
    std::size_t count = 0;
    attrs[count++] = {"url", file.URL};
    attrs[count++] = {"type", file.Type};
    if (!file.Rel.empty()) {
        attrs[count++] = {"rel", file.Rel};
    }
    xml.EmptyElement(name, std::span<const XMLAttr>(attrs.data(), count));
}

void writeChannelDetails(XMLWriter& xml, const rssChannel& channel) {
    textIfSet(xml, "copyright", channel.Copyright);
    textIfSet(xml, "itunes:explicit", channel.ItunesExplicit);
    textIfSet(xml, "itunes:type", channel.ItunesType);
    if (channel.ItunesCategory) {
        writeItunesCategory(xml, *channel.ItunesCategory);
    }
    if (channel.ItunesOwner) {
        writeItunesOwner(xml, *channel.ItunesOwner);
    }
    if (channel.AtomLink) {
        const XMLAttr attrs[] = {{"href", channel.AtomLink->Href},
                                 {"rel", channel.AtomLink->Rel},
                                 {"type", channel.AtomLink->Type}};
        xml.EmptyElement("atom:link", attrs);
    }
    textIfSet(xml, "podcast:guid", channel.PodcastGUID);
    if (channel.PodcastLocked) {
        const XMLAttr attrs[] = {{"owner", channel.PodcastLocked->Owner}};
        xml.TextElement("podcast:locked", attrs, channel.PodcastLocked->Value);
    }
    textIfSet(xml, "itunes:new-feed-url", channel.NewFeedURL);
    for (const rssPodcastFunding& funding : channel.PodcastFunding) {
        const XMLAttr attrs[] = {{"url", funding.URL}};
        xml.TextElement("podcast:funding", attrs, funding.Text);
    }
    writePodcastPeople(xml, channel.PodcastPeople);
}

void writeItemDetails(XMLWriter& xml, const rssItem& item) {
    textIfSet(xml, "itunes:duration", item.ItunesDuration);
    textIfSet(xml, "itunes:episode", item.ItunesEpisode);
    textIfSet(xml, "itunes:season", item.ItunesSeason);
    textIfSet(xml, "itunes:episodeType", item.ItunesEpisodeType);
    textIfSet(xml, "itunes:explicit", item.ItunesExplicit);
    if (item.PodcastChapters) {
        writePodcastFile(xml, "podcast:chapters", *item.PodcastChapters);
    }
    if (item.PodcastTranscript) {
        writePodcastFile(xml, "podcast:transcript", *item.PodcastTranscript);
    }
    writePodcastPeople(xml, item.PodcastPeople);
}

void writeItem(XMLWriter& xml, const rssItem& item) {
    xml.StartElement("item");
    xml.TextElement("title", item.Title);
    xml.TextElement("description", item.Description);
    if (!item.ContentEncoded.empty()) {
        xml.CDataElement("content:encoded", item.ContentEncoded);
    }
    std::array<XMLAttr, 3> enclosure;
    std::size_t count = 0;
    enclosure[count++] = {"url", item.Enclosure.URL};
    if (!item.Enclosure.Length.empty()) {
        enclosure[count++] = {"length", item.Enclosure.Length};
    }
    enclosure[count++] = {"type", item.Enclosure.Type};
    xml.EmptyElement("enclosure", std::span<const XMLAttr>(enclosure.data(), count));
    xml.TextElement("pubDate", item.PubDate);
    const XMLAttr guid_attrs[] = {{"isPermaLink", "false"}};
    xml.TextElement("guid", guid_attrs, item.GUID);
    if (item.ItunesImage) {
        writeItunesImage(xml, *item.ItunesImage);
    }
    writeItemDetails(xml, item);
    xml.EndElement("item");
}

void writeChannel(XMLWriter& xml, const rssChannel& channel) {
    xml.StartElement("channel");
    xml.TextElement("title", channel.Title);
    xml.TextElement("link", channel.Link);
    xml.TextElement("description", channel.Description);
    xml.TextElement("language", channel.Language);
    if (!channel.Author.empty()) {
        xml.TextElement("itunes:author", channel.Author);
    }
    if (channel.Image) {
        xml.StartElement("image");
        xml.TextElement("url", channel.Image->URL);
        xml.TextElement("title", channel.Image->Title);
        xml.TextElement("link", channel.Image->Link);
        xml.EndElement("image");
    }
    if (channel.ItunesImage) {
        writeItunesImage(xml, *channel.ItunesImage);
    }
    writeChannelDetails(xml, channel);
    for (const rssItem& item : channel.Items) {
        writeItem(xml, item);
    }
    xml.EndElement("channel");
}

// The path value of "/rss/{slug}" first, then "?slug=", then the older "?user=".
std::string requestedSlug(const http::Request& r) {
    if (std::string slug = r.path_value("slug"); !slug.empty()) {
        return slug;
    }
    if (std::string slug = r.query_value("slug"); !slug.empty()) {
        return slug;
    }
    return r.query_value("user");
}

// The one place the feed route answers with a permanent redirect: players,
// directories and conditional revalidations alike are sent on, so that each
// of them updates the address it keeps. Caches in front keep it as briefly
// as a feed, so that a redirect undone is soon seen through them too.
void answerMovedPermanently(http::ResponseWriter& w,
                            const http::Request& r,
                            std::string_view location) {
    w.header().set("Cache-Control", "public, max-age=60");
    http::redirect(w, r, location, 301);
}

} // namespace

std::string fullURL(std::string_view link, std::string_view path) {
    if (path.empty()) {
        return {};
    }
    std::string url;
    url.reserve(link.size() + 9 + path.size());
    url.append(link);
    url.append("/uploads/");
    url.append(path);
    return url;
}

std::int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FeedURL(std::string_view link, std::string_view slug) {
    std::string url(link);
    url.append("/rss/");
    url.append(slug);
    return url;
}

std::string FormatPubDate(const store::Time& time) {
    const store::Civil civil = store::ToCivil(time);
    const int offset_minutes = std::abs(time.offset) / 60;
    std::string out;
    out.reserve(32);
    out.append(kWeekdays[static_cast<std::size_t>((civil.weekday % 7 + 7) % 7)]);
    out.append(", ");
    appendTwoDigits(out, civil.day);
    out.push_back(' ');
    out.append(kMonths[static_cast<std::size_t>((civil.month + 11) % 12)]);
    out.push_back(' ');
    appendYear(out, civil.year);
    out.push_back(' ');
    appendTwoDigits(out, civil.hour);
    out.push_back(':');
    appendTwoDigits(out, civil.minute);
    out.push_back(':');
    appendTwoDigits(out, civil.second);
    out.push_back(' ');
    out.push_back(time.offset < 0 ? '-' : '+');
    appendTwoDigits(out, offset_minutes / 60);
    appendTwoDigits(out, offset_minutes % 60);
    return out;
}

rssFeed
BuildFeed(const store::User& user, std::vector<store::Episode> episodes, std::string_view link) {
    const std::string title = podcastTitle(user);
    rssFeed feed;
    feed.Version = "2.0";
    feed.XmlnsItunes = std::string(kItunesNamespace);
    feed.XmlnsPodcast = std::string(kPodcastNamespace);
    feed.XmlnsAtom = std::string(kAtomNamespace);
    feed.XmlnsContent = std::string(kContentNamespace);
    rssChannel& channel = feed.Channel;
    channel.Title = title;
    channel.Link = std::string(link);
    channel.Description = user.Details.Description.empty() ? title : user.Details.Description;
    channel.Language =
        user.Details.Language.empty() ? std::string(kDefaultLanguage) : user.Details.Language;
    channel.Author = user.PodcastAuthor;
    if (!user.PodcastImage.empty()) {
        const std::string image_url = fullURL(link, user.PodcastImage);
        channel.Image = rssImage{image_url, title, std::string(link)};
        channel.ItunesImage = rssItunesImage{image_url};
    }
    addPodcastDetails(channel, user, link);
    channel.Items.reserve(episodes.size());
    for (store::Episode& episode : episodes) {
        channel.Items.push_back(buildItem(episode, user, link));
    }
    return feed;
}

std::string WriteFeed(const rssFeed& feed) {
    std::string out;
    out.reserve(estimateSize(feed));
    XMLWriter xml(out);
    xml.Declaration();
    const XMLAttr attrs[] = {{"version", feed.Version},
                             {"xmlns:itunes", feed.XmlnsItunes},
                             {"xmlns:podcast", feed.XmlnsPodcast},
                             {"xmlns:atom", feed.XmlnsAtom},
                             {"xmlns:content", feed.XmlnsContent}};
    xml.StartElement("rss", attrs);
    writeChannel(xml, feed.Channel);
    xml.EndElement("rss");
    return out;
}

store::Result<FeedCache::Built> RSSHandler::buildFeed(const std::string& slug, std::int64_t now) {
    auto show = Store.FeedOf(slug, now);
    if (!show) {
        return std::unexpected(std::move(show.error()));
    }
    const std::int64_t owner = show->Owner.ID;
    if (!show->Owner.MovedTo.empty()) {
        return FeedCache::Built{.document = FeedDocument::Moved(std::move(show->Owner.MovedTo)),
                                .user_id = owner};
    }
    // Only rows without stored facts (other tools' rows) send it to the disk.
    CompleteAudioFacts(show->Episodes, UploadDir);
    return FeedCache::Built{.document = std::make_shared<const FeedDocument>(
                                WriteFeed(BuildFeed(show->Owner, std::move(show->Episodes), Link)),
                                show->NextPublication),
                            .user_id = owner};
}

std::optional<std::uint64_t> RSSHandler::dataVersion() {
    if (std::optional<std::uint64_t> stamp = Store.ChangeStamp()) {
        return stamp;
    }
    return data_version_.Get([this]() -> std::optional<std::uint64_t> {
        auto read = Store.DataVersion();
        return read ? std::optional(*read) : std::nullopt;
    });
}

bool RSSHandler::catchUp() {
    if (std::optional<std::uint64_t> version = dataVersion();
        version && *version == caught_up_to_.load()) {
        return true;
    }
    const std::lock_guard lock(catch_up_mutex_);
    // Read again inside: another request may have caught up meanwhile. Read
    // before the revisions, so a change after it moves it again.
    const std::optional<std::uint64_t> version = dataVersion();
    if (!version) {
        return false;
    }
    if (*version == caught_up_to_.load()) {
        return true;
    }
    // The first time, every show is new to the cache: only the latest
    // revision is asked for, not the list of every show ever changed.
    const bool first = caught_up_to_.load() == kNever;
    auto changes =
        Store.ShowsChangedSince(first ? std::numeric_limits<std::int64_t>::max() : revision_);
    if (!changes) {
        return false;
    }
    // Revisions that went back, or a new schema cookie, mean the file was
    // replaced (a restored backup): any show may differ.
    const bool replaced =
        first || changes->Revision < revision_ || changes->SchemaCookie != schema_cookie_;
    if (replaced) {
        cache_.ForgetAll();
    } else if (!changes->UserIDs.empty()) {
        cache_.Forget(changes->UserIDs);
    }
    revision_ = changes->Revision;
    schema_cookie_ = changes->SchemaCookie;
    caught_up_to_.store(*version);
    return true;
}

void RSSHandler::serve(http::ResponseWriter& w,
                       const http::Request& r,
                       const std::string& slug,
                       const FeedDocument& feed,
                       std::int64_t now) {
    if (!feed.MovedTo().empty()) {
        answerMovedPermanently(w, r, feed.MovedTo());
        return;
    }
    // One conditional-GET path for both forms, shared with the file server;
    // caches in front may keep a feed for a minute and then revalidate, or
    // until its next scheduled episode is due when that comes sooner.
    w.header().set("Vary", "Accept-Encoding");
    w.header().set("Cache-Control", fmt::format("public, max-age={}", keepFor(feed, now)));
    const http::Coding coding = http::ChooseCoding(r.header("Accept-Encoding"));
    if (coding == http::Coding::kNone) {
        http::error(w, "no acceptable content coding", 406);
        return;
    }
    w.header().set("Content-Type", kContentType);
    const std::string* gzip = feed.Gzip();
    if (coding == http::Coding::kGzip && gzip != nullptr) {
        w.header().set("Content-Encoding", "gzip");
        http::ServeRepresentation(w, r, {*gzip, feed.GzipETag()});
        return;
    }
    // A revalidation is answered from the tag alone, so a client that asks
    // for the plain form only to hear it is unchanged never unpacks it.
    if (http::CheckPreconditions(r.method, r.headers, std::nullopt, feed.ETag()).outcome !=
        http::Precondition::kProceed) {
        http::ServeRepresentation(w, r, {"", feed.ETag()});
        return;
    }
    std::size_t made = 0;
    const std::string* body = feed.Body(&made);
    if (body == nullptr) {
        http::error(w, "failed to load episodes", 500);
        return;
    }
    if (made > 0) {
        cache_.Grew(slug, &feed, made);
    }
    http::ServeRepresentation(w, r, {*body, feed.ETag()});
}

void RSSHandler::serveMissing(http::ResponseWriter& w, const std::string& slug) {
    // A deleted account's feed tells apps to stop asking; an unknown one
    // may be a typo.
    if (auto retired = Store.SlugRetired(slug); retired && *retired) {
        http::error(w, "podcast deleted", 410);
        return;
    }
    http::error(w, "podcast not found", 404);
}

void RSSHandler::ServeRSS(http::ResponseWriter& w, http::Request& r) {
    const std::string slug = requestedSlug(r);
    if (slug.empty()) {
        http::error(w, "podcast not found", 404);
        return;
    }
    const std::int64_t now = Clock();
    // While the database is out of reach a reader gets the last document
    // rather than an answer that says the show is gone; without one, the
    // rows are read below and their error decides the answer.
    if (!catchUp()) {
        if (FeedCache::Document last = cache_.Last(slug)) {
            serve(w, r, slug, *last, now);
            return;
        }
    }
    FeedCache::Answer feed = cache_.Get(slug, now, [&] { return buildFeed(slug, now); });
    if (feed) {
        serve(w, r, slug, **feed, now);
        return;
    }
    if (StoreUnavailable(feed.error())) {
        if (FeedCache::Document last = cache_.Last(slug)) {
            serve(w, r, slug, *last, now);
            return;
        }
        ServeUnavailable(w);
    } else if (feed.error().not_found()) {
        serveMoved(w, r, slug);
    } else {
        http::error(w, "failed to load episodes", 500);
    }
}

void RSSHandler::serveMoved(http::ResponseWriter& w,
                            const http::Request& r,
                            const std::string& slug) {
    auto current = Store.SlugMovedTo(slug);
    if (current) {
        // Permanent, so players move the subscription; short-lived in caches
        // in front, as the podcaster may take the old slug back.
        w.header().set("Cache-Control", "public, max-age=60");
        http::redirect(w, r, FeedURL(Link, *current), 301);
    } else if (current.error().not_found()) {
        serveMissing(w, slug);
    } else if (StoreUnavailable(current.error())) {
        ServeUnavailable(w);
    } else {
        http::error(w, "failed to load episodes", 500);
    }
}

} // namespace handler
